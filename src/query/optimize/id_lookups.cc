#include "query/optimize/id_lookups.h"

#include <string>
#include <utility>
#include <vector>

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
  if (e == nullptr || e->optional || e->target_bound || e->length || e->shortest != ShortestMode::None ||
      e->path_variable || !e->destination_label || e->source == e->destination) {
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
  e->input = PlanBox(lookups(std::move(*e->input), std::move(*term), e->destination_label, e->destination));
  e->target_bound = true;
  e->destination_label.reset();
  return under(std::move(*filter.input), std::move(rest));
}

}  // namespace zorbel::plan
