/*
 * Turns a parsed path into a tree of plan operators by starting at one entry node and wrapping the
 * plan so far in one expansion per relationship step, with label and property checks as Filters on
 * top. The plan is moved into each helper and comes back wrapped, or an error comes back and the
 * input is gone. The binding scope is the shared state: names are added while steps are lowered,
 * and whether a node is already in it decides between a scan, a check and a join onto the bound
 * node. WHERE lowering reuses the path lowering for EXISTS subplans, on a copy of the scope.
 */
#include "query/plan/lower_match.h"

#include <algorithm>
#include <set>
#include <utility>

namespace zorbel::plan {

namespace {

constexpr const char* kMultiLabel = "multi-label node patterns are not yet supported";
constexpr const char* kParamsSpread =
    "$params spread in a MATCH pattern is not supported yet; list the keys explicitly in WHERE";

LowerError unsupported(std::string message, Span span) {
  return LowerError(LowerErrorKind::UnsupportedFeature, std::move(message), span);
}

RelDirection reverse(RelDirection d) {
  switch (d) {
    case RelDirection::Outgoing: return RelDirection::Incoming;
    case RelDirection::Incoming: return RelDirection::Outgoing;
    case RelDirection::Both: return RelDirection::Both;
  }
  return d;
}

// An anonymous node is never bound, so a true result also guarantees that node.variable is set;
// lower_match relies on this when it takes the entry node's name.
bool bound_in(const NodePattern& node, const BindingScope& scope) {
  return node.variable && scope.contains(node.variable->name);
}

void collect_property_names(const std::optional<PatternProperties>& props,
                            std::set<std::string>& out) {
  if (!props) return;
  // Only the values are searched, not the keys: {age: x.n} can contribute x but not age. A $params
  // spread has no map and contributes nothing.
  if (const MapLiteral* m = props->map()) {
    for (const MapEntry& entry : m->entries) collect_variable_names(entry.value, out);
  }
}

// The names of `scope` that a correlated path needs from the outer row: its
// bound nodes in path order, then the other names of `scope` that its
// property values or the `correlated` expressions mention, in scope order.
std::vector<std::string> outer_references(const PatternChain& chain, const BindingScope& scope,
                                          const std::vector<const Expr*>& correlated) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Names outside the scope are dropped, and `seen` keeps a name that is both a node and mentioned
  // in a value from being listed twice.
  auto add = [&](const std::string& name) {
    if (scope.contains(name) && seen.insert(name).second) out.push_back(name);
  };
  if (chain.start.variable) add(chain.start.variable->name);
  for (const PatternStep& step : chain.steps) {
    if (step.node.variable) add(step.node.variable->name);
  }
  // Being a std::set, this yields the remaining names sorted, whatever order they were mentioned
  // in. With a, b and z in scope, (b)-[]->(c {k: z.x, m: a.y}) gives b, a, z; c is new and left
  // out.
  std::set<std::string> mentioned;
  collect_property_names(chain.start.properties, mentioned);
  for (const PatternStep& step : chain.steps) {
    collect_property_names(step.relationship.properties, mentioned);
    collect_property_names(step.node.properties, mentioned);
  }
  for (const Expr* e : correlated) collect_variable_names(*e, mentioned);
  for (const std::string& name : mentioned) add(name);
  return out;
}

// One Filter per entry of `map` (in map order, entries keyed `skip_key`
// left out): alias.key = value at `span`.
LogicalPlan filter_properties(LogicalPlan plan, const std::string& alias, const MapLiteral& map,
                              Span span, const char* skip_key = nullptr) {
  for (const MapEntry& entry : map.entries) {
    if (skip_key != nullptr && entry.key.name == skip_key) continue;
    // Each round wraps the plan of the round before, so the first entry's Filter ends up lowest.
    // An empty map returns the plan as it came.
    plan = make_filter(std::move(plan), property_equality(alias, entry.key, entry.value, span));
  }
  return plan;
}

// The checks a node pattern puts on a node that is bound already: its label
// (through __label_eq) and its property map. Shared by bound start nodes and
// by expansion targets.
PlanResult check_node(LogicalPlan plan, const NodePattern& node, const std::string& alias,
                      bool with_label) {
  if (node.labels.size() > 1) return Err(unsupported(kMultiLabel, node.span));
  if (with_label && !node.labels.empty()) {
    plan = make_filter(std::move(plan), label_check(alias, node.labels[0].name, node.span));
  }
  if (node.properties) {
    if (const PropertiesParameter* p = node.properties->parameter()) {
      return Err(unsupported(kParamsSpread, p->span));
    }
    // The map can be dereferenced without a test because the parameter form has returned just
    // above.
    plan = filter_properties(std::move(plan), alias, *node.properties->map(), node.span);
  }
  return plan;
}

// The result points into the pattern itself and is valid only as long as `node` is. Null covers a
// missing property map, a $params spread and a map without the key.
const MapEntry* id_entry_of(const NodePattern& node) {
  if (!node.properties) return nullptr;
  const MapLiteral* map = node.properties->map();
  if (map == nullptr) return nullptr;
  for (const MapEntry& entry : map->entries) {
    if (entry.key.name == "_id") return &entry;
  }
  return nullptr;
}

// A new start node with a label and an `_id` entry is found by an id lookup.
bool is_id_lookup(const NodePattern& node) {
  // Without a label this is false even when the key is present, so lower_match may still enter
  // such a path at a later bound node. The start node is then a step target, and its _id entry
  // becomes an ordinary property filter.
  return node.labels.size() == 1 && id_entry_of(node) != nullptr;
}

// A start node that is not bound yet: a scan (or an id lookup) joined to the
// input, with its property filters.
PlanResult lower_new_start(const NodePattern& node, std::optional<LogicalPlan> input,
                           BindingScope& scope, std::string& alias) {
  if (node.labels.size() > 1) return Err(unsupported(kMultiLabel, node.span));
  std::optional<std::string> label;
  if (!node.labels.empty()) label = node.labels[0].name;
  // The name goes out through `alias`, since the first step needs it as its source. It is added to
  // the scope at once, because fresh_anon_name would otherwise hand out the same name again.
  alias = node.variable ? node.variable->name : fresh_anon_name(scope);
  scope.add(alias);

  auto scan = [&]() -> LogicalPlan { return NodeScan{label, alias, {}, std::nullopt, {}}; };
  if (!node.properties) return join_plans(std::move(input), scan());
  if (const PropertiesParameter* p = node.properties->parameter()) {
    return Err(unsupported(kParamsSpread, p->span));
  }
  const MapLiteral& map = *node.properties->map();
  const MapEntry* id_entry = id_entry_of(node);
  if (id_entry == nullptr) {
    return filter_properties(join_plans(std::move(input), scan()), alias, map, node.span);
  }
  // Reached only when no other node of the path served as the entry, or for a shortest path, since
  // a bound entry never comes through here.
  if (!label) {
    return Err(unsupported(
        "_id-lookup requires an explicit label (e.g. `MATCH (n:Label {_id: $x})`)", node.span));
  }
  // The lookup takes its input as a child instead of being cross-joined, and Empty stands in when
  // there is none.
  LogicalPlan lookup = NodeById{input ? PlanBox(std::move(*input)) : PlanBox(LogicalPlan(Empty{})),
                                *label, alias, id_entry->value};
  // The lookup already applies the _id entry, so it is skipped here: (n:Person {_id: $x, age: 3})
  // becomes a NodeById under a single Filter n.age = 3.
  return filter_properties(std::move(lookup), alias, map, node.span, "_id");
}

// Settings shared by the steps of one path. `scope` must be set before use: lower_step
// dereferences it unchecked, and through it a step sees the names bound by earlier ones.
struct StepContext {
  bool optional = false;
  ShortestMode shortest = ShortestMode::None;
  BindingScope* scope = nullptr;
};

// One relationship step from `source` to `target`; `backwards` follows a step
// written before the entry node, so its direction is reversed.
PlanResult lower_step(LogicalPlan plan, const RelationshipPattern& rel, bool backwards,
                      const std::string& source, const NodePattern& target, StepContext ctx,
                      std::string& target_alias) {
  BindingScope& scope = *ctx.scope;
  // Stays unset when the pattern lists no types, which keeps "no restriction" distinct from a
  // list. First-seen order is kept, so [:A|B|A] gives A, B.
  std::optional<std::vector<std::string>> edge_types;
  if (!rel.types.empty()) {
    edge_types.emplace();
    // A type listed twice matches the same edges once.
    for (const Identifier& t : rel.types) {
      if (std::find(edge_types->begin(), edge_types->end(), t.name) == edge_types->end()) {
        edge_types->push_back(t.name);
      }
    }
  }

  std::optional<std::string> edge_variable;
  if (rel.variable) {
    // Unlike a node, a relationship variable may not repeat a name in scope; a failed add is
    // reported as a double binding.
    if (!scope.add(rel.variable->name)) return Err(double_binding(rel.variable->name, rel.span));
    edge_variable = rel.variable->name;
  }
  // A relationship property map filters the edge; an anonymous relationship
  // gets a generated name to filter on.
  const MapLiteral* rel_map = nullptr;
  if (rel.properties) {
    if (const PropertiesParameter* p = rel.properties->parameter()) {
      return Err(unsupported(kParamsSpread, p->span));
    }
    rel_map = rel.properties->map();
    // An empty map {} counts as no map: no name is generated for the edge, and it is accepted even
    // on a variable-length relationship.
    if (rel_map->entries.empty()) {
      rel_map = nullptr;
    } else if (rel.var_length) {
      return Err(unsupported(
          "property maps on variable-length relationships are not yet supported; "
          "test the relationships in WHERE",
          rel.span));
    } else if (!edge_variable) {
      edge_variable = fresh_anon_name(scope);
      scope.add(*edge_variable);
    }
  }

  target_alias = target.variable ? target.variable->name : fresh_anon_name(scope);
  // Must be read before the add below, or every target would look bound. Names from earlier in the
  // same path count too: in (a)-[]->(b)-[]->(a) the last step finds a in scope and expands to a
  // bound target.
  const bool target_bound = scope.contains(target_alias);
  if (!target_bound) scope.add(target_alias);
  if (target.labels.size() > 1) return Err(unsupported(kMultiLabel, target.span));
  std::optional<std::string> destination_label;
  if (!target.labels.empty()) destination_label = target.labels[0].name;

  std::optional<LengthBounds> length;
  if (rel.var_length) length = LengthBounds{rel.var_length->min, rel.var_length->max};

  // The old plan is moved into the new node's child before the assignment replaces it. The edge
  // variable, target alias and label are copied, because the filters below still read them.
  plan = Expand{ctx.optional,
                target_bound,
                PlanBox(std::move(plan)),
                source,
                std::move(edge_types),
                backwards ? reverse(rel.direction) : rel.direction,
                edge_variable,
                target_alias,
                destination_label,
                length,
                ctx.shortest,
                std::nullopt};
  // A Filter above an optional expansion would throw away the rows it keeps when nothing matches,
  // so none of the checks below may be added in this case.
  if (ctx.optional) return plan;

  // The label check sits directly on the expansion, where the optimiser sees
  // that the expansion's destination label already checks it.
  if (destination_label) {
    plan = make_filter(std::move(plan), label_check(target_alias, *destination_label, target.span));
  }
  if (rel_map != nullptr) plan = filter_properties(std::move(plan), *edge_variable, *rel_map, rel.span);
  // The label was checked above, so only the target's property map is left to add. From the bottom
  // up, the order is expansion, label, relationship properties, node properties.
  return check_node(std::move(plan), target, target_alias, /*with_label=*/false);
}

}  // namespace

std::string fresh_anon_name(const BindingScope& scope) {
  // The name is not reserved, so callers must add it to the scope before asking again. For
  // (:Person)-[{since: 1}]->() in an empty scope, the start becomes __anon0, the edge __anon1 and
  // the target __anon2.
  for (uint64_t n = 0;; ++n) {
    std::string name = "__anon" + std::to_string(n);
    if (!scope.contains(name)) return name;
  }
}

Expr property_equality(const std::string& alias, const Identifier& key, const Expr& value,
                       Span span) {
  // The key is rebuilt with the caller's span but keeps its quoted flag.
  Identifier k{key.name, span, key.quoted};
  return Expr::binary(BinaryOp::Eq, make_property(make_variable(alias, span), std::move(k), span),
                      value, span);
}

LogicalPlan join_plans(std::optional<LogicalPlan> left, LogicalPlan right) {
  if (!left || left->kind() == PlanKind::Empty) return right;
  if (right.kind() == PlanKind::Empty) return std::move(*left);
  return CrossProduct{PlanBox(std::move(*left)), PlanBox(std::move(right))};
}

LogicalPlan set_path_variable(LogicalPlan plan, const std::string& name) {
  // Walks down by pointer and changes the expansion in place, so the Filters above it stay as they
  // are.
  LogicalPlan* at = &plan;
  while (Filter* f = at->as<Filter>()) at = f->input.get();
  if (Expand* e = at->as<Expand>()) e->path_variable = name;
  return plan;
}

bool chain_refers_to_scope(const PatternChain& chain, const BindingScope& scope) {
  // Tests the same nodes and property values that outer_references gathers, so a new place where a
  // pattern can mention a name has to be added to both. Relationship variables are not tested.
  if (bound_in(chain.start, scope)) return true;
  for (const PatternStep& step : chain.steps) {
    if (bound_in(step.node, scope)) return true;
  }
  std::set<std::string> mentioned;
  collect_property_names(chain.start.properties, mentioned);
  for (const PatternStep& step : chain.steps) {
    collect_property_names(step.relationship.properties, mentioned);
    collect_property_names(step.node.properties, mentioned);
  }
  for (const std::string& name : mentioned) {
    if (scope.contains(name)) return true;
  }
  return false;
}

PlanResult lower_match(const PatternChain& chain, std::optional<LogicalPlan> input, bool optional,
                       ShortestMode shortest, BindingScope& scope,
                       const std::vector<const Expr*>& correlated) {
  // Counts nodes, not steps: steps[i] joins node i to node i + 1, the numbering both loops below
  // depend on.
  const size_t n = chain.steps.size() + 1;
  auto node_at = [&](size_t i) -> const NodePattern& {
    return i == 0 ? chain.start : chain.steps[i - 1].node;
  };

  // The entry node: the start node unless it is new, is not looked up by id,
  // and a later node is bound. A shortest path always starts at its start
  // node: it is one search per (start, end) pair, and its path runs from the
  // start node.
  size_t entry = 0;
  // Read before any name of this path is added, so it reflects only what was bound outside the
  // path.
  bool entry_bound = bound_in(chain.start, scope);
  const bool start_by_id = !entry_bound && is_id_lookup(chain.start);
  const bool enter_later = !entry_bound && !start_by_id && shortest == ShortestMode::None;
  for (size_t i = 1; i < n && enter_later && !entry_bound; ++i) {
    if (bound_in(node_at(i), scope)) {
      entry = i;
      entry_bound = true;
    }
  }

  // Without outer names the input stays absent, and a new start node becomes a bare scan or lookup
  // instead of being joined to anything.
  if (!input) {
    std::vector<std::string> outer = outer_references(chain, scope, correlated);
    if (!outer.empty()) input = LogicalPlan(Argument{std::move(outer)});
  }

  std::vector<std::string> aliases(n);
  LogicalPlan plan;
  if (entry_bound) {
    const NodePattern& node = node_at(entry);
    aliases[entry] = node.variable->name;
    // A bound entry node is in the outer references, so an input exists.
    ZORBEL_ASSIGN_OR_RETURN(plan, check_node(std::move(*input), node, aliases[entry],
                                             /*with_label=*/true));
  } else {
    ZORBEL_ASSIGN_OR_RETURN(plan, lower_new_start(chain.start, std::move(input), scope, aliases[0]));
  }

  StepContext ctx{optional, shortest, &scope};
  // The decrement in the condition makes the body see entry - 1 down to 0, and with entry 0 it
  // never runs, so the unsigned index is not used after wrapping. If only c is bound in
  // (a)-[r]->(b)-[s]->(c), entry is 2: s is followed from c to b, then r from b to a.
  for (size_t i = entry; i-- > 0;) {
    ZORBEL_ASSIGN_OR_RETURN(plan, lower_step(std::move(plan), chain.steps[i].relationship, true,
                                             aliases[i + 1], node_at(i), ctx, aliases[i]));
  }
  // Goes on from the entry node to the end of the path. The entry's alias is already filled in,
  // and each step fills the one the next step uses as its source.
  for (size_t i = entry; i + 1 < n; ++i) {
    ZORBEL_ASSIGN_OR_RETURN(plan, lower_step(std::move(plan), chain.steps[i].relationship, false,
                                             aliases[i], node_at(i + 1), ctx, aliases[i + 1]));
  }
  return plan;
}

PlanResult lower_path_pattern(const Pattern& pattern, std::optional<LogicalPlan> input,
                              bool optional, BindingScope& scope) {
  const PatternChain& chain = pattern.chain;
  if (pattern.shortest == ShortestKind::None) {
    if (!pattern.path_variable) {
      return lower_match(chain, std::move(input), optional, ShortestMode::None, scope);
    }
    // The path value is built from variables naming its parts, so each part needs a name. These
    // checks run before lowering, so a refusal here leaves the scope unchanged.
    if (!chain.start.variable) {
      return Err(unsupported(
          "path bindings require the head node to have an explicit alias (e.g. `p = "
          "(a:Person)-[r]->(b:Person)`)",
          chain.start.span));
    }
    for (const PatternStep& step : chain.steps) {
      if (step.relationship.var_length) {
        return Err(unsupported(
            "variable-length path bindings (e.g. `p = (a)-[*1..3]->(b)`) are not yet supported",
            step.relationship.span));
      }
      if (!step.relationship.variable) {
        return Err(unsupported(
            "path bindings require every relationship to have an explicit alias (e.g. "
            "`-[r:KNOWS]-`)",
            step.relationship.span));
      }
      if (!step.node.variable) {
        return Err(unsupported("path bindings require every target node to have an explicit alias",
                               step.node.span));
      }
    }
    ZORBEL_ASSIGN_OR_RETURN(LogicalPlan plan, lower_match(chain, std::move(input), optional,
                                                          ShortestMode::None, scope));
    const Identifier& path = *pattern.path_variable;
    // Added after the chain, so a path named like one of its own nodes or relationships is refused
    // as a double binding.
    if (!scope.add(path.name)) return Err(double_binding(path.name, path.span));
    std::vector<Expr> args;
    // Nodes and relationships alternate in written order, even if the chain was entered at a later
    // node: (a)-[r]->(b)-[s]->(c) gives __path(a, r, b, s, c).
    args.push_back(make_variable(chain.start.variable->name, path.span));
    for (const PatternStep& step : chain.steps) {
      args.push_back(make_variable(step.relationship.variable->name, path.span));
      args.push_back(make_variable(step.node.variable->name, path.span));
    }
    std::vector<NamedExpr> items;
    items.push_back(NamedExpr{make_call("__path", std::move(args), path.span), path.name});
    return LogicalPlan(Project{false, false, PlanBox(std::move(plan)), std::move(items)});
  }

  if (!pattern.path_variable) {
    return Err(unsupported(
        "shortestPath / allShortestPaths require a path variable (e.g. `MATCH p = "
        "shortestPath(...)`)",
        pattern.span));
  }
  // Has to come before the checks below, which index steps[0]. It also means the finished plan
  // holds one expansion for this pattern.
  if (chain.steps.size() != 1) {
    return Err(unsupported(
        "shortestPath accepts a single relationship hop; split multi-leg paths across separate "
        "MATCH clauses",
        pattern.span));
  }
  const RelationshipPattern& rel = chain.steps[0].relationship;
  // A maximum of UINT32_MAX is how an open upper bound appears here. A plain relationship without
  // a length is refused as well, while *1..5 passes.
  if (!rel.var_length || rel.var_length->max == UINT32_MAX) {
    return Err(unsupported(
        "shortestPath requires a finite upper bound (e.g. `*..15` or `*1..5`); unbounded `*` is "
        "rejected",
        rel.span));
  }
  if (!chain.start.variable) {
    return Err(unsupported(
        "shortestPath source must reference a previously bound node (e.g. `MATCH (a:Person ...) "
        "MATCH p = shortestPath((a)-[*..15]-(b))`)",
        chain.start.span));
  }
  if (!chain.steps[0].node.variable) {
    return Err(unsupported("shortestPath target must reference a previously bound node",
                           chain.steps[0].node.span));
  }
  const Identifier& path = *pattern.path_variable;
  if (!scope.add(path.name)) return Err(double_binding(path.name, path.span));
  const ShortestMode mode = pattern.shortest == ShortestKind::ShortestPath
                                ? ShortestMode::Shortest
                                : ShortestMode::AllShortest;
  ZORBEL_ASSIGN_OR_RETURN(LogicalPlan plan,
                          lower_match(chain, std::move(input), optional, mode, scope));
  // With a single step, the top of the plan is that expansion, possibly under Filters, which is
  // the shape set_path_variable looks through.
  return set_path_variable(std::move(plan), path.name);
}

// EXISTS conjuncts become semi-applies (NOT EXISTS anti semi-applies) in
// conjunct order, the rest one Filter above them.
PlanResult lower_where(LogicalPlan plan, const Expr& where, const BindingScope& scope) {
  // Checks the whole condition first, so an unknown name fails before any subplan is built.
  ZORBEL_TRY(check_bindings(where, scope));
  std::vector<Expr> remaining;
  for (Expr& term : split_conjuncts(where)) {
    const expr::Exists* exists = term.as<expr::Exists>();
    bool anti = false;
    if (exists == nullptr) {
      // Only a NOT standing directly on an EXISTS is recognised. An EXISTS deeper in a term, such
      // as under OR, leaves the whole term with the remaining conjuncts.
      if (const auto* u = term.as<expr::Unary>(); u && u->op == UnaryOp::Not) {
        exists = u->operand->as<expr::Exists>();
        anti = exists != nullptr;
      }
    }
    if (exists == nullptr) {
      remaining.push_back(std::move(term));
      continue;
    }
    // The names the pattern binds stay inside the predicate.
    BindingScope inner = scope;
    // With no input given, the subplan starts from an Argument listing the outer names the path
    // uses, which ties it to the current row.
    ZORBEL_ASSIGN_OR_RETURN(LogicalPlan subplan, lower_match(*exists->chain, std::nullopt, false,
                                                             ShortestMode::None, inner));
    plan = SemiApply{anti, PlanBox(std::move(plan)), PlanBox(std::move(subplan))};
  }
  // Skipped when every conjunct was an EXISTS. For a.x = 1 AND EXISTS A AND NOT EXISTS B, the
  // result is the Filter on a.x over the anti semi-apply for B over the semi-apply for A.
  if (!remaining.empty()) plan = make_filter(std::move(plan), join_conjuncts(std::move(remaining)));
  return plan;
}

}  // namespace zorbel::plan
