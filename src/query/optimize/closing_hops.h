// Orientation of the hops that close a cycle.
#pragma once

#include "query/plan/logical_plan.h"

namespace zorbel::plan {

// A one-hop expansion between two nodes that the chain below it has bound
// already (`(b)-[:T]->(a)` after `(a)-[:T]->(b)`) closes a cycle. It is
// expanded from the end bound first, with the direction turned to match
// (`(a)<-[:T]-(b)`), so the closed walks of a chain always run from its
// start: counts of them are then found by intersecting the partner lists
// of the start. Only hops without a path, a length, a destination label or
// OPTIONAL turn, and only between ends that plain expansions or scans bind,
// so both are nodes in every row.
LogicalPlan orient_closing_hops(LogicalPlan plan);

}  // namespace zorbel::plan
