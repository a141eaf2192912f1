// The row-by-row path of expressions over tables: each row is built with
// the bindings the expression reads and handed to the evaluator. It is the
// reference the column kernels answer for, and their fallback.
#pragma once

#include <cstdint>
#include <vector>

#include "query/exec/batch/table.h"
#include "query/exec/values/errors.h"
#include "query/exec/values/value.h"
#include "query/parser/ast.h"

namespace zorbel::batch {

// The value of `expr` on every row, evaluated row by row; the first failing
// row's failure.
EvalResult<Column> evaluate_rows(const Expr& expr, const Table& table, const Params& params);

// The rows of `column` holding exactly Bool true, ascending.
std::vector<uint32_t> true_rows(const Column& column);

}  // namespace zorbel::batch
