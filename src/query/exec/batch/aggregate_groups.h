// The groups of a table's rows under grouping keys, numbered in the order
// the row executor gives its groups: ascending by the groups' key texts.
#pragma once

#include <cstddef>
#include <span>

#include "query/exec/batch/aggregate_codes.h"
#include "query/exec/batch/table.h"

namespace zorbel::batch {

// Rows with equal value keys under every key slot share a group; the codes
// are the groups in order, each group's first row the row its key values
// come from.
Codes group_rows(std::span<const Slot* const> keys, std::size_t rows);

}  // namespace zorbel::batch
