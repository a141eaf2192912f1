// The typed columns of a label whose properties nobody declared, chosen
// from the nodes its first node file holds: a property gets a column of the
// kind most of its values have when those values are on a fair share of
// the label's live nodes. Values of other kinds, nulls and rarer properties
// stay in the overflow object, so the choice decides only how a file is
// laid out, never what it holds.
#pragma once

#include <span>
#include <vector>

#include "core/schema.h"
#include "storage/sst/nodes_builder.h"

namespace zorbel {

// At most this many live rows are looked at, spread evenly over the rows.
inline constexpr size_t kColumnChoiceSampleRows = 65536;
// A kind gets a column when its values are on at least 1 of this many
// sampled live rows.
inline constexpr size_t kColumnChoiceShare = 16;
// Columns one label gets at most (the most carried ones).
inline constexpr size_t kColumnChoiceMax = 128;

// The columns for `rows` (one label's rows in id order), ascending by name:
// Bool, Int64, Float64, Utf8, Binary or FloatVector (of the dimension most
// of its vectors have). Empty when no property qualifies. Rows whose record
// does not decode count as rows without properties; the build reports them.
std::vector<PropertyDef> choose_node_columns(std::span<const NodeSstRow> rows);

}  // namespace zorbel
