// Column kernels of expressions over tables: the common shapes (properties
// of node and relationship slots, bound columns, literals, parameters,
// comparisons, arithmetic, boolean logic, IS NULL, text predicates)
// computed column at a time. Any other part of an expression is evaluated
// row by row, and the kernels give up whenever a cell would fail, so that
// the caller can evaluate the whole expression row by row and report the
// evaluator's first failure.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "query/exec/batch/table.h"
#include "core/spare_buffers.h"
#include "query/exec/values/value.h"
#include "query/parser/ast.h"

namespace zorbel::batch {

// The value of `expr` on every row of `table` (at least one row), or
// nothing when some row fails or the expression nests too deep for the
// kernels. Large id texts are written into buffers from `spares` when
// given.
std::optional<Column> evaluate_kernels(const Expr& expr, const Table& table, const Params& params,
                                       SpareBuffers* spares = nullptr);

// The rows (ascending) on which `predicate` is exactly true, or nothing as
// above.
std::optional<std::vector<uint32_t>> filter_kernels(const Expr& predicate, const Table& table,
                                                    const Params& params);

}  // namespace zorbel::batch
