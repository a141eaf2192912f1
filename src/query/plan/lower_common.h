// Helpers shared by the lowering steps: the result type and builders of the
// expressions that lowering writes into plans.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.h"
#include "query/parser/ast.h"
#include "query/parser/diagnostics.h"
#include "query/plan/logical_plan.h"

namespace zorbel::plan {

using PlanResult = Result<LogicalPlan, LowerError>;

// A plain (not backtick-quoted) identifier.
Identifier make_identifier(std::string name, Span span);
// A variable expression naming `name`.
Expr make_variable(std::string name, Span span);
// `object.key` with every part at `span`.
Expr make_property(Expr object, Identifier key, Span span);
// A call of the function `name` with DISTINCT off; name and call at `span`.
Expr make_call(std::string name, std::vector<Expr> args, Span span);
// The label check `__label_eq(variable, 'label')`, every part at `span`.
Expr label_check(const std::string& variable, const std::string& label, Span span);
// Joins `terms` (at least one) into a left-deep AND chain; each AND spans from
// the start of the first term to the end of the last term joined so far.
Expr join_conjuncts(std::vector<Expr> terms);

// Every name that `e` mentions as a variable, anywhere below it (patterns and
// comprehensions included), added to `out`.
void collect_variable_names(const Expr& e, std::set<std::string>& out);

// A Filter over `input`.
LogicalPlan make_filter(LogicalPlan input, Expr predicate);

}  // namespace zorbel::plan
