/*
 * Builds a byte-per-row presence map by fetching all pages of one column chunk in a single call
 * and letting each page fill its own stretch of the map. Positions come from the page index and
 * are checked before use. One page that cannot be read discards the whole answer, so a partly
 * filled map is not returned.
 */
#include "storage/sst/node_column_presence.h"

#include <parquet/metadata.h>
#include <parquet/schema.h>

#include <utility>

#include "storage/sst/node_column_page.h"

namespace zorbel {

std::optional<std::vector<uint8_t>> read_node_column_presence(const NodeRangeFetch& fetch,
                                                              const parquet::FileMetaData& meta,
                                                              const NodePageIndex& pages, int group, int leaf) {
  if (group < 0 || group >= static_cast<int>(pages.groups.size()) || group >= meta.num_row_groups()) {
    return std::nullopt;
  }
  const NodePageIndex::Group& g = pages.groups[static_cast<size_t>(group)];
  if (leaf < 0 || leaf >= static_cast<int>(g.columns.size()) || leaf >= meta.num_columns()) return std::nullopt;
  const NodePageIndex::Column& column = g.columns[static_cast<size_t>(leaf)];
  const int64_t rows = g.rows;
  // A group without rows may have no pages, as there is nothing to mark.
  if (rows < 0 || (rows > 0 && column.pages.empty())) return std::nullopt;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  ranges.reserve(column.pages.size());
  for (const NodePageIndex::Page& p : column.pages) {
    if (p.offset < 0 || p.size <= 0) return std::nullopt;
    ranges.emplace_back(static_cast<uint64_t>(p.offset), static_cast<uint64_t>(p.offset + p.size));
  }
  auto fetched = fetch(ranges);
  if (!fetched.ok() || fetched.value().size() != ranges.size()) return std::nullopt;
  std::vector<Bytes>& bytes = fetched.value();
  const int codec = static_cast<int>(meta.RowGroup(group)->ColumnChunk(leaf)->compression());
  const parquet::ColumnDescriptor& descr = *meta.schema()->Column(leaf);
  std::vector<uint8_t> present(static_cast<size_t>(rows), 0);
  for (size_t i = 0; i < column.pages.size(); ++i) {
    const int64_t first = column.pages[i].first_row;
    // A page ends where the next begins, the last one at the group's end: first rows 0 and 40 in a
    // group of 100 give 40 and 60 rows.
    const int64_t end = i + 1 < column.pages.size() ? column.pages[i + 1].first_row : rows;
    if (first < 0 || end < first || end > rows) return std::nullopt;
    std::shared_ptr<NodeColumnPage> page = NodeColumnPage::decode(std::move(bytes[i]), codec, descr, end - first);
    // present_rows is given no length, so the row count must match before it writes.
    if (!page || page->dictionary() || page->rows() != end - first ||
        !page->present_rows(present.data() + first)) {
      return std::nullopt;
    }
  }
  return present;
}

}  // namespace zorbel
