// Lowering of projection-item expressions: aggregate calls become references
// to generated "__agg" bindings computed by an Aggregate operator, and pattern
// comprehensions standing as whole items become PatternList operators.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "query/parser/ast.h"
#include "query/plan/binding_scope.h"
#include "query/plan/lower_common.h"

namespace zorbel::plan {

// Whether `e` is a call of count, sum, avg, min, max or collect (name matched
// case-insensitively over ASCII), and which; fails on a wrong argument count.
Result<std::optional<AggregateFunction>, LowerError> match_aggregate_call(const Expr& e);

// `e` with every aggregate call (not those inside list comprehensions, EXISTS
// or another aggregate's argument) replaced by a variable "__agg" + n, one
// AggregateItem appended to `aggregates` per call.
Result<Expr, LowerError> lower_expr(const Expr& e, std::vector<AggregateItem>& aggregates);

// True when `e` mentions a variable whose name begins with "__agg".
bool mentions_aggregate(const Expr& e);

struct HoistedItems {
  std::vector<ProjectionItem> items;
  LogicalPlan plan;
};

// Turns every item whose whole expression is a pattern comprehension into a
// PatternList over `plan` bound to a new "__pc" name (added to `scope`) and
// makes the item a variable of that name; refuses comprehensions elsewhere.
Result<HoistedItems, LowerError> hoist_pattern_comprehensions(std::vector<ProjectionItem> items,
                                                              LogicalPlan plan,
                                                              BindingScope& scope);

// Fails when a pattern comprehension occurs anywhere in `e`.
Status<LowerError> reject_nested_pattern_comprehension(const Expr& e);

}  // namespace zorbel::plan
