// Grouping over tables: the batch form of the row executor's Aggregate,
// giving the same groups in the same order with the same values and
// failures.
#pragma once

#include "query/exec/batch/table.h"
#include "query/exec/row/walker.h"
#include "query/plan/logical_plan.h"

namespace zorbel::batch {

// Whether aggregate_table runs `op` (its keys and aggregate functions).
bool aggregate_supported(const plan::Aggregate& op);

// The groups of `input` under `op`: one row per group (one row without
// keys, even over no input), binding the keys and the aggregates.
ExecResult<Table> aggregate_table(const plan::Aggregate& op, Table input, const walker::RunContext& ctx);

}  // namespace zorbel::batch
