/*
 * Builds the syntax-tree pieces that lowering writes into plans and gathers the variable names
 * used in an expression. The builders stack: label_check goes through make_call and make_variable,
 * and those through make_identifier. Name collection is mutually recursive, because an expression
 * can hold a pattern and the property maps of a pattern hold expressions again. Nothing is shared
 * between calls; names go into the caller's set, which is added to and not cleared first.
 */
#include "query/plan/lower_common.h"

#include <utility>

namespace zorbel::plan {

Identifier make_identifier(std::string name, Span span) {
  return Identifier{std::move(name), span, false};
}

Expr make_variable(std::string name, Span span) {
  return Expr::variable(make_identifier(std::move(name), span));
}

// The given span goes on both the PropertyAccess and the expression around it, while `key` keeps
// the span it came with.
Expr make_property(Expr object, Identifier key, Span span) {
  return Expr(expr::Property{Box<PropertyAccess>(PropertyAccess{std::move(object), std::move(key), span})},
              span);
}

Expr make_call(std::string name, std::vector<Expr> args, Span span) {
  // The name becomes a single name part, even if it contains a dot.
  return Expr(expr::FunctionCall{{make_identifier(std::move(name), span)}, span, std::move(args), false},
              span);
}

Expr label_check(const std::string& variable, const std::string& label, Span span) {
  std::vector<Expr> args;
  args.push_back(make_variable(variable, span));
  args.push_back(Expr::literal(Literal::string(label), span));
  return make_call("__label_eq", std::move(args), span);
}

// Terms a, b and c become (a AND b) AND c. With spans 5..8, 13..16 and 21..24 the inner AND spans
// 5..16 and the outer one 5..24. A single term comes back unchanged, without an AND.
Expr join_conjuncts(std::vector<Expr> terms) {
  Expr acc = std::move(terms.front());
  const size_t start = acc.span.start;
  for (size_t i = 1; i < terms.size(); ++i) {
    // The end is read before the term is moved into the AND below.
    Span s{start, terms[i].span.end};
    acc = Expr::binary(BinaryOp::And, std::move(acc), std::move(terms[i]), s);
  }
  return acc;
}

namespace {

// Map keys are not variables, so just the values are searched. Properties without a map literal
// add nothing.
void collect_in_properties(const std::optional<PatternProperties>& props, std::set<std::string>& out) {
  if (!props) return;
  if (const MapLiteral* m = props->map()) {
    for (const MapEntry& entry : m->entries) collect_variable_names(entry.value, out);
  }
}

// Labels and relationship types are not collected, and unnamed elements are skipped: (a)-[r]->({k:
// b.x}) adds a, r and b.
void collect_in_chain(const PatternChain& chain, std::set<std::string>& out) {
  if (chain.start.variable) out.insert(chain.start.variable->name);
  collect_in_properties(chain.start.properties, out);
  for (const PatternStep& step : chain.steps) {
    if (step.relationship.variable) out.insert(step.relationship.variable->name);
    collect_in_properties(step.relationship.properties, out);
    if (step.node.variable) out.insert(step.node.variable->name);
    collect_in_properties(step.node.properties, out);
  }
}

}  // namespace

// Kinds without a branch here, such as literals and parameters, add nothing, so a new kind with
// sub-expressions needs its own branch or its names go missing silently.
void collect_variable_names(const Expr& e, std::set<std::string>& out) {
  auto sub = [&out](const Expr& x) { collect_variable_names(x, out); };
  if (const auto* v = e.as<expr::Variable>()) {
    out.insert(v->name.name);
  } else if (const auto* p = e.as<expr::Property>()) {
    sub(p->access->object);
  } else if (const auto* x = e.as<expr::Index>()) {
    sub(*x->expr);
    sub(*x->index);
  } else if (const auto* x = e.as<expr::Slice>()) {
    sub(*x->expr);
    if (x->start) sub(**x->start);
    if (x->end) sub(**x->end);
  } else if (const auto* x = e.as<expr::Unary>()) {
    sub(*x->operand);
  } else if (const auto* x = e.as<expr::Binary>()) {
    sub(*x->lhs);
    sub(*x->rhs);
  } else if (const auto* x = e.as<expr::In>()) {
    sub(*x->lhs);
    sub(*x->rhs);
  } else if (const auto* x = e.as<expr::Between>()) {
    sub(*x->expr);
    sub(*x->low);
    sub(*x->high);
  } else if (const auto* x = e.as<expr::StringOp>()) {
    sub(*x->lhs);
    sub(*x->rhs);
  } else if (const auto* x = e.as<expr::IsNull>()) {
    sub(*x->expr);
  } else if (const auto* x = e.as<expr::FunctionCall>()) {
    for (const Expr& a : x->args) sub(a);
  } else if (const auto* x = e.as<expr::Case>()) {
    if (x->operand) sub(**x->operand);
    for (const CaseBranch& b : x->branches) {
      sub(b.when);
      sub(b.then);
    }
    if (x->else_expr) sub(**x->else_expr);
  } else if (const auto* x = e.as<expr::Exists>()) {
    collect_in_chain(*x->chain, out);
  } else if (const auto* x = e.as<expr::List>()) {
    for (const Expr& item : x->items) sub(item);
  } else if (const auto* x = e.as<expr::Map>()) {
    for (const MapEntry& entry : x->map.entries) sub(entry.value);
  } else if (const auto* x = e.as<expr::ListComprehension>()) {
    // The comprehension's own variable is added too, so the result can be wider than the free
    // variables: [x IN xs WHERE x > y | x] gives x, xs and y.
    out.insert(x->data->variable.name);
    sub(x->data->source);
    if (x->data->filter) sub(*x->data->filter);
    if (x->data->projection) sub(*x->data->projection);
  } else if (const auto* x = e.as<expr::PatternComprehension>()) {
    if (x->data->path_variable) out.insert(x->data->path_variable->name);
    collect_in_chain(x->data->chain, out);
    if (x->data->filter) sub(*x->data->filter);
    sub(x->data->projection);
  }
}

LogicalPlan make_filter(LogicalPlan input, Expr predicate) {
  return Filter{PlanBox(std::move(input)), std::move(predicate)};
}

}  // namespace zorbel::plan
