// The rows of an EdgeScan: every live edge of one type read with a few of
// its properties, once per label under which its scanned end is a live
// node, when its reached end is a live node, in the order a scan of every
// label and the expansion from each node would make them.
#pragma once

#include <cstdint>
#include <vector>

#include "query/exec/row/walker.h"
#include "query/exec/values/errors.h"
#include "query/plan/logical_plan.h"
#include "storage/read/type_edge_columns.h"

namespace zorbel::walker {

struct EdgeScanRows {
  // The edges read, a column per column of the operator.
  TypeEdgeColumns edges;
  // Per row, in order: the edge (index into edges.pairs) it binds.
  std::vector<uint32_t> rows;
};

ExecResult<EdgeScanRows> edge_scan_rows(const plan::EdgeScan& op, const RunContext& ctx);

// The rows of `op` as the row executor holds them.
ExecResult<std::vector<Row>> scan_edges(const plan::EdgeScan& op, const RunContext& ctx);

}  // namespace zorbel::walker
