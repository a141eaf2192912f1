// One aggregate function over the groups of a table's rows, computed a
// column at a time with the row executor's rules (integer sums that fail
// on overflow or turn to floats, min and max by the value order, DISTINCT
// by value key).
#pragma once

#include <cstdint>
#include <optional>

#include "query/exec/batch/aggregate_codes.h"
#include "query/exec/batch/table.h"
#include "query/exec/values/errors.h"
#include "query/plan/logical_plan.h"

namespace zorbel::batch {

struct GroupValues {
  Column values;  // one cell per group, groups in order
  // The first group, in order, whose value fails, and its failure.
  uint32_t failed_group = UINT32_MAX;
  std::optional<ExecError> failure;
};

// `f` over every group: `groups.of_row` the group of each input row (all
// below `count`), `argument` the argument's cells over the input rows
// (null for count(*)).
GroupValues aggregate_groups(const plan::AggregateFunction& f, const Slot* argument, const Codes& groups,
                             uint32_t count);

}  // namespace zorbel::batch
