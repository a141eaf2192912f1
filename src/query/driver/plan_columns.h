// The result columns that a plan fixes before it runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/plan/logical_plan.h"

namespace zorbel::driver {

// Through TopN and Distinct to a projection: its aliases in item order. A
// UNION takes the columns of its first part (every part projects the same
// names). Absent when the plan does not end in a projection: the columns
// then come from the first result row.
std::optional<std::vector<std::string>> plan_columns(const plan::LogicalPlan& plan);

}  // namespace zorbel::driver
