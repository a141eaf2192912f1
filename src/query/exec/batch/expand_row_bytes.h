// The bytes a table's rows hold, for the byte budget of the operators that
// make rows (expansion, unwinding, optional matches): per row, what its
// cells take in the table's buffers (packed cells, texts, null and present
// masks, node and relationship ids, property cells, the heap of runtime
// values), and what an expansion's edge reads hold while it runs.
#pragma once

#include <cstddef>
#include <vector>

#include "query/exec/batch/expand_edges.h"
#include "query/exec/batch/table.h"

namespace zorbel::batch {

// The bytes of each row of a slot or of several slots: one figure for
// every row when their cells have fixed widths, else one per row.
struct RowBytes {
  std::size_t fixed = 0;
  std::vector<std::size_t> varying;  // per row beyond `fixed`; empty: none

  std::size_t at(std::size_t r) const { return varying.empty() ? fixed : fixed + varying[r]; }
  // Adds the bytes of each row of `slot` (of `rows` rows).
  void add(const Slot& slot, std::size_t rows);
};

// The bytes of each row of `slot`, and of every slot of `table`.
RowBytes row_bytes(const Slot& slot, std::size_t rows);
RowBytes row_bytes(const Table& table);
// The bytes a Null cell picked into a slot like `slot` takes (an optional
// match's row without a match).
std::size_t null_row_bytes(const Slot& slot);
// The bytes every row of `slot` holds together.
std::size_t slot_bytes(const Slot& slot);
// The bytes the edges read for an expansion hold.
std::size_t source_edges_bytes(const SourceEdges& edges);

}  // namespace zorbel::batch
