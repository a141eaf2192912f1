#include "query/optimize/edge_scan.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "query/optimize/plan_walk.h"

namespace zorbel::plan {
namespace {

// The properties of one edge variable that expressions read, each bound to
// a column of the scan.
struct EdgeColumns {
  const std::string& edge;
  std::vector<EdgeScanColumn> columns;

  // The column's alias for `property`, added on its first read.
  const std::string& alias(const std::string& property) {
    auto it = std::find_if(columns.begin(), columns.end(),
                           [&](const EdgeScanColumn& c) { return c.property == property; });
    if (it != columns.end()) return it->alias;
    columns.push_back(EdgeScanColumn{property, "__edge_column" + std::to_string(columns.size())});
    return columns.back().alias;
  }

  // Rewrites `e` in place to read each `edge.key` from its column; false
  // when it reads anything else of the pattern, or holds a form not known
  // to read nothing (`e` is then left part rewritten).
  bool rewrite(Expr& e) {
    const auto all = [&](std::vector<Expr>& items) {
      return std::all_of(items.begin(), items.end(), [&](Expr& item) { return rewrite(item); });
    };
    if (e.is<expr::Literal>() || e.is<expr::Parameter>()) return true;
    if (auto* p = e.as<expr::Property>()) {
      const auto* object = p->access->object.as<expr::Variable>();
      if (object == nullptr || object->name.name != edge) return false;
      Identifier name{alias(p->access->key.name), e.span, false};
      e = Expr(expr::Variable{std::move(name)}, e.span);
      return true;
    }
    if (auto* u = e.as<expr::Unary>()) return rewrite(*u->operand);
    if (auto* b = e.as<expr::Binary>()) return rewrite(*b->lhs) && rewrite(*b->rhs);
    if (auto* in = e.as<expr::In>()) return rewrite(*in->lhs) && rewrite(*in->rhs);
    if (auto* b = e.as<expr::Between>()) return rewrite(*b->expr) && rewrite(*b->low) && rewrite(*b->high);
    if (auto* s = e.as<expr::StringOp>()) return rewrite(*s->lhs) && rewrite(*s->rhs);
    if (auto* n = e.as<expr::IsNull>()) return rewrite(*n->expr);
    if (auto* call = e.as<expr::FunctionCall>()) return all(call->args);
    if (auto* list = e.as<expr::List>()) return all(list->items);
    if (auto* c = e.as<expr::Case>()) {
      if (c->operand && !rewrite(**c->operand)) return false;
      for (CaseBranch& branch : c->branches) {
        if (!rewrite(branch.when) || !rewrite(branch.then)) return false;
      }
      return !c->else_expr || rewrite(**c->else_expr);
    }
    return false;
  }
};

// The expansion an edge scan may stand for: one hop of one type, one way,
// from a scan of every node, binding its edge.
const Expand* scanned_expansion(const LogicalPlan& plan) {
  const Expand* e = plan.as<Expand>();
  if (e == nullptr || e->optional || e->target_bound || e->path_variable || e->length || e->destination_label ||
      e->shortest != ShortestMode::None || e->direction == RelDirection::Both || !e->edge_types ||
      e->edge_types->size() != 1 || !e->edge_variable) {
    return nullptr;
  }
  const NodeScan* scan = e->input->as<NodeScan>();
  if (scan == nullptr || scan->label || !scan->predicates.empty() || scan->alias != e->source) return nullptr;
  return e;
}

std::optional<LogicalPlan> edge_scan_of(const Aggregate& a) {
  // The Filters over the expansion, top first.
  std::vector<const Filter*> filters;
  const LogicalPlan* below = a.input.get();
  while (const Filter* f = below->as<Filter>()) {
    filters.push_back(f);
    below = f->input.get();
  }
  const Expand* e = scanned_expansion(*below);
  if (e == nullptr) return std::nullopt;
  EdgeColumns columns{*e->edge_variable, {}};
  Aggregate out{PlanBox(LogicalPlan(Empty{})), {}, {}};
  for (const NamedExpr& key : a.keys) {
    NamedExpr& k = out.keys.emplace_back(key);
    if (!columns.rewrite(k.expr)) return std::nullopt;
  }
  for (const AggregateItem& item : a.aggregates) {
    AggregateItem& i = out.aggregates.emplace_back(item);
    if (!i.function.argument) continue;
    // count(e) counts the rows, none of whose edges is null.
    const auto* v = i.function.argument->as<expr::Variable>();
    if (v != nullptr && v->name.name == columns.edge && i.function.kind == AggregateKind::Count &&
        !i.function.distinct) {
      i.function.argument.reset();
      continue;
    }
    if (!columns.rewrite(*i.function.argument)) return std::nullopt;
  }
  std::vector<Expr> predicates;
  for (const Filter* f : filters) {
    predicates.push_back(f->predicate);
    if (!columns.rewrite(predicates.back())) return std::nullopt;
  }
  LogicalPlan input(EdgeScan{e->edge_types->front(), e->direction, std::move(columns.columns)});
  for (auto p = predicates.rbegin(); p != predicates.rend(); ++p) {
    input = LogicalPlan(Filter{PlanBox(std::move(input)), std::move(*p)});
  }
  *out.input = std::move(input);
  return LogicalPlan(std::move(out));
}

}  // namespace

LogicalPlan choose_edge_scan(LogicalPlan plan) {
  switch (plan.kind()) {
    case PlanKind::Project:
    case PlanKind::TopN:
    case PlanKind::Distinct: return rewrite_inputs(std::move(plan), Subplans::kNone, choose_edge_scan);
    case PlanKind::Aggregate:
      if (auto scanned = edge_scan_of(*plan.as<Aggregate>())) return std::move(*scanned);
      return plan;
    default: return plan;
  }
}

}  // namespace zorbel::plan
