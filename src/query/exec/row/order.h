// ORDER BY sorting and DISTINCT over owned row lists.
#pragma once

#include <cstdint>
#include <vector>

#include "query/exec/values/errors.h"
#include "query/exec/values/value.h"
#include "query/plan/logical_plan.h"

namespace zorbel {

// The ORDER BY comparison of two key lists: per key, Null sorts after every
// other value (under ASC and DESC alike), incomparable values are equal, and
// the descending flag reverses the comparison of two non-null values.
// Negative: a before b; positive: a after b; 0: equal.
int compare_sort_keys(const std::vector<RuntimeValue>& a, const std::vector<RuntimeValue>& b,
                      const std::vector<plan::SortKey>& keys);

// Sorts `rows` stably by `keys`, each key evaluated once per row. On an
// evaluation error `rows` is left empty and the error returned.
ExecStatus order_rows(std::vector<Row>& rows, const std::vector<plan::SortKey>& keys,
                      const Params& params);

// order_rows keeping only the first `bound` rows of the order (every row's
// keys are still evaluated, in input order).
ExecStatus order_rows_limited(std::vector<Row>& rows, const std::vector<plan::SortKey>& keys,
                              const Params& params, uint64_t bound);

// The rows of `op` out of its input's rows: put in the order of its keys
// (when it has any), then its SKIP and LIMIT applied.
ExecResult<std::vector<Row>> top_n_rows(std::vector<Row> rows, const plan::TopN& op, const Params& params);

// The row text of DISTINCT: "name=<value_key>;" per binding, in name order.
std::string row_text(const Row& row);

// Whether a NaN sits anywhere in the value or map: such a value is
// identical to nothing, so DISTINCT keeps every row holding one.
bool holds_nan(const RuntimeValue& v);
bool map_holds_nan(const ValueMap& m);

// Removes duplicate rows (same names, structurally identical values); the
// result is in row-text order.
void distinct_rows(std::vector<Row>& rows);

// Removes duplicate rows keeping the first of each in input order.
void distinct_rows_keep_order(std::vector<Row>& rows);

}  // namespace zorbel
