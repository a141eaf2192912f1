// Aggregates over every edge of one type that read nothing of the pattern
// but the edges' properties: MATCH ()-[e:T]->() (or ()<-[e:T]-()) under
// filters, grouped or not. The rows are the type's edges as the cached
// adjacency image lays them out, each property read bound to a column of
// its own taken from the edge file's typed column, instead of a row made
// per node scanned and edge expanded.
#pragma once

#include <optional>

#include "query/exec/batch/table.h"
#include "query/exec/row/walker.h"
#include "query/plan/logical_plan.h"

namespace zorbel::batch {

// The groups of `op` when it has that form, else nothing.
std::optional<ExecResult<Table>> aggregate_type_edges(const plan::Aggregate& op, const walker::RunContext& ctx);

}  // namespace zorbel::batch
