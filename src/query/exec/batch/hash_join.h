// Hash joins over tables: the join keys of every row of a table, computed a
// column at a time, and the semi-join (pattern predicates the planner turned
// into a join on a node's id) that keeps the rows of one table with a match
// in the other. Keys join exactly the rows the row executor joins: the same
// key texts and `=` on the values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/exec/batch/table.h"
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

// Whether semi_join_table runs `op`: one without a residual predicate.
bool semi_join_supported(const plan::HashSemiJoin& op);

// The rows of `probe` (the join's left input) with a matching row in
// `build` (its right input), or without one when `op` is anti, in order.
ExecResult<Table> semi_join_table(const plan::HashSemiJoin& op, const Table& build, Table probe,
                                  const Params& params);

}  // namespace zorbel::batch
