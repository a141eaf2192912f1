// Grouping with aggregates: count, sum, avg, min, max and collect, each
// optionally DISTINCT.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "query/exec/values/errors.h"
#include "query/exec/values/value.h"
#include "query/plan/logical_plan.h"

namespace zorbel {

// A group's key: each key's text and "|", then the list of the key texts,
// which breaks ties so that texts that happen to coincide never merge
// groups. Groups ascend by it.
using GroupKey = std::pair<std::string, std::vector<std::string>>;

// The key of the group of `row` under `keys`; the keys' values go to
// `values`.
ExecResult<GroupKey> group_key(const std::vector<plan::NamedExpr>& keys, const Row& row, const Params& params,
                               std::vector<RuntimeValue>& values);

// Groups `rows` by the values of `keys` and computes every aggregate per
// group; one row per group, in ascending order of the groups' key texts.
// Without keys and without rows the result is one row of empty aggregates.
ExecResult<std::vector<Row>> aggregate_rows(std::vector<Row> rows, const std::vector<plan::NamedExpr>& keys,
                                            const std::vector<plan::AggregateItem>& aggregates,
                                            const Params& params);

// The one row of `aggregates` without grouping keys over no rows.
ExecResult<Row> empty_aggregate_row(const std::vector<plan::AggregateItem>& aggregates, const Params& params);

// One aggregate over the rows of one group.
ExecResult<RuntimeValue> aggregate_group(const std::vector<Row>& rows, const plan::AggregateItem& item,
                                         const Params& params);

}  // namespace zorbel
