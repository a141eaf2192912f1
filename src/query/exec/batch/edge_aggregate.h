// Aggregates over every edge of one type that read nothing of the pattern
// but the edges' properties: MATCH ()-[e:T]->() (or ()<-[e:T]-()) under
// filters, grouped or not. The rows are the type's edges as the cached
// adjacency image lays them out, each property read bound to a column of
// its own taken from the edge file's typed column, instead of a row made
// per node scanned and edge expanded.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "query/exec/batch/table.h"
#include "query/exec/row/count_chain.h"
#include "query/exec/row/walker.h"
#include "query/plan/logical_plan.h"

namespace zorbel::batch {

// The groups of `op` when it has that form, else nothing.
std::optional<ExecResult<Table>> aggregate_type_edges(const plan::Aggregate& op, const walker::RunContext& ctx);

// The edges of `edge_type` read in `direction` on which `predicate`, with
// the edge bound to `variable`, is exactly true, decided over the edge
// file's typed columns by the slots of the list's numbered image. Nothing
// when the predicate reads anything but the edge's properties, fails on an
// edge, or the image's slots do not tell the edges as they are.
ExecResult<std::optional<std::shared_ptr<const walker::EdgesKept>>> kept_edges(const std::string& edge_type,
                                                                                EdgeDirection direction,
                                                                                const std::string& variable,
                                                                                const Expr& predicate,
                                                                                const walker::RunContext& ctx);

}  // namespace zorbel::batch
