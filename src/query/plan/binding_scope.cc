/*
 * Checks that the variables an expression reads are bound, builds the two binding errors, and cuts
 * a condition into its AND operands. check_bindings() tests the expression kind by kind and
 * recurses into operands with the same unchanged scope, so callers must add names before they
 * check. split_conjuncts() does not consult a scope.
 */
#include "query/plan/binding_scope.h"

namespace zorbel::plan {

LowerError binding_not_found(const std::string& name, Span span) {
  return LowerError(LowerErrorKind::BindingNotFound, "binding `" + name + "` is not in scope", span);
}

LowerError double_binding(const std::string& name, Span span) {
  return LowerError(LowerErrorKind::DoubleBinding, "binding `" + name + "` is already in scope",
                    span);
}

// The order of the calls decides which unbound name is reported, since the first failure ends the
// walk. A kind with no branch reaches the last return and passes unchecked, so a new kind that
// holds operands needs its own branch.
Status<LowerError> check_bindings(const Expr& e, const BindingScope& scope) {
  if (const auto* v = e.as<expr::Variable>()) {
    // The lookup uses the bare name, so a variable written in backticks and the same name without
    // them are one binding.
    if (!scope.contains(v->name.name)) return Err(binding_not_found(v->name.name, v->name.span));
    return Ok();
  }
  if (const auto* p = e.as<expr::Property>()) return check_bindings(p->access->object, scope);
  if (const auto* x = e.as<expr::Index>()) {
    ZORBEL_TRY(check_bindings(*x->expr, scope));
    return check_bindings(*x->index, scope);
  }
  if (const auto* x = e.as<expr::Binary>()) {
    ZORBEL_TRY(check_bindings(*x->lhs, scope));
    return check_bindings(*x->rhs, scope);
  }
  if (const auto* x = e.as<expr::In>()) {
    ZORBEL_TRY(check_bindings(*x->lhs, scope));
    return check_bindings(*x->rhs, scope);
  }
  if (const auto* x = e.as<expr::StringOp>()) {
    ZORBEL_TRY(check_bindings(*x->lhs, scope));
    return check_bindings(*x->rhs, scope);
  }
  if (const auto* x = e.as<expr::Slice>()) {
    ZORBEL_TRY(check_bindings(*x->expr, scope));
    if (x->start) ZORBEL_TRY(check_bindings(**x->start, scope));
    if (x->end) ZORBEL_TRY(check_bindings(**x->end, scope));
    return Ok();
  }
  if (const auto* x = e.as<expr::Unary>()) return check_bindings(*x->operand, scope);
  if (const auto* x = e.as<expr::IsNull>()) return check_bindings(*x->expr, scope);
  if (const auto* x = e.as<expr::Between>()) {
    ZORBEL_TRY(check_bindings(*x->expr, scope));
    ZORBEL_TRY(check_bindings(*x->low, scope));
    return check_bindings(*x->high, scope);
  }
  if (const auto* x = e.as<expr::FunctionCall>()) {
    for (const Expr& a : x->args) ZORBEL_TRY(check_bindings(a, scope));
    return Ok();
  }
  if (const auto* x = e.as<expr::Case>()) {
    if (x->operand) ZORBEL_TRY(check_bindings(**x->operand, scope));
    for (const CaseBranch& b : x->branches) {
      ZORBEL_TRY(check_bindings(b.when, scope));
      ZORBEL_TRY(check_bindings(b.then, scope));
    }
    if (x->else_expr) ZORBEL_TRY(check_bindings(**x->else_expr, scope));
    return Ok();
  }
  if (const auto* x = e.as<expr::List>()) {
    for (const Expr& item : x->items) ZORBEL_TRY(check_bindings(item, scope));
    return Ok();
  }
  if (const auto* x = e.as<expr::Map>()) {
    for (const MapEntry& entry : x->map.entries) ZORBEL_TRY(check_bindings(entry.value, scope));
    return Ok();
  }
  // The comprehension variable is bound only inside the brackets: checking the filter of [x IN xs
  // WHERE x > 1] against scope would refuse x.
  if (const auto* x = e.as<expr::ListComprehension>()) return check_bindings(x->data->source, scope);
  // Literal, Parameter, Exists, PatternComprehension, CountStar.
  return Ok();
}

namespace {

// Only AND nodes are opened; an OR is kept whole, with any AND below it. (a AND b) AND (c OR d)
// gives a, b, c OR d.
void collect_conjuncts(const Expr& e, std::vector<Expr>& out) {
  if (const auto* b = e.as<expr::Binary>(); b && b->op == BinaryOp::And) {
    collect_conjuncts(*b->lhs, out);
    collect_conjuncts(*b->rhs, out);
    return;
  }
  out.push_back(e);
}

}  // namespace

std::vector<Expr> split_conjuncts(const Expr& e) {
  std::vector<Expr> out;
  collect_conjuncts(e, out);
  return out;
}

}  // namespace zorbel::plan
