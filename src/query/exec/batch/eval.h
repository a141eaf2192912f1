// Expressions over tables: the value of one expression on every row of a
// table, as the evaluator gives it row by row. Common shapes (properties,
// literals, parameters, comparisons, arithmetic, boolean logic, IS NULL)
// are computed column at a time; any other expression, and any row a
// column kernel cannot answer exactly, is evaluated row by row, so values
// and failures are the evaluator's own.
#pragma once

#include <cstdint>
#include <vector>

#include "query/exec/batch/table.h"
#include "query/exec/values/errors.h"
#include "query/exec/values/value.h"
#include "query/parser/ast.h"

namespace zorbel::batch {

// The value of `expr` on every row of `table`, in row order. A failure is
// the one the evaluator reports on the first row that fails.
ExecResult<Column> evaluate_column(const Expr& expr, const Table& table, const Params& params);

// The rows of `table` (ascending) on which `predicate` is exactly true;
// failures as evaluate_column's.
ExecResult<std::vector<uint32_t>> evaluate_filter(const Expr& predicate, const Table& table,
                                                  const Params& params);

}  // namespace zorbel::batch
