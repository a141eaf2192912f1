// Filter normalisation and the edge-count rewrite.
#pragma once

#include "query/plan/logical_plan.h"

namespace zorbel::plan {

// Bottom up in one walk: drops Filters whose predicate is the literal true,
// merges a Filter into the Filter below it (inner terms first), and drops a
// label check `__label_eq(b, 'L')` sitting directly on the (non-optional)
// expansion that already checks destination b for label L.
LogicalPlan normalize_filters(LogicalPlan plan);

// Replaces a whole-graph count of the edges of some types (a count with no
// grouping over a plain typed expansion from an unlabelled, unfiltered scan)
// by one EdgeTypeCount. Looks only through Project, TopN and Distinct at the
// top of the plan.
LogicalPlan rewrite_edge_type_count(LogicalPlan plan);

}  // namespace zorbel::plan
