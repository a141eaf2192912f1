#include "query/optimize/id_lookups.h"

#include <string>
#include <utility>
#include <vector>

#include "query/cost/selectivity.h"
#include "query/optimize/predicates.h"
#include "query/plan/lower_common.h"

namespace zorbel::plan {

namespace {

bool is_id_of(const Expr& e, const std::string& alias) {
  const auto* p = e.as<expr::Property>();
  if (p == nullptr || p->access->key.name != "_id") return false;
  const auto* v = p->access->object.as<expr::Variable>();
  return v != nullptr && v->name.name == alias;
}

// For `alias._id IN list` the list, for `alias._id = value` (either side)
// the list of the value; nothing for other terms.
std::optional<Expr> id_list_of(const Expr& term, const std::string& alias) {
  if (const auto* in = term.as<expr::In>()) {
    if (is_id_of(*in->lhs, alias)) return *in->rhs;
    return std::nullopt;
  }
  const auto* b = term.as<expr::Binary>();
  if (b == nullptr || b->op != BinaryOp::Eq) return std::nullopt;
  const Expr* value = is_id_of(*b->lhs, alias) ? b->rhs.get() : is_id_of(*b->rhs, alias) ? b->lhs.get() : nullptr;
  if (value == nullptr) return std::nullopt;
  std::vector<Expr> items;
  items.push_back(*value);
  return Expr(expr::List{std::move(items)}, value->span);
}

struct IdTerm {
  Expr list;
  // The filter's other terms.
  std::vector<Expr> rest;
};

// The first term of `predicate` that names ids of `alias` by a list that
// reads only variables of `allowed`.
std::optional<IdTerm> id_term(const Expr& predicate, const std::string& alias, const VarSet& allowed) {
  std::vector<Expr> terms;
  collect_conjuncts(predicate, terms);
  for (std::size_t i = 0; i < terms.size(); ++i) {
    std::optional<Expr> list = id_list_of(terms[i], alias);
    if (!list || !is_subset(expression_variables(*list), allowed)) continue;
    IdTerm out{std::move(*list), {}};
    for (std::size_t j = 0; j < terms.size(); ++j) {
      if (j != i) out.rest.push_back(std::move(terms[j]));
    }
    return out;
  }
  return std::nullopt;
}

// Lookups of `alias` (under `label`, or every label) by the ids of `list`,
// one row of `input` at a time, under the other terms.
LogicalPlan lookups(LogicalPlan input, IdTerm term, const std::optional<std::string>& label,
                    const std::string& alias) {
  const Span span = term.list.span;
  const std::string slot = "__ids_" + alias;
  std::vector<Expr> args;
  args.push_back(std::move(term.list));
  LogicalPlan ids = Unwind{PlanBox(std::move(input)), make_call("__node_ids", std::move(args), span), slot};
  return NodeById{PlanBox(std::move(ids)), label, alias, make_variable(slot, span)};
}

LogicalPlan under(LogicalPlan plan, std::vector<Expr> rest) {
  if (std::optional<Expr> predicate = conjoin_terms(std::move(rest))) {
    return Filter{PlanBox(std::move(plan)), std::move(*predicate)};
  }
  return plan;
}

// At most this many ids written out in a query are looked up and followed
// backwards rather than met at the end of a scanned chain.
constexpr std::size_t kFewIds = 64;

bool plain_step(const Expand& e) {
  return !e.optional && !e.target_bound && !e.length && e.shortest == ShortestMode::None &&
         !e.path_variable && e.source != e.destination;
}

// A scan, alone or as the right side of a CrossProduct.
const NodeScan* leaf_scan(const LogicalPlan& plan) {
  if (const NodeScan* scan = plan.as<NodeScan>()) return scan;
  if (const CrossProduct* c = plan.as<CrossProduct>()) return c->right->as<NodeScan>();
  return nullptr;
}

// The scan under a chain of Filters and plain expansions, alone or as the
// right side of a CrossProduct; nothing for a plan of another shape.
const LogicalPlan* chain_leaf(const LogicalPlan& plan) {
  if (const Filter* f = plan.as<Filter>()) return chain_leaf(*f->input);
  if (const Expand* e = plan.as<Expand>()) return plain_step(*e) ? chain_leaf(*e->input) : nullptr;
  return leaf_scan(plan) != nullptr ? &plan : nullptr;
}

// How a chain_leaf shape binds `name`: the label it asks of the node, and
// whether an unlabelled scan binds it, once under each label holding its id.
struct Binding {
  std::optional<std::string> label;
  bool every_label = false;
};

std::optional<Binding> binding_of(const LogicalPlan& chain, const std::string& name) {
  if (const Filter* f = chain.as<Filter>()) return binding_of(*f->input, name);
  if (const Expand* e = chain.as<Expand>()) {
    if (e->destination == name) return Binding{e->destination_label, false};
    return binding_of(*e->input, name);
  }
  const NodeScan* scan = leaf_scan(chain);
  if (scan == nullptr || scan->alias != name) return std::nullopt;
  return Binding{scan->label, !scan->label};
}

// `chain` (a chain_leaf shape) run from `node`, one of its nodes, which
// `from` binds already as the chain binds it: the expansion that binds
// `node` is followed the other way, the chain below it is entered where
// that expansion started, and the expansions and filters that follow
// `node` keep their place above. A node the reversed expansion reaches is
// asked the label the chain asked of it; one an unlabelled scan bound is
// looked up again under every label holding its id, as the scan meets it.
// The scan's predicates become filters; what a CrossProduct joined the
// scan to is expected in `from`.
std::optional<LogicalPlan> enter_at(const LogicalPlan& chain, const std::string& node, LogicalPlan from) {
  if (const Filter* f = chain.as<Filter>()) {
    std::optional<LogicalPlan> below = enter_at(*f->input, node, std::move(from));
    if (!below) return std::nullopt;
    return LogicalPlan(Filter{PlanBox(std::move(*below)), f->predicate});
  }
  if (const Expand* e = chain.as<Expand>()) {
    if (e->destination != node) {
      std::optional<LogicalPlan> below = enter_at(*e->input, node, std::move(from));
      if (!below) return std::nullopt;
      Expand kept = *e;
      kept.input = PlanBox(std::move(*below));
      return LogicalPlan(std::move(kept));
    }
    std::optional<Binding> reached = binding_of(*e->input, e->source);
    if (!reached) return std::nullopt;
    // A variable-length step binds its relationship to the last edge it
    // follows, which the step run the other way would not; and it asks its
    // label of the nodes it passes as of its end, so both ends must ask the
    // same one.
    if (e->length && (e->edge_variable || reached->label != e->destination_label)) return std::nullopt;
    Expand back = *e;
    back.input = PlanBox(std::move(from));
    back.source = e->destination;
    back.destination = reached->every_label ? "__via_" + e->source : e->source;
    back.destination_label = reached->label;
    if (e->direction == RelDirection::Outgoing) back.direction = RelDirection::Incoming;
    else if (e->direction == RelDirection::Incoming) back.direction = RelDirection::Outgoing;
    LogicalPlan next = std::move(back);
    if (reached->every_label) {
      next = NodeById{PlanBox(std::move(next)), std::nullopt, e->source,
                      make_variable("__via_" + e->source, Span{})};
    }
    return enter_at(*e->input, e->source, std::move(next));
  }
  const NodeScan* scan = leaf_scan(chain);
  if (scan == nullptr || scan->alias != node) return std::nullopt;
  for (const PropertyPredicate& p : scan->predicates) {
    from = Filter{PlanBox(std::move(from)), cardinality::predicate_to_expr(p, node)};
  }
  return from;
}

// How many ids a list names when the plan is made: its items for a list
// written out, nothing otherwise.
std::optional<std::size_t> known_id_count(const Expr& list) {
  if (const auto* l = list.as<expr::List>()) return l->items.size();
  return std::nullopt;
}

// `chain`, an expansion to a labelled `b` over a chain_leaf shape, run
// from the lookups of `b` by `term`'s ids when those are few and read only
// what the scan was joined to; nothing otherwise.
std::optional<LogicalPlan> start_from_ids(const LogicalPlan& chain, const IdTerm& term) {
  const Expand& e = *chain.as<Expand>();
  const std::optional<std::size_t> count = known_id_count(term.list);
  if (!count || *count > kFewIds) return std::nullopt;
  const LogicalPlan* leaf = chain_leaf(*e.input);
  if (leaf == nullptr) return std::nullopt;
  const CrossProduct* joined = leaf->as<CrossProduct>();
  LogicalPlan base = joined != nullptr ? joined->left->clone() : LogicalPlan(Empty{});
  if (!is_subset(expression_variables(term.list), bound_variables(base))) return std::nullopt;
  return enter_at(chain, e.destination,
                  lookups(std::move(base), IdTerm{term.list, {}}, e.destination_label, e.destination));
}

}  // namespace

std::optional<LogicalPlan> scan_by_ids(Filter& filter) {
  const NodeScan* scan = filter.input->as<NodeScan>();
  if (scan == nullptr || !scan->predicates.empty()) return std::nullopt;
  std::optional<IdTerm> term = id_term(filter.predicate, scan->alias, {});
  if (!term) return std::nullopt;
  std::vector<Expr> rest = std::move(term->rest);
  return under(lookups(LogicalPlan(Empty{}), std::move(*term), scan->label, scan->alias), std::move(rest));
}

std::optional<LogicalPlan> expand_to_id(Filter& filter) {
  Expand* e = filter.input->as<Expand>();
  if (e == nullptr || e->optional || e->target_bound || e->shortest != ShortestMode::None || e->path_variable ||
      !e->destination_label || e->source == e->destination) {
    return std::nullopt;
  }
  VarSet input;
  bound_variables(*e->input, input);
  if (input.count(e->destination) != 0 || (e->edge_variable && input.count(*e->edge_variable) != 0)) {
    return std::nullopt;
  }
  std::optional<IdTerm> term = id_term(filter.predicate, e->destination, input);
  if (!term) return std::nullopt;
  std::vector<Expr> rest = std::move(term->rest);
  // Over a chain that starts with a scan, a few ids are cheaper to start
  // from: the chain is run backwards from the nodes looked up, and the scan
  // becomes checks on the nodes the chain reaches.
  if (std::optional<LogicalPlan> turned = start_from_ids(*filter.input, *term)) {
    return under(std::move(*turned), std::move(rest));
  }
  // A variable-length step is only ever turned round.
  if (e->length) return std::nullopt;
  e->input = PlanBox(lookups(std::move(*e->input), std::move(*term), e->destination_label, e->destination));
  e->target_bound = true;
  e->destination_label.reset();
  return under(std::move(*filter.input), std::move(rest));
}

}  // namespace zorbel::plan
