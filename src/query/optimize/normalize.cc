#include "query/optimize/normalize.h"

#include <algorithm>
#include <vector>

#include "query/optimize/plan_walk.h"
#include "query/optimize/predicates.h"

namespace zorbel::plan {

namespace {

bool is_true_literal(const Expr& e) {
  const auto* lit = e.as<expr::Literal>();
  return lit != nullptr && lit->literal.kind() == Literal::Kind::Bool && std::get<bool>(lit->literal.value);
}

bool equals_ignore_ascii_case(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// `__label_eq(destination, 'label')` for the expansion's destination and label.
// Only a non-optional expansion drops its unmatched rows; over an optional
// one the filter also drops the null rows, so it must stay. An expansion to
// a destination bound before never looks the destination up, so the filter
// is its only label check.
bool is_redundant_label_check(const Expr& predicate, const Expand& e) {
  if (e.optional || e.target_bound || !e.destination_label) return false;
  const auto* call = predicate.as<expr::FunctionCall>();
  if (call == nullptr || call->name.empty() || !equals_ignore_ascii_case(call->name[0].name, "__label_eq")) {
    return false;
  }
  if (call->args.size() != 2) return false;
  const auto* var = call->args[0].as<expr::Variable>();
  const auto* lit = call->args[1].as<expr::Literal>();
  if (var == nullptr || lit == nullptr || var->name.name != e.destination) return false;
  if (lit->literal.kind() != Literal::Kind::String) return false;
  return std::get<std::string>(lit->literal.value) == *e.destination_label;
}

}  // namespace

LogicalPlan normalize_filters(LogicalPlan plan) {
  plan = rewrite_inputs(std::move(plan), Subplans::kOptionalOnly, normalize_filters);
  Filter* f = plan.as<Filter>();
  if (f == nullptr) return plan;
  if (is_true_literal(f->predicate)) return std::move(*f->input);
  if (Filter* inner = f->input->as<Filter>()) {
    std::vector<Expr> terms;
    collect_conjuncts(inner->predicate, terms);
    collect_conjuncts(f->predicate, terms);
    return Filter{std::move(inner->input), *conjoin_terms(std::move(terms))};
  }
  if (const Expand* e = f->input->as<Expand>()) {
    // The expansion only yields destinations of its label, so a check of
    // that label is true on each of its rows, alone or among conjuncts.
    std::vector<Expr> terms;
    collect_conjuncts(f->predicate, terms);
    const auto redundant = [&](const Expr& t) { return is_redundant_label_check(t, *e); };
    if (std::none_of(terms.begin(), terms.end(), redundant)) return plan;
    std::erase_if(terms, redundant);
    if (terms.empty()) return std::move(*f->input);
    return Filter{std::move(f->input), *conjoin_terms(std::move(terms))};
  }
  return plan;
}

namespace {

// The Aggregate's single count over a plain typed expansion from an
// unlabelled, unfiltered scan: the EdgeTypeCount that replaces it.
std::optional<LogicalPlan> edge_count_of(const Aggregate& a) {
  if (!a.keys.empty() || a.aggregates.size() != 1) return std::nullopt;
  const AggregateItem& item = a.aggregates[0];
  if (item.function.kind != AggregateKind::Count) return std::nullopt;
  const Expand* e = a.input->as<Expand>();
  if (e == nullptr || e->optional || e->target_bound || e->path_variable || e->length ||
      e->destination_label || e->shortest != ShortestMode::None || e->direction == RelDirection::Both ||
      !e->edge_types || e->edge_types->empty()) {
    return std::nullopt;
  }
  if (item.function.argument) {
    const auto* v = item.function.argument->as<expr::Variable>();
    if (v == nullptr || !e->edge_variable || v->name.name != *e->edge_variable) return std::nullopt;
  }
  const NodeScan* scan = e->input->as<NodeScan>();
  if (scan == nullptr || scan->label || !scan->predicates.empty() || scan->alias != e->source) {
    return std::nullopt;
  }
  return LogicalPlan(EdgeTypeCount{*e->edge_types, item.alias, e->direction, item.function.distinct});
}

}  // namespace

LogicalPlan rewrite_edge_type_count(LogicalPlan plan) {
  switch (plan.kind()) {
    case PlanKind::Project:
    case PlanKind::TopN:
    case PlanKind::Distinct:
      return rewrite_inputs(std::move(plan), Subplans::kNone, rewrite_edge_type_count);
    case PlanKind::Aggregate:
      if (auto count = edge_count_of(*plan.as<Aggregate>())) return std::move(*count);
      return plan;
    default: return plan;
  }
}

}  // namespace zorbel::plan
