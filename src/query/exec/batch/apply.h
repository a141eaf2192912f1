// Correlated subplans over tables: OPTIONAL MATCH (OptionalApply) and
// pattern predicates (SemiApply) run once for many input rows together
// instead of once per row. The subplan runs
// over the whole input table (its Argument leaf yields the input rows with
// their positions), and each input row is then kept with its matches, or
// once with nulls when it has none, in input order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/batch/expand.h"
#include "query/exec/batch/table.h"
#include "query/exec/row/walker.h"
#include "query/plan/logical_plan.h"

namespace zorbel::batch {

// Runs a subplan with `outer` as what its Argument leaf yields.
using RunSubplan = std::function<ExecResult<Table>(const plan::LogicalPlan& subplan, const Table& outer)>;

// The name of the slot that carries each row's input position through a
// subplan run by optional_apply_table.
inline constexpr const char* kOuterRowSlot = " outer_row";

// Whether optional_apply_table and semi_apply_table run an apply with this
// subplan (its shape).
bool apply_subplan_supported(const plan::LogicalPlan& subplan);

ExecResult<Table> optional_apply_table(const plan::OptionalApply& op, const Table& input,
                                       const walker::RunContext& ctx, const RunSubplan& run);

// Tells a subplan's rows per row of `outer` (what its Argument leaf yields)
// without making them, with the failures and budgets of running it, where
// the subplan is an expansion of those rows; nothing where it cannot.
using CountSubplan =
    std::function<ExecResult<std::optional<ExpansionCounts>>(const plan::LogicalPlan& subplan, const Table& outer)>;

// How many rows optional_apply_table makes, and per name asked for how many
// of them bind it to something other than Null.
struct OptionalApplyCounts {
  uint64_t rows = 0;
  std::vector<uint64_t> non_null;
};
// The counts of the rows optional_apply_table would make, with the same
// failures and budget, without making them (nor the subplan's rows, where
// `count` tells them); nothing when some name is bound nowhere.
ExecResult<std::optional<OptionalApplyCounts>> optional_apply_counts(const plan::OptionalApply& op,
                                                                     const Table& input,
                                                                     const walker::RunContext& ctx,
                                                                     const RunSubplan& run, const CountSubplan& count,
                                                                     const std::vector<std::string>& names);

// How many input rows the next slice takes, given the rows the last one
// took and the steps it counted.
using NextSlice = std::function<std::size_t(std::size_t rows, uint64_t steps)>;

// The input rows of a pattern predicate `op` whose subplan yields a row for
// them (none, when anti), in input order. The subplan runs over slices of
// input rows, the first of `slice_rows`, the others as `next` says from
// the steps counted against `work` (where there is one), so that what it
// holds at once is bounded by a slice's matches rather than by every
// row's. Where `count` tells the subplan's rows per input row, they are
// told instead of made, and the next slice takes at least a few times the
// rows of the last.
ExecResult<Table> semi_apply_table(const plan::SemiApply& op, const Table& input, const RunSubplan& run,
                                   const CountSubplan& count, std::size_t slice_rows, const NextSlice& next,
                                   const walker::WorkBudget* work);

}  // namespace zorbel::batch
