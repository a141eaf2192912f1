// Lowering: a parsed query to its logical plan, or the first LowerError.
#pragma once

#include "core/result.h"
#include "query/parser/ast.h"
#include "query/parser/diagnostics.h"
#include "query/plan/logical_plan.h"

namespace zorbel::plan {

// Lowers one query part, clause by clause in text order, starting from an
// empty scope.
Result<LogicalPlan, LowerError> lower_query(const SingleQuery& query);

// Lowers every part of a UNION query and joins them, left to right; a plain
// UNION anywhere puts one Distinct over the whole chain.
Result<LogicalPlan, LowerError> lower_union_query(const Query& query);

}  // namespace zorbel::plan
