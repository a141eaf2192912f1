// Hash joins over tables: the join keys of every row of a table, computed a
// column at a time; the join of two tables (MATCH clauses joined by an
// equality), its rows or only their count; and the semi-join (pattern
// predicates the planner turned into a join on a node's id) that keeps the
// rows of one table with a match in the other. Keys join exactly the rows the row executor joins: the same
// key texts and `=` on the values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/batch/table.h"
#include "query/exec/row/walker.h"
#include "query/exec/values/errors.h"
#include "query/plan/logical_plan.h"

namespace zorbel::batch {

// A row's join key: its key texts in one text (each after its length), and
// its key values. Two rows join when their texts match and every pair of
// values is equal under `=`.
struct RowKey {
  std::string text;
  std::vector<RuntimeValue> values;
};

// The key of every row of `table` from the left (build) or right
// expressions of `pairs`, nothing on the rows that join nothing. Failures
// are the row executor's: the first row's, its key pairs in order.
ExecResult<std::vector<std::optional<RowKey>>> row_keys(const std::vector<plan::KeyPair>& pairs, bool left_side,
                                                        const Table& table, const Params& params);

// The rows of a join: for each row of `probe` (the join's right input) in
// order, its matches in `build` (its left input) in order, each the two
// rows' bindings together (the probe row's where both bind a name) and kept
// where the residual predicate is exactly true. The rows count against the
// budget of the operator's rows ("HashJoin").
// `probe` runs once the build rows' keys are known, as in the row executor.
using RunProbe = std::function<ExecResult<Table>()>;
ExecResult<Table> join_table(const plan::HashJoin& op, const Table& build, const RunProbe& probe,
                             const walker::RunContext& ctx);
// How many rows join_table makes, without the rows or their budget.
ExecResult<uint64_t> count_joined(const plan::HashJoin& op, const Table& build, const RunProbe& probe,
                                  const Params& params);

// Whether semi_join_table runs `op`: one without a residual predicate.
bool semi_join_supported(const plan::HashSemiJoin& op);

// The rows of `probe` (the join's left input) with a matching row in
// `build` (its right input), or without one when `op` is anti, in order.
ExecResult<Table> semi_join_table(const plan::HashSemiJoin& op, const Table& build, Table probe,
                                  const Params& params);

}  // namespace zorbel::batch
