/*
 * Turns a node file's Parquet metadata into an index of its row groups, and reads single row
 * groups into Arrow batches that lookups then search. The index keeps id bounds and a tombstone
 * hint per group, so a caller can pick groups before it reads data. Whole groups and chosen
 * columns go through the Parquet reader. Key columns are first tried page by page through the page
 * index, and a null result there sends the read to the Parquet reader. Both routes end in
 * node_group_rows, which records whether the ids ascend, and lookup_node_group relies on that to
 * choose between a binary search and a full decode.
 */
#include "storage/sst/node_groups.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/util/bit_util.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

#include "core/profile.h"
#include "storage/sst/block_pool.h"
#include "storage/sst/node_column_page.h"
#include "storage/sst/nodes_layout.h"

namespace zorbel {
namespace {

// Lets Arrow read from a Bytes while owning it, so the memory stays valid for as long as Arrow
// holds the buffer.
class BytesBuffer final : public arrow::Buffer {
 public:
  // The base class is initialised before bytes_, so the pointer and size are taken before b is
  // moved from.
  explicit BytesBuffer(Bytes b) : arrow::Buffer(b.data(), static_cast<int64_t>(b.size())), bytes_(std::move(b)) {}

 private:
  Bytes bytes_;
};

// The top-level leaf named `name`, or -1.
int top_leaf(const parquet::SchemaDescriptor& schema, std::string_view name) {
  // The path must have exactly one part, so a nested leaf that happens to carry the same name is
  // passed over.
  for (int i = 0; i < schema.num_columns(); ++i) {
    const parquet::ColumnDescriptor* c = schema.Column(i);
    if (c->path()->ToDotVector().size() == 1 && c->name() == name) return i;
  }
  return -1;
}

int id_leaf(const parquet::SchemaDescriptor& schema) { return top_leaf(schema, kNodeIdColumn); }

// Whether a tombstone column chunk's statistics say it holds no true flag.
bool no_true_flags(const parquet::ColumnChunkMetaData& chunk) {
  // False means "not known", so missing or unsuitable statistics merely lose the shortcut.
  if (!chunk.is_stats_set() || chunk.type() != parquet::Type::BOOLEAN) return false;
  // The maximum proves something only if the statistics cover the full chunk: no nulls, and as
  // many values counted as the chunk has. A maximum of false then rules out a true flag.
  auto stats = std::dynamic_pointer_cast<parquet::BoolStatistics>(chunk.statistics());
  return stats && stats->HasMinMax() && stats->HasNullCount() && stats->null_count() == 0 &&
         stats->num_values() == chunk.num_values() && !stats->max();
}

// Estimates the memory of an array as 64 bytes for itself plus its buffers, and recurses into
// child arrays, so nested columns count with their contents. Absent buffers, such as the validity
// bitmap of a column without nulls, are skipped.
uint64_t array_weight(const arrow::ArrayData& data) {
  uint64_t w = 64;
  for (const auto& b : data.buffers) {
    if (b) w += static_cast<uint64_t>(b->size());
  }
  for (const auto& c : data.child_data) {
    if (c) w += array_weight(*c);
  }
  return w;
}

// Every column of one row group (or only the key columns), in one batch,
// checked like every batch the node file reader hands out.
StorageResult<std::shared_ptr<const NodeGroupRows>> read_group(std::shared_ptr<arrow::io::RandomAccessFile> source,
                                                               const NodeFileIndex& index, int group,
                                                               const std::string& path, bool keys_only = false,
                                                               const std::vector<std::string>* names = nullptr) {
  auto fail = [&](const std::string& what) { return StorageError::corrupted(path, what); };
  if (group < 0 || group >= static_cast<int>(index.groups.size())) {
    return Err(StorageError::invariant("row group " + std::to_string(group) + " outside the file"));
  }
  std::shared_ptr<arrow::RecordBatch> batch;
  // The Parquet reader reports some errors by throwing and others by status; both are turned into
  // a corruption error for this path.
  try {
    // Small blocks from the system allocator: row groups are read on
    // short-lived threads, and it serves a new thread's first blocks from
    // memory in use before instead of fresh pages the kernel must clear.
    // Large ones (a text column's values, grown as they are appended) are
    // mapped pages that grow without being copied.
    arrow::MemoryPool* pool = block_memory_pool();
    // Handing over the metadata already parsed for the index spares reading the footer again.
    auto pf = parquet::ParquetFileReader::Open(std::move(source), node_sst_reader_properties(pool), index.meta);
    parquet::ArrowReaderProperties props;
    // A key read covers just three columns, so it decodes them on the calling thread.
    props.set_use_threads(!keys_only);
    props.set_batch_size(kNodeRowGroupRows);
    auto made = parquet::arrow::FileReader::Make(pool, std::move(pf), props);
    if (!made.ok()) return Err(fail("parquet open: " + made.status().ToString()));
    std::unique_ptr<parquet::arrow::FileReader> reader = std::move(*made);
    std::shared_ptr<arrow::Table> table;
    arrow::Status st;
    // Three cases: the key columns, the leaves of the named columns, or the entire row group.
    // keys_only wins if names are given as well.
    if (keys_only || names != nullptr) {
      std::vector<int> columns;
      if (keys_only) {
        for (std::string_view name : {kNodeIdColumn, kTombstoneColumn, kLsnColumn}) {
          const int at = index.meta->schema()->ColumnIndex(std::string(name));
          // Key columns are mandatory, so a missing one is an error; a name in the other branch
          // that matches no leaf just selects nothing.
          if (at < 0) return Err(fail("parquet read: no column " + std::string(name)));
          columns.push_back(at);
        }
      } else {
        // Every leaf of the named columns, nested ones included.
        const parquet::SchemaDescriptor& schema = *index.meta->schema();
        for (int i = 0; i < schema.num_columns(); ++i) {
          const std::vector<std::string> path = schema.Column(i)->path()->ToDotVector();
          // Matching on the first path part picks up nested leaves: the name "a" selects both "a"
          // and "a.list.element".
          if (!path.empty() && std::find(names->begin(), names->end(), path.front()) != names->end()) {
            columns.push_back(i);
          }
        }
      }
      auto read = reader->ReadRowGroup(group, columns);
      if (read.ok()) {
        table = std::move(*read);
      } else {
        st = read.status();
      }
    } else {
      st = reader->RowGroup(group)->ReadTable(&table);
    }
    if (!st.ok()) return Err(fail("parquet read: " + st.ToString()));
    // A table column may consist of several chunks. Merging them gives one batch in which a row
    // number addresses the same row in each column, as lookup_node_group needs.
    auto combined = table->CombineChunksToBatch();
    if (!combined.ok()) return Err(fail("parquet read: " + combined.status().ToString()));
    batch = std::move(*combined);
    st = batch->Validate();
    if (!st.ok()) return Err(fail("parquet read: " + st.ToString()));
  } catch (const std::exception& e) {
    return Err(fail(std::string("parquet read: ") + e.what()));
  }
  return node_group_rows(std::move(batch));
}

// One key column of a row group as read page by page: its leaf, the
// Arrow field it decodes into, and the byte range its pages lie in.
struct KeyChunk {
  int leaf = -1;
  std::shared_ptr<arrow::Field> field;
  // Points into the page index held by the NodeFileIndex, which must outlive this struct.
  const NodePageIndex::Column* pages = nullptr;
  // File offsets, start included and end excluded. The fetched bytes begin at start, so that is
  // what file offsets are rebased against.
  uint64_t start = 0;
  uint64_t end = 0;
};

// The pages of one key column decoded, each beside its first row, with
// the column's dictionary when it has one; false when a page is not one
// NodeColumnPage reads.
bool decode_key_chunk(const KeyChunk& chunk, const Bytes& bytes, int codec, const parquet::ColumnDescriptor& descr,
                      int64_t rows, PageDecompressor& context, std::vector<std::shared_ptr<NodeColumnPage>>& out,
                      std::shared_ptr<NodeColumnPage>& dict) {
  // Page offsets count from the start of the file, the fetched bytes from chunk.start: with start
  // 4000, a page at 4100 of size 50 is bytes 100 to 149 of the slice source. The caller has
  // checked that the bytes cover start to end.
  const auto slice = [&](int64_t offset, int64_t size) {
    return bytes.slice(static_cast<size_t>(static_cast<uint64_t>(offset) - chunk.start), static_cast<size_t>(size));
  };
  const NodePageIndex::Column& col = *chunk.pages;
  dict = nullptr;
  // An empty range means the column has no dictionary. The row count of -1 tells decode to expect
  // a dictionary page.
  if (col.dict_end > col.dict_start) {
    dict = NodeColumnPage::decode(slice(col.dict_start, col.dict_end - col.dict_start), codec, descr, -1, false,
                                  &context);
    if (!dict || !dict->dictionary()) return false;
  }
  out.clear();
  for (size_t p = 0; p < col.pages.size(); ++p) {
    // The page index stores first rows only, so a page's length follows from its successor, or
    // from the group's row count for the last page.
    const int64_t end_row = p + 1 < col.pages.size() ? col.pages[p + 1].first_row : rows;
    auto page = NodeColumnPage::decode(slice(col.pages[p].offset, col.pages[p].size), codec, descr,
                                       end_row - col.pages[p].first_row, false, &context);
    // Key columns are copied without a validity bitmap, so a page with even one null is refused.
    if (!page || page->value_count() != page->rows()) return false;
    // Refusing coded pages without a dictionary here lets copy_fixed_values dereference dict
    // without a check.
    if (page->values_kind() == NodeColumnPage::Values::Dictionary && !dict) return false;
    out.push_back(std::move(page));
  }
  return true;
}

// Copies the fixed-width values of decoded pages, `width` bytes each, one
// after another to `out`; false when one of them is not that wide.
bool copy_fixed_values(const std::vector<std::shared_ptr<NodeColumnPage>>& pages, const NodeColumnPage* dict,
                       size_t width, uint8_t* out) {
  // Reused from page to page to save allocations. The caller must provide room at out for the
  // values of all the pages; no bound is checked here.
  std::vector<uint32_t> entries;
  for (const auto& page : pages) {
    const bool coded = page->values_kind() == NodeColumnPage::Values::Dictionary;
    const int64_t n = page->value_count();
    if (!coded && n > 0) {
      // Plain values of one width lie one after another: copied at once.
      const uint8_t* first = nullptr;
      const uint8_t* last = nullptr;
      uint32_t first_size = 0;
      uint32_t last_size = 0;
      // Comparing the addresses of the first and last value confirms that the values are
      // contiguous: three values of 16 bytes must have the last one 32 bytes after the first. Only
      // then is one memcpy of 48 bytes right.
      if (!page->plain_value(n - 1, last, last_size) || !page->plain_value(0, first, first_size) ||
          first_size != width || last_size != width || last != first + static_cast<size_t>(n - 1) * width) {
        return false;
      }
      std::memcpy(out, first, static_cast<size_t>(n) * width);
      out += static_cast<size_t>(n) * width;
      continue;
    }
    if (coded && !page->all_indices(entries)) return false;
    for (int64_t v = 0; v < page->value_count(); ++v) {
      const uint8_t* data = nullptr;
      uint32_t size = 0;
      // An index read from a page is file data, so it is compared with the number of dictionary
      // entries before it is used.
      const bool read = coded ? entries[static_cast<size_t>(v)] < dict->value_count() &&
                                    dict->plain_value(entries[static_cast<size_t>(v)], data, size)
                              : page->plain_value(v, data, size);
      // The width is checked per value, because the copy below takes width bytes from data
      // whatever its real size.
      if (!read || size != width) return false;
      std::memcpy(out, data, width);
      out += width;
    }
  }
  return true;
}

// The node_id, tombstone and lsn columns of row group `group` (node_id
// alone with `ids_only`) decoded from the pages the file's page index
// places, fetched in one range per column and decompressed with one
// context: what a lookup of many ids reads of a row group, without setting
// up the Parquet reader and a decompression context per page. nullptr when
// the file has no usable page index or its pages are not ones this reads
// (the Parquet reader reads them then).
StorageResult<std::shared_ptr<const NodeGroupRows>> read_keys_by_pages(const NodeRangeFetch& fetch,
                                                                       const NodeFileIndex& index, int group,
                                                                       bool ids_only) {
  using Out = std::shared_ptr<const NodeGroupRows>;
  // A null result with an OK status means "read it the other way"; an error is returned only when
  // the fetch itself, or node_group_rows, fails.
  if (!index.pages || group < 0 || group >= static_cast<int>(index.pages->groups.size()) ||
      group >= index.meta->num_row_groups()) {
    return Out();
  }
  const NodePageIndex::Group& pg = index.pages->groups[static_cast<size_t>(group)];
  const parquet::SchemaDescriptor& leaves = *index.meta->schema();
  std::unique_ptr<parquet::RowGroupMetaData> rg = index.meta->RowGroup(group);
  const int64_t rows = pg.rows;
  // The page index and the metadata must agree on the row count, since page lengths come from one
  // and the batch from the other. The upper limit also bounds the allocations below.
  if (rows != rg->num_rows() || rows < 0 || rows > kNodeRowGroupRows) return Out();
  const std::array<std::pair<std::string_view, arrow::Type::type>, 3> wanted{
      {{kNodeIdColumn, arrow::Type::FIXED_SIZE_BINARY},
       {kTombstoneColumn, arrow::Type::BOOL},
       {kLsnColumn, arrow::Type::UINT64}}};
  // node_id comes first in wanted, so limiting the count to one selects it alone.
  const size_t columns = ids_only ? 1 : wanted.size();
  std::array<KeyChunk, 3> chunks;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (size_t k = 0; k < columns; ++k) {
    KeyChunk& c = chunks[k];
    const std::string name(wanted[k].first);
    c.leaf = leaves.ColumnIndex(name);
    c.field = index.schema->GetFieldByName(name);
    // The Arrow type is compared exactly because the arrays further down are built as these
    // concrete classes, without any conversion.
    if (c.leaf < 0 || !c.field || c.field->type()->id() != wanted[k].second ||
        static_cast<size_t>(c.leaf) >= pg.columns.size() ||
        !node_page_decodable(*leaves.Column(c.leaf), *c.field->type())) {
      return Out();
    }
    c.pages = &pg.columns[static_cast<size_t>(c.leaf)];
    const std::vector<NodePageIndex::Page>& pages = c.pages->pages;
    // Pages must exist exactly when there are rows. So either all wanted columns add a range or
    // none does, which keeps fetched[k] in step with chunks[k].
    if (pages.empty() != (rows == 0)) return Out();
    if (pages.empty()) continue;
    // The pages follow their dictionary, one after another, rows ascending.
    const bool with_dict = c.pages->dict_end > c.pages->dict_start;
    // Tracks the lowest offset at which the next page may start. With a dictionary at 100 to 180,
    // a first page at 180 of size 50 moves it to 230, and a second page at 220 would be refused as
    // overlapping. Gaps are accepted.
    int64_t at = with_dict ? c.pages->dict_end : pages.front().offset;
    if (pages.front().first_row != 0 || (with_dict && c.pages->dict_start < 0)) return Out();
    for (size_t p = 0; p < pages.size(); ++p) {
      if (pages[p].offset < at || pages[p].size <= 0 ||
          (p > 0 && pages[p].first_row <= pages[p - 1].first_row) || pages[p].first_row >= rows) {
        return Out();
      }
      at = pages[p].offset + pages[p].size;
    }
    // One range spans the dictionary and all pages, gaps included, so each column costs a single
    // range. The checks above guarantee that every slice taken later lies within it.
    c.start = static_cast<uint64_t>(with_dict ? c.pages->dict_start : pages.front().offset);
    c.end = static_cast<uint64_t>(at);
    ranges.emplace_back(c.start, c.end);
  }
  // This cast holds because the loop has already required FIXED_SIZE_BINARY for the first column.
  const auto& id_type = static_cast<const arrow::FixedSizeBinaryType&>(*chunks[0].field->type());
  if (rows > 0 && id_type.byte_width() != NodeId::kSize) return Out();
  // A failed fetch is passed on as an error instead of falling back to the Parquet reader.
  ZORBEL_ASSIGN_OR_RETURN(std::vector<Bytes> fetched, fetch(std::span(ranges)));
  if (fetched.size() != ranges.size()) return Out();
  arrow::MemoryPool* pool = block_memory_pool();
  std::array<std::shared_ptr<arrow::Array>, 3> arrays;
  try {
    PageDecompressor context;
    std::vector<std::shared_ptr<NodeColumnPage>> pages;
    std::shared_ptr<NodeColumnPage> dict;
    // Loads column k into pages and dict, replacing the previous column's, so each column must be
    // copied out before the next call. A group without rows fetched nothing, hence the early
    // success with no pages.
    const auto decode = [&](size_t k) {
      if (rows == 0) {
        pages.clear();
        dict = nullptr;
        return true;
      }
      const KeyChunk& c = chunks[k];
      // Slices are cut by file offsets, so a range of unexpected length must not reach
      // decode_key_chunk.
      if (fetched[k].size() != c.end - c.start) return false;
      const int codec = static_cast<int>(rg->ColumnChunk(c.leaf)->compression());
      return decode_key_chunk(c, fetched[k], codec, *leaves.Column(c.leaf), rows, context, pages, dict);
    };
    const auto buffer = [&](int64_t size) -> std::shared_ptr<arrow::Buffer> {
      // Asks for at least one byte, so a group without rows still gets a real buffer to build its
      // arrays on.
      auto made = arrow::AllocateBuffer(std::max<int64_t>(size, 1), pool);
      if (!made.ok()) return nullptr;
      return std::shared_ptr<arrow::Buffer>(std::move(*made));
    };
    // node_id
    if (!decode(0)) return Out();
    std::shared_ptr<arrow::Buffer> ids = buffer(rows * NodeId::kSize);
    // dict may be null here; copy_fixed_values touches it only for coded pages, which
    // decode_key_chunk admits only with a dictionary.
    if (!ids || !copy_fixed_values(pages, dict.get(), NodeId::kSize, ids->mutable_data())) return Out();
    arrays[0] = std::make_shared<arrow::FixedSizeBinaryArray>(chunks[0].field->type(), rows, std::move(ids));
    // Leaves before the other two columns are decoded, as neither was looked up or fetched.
    if (ids_only) {
      static profile::Event ids_paged("NodeGroups.ids_by_pages");
      ids_paged.count();
      return node_group_rows(arrow::RecordBatch::Make(arrow::schema({chunks[0].field}), rows, {arrays[0]}));
    }
    // tombstone
    if (!decode(1)) return Out();
    // Pages deliver one byte per flag while Arrow stores one bit, so the flags are gathered here
    // first and packed afterwards.
    std::vector<uint8_t> flags(static_cast<size_t>(rows));
    int64_t row = 0;
    for (const auto& page : pages) {
      // Each page writes after the previous one's values. Since pages with nulls were refused,
      // values and rows count the same, and row ends as the number of rows covered.
      if (!page->all_bools(flags.data() + row)) return Out();
      row += page->value_count();
    }
    if (row != rows) return Out();
    // Rounded up to whole bytes: 10 rows need 17 / 8 = 2 bytes.
    std::shared_ptr<arrow::Buffer> bits = buffer((rows + 7) / 8);
    if (!bits) return Out();
    // A new buffer's contents are undefined and the loop only sets bits, so false flags and the
    // padding bits depend on this clearing.
    std::memset(bits->mutable_data(), 0, static_cast<size_t>(bits->size()));
    for (int64_t r = 0; r < rows; ++r) {
      if (flags[static_cast<size_t>(r)]) arrow::bit_util::SetBit(bits->mutable_data(), r);
    }
    arrays[1] = std::make_shared<arrow::BooleanArray>(rows, std::move(bits));
    // lsn
    if (!decode(2)) return Out();
    // The stored 8-byte values are copied as they are and become the array's memory directly.
    std::shared_ptr<arrow::Buffer> lsns = buffer(rows * static_cast<int64_t>(sizeof(uint64_t)));
    if (!lsns || !copy_fixed_values(pages, dict.get(), sizeof(uint64_t), lsns->mutable_data())) return Out();
    arrays[2] = std::make_shared<arrow::UInt64Array>(rows, std::move(lsns));
  } catch (const std::exception&) {
    // An exception counts as pages this route cannot read, so the Parquet reader gets its turn and
    // reports any real damage.
    return Out();
  }
  for (const auto& a : arrays) {
    if (a->length() != rows) return Out();
  }
  auto schema = arrow::schema({chunks[0].field, chunks[1].field, chunks[2].field});
  static profile::Event paged("NodeGroups.keys_by_pages");
  paged.count();
  return node_group_rows(arrow::RecordBatch::Make(std::move(schema), rows, {arrays[0], arrays[1], arrays[2]}));
}

}  // namespace

// Wraps a batch with its estimated weight and a flag saying whether its ids can be searched by
// halving. The flag is set only if node_id exists, has the width of a NodeId, has no nulls and
// ascends strictly. Duplicates therefore leave it false, while a batch of no rows or one row
// counts as sorted.
std::shared_ptr<const NodeGroupRows> node_group_rows(std::shared_ptr<arrow::RecordBatch> batch) {
  auto rows = std::make_shared<NodeGroupRows>();
  rows->weight = 256;
  for (const auto& column : batch->columns()) rows->weight += array_weight(*column->data());
  auto ids = batch->GetColumnByName(std::string(kNodeIdColumn));
  if (ids && ids->type_id() == arrow::Type::FIXED_SIZE_BINARY &&
      static_cast<const arrow::FixedSizeBinaryArray&>(*ids).byte_width() == NodeId::kSize && ids->null_count() == 0) {
    const auto& a = static_cast<const arrow::FixedSizeBinaryArray&>(*ids);
    rows->sorted = true;
    // Stops at the first pair out of order. memcmp compares bytes as unsigned, the same order
    // lookup_node_group searches by.
    for (int64_t i = 1; i < a.length() && rows->sorted; ++i) {
      rows->sorted = std::memcmp(a.GetValue(i - 1), a.GetValue(i), NodeId::kSize) < 0;
    }
  }
  rows->batch = std::move(batch);
  return std::shared_ptr<const NodeGroupRows>(std::move(rows));
}

// Returns, in ascending order, the groups that may hold the id; the bounds rule groups out but do
// not prove the id is there. Both ends are inclusive, and a group without usable bounds is always
// listed. With ranges 10 to 20, 20 to 30 and one unbounded, id 20 yields all three and id 25 the
// last two.
std::vector<int> NodeFileIndex::groups_holding(const NodeId& id) const {
  std::vector<int> out;
  for (size_t g = 0; g < groups.size(); ++g) {
    const Group& x = groups[g];
    if (!x.bounded || (x.min <= id && id <= x.max)) out.push_back(static_cast<int>(g));
  }
  return out;
}

// Remembers the last property list that passed, so repeated calls with an equal list skip the
// check. A failure is not remembered and is worked out again on the next call.
StorageStatus NodeFileIndex::check_layout(std::span<const PropertyDef> properties, const std::string& path) const {
  {
    std::lock_guard<std::mutex> lock(checked_.mu);
    const auto& known = checked_.properties;
    if (known && std::equal(known->begin(), known->end(), properties.begin(), properties.end())) return Ok();
  }
  // Runs without the lock, so a slow check does not hold up other callers. Two threads may both do
  // it; the later one simply replaces the stored list.
  ZORBEL_TRY(check_node_layout(*schema, properties, path));
  std::lock_guard<std::mutex> lock(checked_.mu);
  checked_.properties.emplace(properties.begin(), properties.end());
  return Ok();
}

// An estimate for accounting, not an exact size: metadata of 10000 bytes with 5 groups and no page
// index weighs 1024 + 20000 + 240 = 21264.
uint64_t NodeFileIndex::weight() const {
  return 1024 + (meta ? 2 * static_cast<uint64_t>(meta->size()) : 0) + 48 * groups.size() +
         (pages ? pages->weight() : 0);
}

StorageResult<std::shared_ptr<const NodeFileIndex>> index_node_file(std::shared_ptr<parquet::FileMetaData> meta,
                                                                    const std::string& path,
                                                                    arrow::io::RandomAccessFile* source,
                                                                    int64_t file_size) {
  auto index = std::make_shared<NodeFileIndex>();
  try {
    // Without a node_id leaf there is nothing to index, so this fails before any group is looked
    // at.
    const int leaf = id_leaf(*meta->schema());
    if (leaf < 0) return Err(StorageError::invariant("node_id column not in parquet schema"));
    std::shared_ptr<arrow::Schema> schema;
    arrow::Status st = parquet::arrow::FromParquetSchema(meta->schema(), parquet::ArrowReaderProperties(),
                                                         meta->key_value_metadata(), &schema);
    if (!st.ok()) return Err(StorageError::corrupted(path, "parquet open: " + st.ToString()));
    index->schema = std::move(schema);
    const int tombstone_leaf = top_leaf(*meta->schema(), kTombstoneColumn);
    for (int rg = 0; rg < meta->num_row_groups(); ++rg) {
      const int64_t rows = meta->RowGroup(rg)->num_rows();
      // Enforced here for every group because readers size their batches by this limit; read_group
      // relies on it for its batch size.
      if (rows < 0 || rows > kNodeRowGroupRows) {
        return Err(StorageError::corrupted(path, "row group " + std::to_string(rg) + " holds " + std::to_string(rows) +
                                                     " rows, at most " + std::to_string(kNodeRowGroupRows) +
                                                     " allowed"));
      }
      NodeFileIndex::Group g;
      auto chunk = meta->RowGroup(rg)->ColumnChunk(leaf);
      // Missing statistics are no error: the group stays unbounded, and groups_holding then lists
      // it for each id.
      std::shared_ptr<parquet::Statistics> stats = chunk->is_stats_set() ? chunk->statistics() : nullptr;
      if (stats && stats->HasMinMax()) {
        const std::string lo = stats->EncodeMin();
        const std::string hi = stats->EncodeMax();
        // Ids compare as 16 bytes; bounds of another width only narrow the
        // search when they are exact ids.
        if (lo.size() == NodeId::kSize && hi.size() == NodeId::kSize) {
          g.bounded = true;
          g.min = NodeId::from_bytes(reinterpret_cast<const uint8_t*>(lo.data()));
          g.max = NodeId::from_bytes(reinterpret_cast<const uint8_t*>(hi.data()));
        }
      }
      if (tombstone_leaf >= 0) g.no_tombstones = no_true_flags(*meta->RowGroup(rg)->ColumnChunk(tombstone_leaf));
      index->groups.push_back(g);
    }
  } catch (const std::exception& e) {
    return Err(StorageError::corrupted(path, std::string("parquet open: ") + e.what()));
  }
  // Without a source the index has no page positions, and key reads then go through the Parquet
  // reader. This must come before the next line, which moves meta away.
  if (source) index->pages = load_node_page_index(*source, meta, file_size);
  index->meta = std::move(meta);
  return std::shared_ptr<const NodeFileIndex>(std::move(index));
}

// Parses the footer only. The metadata is shared, so it remains usable after the reader that
// produced it is gone.
StorageResult<std::shared_ptr<parquet::FileMetaData>> node_file_metadata(const Bytes& bytes) {
  try {
    auto pf = parquet::ParquetFileReader::Open(
        std::make_shared<arrow::io::BufferReader>(std::make_shared<BytesBuffer>(bytes)));
    return pf->metadata();
  } catch (const std::exception& e) {
    return Err(StorageError::corrupted(std::string(kInMemoryPath), std::string("parquet open: ") + e.what()));
  }
}

StorageResult<std::shared_ptr<const NodeFileIndex>> index_node_file_bytes(const Bytes& bytes) {
  ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<parquet::FileMetaData> meta, node_file_metadata(bytes));
  arrow::io::BufferReader source(std::make_shared<BytesBuffer>(bytes));
  return index_node_file(std::move(meta), std::string(kInMemoryPath), &source, static_cast<int64_t>(bytes.size()));
}

StorageResult<std::shared_ptr<const NodeGroupRows>> read_node_group(const Bytes& bytes, const NodeFileIndex& index,
                                                                    int group) {
  return read_group(std::make_shared<arrow::io::BufferReader>(std::make_shared<BytesBuffer>(bytes)), index, group,
                    std::string(kInMemoryPath));
}

StorageResult<std::shared_ptr<const NodeGroupRows>> read_node_group_ranged(const NodeSstRangeReader& reader,
                                                                           const NodeFileIndex& index, int group) {
  return read_group(reader.as_arrow_file(), index, group, reader.path().text());
}

StorageResult<std::shared_ptr<const NodeGroupRows>> read_node_group_columns(const Bytes& bytes,
                                                                            const NodeFileIndex& index, int group,
                                                                            const std::vector<std::string>& names) {
  // The false keeps this out of the key-column case, which would ignore the names.
  return read_group(std::make_shared<arrow::io::BufferReader>(std::make_shared<BytesBuffer>(bytes)), index, group,
                    std::string(kInMemoryPath), false, &names);
}

StorageResult<std::shared_ptr<const NodeGroupRows>> read_node_group_columns_ranged(
    const NodeSstRangeReader& reader, const NodeFileIndex& index, int group, const std::vector<std::string>& names) {
  return read_group(reader.as_arrow_file(), index, group, reader.path().text(), false, &names);
}

StorageResult<std::shared_ptr<const NodeGroupRows>> read_node_group_keys(const Bytes& bytes,
                                                                         const NodeFileIndex& index, int group,
                                                                         bool ids_only) {
  // Captures bytes by reference, which is fine because the fetch is used only within this call.
  const NodeRangeFetch fetch = [&](std::span<const std::pair<uint64_t, uint64_t>> ranges) {
    return slice_node_ranges(bytes, std::string(kInMemoryPath), ranges);
  };
  ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const NodeGroupRows> paged,
                          read_keys_by_pages(fetch, index, group, ids_only));
  // Null means the page route did not apply. The fallback reads all three key columns even with
  // ids_only, so a caller may get more columns than it asked for.
  if (paged) return paged;
  return read_group(std::make_shared<arrow::io::BufferReader>(std::make_shared<BytesBuffer>(bytes)), index, group,
                    std::string(kInMemoryPath), true);
}

StorageResult<std::shared_ptr<const NodeGroupRows>> read_node_group_keys_ranged(const NodeSstRangeReader& reader,
                                                                                const NodeFileIndex& index,
                                                                                int group, bool ids_only) {
  // Differs from the in-memory variant only in where the ranges come from: the reader receives
  // them together in one call.
  const NodeRangeFetch fetch = [&](std::span<const std::pair<uint64_t, uint64_t>> ranges) {
    return reader.read_ranges(ranges);
  };
  ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const NodeGroupRows> paged,
                          read_keys_by_pages(fetch, index, group, ids_only));
  if (paged) return paged;
  return read_group(reader.as_arrow_file(), index, group, reader.path().text(), true);
}

// Finds one id in a group that has been read. Sorted rows are searched by halving and one row is
// decoded; otherwise the batch goes to decode_node_rows as a whole. The batch must hold the
// columns that decoding needs, not just the keys.
StorageResult<NodeLookupOutcome> lookup_node_group(const NodeGroupRows& rows, std::span<const PropertyDef> properties,
                                                   const NodeId& id, const std::string& label) {
  if (!rows.sorted) return decode_node_rows({rows.batch}, properties, id, label);
  // sorted is set only after the column's presence, type and width were checked, so neither the
  // lookup by name nor the cast needs a check here.
  const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(
      *rows.batch->GetColumnByName(std::string(kNodeIdColumn)));
  int64_t lo = 0;
  int64_t hi = ids.length();
  // Rows before lo are below the id, rows from hi on are not. For ids 10, 20, 30, 40 and a search
  // for 30: mid 2 sets hi to 2, mid 0 + 2 / 2 = 1 sets lo to 2, and the loop ends on row 2.
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (std::memcmp(ids.GetValue(mid), id.data(), NodeId::kSize) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The search stops at the first id not below the wanted one, which may be a larger id or the end
  // of the column. The end is tested first, so no value past it is read.
  if (lo == ids.length() || std::memcmp(ids.GetValue(lo), id.data(), NodeId::kSize) != 0) {
    return NodeLookupOutcome::absent();
  }
  return decode_node_row(*rows.batch, lo, properties, id, label);
}

}  // namespace zorbel
