// Which rows of a node file's row group hold a value in one flat column,
// told from the definition levels of its data pages alone: a scan that only
// asks whether a property is set neither decompresses nor decodes the
// column's values.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "storage/sst/node_pages.h"

namespace parquet {
class FileMetaData;
}  // namespace parquet

namespace zorbel {

// One byte per row of row group `group`: 1 when the row holds a value in
// leaf column `leaf`, 0 when it is null. Nothing when the page index does
// not cover the column, a fetch fails, or a page is not one whose levels
// can be read this way; the caller then reads the column whole.
std::optional<std::vector<uint8_t>> read_node_column_presence(const NodeRangeFetch& fetch,
                                                              const parquet::FileMetaData& meta,
                                                              const NodePageIndex& pages, int group, int leaf);

}  // namespace zorbel
