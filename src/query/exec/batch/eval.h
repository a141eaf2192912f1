// Expressions over tables: the value of one expression on every row of a
// table, as the evaluator gives it row by row. Common shapes (properties,
// literals, parameters, comparisons, arithmetic, boolean logic, IS NULL)
// are computed column at a time; any other expression, and any row a
// column kernel cannot answer exactly, is evaluated row by row, so values
// and failures are the evaluator's own.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/spare_buffers.h"
#include "query/exec/batch/table.h"
#include "query/exec/values/errors.h"
#include "query/exec/values/value.h"
#include "query/parser/ast.h"

namespace zorbel::batch {

// The value of `expr` on every row of `table`, in row order. A failure is
// the one the evaluator reports on the first row that fails. Large id texts
// are written into buffers from `spares` when given.
ExecResult<Column> evaluate_column(const Expr& expr, const Table& table, const Params& params,
                                   SpareBuffers* spares = nullptr);

// The column that `expr` reads as the table holds it, when that column is
// its value unchanged: a variable bound to a column, or a property (other
// than `_id`) held by a node or relationship slot that binds every row. It
// is what evaluate_column gives for `expr`, without the copy. Nothing for
// any other expression, or for a table without rows.
const Column* column_in_place(const Expr& expr, const Table& table);
Column* column_in_place(const Expr& expr, Table& table);

// For an operator that drops `table` once it has read `exprs`: entry i the
// column of exprs[i] read in place (column_in_place), moved out of the
// table when no other entry reads the same column, else copied; nothing
// where exprs[i] is not read in place.
std::vector<std::optional<Column>> take_in_place(const std::vector<const Expr*>& exprs, Table& table);

// The rows of `table` (ascending) on which `predicate` is exactly true;
// failures as evaluate_column's.
ExecResult<std::vector<uint32_t>> evaluate_filter(const Expr& predicate, const Table& table,
                                                  const Params& params);

}  // namespace zorbel::batch
