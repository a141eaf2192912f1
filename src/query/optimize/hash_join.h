// Hash joins: equality-filtered cross products become hash joins, and every
// hash join puts its smaller estimated input on the left.
#pragma once

#include "query/cost/statistics.h"
#include "query/plan/logical_plan.h"

namespace zorbel::plan {

// Bottom up; the correlated subplans of semi-applies, pattern lists and
// optional applies are left as they are.
LogicalPlan introduce_hash_joins(LogicalPlan plan, const StatisticsCatalog& catalog);

// A Filter over a CrossProduct whose predicate holds at least one equality
// between an expression over one input and an expression over the other
// becomes a HashJoin keyed on those equalities, the other terms its residual;
// any other operator comes back unchanged.
LogicalPlan extract_hash_join(LogicalPlan op, const StatisticsCatalog& catalog);

// Bottom up, subplans included: a HashJoin whose left input is estimated
// strictly larger than its right has its inputs (and key pairs) exchanged.
LogicalPlan order_hash_join_inputs(LogicalPlan plan, const StatisticsCatalog& catalog);

}  // namespace zorbel::plan
