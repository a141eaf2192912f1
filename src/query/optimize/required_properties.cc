/*
 * Works out which properties of each variable a plan reads and cuts the fetch lists of the node
 * scans down to them. collect_required_properties walks the plan and gathers the needs in one map
 * keyed by variable name, then carries needs back across renames and zero-length steps until
 * nothing changes. push_down_properties takes that finished map and writes it into the scans; a
 * map still lacking a need would leave a property out of the fetch. A need only grows, from a
 * presence test to a value to the whole record, so needs can be added in whatever order they are
 * met.
 */
#include "query/optimize/required_properties.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "query/optimize/plan_walk.h"

namespace zorbel::plan {

namespace {

// Joins one lambda per alternative into a single visitor for std::visit. A lambda for the exact
// type wins over a generic `const auto&` one, which takes just what has no handler of its own.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

void collect_properties(const std::optional<PatternProperties>& props, RequiredProperties& map) {
  if (!props) return;
  // Only a literal map holds value expressions to walk; another form of properties adds nothing.
  if (const MapLiteral* m = props->map()) {
    for (const MapEntry& entry : m->entries) collect_expr_properties(entry.value, map);
  }
}

// A variable named in the pattern is marked whole, whether the pattern introduces it or an
// operator binds it, as nothing here tells the two apart. A part without a variable adds just what
// its property values read: `(u)-->({age: v.age})` needs u whole and `age` of v.
void collect_chain(const PatternChain& chain, RequiredProperties& map) {
  if (chain.start.variable) require_all_properties(map, chain.start.variable->name);
  collect_properties(chain.start.properties, map);
  for (const PatternStep& step : chain.steps) {
    if (step.relationship.variable) require_all_properties(map, step.relationship.variable->name);
    collect_properties(step.relationship.properties, map);
    if (step.node.variable) require_all_properties(map, step.node.variable->name);
    collect_properties(step.node.properties, map);
  }
}

void collect_create_items(const std::vector<CreateItem>& items, RequiredProperties& map) {
  for (const CreateItem& item : items) {
    // A node being created adds only what its property values read; its own variable is not
    // marked, as no stored record exists yet.
    if (const auto* n = std::get_if<CreateNode>(&item)) {
      for (const PropertyEntry& p : n->properties) collect_expr_properties(p.value, map);
    } else {
      const auto& r = std::get<CreateRelationship>(item);
      // Both ends are marked whole, even when the same item list creates them.
      require_all_properties(map, r.left);
      require_all_properties(map, r.right);
      for (const PropertyEntry& p : r.properties) collect_expr_properties(p.value, map);
    }
  }
}

// Both sides of a pair go into the one map, since needs are kept by name and not by join side. A
// bare variable used as a key is needed whole.
void collect_key_pairs(const std::vector<KeyPair>& keys, const std::optional<Expr>& residual,
                       RequiredProperties& map) {
  for (const KeyPair& k : keys) {
    collect_expr_properties(k.left, map);
    collect_expr_properties(k.right, map);
  }
  if (residual) collect_expr_properties(*residual, map);
}

}  // namespace

// A value outranks a presence test, so the name leaves `presence_only` and stays in `names`.
// `u.age IS NULL` and `u.age > 3` together leave `age` as a value need, whichever comes first.
void require_property(RequiredProperties& map, const std::string& variable, const std::string& property) {
  PropertyNeed& need = map[variable];
  if (need.all) return;
  need.names.insert(property);
  need.presence_only.erase(property);
}

// Keeps `presence_only` a subset of `names`. A name already recorded is left alone: it is either
// read by value, which must not be weakened, or already marked as a presence test.
void require_presence(RequiredProperties& map, const std::string& variable, const std::string& property) {
  PropertyNeed& need = map[variable];
  if (need.all || need.names.contains(property)) return;
  need.names.insert(property);
  need.presence_only.insert(property);
}

// The strongest need: once `all` is set, the two functions above change nothing. Clearing both
// sets gives it a single form, so that comparing needs before and after a merge shows no false
// change.
void require_all_properties(RequiredProperties& map, const std::string& variable) {
  PropertyNeed& need = map[variable];
  need.all = true;
  need.names.clear();
  need.presence_only.clear();
}

// A variable reached by itself is needed whole, so the handlers for property access and null tests
// must catch theirs before walking on: `u.age + size(v)` needs `age` of u but v whole. The generic
// handler at the end drops a kind silently, so a new kind with subexpressions needs its own.
void collect_expr_properties(const Expr& e, RequiredProperties& map) {
  auto walk = [&map](const Expr& x) { collect_expr_properties(x, map); };
  std::visit(Overloaded{
                 [&](const expr::Variable& v) { require_all_properties(map, v.name.name); },
                 [&](const expr::Property& p) {
                   if (const auto* v = p.access->object.as<expr::Variable>()) {
                     require_property(map, v->name.name, p.access->key.name);
                   } else {
                     // For `u.address.city` the object is itself a property access; walking it
                     // records `address` of u, and `city` is not recorded.
                     walk(p.access->object);
                   }
                 },
                 [&](const expr::Index& x) {
                   walk(*x.expr);
                   walk(*x.index);
                 },
                 [&](const expr::Binary& x) {
                   walk(*x.lhs);
                   walk(*x.rhs);
                 },
                 [&](const expr::In& x) {
                   walk(*x.lhs);
                   walk(*x.rhs);
                 },
                 [&](const expr::StringOp& x) {
                   walk(*x.lhs);
                   walk(*x.rhs);
                 },
                 [&](const expr::Slice& x) {
                   walk(*x.expr);
                   if (x.start) walk(**x.start);
                   if (x.end) walk(**x.end);
                 },
                 [&](const expr::Unary& x) { walk(*x.operand); },
                 [&](const expr::IsNull& x) {
                   // Whether a property of a variable is set reads no value.
                   if (const auto* p = x.expr->as<expr::Property>()) {
                     if (const auto* v = p->access->object.as<expr::Variable>()) {
                       require_presence(map, v->name.name, p->access->key.name);
                       return;
                     }
                   }
                   // Anything else under the test must be evaluated first: `u IS NULL` marks u
                   // whole, `(u.a + u.b) IS NULL` needs both values.
                   walk(*x.expr);
                 },
                 [&](const expr::Between& x) {
                   walk(*x.expr);
                   walk(*x.low);
                   walk(*x.high);
                 },
                 [&](const expr::FunctionCall& x) {
                   // A label check of a bound node reads its labels, none
                   // of its properties.
                   const bool label_check = x.name.size() == 1 && x.name[0].name == "__label_eq" &&
                                            !x.args.empty() && x.args[0].as<expr::Variable>() != nullptr;
                   for (std::size_t i = label_check ? 1 : 0; i < x.args.size(); ++i) walk(x.args[i]);
                 },
                 [&](const expr::Case& x) {
                   if (x.operand) walk(**x.operand);
                   for (const CaseBranch& b : x.branches) {
                     walk(b.when);
                     walk(b.then);
                   }
                   if (x.else_expr) walk(**x.else_expr);
                 },
                 [&](const expr::List& x) {
                   for (const Expr& item : x.items) walk(item);
                 },
                 [&](const expr::Map& x) {
                   for (const MapEntry& entry : x.map.entries) walk(entry.value);
                 },
                 [&](const expr::ListComprehension& x) {
                   // Names local to the comprehension enter the map too. push_down_properties
                   // looks up scan aliases only, so such an entry matters just when an alias has
                   // the same name, and then it can only add needs.
                   walk(x.data->source);
                   if (x.data->filter) walk(*x.data->filter);
                   if (x.data->projection) walk(*x.data->projection);
                 },
                 [&](const expr::Exists& x) { collect_chain(*x.chain, map); },
                 [&](const expr::PatternComprehension& x) {
                   collect_chain(x.data->chain, map);
                   if (x.data->filter) walk(*x.data->filter);
                   walk(x.data->projection);
                 },
                 [](const auto&) {},  // Literal, Parameter, CountStar
             },
             e.kind);
}

// The target is needed whole even when a single property is set: `SET u.age = v.age` needs u whole
// and `age` of v. There is no generic handler, so a new kind of item does not compile until it is
// handled here.
void collect_set_item_properties(const PlanSetItem& item, RequiredProperties& map) {
  std::visit(Overloaded{
                 [&](const SetProperty& s) {
                   require_all_properties(map, s.variable);
                   collect_expr_properties(s.value, map);
                 },
                 [&](const SetReplaceProperties& s) {
                   require_all_properties(map, s.variable);
                   collect_expr_properties(s.value, map);
                 },
                 [&](const SetMergeProperties& s) {
                   require_all_properties(map, s.variable);
                   collect_expr_properties(s.value, map);
                 },
                 [&](const SetLabels& s) { require_all_properties(map, s.variable); },
             },
             item);
}

namespace {

// A bare variable a projection or a grouping key passes on (`WITH u`,
// `WITH u AS x`, `WITH u, count(*) AS n`) carries the node or relationship
// on: what is read of it later, under its new name, is read of it.
// Projections and groupings of the query's result hand their variables out
// whole.
struct PassedOn {
  // Projections and groupings of the result, whose bare variables are
  // handed out whole.
  std::set<const LogicalPlan*> results;
  // (name after, name before) of each variable passed on.
  std::vector<std::pair<std::string, std::string>> links;
  // Whether bare variables are passed on at all: not where the plan writes
  // (the writes read their variables' records whole) or a projection of
  // the result keeps its input row.
  bool enabled = false;
};

// Descends from the root through TopN, Distinct and both sides of Union to the first Project or
// Aggregate on each path and stops there; other operators end the descent. `results` holds node
// addresses, so the plan must stay in place until collect_operator has compared against them.
void collect_results(const LogicalPlan& plan, PassedOn& passed) {
  if (const Project* p = plan.as<Project>()) {
    passed.results.insert(&plan);
    // One such projection is enough: on either side of a Union it turns passing on off for the
    // whole plan.
    if (!p->fresh_row) passed.enabled = false;
  } else if (plan.as<Aggregate>() != nullptr) {
    passed.results.insert(&plan);
  } else if (const TopN* t = plan.as<TopN>()) {
    collect_results(*t->input, passed);
  } else if (const Distinct* d = plan.as<Distinct>()) {
    collect_results(*d->input, passed);
  } else if (const Union* u = plan.as<Union>()) {
    collect_results(*u->left, passed);
    collect_results(*u->right, passed);
  }
}

PassedOn passed_on(const LogicalPlan& plan) {
  PassedOn passed;
  // Must come before collect_results, which only ever turns `enabled` off; assigned afterwards, it
  // would undo that.
  passed.enabled = !holds_any<Create, Merge, Set, Remove, Delete>(plan);
  collect_results(plan, passed);
  return passed;
}

// The items of `plan`, a projection or a grouping: a bare variable it
// passes on is linked to its new name, anything else is read here.
void collect_passed_on(const LogicalPlan& plan, const std::vector<NamedExpr>& items, RequiredProperties& map,
                       PassedOn& passed) {
  const bool passes_on = passed.enabled && passed.results.count(&plan) == 0;
  for (const NamedExpr& item : items) {
    const auto* v = item.expr.as<expr::Variable>();
    if (passes_on && v != nullptr) {
      // `WITH u AS x` stores (x, u) and no need yet. If only `x.name` is read later, u ends up
      // needing `name` instead of its whole record.
      passed.links.emplace_back(item.alias, v->name.name);
    } else {
      collect_expr_properties(item.expr, map);
    }
  }
}

// Visits an operator before its children, so links nearer the root are stored first. Operators
// without a handler add nothing themselves, so a new operator that reads properties needs one.
void collect_operator(const LogicalPlan& plan, RequiredProperties& map, PassedOn& passed) {
  std::visit(Overloaded{
                 [&](const NodeScan& o) {
                   for (const PropertyPredicate& p : o.predicates) {
                     // Conjuncts that push_down_predicates turned into scan predicates are in no
                     // Filter any more, so what they read has to be recorded here.
                     if (p.kind() == PropertyPredicate::Kind::IsNull || p.kind() == PropertyPredicate::Kind::IsNotNull) {
                       require_presence(map, o.alias, p.property());
                     } else {
                       require_property(map, o.alias, p.property());
                     }
                   }
                 },
                 [&](const NodeById& o) { collect_expr_properties(o.id, map); },
                 [&](const NodeByPropertyValue& o) {
                   require_property(map, o.alias, o.property);
                   collect_expr_properties(o.value, map);
                 },
                 [&](const Expand& o) {
                   // Also gives the source an entry in the map, without which push_down_properties
                   // would leave its scan as it is.
                   require_property(map, o.source, "id");
                   // A path holds its end nodes whole.
                   if (o.path_variable) {
                     require_all_properties(map, o.source);
                     require_all_properties(map, o.destination);
                   }
                 },
                 [&](const Filter& o) { collect_expr_properties(o.predicate, map); },
                 [&](const Project& o) { collect_passed_on(plan, o.items, map, passed); },
                 [&](const Aggregate& o) {
                   collect_passed_on(plan, o.keys, map, passed);
                   for (const AggregateItem& a : o.aggregates) {
                     if (!a.function.argument) continue;
                     // Counting a bound variable tells null from not null,
                     // and its distinct values apart by their ids, which
                     // reads none of its properties.
                     const bool counts_bound = a.function.kind == AggregateKind::Count &&
                                               a.function.argument->as<expr::Variable>() != nullptr;
                     // `count(u)` adds nothing, `count(u.age)` adds `age`, and another function
                     // over bare `u` needs u whole.
                     if (!counts_bound) collect_expr_properties(*a.function.argument, map);
                   }
                 },
                 [&](const TopN& o) {
                   for (const SortKey& k : o.keys) collect_expr_properties(k.expr, map);
                 },
                 [&](const Unwind& o) { collect_expr_properties(o.list, map); },
                 [&](const HashJoin& o) { collect_key_pairs(o.keys, o.residual, map); },
                 [&](const HashSemiJoin& o) { collect_key_pairs(o.keys, o.residual, map); },
                 [&](const PatternList& o) { collect_expr_properties(o.projection, map); },
                 [&](const Create& o) { collect_create_items(o.items, map); },
                 [&](const Merge& o) {
                   collect_create_items(o.pattern, map);
                   for (const PlanSetItem& item : o.on_match) collect_set_item_properties(item, map);
                   for (const PlanSetItem& item : o.on_create) collect_set_item_properties(item, map);
                 },
                 [&](const Set& o) {
                   for (const PlanSetItem& item : o.items) collect_set_item_properties(item, map);
                 },
                 [&](const Remove& o) {
                   for (const PlanRemoveItem& item : o.items) {
                     std::visit([&](const auto& i) { require_all_properties(map, i.variable); }, item);
                   }
                 },
                 [&](const Delete& o) {
                   for (const Expr& t : o.targets) collect_expr_properties(t, map);
                 },
                 [&](const MultiwayJoin& o) {
                   for (const MultiwayVar& v : o.vars) {
                     require_property(map, v.name, "id");
                     // Null tests count as value reads here, unlike in a NodeScan.
                     for (const PropertyPredicate& p : v.predicates) require_property(map, v.name, p.property());
                   }
                 },
                 [](const auto&) {},
             },
             plan.op);
  for (const LogicalPlan* child : plan.children()) collect_operator(*child, map, passed);
}

// Merges through the require functions, so the stronger need wins: a variable already whole stays
// whole, and a presence test does not weaken a value read.
void add_need(RequiredProperties& map, const std::string& variable, const PropertyNeed& need) {
  if (need.all) {
    require_all_properties(map, variable);
    return;
  }
  for (const std::string& name : need.names) {
    if (need.presence_only.contains(name)) {
      require_presence(map, variable, name);
    } else {
      require_property(map, variable, name);
    }
  }
}

}  // namespace

void collect_required_properties(const LogicalPlan& plan, RequiredProperties& map) {
  PassedOn passed = passed_on(plan);
  collect_operator(plan, map, passed);
  // The source node of a zero-length step is its destination too, so it
  // holds what is read of the destination, as a variable passed on holds
  // what is read of it under its new name. Chains of both pass the needs
  // on until nothing changes.
  std::vector<std::pair<std::string, std::string>> ends;
  // In each pair the needs flow from the second name to the first: with a zero-length step from a
  // to b, reading `b.age` makes a need `age` too.
  for (const auto& [source, destination] : zero_length_steps(plan)) ends.emplace_back(source, destination);
  // Links are stored (after, before) and are turned round to match.
  for (const auto& [after, before] : passed.links) ends.emplace_back(before, after);
  // Ends even when the pairs form a cycle, because needs only grow over a fixed set of names. For
  // `WITH u AS x WITH x AS y RETURN y.name` with passing on enabled, the pairs are (x, y), (u, x):
  // the first round gives `name` to x and then to u, the second changes nothing.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& [source, destination] : ends) {
      auto it = map.find(destination);
      if (it == map.end()) continue;
      // A copy, because add_need writes to the same map, and for a plain `WITH u` source and
      // destination are the same entry.
      const PropertyNeed need = it->second;
      const RequiredProperties::const_iterator before = map.find(source);
      // No entry differs from whatever add_need creates, so a source seen for the first time
      // counts as a change.
      const std::optional<PropertyNeed> had =
          before == map.end() ? std::nullopt : std::optional<PropertyNeed>(before->second);
      add_need(map, source, need);
      // `at` relies on add_need having made the entry, which holds because the require functions
      // never leave a need with neither `all` nor a name.
      changed = changed || had != map.at(source);
    }
  }
}

// Lookup is by alias, so scans sharing an alias are narrowed by the same needs.
LogicalPlan push_down_properties(LogicalPlan plan, const RequiredProperties& map) {
  if (NodeScan* scan = plan.as<NodeScan>()) {
    auto it = map.find(scan->alias);
    // A missing entry is not an empty need: the scan keeps the fetch list it has, or none, just as
    // when the variable is needed whole.
    if (it == map.end() || it->second.all) return plan;
    const std::set<std::string>& names = it->second.names;
    std::vector<std::string> fetch;
    for (const std::string& name : names) {
      // A list already on the scan can only shrink: needs {age, name} over an existing list [name]
      // give [name].
      if (!scan->fetch || std::find(scan->fetch->begin(), scan->fetch->end(), name) != scan->fetch->end()) {
        fetch.push_back(name);
      }
    }
    // Built from `fetch`, so that it names only properties the scan fetches, and before `fetch` is
    // moved into the scan.
    std::vector<std::string> presence_only;
    for (const std::string& name : fetch) {
      if (it->second.presence_only.contains(name)) presence_only.push_back(name);
    }
    scan->fetch = std::move(fetch);
    scan->presence_only = std::move(presence_only);
    return plan;
  }
  return rewrite_inputs(std::move(plan), Subplans::kAll,
                        [&](LogicalPlan p) { return push_down_properties(std::move(p), map); });
}

}  // namespace zorbel::plan
