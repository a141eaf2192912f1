/*
 * Prepares projection expressions for planning by pulling out what a plain row expression cannot
 * compute. lower_expr walks an expression, moves each aggregate call it meets into a caller-owned
 * list and leaves a variable named __agg plus its list position in its place; mentions_aggregate
 * later recognises those variables by their prefix. hoist_pattern_comprehensions does the like for
 * pattern comprehensions, turning each top-level one into a PatternList operator over the plan and
 * a __pc variable in the item. The first error ends either walk and is returned to the caller.
 */
#include "query/plan/lower_expr.h"

#include <string>
#include <utility>

#include "query/plan/lower_match.h"

namespace zorbel::plan {

namespace {

using ExprResult = Result<Expr, LowerError>;

// A qualified name keeps its dots, so a call written `x.count` yields "x.count" and is not taken
// for the aggregate `count`.
std::string joined_name(const expr::FunctionCall& call) {
  std::string name;
  for (size_t i = 0; i < call.name.size(); ++i) {
    if (i > 0) name += '.';
    name += call.name[i].name;
  }
  return name;
}

// Works on the letters A to Z alone, independent of the locale, so the bytes of multi-byte UTF-8
// characters pass through unchanged.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Calls back into lower_expr, so a boxed operand that is itself an aggregate is replaced as a
// whole, not just searched.
Result<Box<Expr>, LowerError> lower_box(const Box<Expr>& e, std::vector<AggregateItem>& aggs) {
  ZORBEL_ASSIGN_OR_RETURN(Expr out, lower_expr(*e, aggs));
  return Box<Expr>(std::move(out));
}

// An absent part stays absent and is no error, as for a slice without an end or a CASE without
// ELSE.
Result<std::optional<Box<Expr>>, LowerError> lower_opt_box(const std::optional<Box<Expr>>& e,
                                                          std::vector<AggregateItem>& aggs) {
  if (!e) return std::optional<Box<Expr>>();
  ZORBEL_ASSIGN_OR_RETURN(Box<Expr> out, lower_box(*e, aggs));
  return std::optional<Box<Expr>>(std::move(out));
}

// Items are lowered left to right, which fixes the numbers their aggregates get. The first failing
// item ends the loop and the partial list is dropped.
Result<std::vector<Expr>, LowerError> lower_list(const std::vector<Expr>& items,
                                                 std::vector<AggregateItem>& aggs) {
  std::vector<Expr> out;
  out.reserve(items.size());
  for (const Expr& item : items) {
    ZORBEL_ASSIGN_OR_RETURN(Expr lowered, lower_expr(item, aggs));
    out.push_back(std::move(lowered));
  }
  return out;
}

// Rebuilds `e` with its sub-expressions lowered, in the order of the fields.
ExprResult rebuild(const Expr& e, std::vector<AggregateItem>& aggs) {
  // Every rebuilt node keeps the span of the node it replaces, so later diagnostics still point at
  // the query text. The field order matters because it numbers the aggregates: `sum(a) / count(b)`
  // becomes `__agg0 / __agg1`.
  const Span span = e.span;
  // The key is a name and not an expression, so it is copied; the access has a span of its own
  // that is carried over beside the outer one.
  if (const auto* x = e.as<expr::Property>()) {
    ZORBEL_ASSIGN_OR_RETURN(Expr object, lower_expr(x->access->object, aggs));
    return Expr(expr::Property{Box<PropertyAccess>(
                    PropertyAccess{std::move(object), x->access->key, x->access->span})},
                span);
  }
  if (const auto* x = e.as<expr::Index>()) {
    ZORBEL_ASSIGN_OR_RETURN(Box<Expr> base, lower_box(x->expr, aggs));
    ZORBEL_ASSIGN_OR_RETURN(Box<Expr> index, lower_box(x->index, aggs));
    return Expr(expr::Index{std::move(base), std::move(index)}, span);
  }
  if (const auto* x = e.as<expr::Slice>()) {
    ZORBEL_ASSIGN_OR_RETURN(Box<Expr> base, lower_box(x->expr, aggs));
    ZORBEL_ASSIGN_OR_RETURN(auto start, lower_opt_box(x->start, aggs));
    ZORBEL_ASSIGN_OR_RETURN(auto end, lower_opt_box(x->end, aggs));
    return Expr(expr::Slice{std::move(base), std::move(start), std::move(end)}, span);
  }
  if (const auto* x = e.as<expr::Unary>()) {
    ZORBEL_ASSIGN_OR_RETURN(Box<Expr> operand, lower_box(x->operand, aggs));
    return Expr(expr::Unary{std::move(operand), x->op}, span);
  }
  if (const auto* x = e.as<expr::Binary>()) {
    ZORBEL_ASSIGN_OR_RETURN(Box<Expr> lhs, lower_box(x->lhs, aggs));
    ZORBEL_ASSIGN_OR_RETURN(Box<Expr> rhs, lower_box(x->rhs, aggs));
    return Expr(expr::Binary{std::move(lhs), std::move(rhs), x->op}, span);
  }
  if (const auto* x = e.as<expr::In>()) {
    ZORBEL_ASSIGN_OR_RETURN(Box<Expr> lhs, lower_box(x->lhs, aggs));
    ZORBEL_ASSIGN_OR_RETURN(Box<Expr> rhs, lower_box(x->rhs, aggs));
    return Expr(expr::In{std::move(lhs), std::move(rhs)}, span);
  }
  if (const auto* x = e.as<expr::Between>()) {
    ZORBEL_ASSIGN_OR_RETURN(Box<Expr> base, lower_box(x->expr, aggs));
    ZORBEL_ASSIGN_OR_RETURN(Box<Expr> low, lower_box(x->low, aggs));
    ZORBEL_ASSIGN_OR_RETURN(Box<Expr> high, lower_box(x->high, aggs));
    return Expr(expr::Between{std::move(base), std::move(low), std::move(high)}, span);
  }
  if (const auto* x = e.as<expr::StringOp>()) {
    ZORBEL_ASSIGN_OR_RETURN(Box<Expr> lhs, lower_box(x->lhs, aggs));
    ZORBEL_ASSIGN_OR_RETURN(Box<Expr> rhs, lower_box(x->rhs, aggs));
    return Expr(expr::StringOp{std::move(lhs), std::move(rhs), x->op}, span);
  }
  if (const auto* x = e.as<expr::IsNull>()) {
    ZORBEL_ASSIGN_OR_RETURN(Box<Expr> operand, lower_box(x->expr, aggs));
    return Expr(expr::IsNull{std::move(operand), x->negated}, span);
  }
  // A call reaches this branch after lower_expr found it to be no aggregate itself, but its
  // arguments may hold some: `round(avg(x))` becomes `round(__agg0)`. The name and the DISTINCT
  // flag stay as written.
  if (const auto* x = e.as<expr::FunctionCall>()) {
    ZORBEL_ASSIGN_OR_RETURN(std::vector<Expr> args, lower_list(x->args, aggs));
    return Expr(expr::FunctionCall{x->name, x->name_span, std::move(args), x->distinct}, span);
  }
  if (const auto* x = e.as<expr::Case>()) {
    ZORBEL_ASSIGN_OR_RETURN(auto operand, lower_opt_box(x->operand, aggs));
    std::vector<CaseBranch> branches;
    branches.reserve(x->branches.size());
    // Each WHEN is lowered before its THEN and all branches before ELSE, so aggregates are
    // numbered in the order they are written.
    for (const CaseBranch& b : x->branches) {
      ZORBEL_ASSIGN_OR_RETURN(Expr when, lower_expr(b.when, aggs));
      ZORBEL_ASSIGN_OR_RETURN(Expr then, lower_expr(b.then, aggs));
      branches.push_back(CaseBranch{std::move(when), std::move(then), b.span});
    }
    ZORBEL_ASSIGN_OR_RETURN(auto else_expr, lower_opt_box(x->else_expr, aggs));
    return Expr(expr::Case{std::move(operand), std::move(branches), std::move(else_expr)}, span);
  }
  if (const auto* x = e.as<expr::List>()) {
    ZORBEL_ASSIGN_OR_RETURN(std::vector<Expr> items, lower_list(x->items, aggs));
    return Expr(expr::List{std::move(items)}, span);
  }
  if (const auto* x = e.as<expr::Map>()) {
    // Map values are searched like list items, so `{c: count(*)}` aggregates.
    MapLiteral map{{}, x->map.span};
    map.entries.reserve(x->map.entries.size());
    for (const MapEntry& entry : x->map.entries) {
      ZORBEL_ASSIGN_OR_RETURN(Expr value, lower_expr(entry.value, aggs));
      map.entries.push_back(MapEntry{entry.key, std::move(value)});
    }
    return Expr(expr::Map{std::move(map)}, span);
  }
  // Literal, Variable, Parameter, Exists, comprehensions, CountStar.
  return e;
}

}  // namespace

// Tells three outcomes apart: an empty optional for an expression that is no aggregate call, a
// filled one for a match, and an error for an aggregate with the wrong number of arguments. The
// argument is copied as written and is not lowered here.
Result<std::optional<AggregateFunction>, LowerError> match_aggregate_call(const Expr& e) {
  const auto* call = e.as<expr::FunctionCall>();
  if (call == nullptr) return std::optional<AggregateFunction>();
  // Both spellings are kept: the lower-case one makes matching case-insensitive, and the written
  // one goes into the message, so `SUM()` reports "SUM takes exactly 1 argument".
  const std::string written = joined_name(*call);
  const std::string name = ascii_lower(written);
  AggregateKind kind;
  if (name == "count") {
    kind = AggregateKind::Count;
  } else if (name == "sum") {
    kind = AggregateKind::Sum;
  } else if (name == "avg") {
    kind = AggregateKind::Avg;
  } else if (name == "min") {
    kind = AggregateKind::Min;
  } else if (name == "max") {
    kind = AggregateKind::Max;
  } else if (name == "collect") {
    kind = AggregateKind::Collect;
  } else {
    return std::optional<AggregateFunction>();
  }

  if (kind == AggregateKind::Count) {
    if (call->args.size() > 1) {
      return Err(LowerError(LowerErrorKind::InvalidPattern, "count takes 0 or 1 argument", e.span));
    }
    AggregateFunction f{kind, call->distinct, std::nullopt};
    // `count(*)` and `count()` both leave the argument empty, which means that rows are counted;
    // `count(x)` stores x.
    if (call->args.size() == 1 && !call->args[0].is<expr::CountStar>()) f.argument = call->args[0];
    return std::optional<AggregateFunction>(std::move(f));
  }
  if (call->args.size() != 1) {
    return Err(LowerError(LowerErrorKind::InvalidPattern, written + " takes exactly 1 argument",
                          e.span));
  }
  // Duplicates cannot change a smallest or largest value, so DISTINCT is dropped for min and max;
  // `max(DISTINCT x)` lowers to the same function as `max(x)`.
  const bool distinct = kind != AggregateKind::Min && kind != AggregateKind::Max && call->distinct;
  return std::optional<AggregateFunction>(AggregateFunction{kind, distinct, call->args[0]});
}

namespace {

// `size(collect(x))` as `count(x)`: collect keeps exactly the non-null values
// count counts (the same ones under DISTINCT), so the list need not be built.
Result<std::optional<AggregateFunction>, LowerError> match_sized_collect(const Expr& e) {
  const auto* call = e.as<expr::FunctionCall>();
  // The argument count is tested before `args[0]` is read below. A call written with DISTINCT on
  // `size` itself does not qualify and is lowered like any other call.
  if (call == nullptr || call->distinct || call->args.size() != 1 || ascii_lower(joined_name(*call)) != "size") {
    return std::optional<AggregateFunction>();
  }
  // An argument error of the inner aggregate is returned from here, so `size(collect())` fails
  // with the message for `collect`. Another aggregate inside, as in `size(sum(x))`, is no match;
  // lower_expr then rebuilds the call and extracts the inner one.
  ZORBEL_ASSIGN_OR_RETURN(std::optional<AggregateFunction> inner, match_aggregate_call(call->args[0]));
  if (!inner || inner->kind != AggregateKind::Collect) return std::optional<AggregateFunction>();
  // Argument and DISTINCT flag are kept, so `size(collect(DISTINCT x))` becomes `count(DISTINCT
  // x)`.
  inner->kind = AggregateKind::Count;
  return inner;
}

}  // namespace

// The order of the attempts matters. The `size(collect(x))` form is tried first, since going on to
// rebuild would extract the inner collect alone and leave a `size` call around it. A matched
// aggregate is replaced whole and its argument is not walked; anything else is rebuilt from
// lowered parts. Equal aggregates are not merged: `count(x) + count(x)` adds two items.
Result<Expr, LowerError> lower_expr(const Expr& e, std::vector<AggregateItem>& aggregates) {
  ZORBEL_ASSIGN_OR_RETURN(std::optional<AggregateFunction> aggregate, match_sized_collect(e));
  if (!aggregate) {
    ZORBEL_ASSIGN_OR_RETURN(aggregate, match_aggregate_call(e));
  }
  if (aggregate) {
    // The name is made before the push, so its number is the item's position: with two items
    // present the new one is `__agg2` at index 2. Passing the same list for several expressions
    // keeps the numbering going across them.
    std::string name = "__agg" + std::to_string(aggregates.size());
    aggregates.push_back(AggregateItem{name, std::move(*aggregate)});
    return make_variable(std::move(name), e.span);
  }
  return rebuild(e, aggregates);
}

// Expects an expression that lower_expr has already processed: it looks for variables with the
// `__agg` prefix, not for aggregate calls. `__agg0 + n.age` gives true, while an unlowered
// `count(x)` gives false because just its argument is examined.
bool mentions_aggregate(const Expr& e) {
  if (const auto* v = e.as<expr::Variable>()) return v->name.name.starts_with("__agg");
  if (const auto* x = e.as<expr::Property>()) return mentions_aggregate(x->access->object);
  if (const auto* x = e.as<expr::Index>()) {
    return mentions_aggregate(*x->expr) || mentions_aggregate(*x->index);
  }
  if (const auto* x = e.as<expr::Binary>()) {
    return mentions_aggregate(*x->lhs) || mentions_aggregate(*x->rhs);
  }
  if (const auto* x = e.as<expr::In>()) {
    return mentions_aggregate(*x->lhs) || mentions_aggregate(*x->rhs);
  }
  if (const auto* x = e.as<expr::StringOp>()) {
    return mentions_aggregate(*x->lhs) || mentions_aggregate(*x->rhs);
  }
  if (const auto* x = e.as<expr::Slice>()) {
    return mentions_aggregate(*x->expr) || (x->start && mentions_aggregate(**x->start)) ||
           (x->end && mentions_aggregate(**x->end));
  }
  if (const auto* x = e.as<expr::Unary>()) return mentions_aggregate(*x->operand);
  if (const auto* x = e.as<expr::IsNull>()) return mentions_aggregate(*x->expr);
  if (const auto* x = e.as<expr::Between>()) {
    return mentions_aggregate(*x->expr) || mentions_aggregate(*x->low) ||
           mentions_aggregate(*x->high);
  }
  if (const auto* x = e.as<expr::FunctionCall>()) {
    for (const Expr& a : x->args) {
      if (mentions_aggregate(a)) return true;
    }
    return false;
  }
  if (const auto* x = e.as<expr::Case>()) {
    if (x->operand && mentions_aggregate(**x->operand)) return true;
    for (const CaseBranch& b : x->branches) {
      if (mentions_aggregate(b.when) || mentions_aggregate(b.then)) return true;
    }
    return x->else_expr && mentions_aggregate(**x->else_expr);
  }
  if (const auto* x = e.as<expr::List>()) {
    for (const Expr& item : x->items) {
      if (mentions_aggregate(item)) return true;
    }
    return false;
  }
  if (const auto* x = e.as<expr::Map>()) {
    for (const MapEntry& entry : x->map.entries) {
      if (mentions_aggregate(entry.value)) return true;
    }
    return false;
  }
  // Literals, parameters, EXISTS patterns and comprehensions end here. The rebuild step copies
  // these kinds whole, so lowering puts no `__agg` variable inside them.
  return false;
}

// Searches depth first in field order and fails at the first pattern comprehension found, with the
// span of that comprehension and not of the whole item. The check also fires on `e` itself, so a
// caller that accepts one at the top must test for it beforehand, as hoist_pattern_comprehensions
// does.
Status<LowerError> reject_nested_pattern_comprehension(const Expr& e) {
  auto sub = [](const Expr& x) { return reject_nested_pattern_comprehension(x); };
  if (e.is<expr::PatternComprehension>()) {
    return Err(LowerError(LowerErrorKind::UnsupportedFeature,
                          "pattern comprehensions are only supported as top-level projection "
                          "items in v0",
                          e.span));
  }
  if (const auto* x = e.as<expr::Property>()) return sub(x->access->object);
  if (const auto* x = e.as<expr::Index>()) {
    ZORBEL_TRY(sub(*x->expr));
    return sub(*x->index);
  }
  if (const auto* x = e.as<expr::Binary>()) {
    ZORBEL_TRY(sub(*x->lhs));
    return sub(*x->rhs);
  }
  if (const auto* x = e.as<expr::In>()) {
    ZORBEL_TRY(sub(*x->lhs));
    return sub(*x->rhs);
  }
  if (const auto* x = e.as<expr::StringOp>()) {
    ZORBEL_TRY(sub(*x->lhs));
    return sub(*x->rhs);
  }
  if (const auto* x = e.as<expr::Slice>()) {
    ZORBEL_TRY(sub(*x->expr));
    if (x->start) ZORBEL_TRY(sub(**x->start));
    if (x->end) ZORBEL_TRY(sub(**x->end));
    return Ok();
  }
  if (const auto* x = e.as<expr::Unary>()) return sub(*x->operand);
  if (const auto* x = e.as<expr::IsNull>()) return sub(*x->expr);
  if (const auto* x = e.as<expr::Between>()) {
    ZORBEL_TRY(sub(*x->expr));
    ZORBEL_TRY(sub(*x->low));
    return sub(*x->high);
  }
  if (const auto* x = e.as<expr::FunctionCall>()) {
    for (const Expr& a : x->args) ZORBEL_TRY(sub(a));
    return Ok();
  }
  if (const auto* x = e.as<expr::Case>()) {
    if (x->operand) ZORBEL_TRY(sub(**x->operand));
    for (const CaseBranch& b : x->branches) {
      ZORBEL_TRY(sub(b.when));
      ZORBEL_TRY(sub(b.then));
    }
    if (x->else_expr) ZORBEL_TRY(sub(**x->else_expr));
    return Ok();
  }
  if (const auto* x = e.as<expr::List>()) {
    for (const Expr& item : x->items) ZORBEL_TRY(sub(item));
    return Ok();
  }
  if (const auto* x = e.as<expr::Map>()) {
    for (const MapEntry& entry : x->map.entries) ZORBEL_TRY(sub(entry.value));
    return Ok();
  }
  // List comprehensions are searched here, although lower_expr copies them unchanged: a pattern
  // comprehension in the source, filter or projection is nested and would not be hoisted.
  if (const auto* x = e.as<expr::ListComprehension>()) {
    ZORBEL_TRY(sub(x->data->source));
    if (x->data->filter) ZORBEL_TRY(sub(*x->data->filter));
    if (x->data->projection) ZORBEL_TRY(sub(*x->data->projection));
    return Ok();
  }
  return Ok();
}

// Takes items and plan by value and hands both back changed, while `scope` is changed in place.
// `[(a)-->(b) | b]` as a whole item is hoisted; the same text inside `size(...)` is an error.
// Without pattern comprehensions the items and the plan come back as they were.
Result<HoistedItems, LowerError> hoist_pattern_comprehensions(std::vector<ProjectionItem> items,
                                                              LogicalPlan plan,
                                                              BindingScope& scope) {
  uint64_t counter = 0;
  // Numbering goes on from the count of `__pc` names in scope: with `__pc0` and `__pc1` there, the
  // next one is `__pc2`.
  for (const std::string& name : scope.set()) {
    if (name.starts_with("__pc")) ++counter;
  }
  for (ProjectionItem& item : items) {
    const auto* pc = item.expr.as<expr::PatternComprehension>();
    if (pc == nullptr) {
      ZORBEL_TRY(reject_nested_pattern_comprehension(item.expr));
      continue;
    }
    const PatternComprehensionData& data = *pc->data;
    std::string name = "__pc" + std::to_string(counter++);
    // The chain binds its names in a copy of the scope: they are not visible
    // outside the comprehension.
    BindingScope inner = scope;
    // These are pointers into the item, not copies. They hold during the lower_match call because
    // the item is not overwritten until the end of this iteration.
    std::vector<const Expr*> correlated;
    if (data.filter) correlated.push_back(&*data.filter);
    correlated.push_back(&data.projection);
    ZORBEL_ASSIGN_OR_RETURN(LogicalPlan subplan,
                            lower_match(data.chain, std::nullopt, false, ShortestMode::None, inner,
                                        correlated));
    // The filter sits on top of the subplan, where the chain's names are bound, so rows it rejects
    // never reach the projection and add nothing to the list.
    if (data.filter) subplan = make_filter(std::move(subplan), *data.filter);
    // Each hoisted item wraps the plan built so far: two comprehensions give the PatternList for
    // `__pc1` over the one for `__pc0` over the incoming plan. Both the filter and the projection
    // are copied into the plan, since the item still owns them.
    plan = PatternList{PlanBox(std::move(plan)), PlanBox(std::move(subplan)), data.projection, name};
    // The new name goes into the outer scope, so the scope copied for a later comprehension
    // contains it too.
    scope.add(name);
    const Span span = item.expr.span;
    // This assignment destroys the comprehension that `pc` and `data` refer to, so it must stay
    // the last step. The variable takes over the span saved above.
    item.expr = make_variable(std::move(name), span);
  }
  return HoistedItems{std::move(items), std::move(plan)};
}

}  // namespace zorbel::plan
