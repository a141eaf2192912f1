// Predicate pushdown and the unique-property lookup.
#pragma once

#include <vector>

#include "query/cost/statistics.h"
#include "query/parser/ast.h"
#include "query/plan/logical_plan.h"

namespace zorbel::plan {

// Replaces `Filter(u.key = value)` directly over a labelled scan without
// predicates or fetch list by `NodeByPropertyValue` over `Empty` when the
// catalogue says the property is unique for the label. The value must not
// mention any variable: the lookup evaluates it over a row that binds none.
// Filters on `_id` become lookups by id likewise (scan_by_ids,
// expand_to_id).
LogicalPlan rewrite_property_lookup(LogicalPlan plan, const StatisticsCatalog& catalog);

// Takes every Filter apart into its conjuncts and moves each down the plan as
// far as the operators let it through; at a node scan the conjuncts of simple
// shape become property predicates of the scan. What cannot move further
// stays in a Filter directly above the operator that stopped it. `pending`
// holds the conjuncts arriving from above, in order.
LogicalPlan push_down_predicates(LogicalPlan plan, std::vector<Expr> pending);

}  // namespace zorbel::plan
