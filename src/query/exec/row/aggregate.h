// Grouping with aggregates: count, sum, avg, min, max and collect, each
// optionally DISTINCT.
#pragma once

#include <vector>

#include "query/exec/values/errors.h"
#include "query/exec/values/value.h"
#include "query/plan/logical_plan.h"

namespace zorbel {

// Groups `rows` by the values of `keys` and computes every aggregate per
// group; one row per group, in ascending order of the groups' key texts.
// Without keys and without rows the result is one row of empty aggregates.
ExecResult<std::vector<Row>> aggregate_rows(std::vector<Row> rows, const std::vector<plan::NamedExpr>& keys,
                                            const std::vector<plan::AggregateItem>& aggregates,
                                            const Params& params);

// One aggregate over the rows of one group.
ExecResult<RuntimeValue> aggregate_group(const std::vector<Row>& rows, const plan::AggregateItem& item,
                                         const Params& params);

}  // namespace zorbel
