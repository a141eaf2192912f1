// Rows picked from a slot by position, where a position of -1 gives a Null
// cell: the rows an expansion or an optional match makes from the rows it
// read, with the null rows of optional matches among them.
#pragma once

#include <cstdint>
#include <vector>

#include "query/exec/batch/table.h"

namespace zorbel::batch {

// Row `at[r]` of `from` as row r, Null where at[r] is -1. `from` may have no
// rows when every position is -1.
Slot pick_slot(const Slot& from, const std::vector<int64_t>& at);
NodeSlot pick_nodes(const NodeSlot& from, const std::vector<int64_t>& at);
RelSlot pick_rels(const RelSlot& from, const std::vector<int64_t>& at);

}  // namespace zorbel::batch
