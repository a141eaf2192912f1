// Point lookups in node files page by page: a node file's page index (the
// offset index of every column and, where the writer stored one, the column
// index of node_id) tells which data page of a row group can hold an id and
// where each column's pages for those rows lie. Only those pages (and the
// dictionary pages they refer to) are read and decoded, instead of the whole
// row group.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/node_id.h"

namespace arrow {
class Schema;
namespace io {
class RandomAccessFile;
}  // namespace io
}  // namespace arrow
namespace arrow {
class DataType;
}  // namespace arrow
namespace parquet {
class ColumnDescriptor;
class DictionaryPage;
class FileMetaData;
}  // namespace parquet

namespace zorbel {

struct NodeGroupRows;

// What the page index of a node file says, per row group.
struct NodePageIndex {
  struct IdPage {
    int64_t first_row = 0;  // within the row group
    int64_t end_row = 0;    // one past its last row
    NodeId min;
    NodeId max;
  };
  struct Page {
    int64_t offset = 0;  // of the page header in the file
    int64_t size = 0;    // header and body
    int64_t first_row = 0;
  };
  struct Column {
    // The dictionary page [start, end), or start == end when there is none.
    int64_t dict_start = 0;
    int64_t dict_end = 0;
    std::vector<Page> pages;
  };
  struct Group {
    int64_t rows = 0;
    std::vector<IdPage> id_pages;  // ascending; empty: pages unknown
    std::vector<Column> columns;   // one per leaf column
  };
  std::vector<Group> groups;

  // The node_id page of `group` that may hold `id`: its position, or -1
  // when no page can hold it. Only for groups with id pages.
  int page_holding(int group, const NodeId& id) const;
  bool has_pages(int group) const {
    return group >= 0 && group < static_cast<int>(groups.size()) && !groups[group].id_pages.empty();
  }
  uint64_t weight() const;
};

// The page index of a node file read through `source`; nullptr when the file
// has none that a lookup can use (no offset index, no node_id column index,
// a nested column, or locations that do not fit the file). Never fails: a
// file without a usable index is read by whole row groups.
std::shared_ptr<const NodePageIndex> load_node_page_index(arrow::io::RandomAccessFile& source,
                                                          const std::shared_ptr<parquet::FileMetaData>& meta,
                                                          int64_t file_size);

// Whether a flat leaf of this physical type decodes into a column of this
// Arrow type on the page path.
bool node_page_decodable(const parquet::ColumnDescriptor& leaf, const arrow::DataType& type);

// Fetches byte ranges [start, end) of the file, one buffer per range.
using NodeRangeFetch =
    std::function<StorageResult<std::vector<Bytes>>(std::span<const std::pair<uint64_t, uint64_t>>)>;

// The byte ranges [start, end) of a file held whole, as views of its bytes;
// Corrupted at `path` for a range outside them.
StorageResult<std::vector<Bytes>> slice_node_ranges(const Bytes& bytes, const std::string& path,
                                                    std::span<const std::pair<uint64_t, uint64_t>> ranges);

// The decompressed dictionary pages of one row group, one slot per leaf
// column (empty for a column without a dictionary, or whose dictionary is
// not known yet). A page is never changed once made, so readers on any
// thread may share it; all pages of a row group use the same dictionary.
using NodeDictionaries = std::vector<std::shared_ptr<parquet::DictionaryPage>>;

// The memory a dictionary page keeps alive.
uint64_t node_dictionary_weight(const parquet::DictionaryPage& page);

// The rows of node_id page `page` of row group `group`, every column decoded
// into one batch of the file's schema. `path` names the file in errors.
// `dictionaries` (resized to the column count) gives the dictionaries known
// from earlier reads of the row group, whose bytes are then neither fetched
// nor decompressed again; on success it holds every dictionary the row
// group's columns have.
StorageResult<std::shared_ptr<const NodeGroupRows>> read_node_page_rows(
    const NodeRangeFetch& fetch, const parquet::FileMetaData& meta, const std::shared_ptr<arrow::Schema>& schema,
    const NodePageIndex& pages, int group, int page, const std::string& path, NodeDictionaries& dictionaries);

}  // namespace zorbel
