// The bytes the row executor's budget counts for rows held in a table: what
// approx_row_bytes gives for the same rows, computed column by column from
// the cells the table holds.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "query/exec/batch/table.h"

namespace zorbel::batch {

// approx_value_bytes of cell r of `slot`.
std::size_t cell_bytes(const Slot& slot, std::size_t r);
// The bytes a row's map entry of `name` holding cell r of `slot` takes.
std::size_t binding_bytes(std::string_view name, const Slot& slot, std::size_t r);
// approx_row_bytes of every row of `table`, in order.
std::vector<std::size_t> table_row_bytes(const Table& table);

}  // namespace zorbel::batch
