// The choice of executor for a reading plan, in one place.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "query/exec/batch/expand.h"
#include "query/exec/batch/table.h"
#include "query/exec/values/errors.h"
#include "query/exec/row/plan_analysis.h"
#include "query/exec/row/walker.h"
#include "query/exec/values/value.h"
#include "query/plan/logical_plan.h"
#include "storage/read/read.h"

namespace zorbel::driver {

// Whether this build has a factorised executor; without one the multiway
// join (which only it runs) is never planned.
bool factorised_executor_available();

// The switches of one query, each read from the environment once.
struct QuerySwitches {
  // ZORBEL_FACTORIZE: run reading plans through the factorised executor.
  bool factorize = false;
  // Plan multiway joins for cyclic patterns: a reading plan, an executor
  // that runs them, and ZORBEL_WCOJ and ZORBEL_FACTORIZE both on or reads
  // not held to the row executor (ZORBEL_ROW_RESULTS).
  bool multiway_join = false;
  // Not ZORBEL_ROW_RESULTS: a plan of the columnar executor's shape may
  // run there, and one the batch executor covers runs there. With it every
  // read runs through the row executor, which the others are checked
  // against.
  bool columnar = true;
};
QuerySwitches read_query_switches(bool writes);

// Whether a reading plan runs through the factorised executor: when it is
// asked for, or when the plan holds a multiway join, which only it runs.
bool runs_factorised(const plan::LogicalPlan& plan, const QuerySwitches& switches);

// The variables `plan` reads only some properties of, with those.
walker::PropertyReads property_reads(const plan::LogicalPlan& plan);

// Runs a reading plan: through the factorised executor when `factorize` is
// on and one exists, else through the row executor. Each operator's rows
// may take at most `operator_bytes`. Once `cancelled` (when given) is set
// the run stops between operators and walk steps with "query cancelled".
ExecResult<std::vector<Row>> execute_read(const plan::LogicalPlan& plan, const Snapshot& snapshot,
                                          const Params& params, const VariableSet& referenced,
                                          bool factorize, std::size_t operator_bytes,
                                          const std::atomic<bool>* cancelled = nullptr);

// What `plan` reads of each binding (its properties by name, or all of
// them), for the batch executor to read no more of what it expands to.
batch::BindingReads plan_binding_reads(const plan::LogicalPlan& plan);

// Runs a reading plan through the batch executor, which must run every
// operator of it (batch::batch_supported); budgets and cancellation as
// execute_read's. Nodes and relationships reached by expansion hold the
// properties the plan reads of them.
ExecResult<batch::Table> execute_read_table(const plan::LogicalPlan& plan, const Snapshot& snapshot,
                                            const Params& params, const VariableSet& referenced,
                                            std::size_t operator_bytes,
                                            const std::atomic<bool>* cancelled = nullptr);

}  // namespace zorbel::driver
