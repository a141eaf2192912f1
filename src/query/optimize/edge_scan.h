// The choice of an EdgeScan for aggregates over every edge of one type.
#pragma once

#include "query/plan/logical_plan.h"

namespace zorbel::plan {

// Replaces the plain typed expansion from an unlabelled, unfiltered scan
// under an Aggregate (through Filters) by an EdgeScan of the properties of
// the edge that the Filters and the Aggregate read, when they read nothing
// else of the pattern than those properties (count(e) counting rows). Looks
// only through Project, TopN and Distinct at the top of the plan.
LogicalPlan choose_edge_scan(LogicalPlan plan);

}  // namespace zorbel::plan
