// Projection and cross product of row lists.
#pragma once

#include <cstddef>
#include <vector>

#include "query/exec/values/errors.h"
#include "query/exec/values/value.h"
#include "query/plan/logical_plan.h"

namespace zorbel {

// One output row per input row: empty (fresh_row) or a copy of the input
// row, with each item's alias bound to its value evaluated against the input
// row, in item order (a later item of the same alias wins).
ExecResult<std::vector<Row>> project_rows(const std::vector<Row>& rows,
                                          const std::vector<plan::NamedExpr>& items, bool fresh_row,
                                          const Params& params);

// Every left row combined with every right row, left-major; a name bound on
// both sides takes the right row's value. Fails when the product would
// exceed `byte_limit` (approx_row_bytes of the combined rows).
ExecResult<std::vector<Row>> cross_product_rows(std::vector<Row> left, std::vector<Row> right,
                                                std::size_t byte_limit);

// `base` with every binding of `over` copied in (over's values win).
Row merge_rows(const Row& base, const Row& over);

}  // namespace zorbel
