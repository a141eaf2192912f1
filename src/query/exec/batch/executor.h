// The batch executor: runs a reading plan operator by operator over tables
// (rows held by column) instead of lists of row maps. It answers the plans
// whose every operator it runs and gives the rows, the order, the failures
// and the budgets of the row executor; any other plan is the row
// executor's.
#pragma once

#include "query/exec/batch/expand.h"
#include "query/exec/batch/table.h"
#include "query/exec/row/walker.h"
#include "query/plan/logical_plan.h"

namespace zorbel::batch {

// Whether the batch executor runs every operator of `plan`.
bool batch_supported(const plan::LogicalPlan& plan);

// Runs `plan` (batch_supported) and everything below it.
ExecResult<Table> execute_table(const plan::LogicalPlan& plan, const walker::RunContext& ctx);
// The same, the nodes and relationships an expansion binds holding only
// the properties `reads` names for them (what the plan reads of each).
ExecResult<Table> execute_table(const plan::LogicalPlan& plan, const walker::RunContext& ctx,
                                const BindingReads& reads);

}  // namespace zorbel::batch
