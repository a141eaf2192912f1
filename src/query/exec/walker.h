// The row executor: runs a reading logical plan against a snapshot and
// yields every operator's complete output as an owned list of rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/exec/errors.h"
#include "query/exec/plan_analysis.h"
#include "query/exec/value.h"
#include "query/plan/logical_plan.h"
#include "storage/read.h"

namespace zorbel::walker {

// The most rows one operator may hold: its output, and for an expansion its
// walks in progress too. Beyond it the query fails instead of exhausting
// memory (cross products, chains of UNWIND and variable-length walks grow
// exponentially with the query's size).
inline constexpr std::size_t kMaxOperatorRows = std::size_t{1} << 24;

// Fails with "<op> would hold more than N rows" when `rows` exceeds the bound.
ExecStatus check_row_budget(std::size_t rows, std::string_view op);

// What every operator of one run shares.
struct RunContext {
  const Snapshot& snapshot;
  const Params& params;
  // The current input row of the enclosing SemiApply, AntiSemiApply,
  // PatternList or OptionalApply; read only by Argument.
  const Row* outer = nullptr;
  // The names the plan's expressions read (referenced_variables).
  const VariableSet& referenced;
};

// Runs `plan` and everything below it.
ExecResult<std::vector<Row>> execute_operator(const plan::LogicalPlan& plan, const Snapshot& snapshot,
                                              const Params& params, const Row* outer,
                                              const VariableSet& referenced);
ExecResult<std::vector<Row>> execute_operator(const plan::LogicalPlan& plan, const RunContext& ctx);

// execute_operator with the referenced variables of `plan` itself.
ExecResult<std::vector<Row>> execute_rows(const plan::LogicalPlan& plan, const Snapshot& snapshot,
                                          const Params& params, const Row* outer);

// Runs the input of a LIMIT without ORDER BY, stopping label scans and
// expansions once `bound` rows exist (the result may still exceed it).
ExecResult<std::vector<Row>> execute_limited(const plan::LogicalPlan& plan, const RunContext& ctx,
                                             uint64_t bound);

}  // namespace zorbel::walker
