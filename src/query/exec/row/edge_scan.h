// The rows of every edge of one type as a scan of every node and a one-hop
// expansion from each would make them, when nothing but properties of the
// edges is read of them: every live edge of the type, once per label under
// which its scanned end is a live node, when its reached end is a live
// node, in the order the scan and the expansion make them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "query/exec/row/walker.h"
#include "query/exec/values/errors.h"
#include "query/plan/logical_plan.h"
#include "storage/read/edge_columns.h"

namespace zorbel::walker {

struct TypeEdgeRows {
  // The edges read: a column per name asked, over edges numbered as the
  // storage read numbers them.
  std::vector<std::shared_ptr<const EdgeColumn>> columns;
  // Per row, in order: the edge (index into the columns) it binds; empty
  // when `every_edge`.
  std::vector<uint32_t> rows;
  // Whether the rows are every edge of the columns once, in index order,
  // `edge_count` of them.
  bool every_edge = false;
  std::size_t edge_count = 0;

  std::size_t size() const { return every_edge ? edge_count : rows.size(); }
};

// The rows of the edges of `edge_type` scanned from the end `direction`
// leaves (Outgoing: the source; Incoming: the destination), with the
// properties `names`.
ExecResult<TypeEdgeRows> type_edge_rows(const std::string& edge_type, RelDirection direction,
                                        std::span<const std::string> names, const RunContext& ctx);

// The number of rows type_edge_rows gives (with `distinct`, of distinct
// edges among them), told by the type's numbered adjacency image without
// making the rows; nothing when the image cannot tell it.
ExecResult<std::optional<uint64_t>> type_edge_row_count(const std::string& edge_type, RelDirection direction,
                                                        bool distinct, const RunContext& ctx);

}  // namespace zorbel::walker
