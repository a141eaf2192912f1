/*
 * Reads the rows of one node_id page of a Parquet node file without decoding the rest of its row
 * group. load_node_page_index turns the file's offset and column indexes into checked row and byte
 * positions, page_holding picks the page whose id range covers an id, and read_node_page_rows
 * fetches and decodes, for each column, the pages that overlap that page's rows. The checks made
 * at load time carry the later arithmetic: page searches and byte ranges rely on them without
 * testing again. Decoded dictionaries stay with the caller between reads.
 */
#include "storage/sst/node_pages.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <parquet/column_page.h>
#include <parquet/column_reader.h>
#include <parquet/metadata.h>
#include <parquet/page_index.h>
#include <parquet/properties.h>
#include <parquet/schema.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "storage/sst/node_groups.h"
#include "storage/sst/nodes_layout.h"
#include "storage/sst/side_by_side.h"

namespace zorbel {
namespace {

using PType = parquet::Type;
using AType = arrow::Type;

}  // namespace

// Gives one slice per range, in the order of the ranges, which is how read_node_page_rows expects
// its fetch to answer. Ends are exclusive: {100, 160} becomes slice(100, 60). One bad range fails
// the whole call.
StorageResult<std::vector<Bytes>> slice_node_ranges(const Bytes& bytes, const std::string& path,
                                                    std::span<const std::pair<uint64_t, uint64_t>> ranges) {
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  for (const auto& [start, end] : ranges) {
    // end < start is ruled out before the subtraction below, where the unsigned difference would
    // wrap to a huge length. With start <= end, the check of end bounds start as well, and an
    // empty range passes.
    if (end < start || end > bytes.size()) return Err(StorageError::corrupted(path, "page range outside the file"));
    out.push_back(bytes.slice(start, end - start));
  }
  return out;
}

// Tells whether decode_column can turn the leaf's stored values into `type`. The two must agree on
// the pairs: decode_column chooses by Arrow type alone and read_rows then casts the column reader
// unchecked, so a pair wrongly admitted here would be read through the wrong reader class.
bool node_page_decodable(const parquet::ColumnDescriptor& leaf, const arrow::DataType& type) {
  switch (leaf.physical_type()) {
    case PType::BOOLEAN: return type.id() == AType::BOOL;
    case PType::INT32: return type.id() == AType::INT32 || type.id() == AType::DATE32;
    case PType::INT64:
      return type.id() == AType::INT64 || type.id() == AType::UINT64 || type.id() == AType::TIMESTAMP;
    case PType::FLOAT: return type.id() == AType::FLOAT;
    case PType::DOUBLE: return type.id() == AType::DOUBLE;
    case PType::BYTE_ARRAY:
      return type.id() == AType::STRING || type.id() == AType::LARGE_STRING || type.id() == AType::BINARY;
    case PType::FIXED_LEN_BYTE_ARRAY:
      // The builder copies byte_width() bytes from a bare pointer, so a shorter stored value would
      // be overrun; only equal widths pass.
      return type.id() == AType::FIXED_SIZE_BINARY &&
             static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width() == leaf.type_length();
    default: return false;
  }
}

namespace {

// The column's pages from the offset index, checked to be back to back,
// in row order and inside the file and the row group.
bool column_pages(const parquet::OffsetIndex& oi, const parquet::ColumnChunkMetaData& chunk, int64_t rows,
                  int64_t file_size, NodePageIndex::Column& out) {
  const auto& locs = oi.page_locations();
  // The first page must start at row 0: read_node_page_rows looks for the first page starting
  // after a row and steps back one, which needs a page at or before every row.
  if (locs.empty() || locs.front().first_row_index != 0) return false;
  for (size_t i = 0; i < locs.size(); ++i) {
    const auto& l = locs[i];
    if (l.offset < 0 || l.compressed_page_size <= 0 || l.offset + l.compressed_page_size > file_size) return false;
    // Together with the strict ascent below, this gives each page at least one row. With 300 rows,
    // starts 0, 100, 250 pass, while 0, 100, 300 and 0, 100, 100 fail.
    if (l.first_row_index >= rows) return false;
    if (i > 0) {
      const auto& prev = locs[i - 1];
      if (l.first_row_index <= prev.first_row_index) return false;
      // Neighbouring pages must touch, because a run of them is fetched as one byte range and
      // parsed as one stream. A page at offset 1000 with size 200 must be followed by one at 1200.
      if (prev.offset + prev.compressed_page_size != l.offset) return false;
    }
    // Pages are appended as they are checked, so on false `out` is left partly filled;
    // load_node_page_index then drops the whole index.
    out.pages.push_back({l.offset, l.compressed_page_size, l.first_row_index});
  }
  if (chunk.has_dictionary_page()) {
    out.dict_start = chunk.dictionary_page_offset();
    // The dictionary is taken to reach up to the first data page. read_node_page_rows reads
    // dict_end > dict_start as the sign that a dictionary exists, so an empty or reversed extent
    // is refused here.
    out.dict_end = locs.front().offset;
    if (out.dict_start < 0 || out.dict_start >= out.dict_end) return false;
  }
  return true;
}

// The node_id pages of a row group from its column index; empty when the
// index is missing or its bounds are not whole ids.
std::vector<NodePageIndex::IdPage> id_pages(const parquet::ColumnIndex* ci, const NodePageIndex::Column& ids,
                                            int64_t rows) {
  std::vector<NodePageIndex::IdPage> out;
  if (!ci) return out;
  const auto& mins = ci->encoded_min_values();
  const auto& maxs = ci->encoded_max_values();
  const auto& nulls = ci->null_pages();
  // Bounds and row positions are paired by position, so both indexes must list equally many pages.
  if (mins.size() != ids.pages.size() || maxs.size() != ids.pages.size()) return out;
  for (size_t i = 0; i < ids.pages.size(); ++i) {
    // One unusable page empties the list for the whole group. Were it merely left out,
    // page_holding would report an id as absent that may lie in it.
    if ((i < nulls.size() && nulls[i]) || mins[i].size() != NodeId::kSize || maxs[i].size() != NodeId::kSize) {
      return {};
    }
    NodePageIndex::IdPage p;
    p.first_row = ids.pages[i].first_row;
    // A page ends where the next begins, the last one at the group's row count: starts 0, 100, 250
    // in 300 rows give [0, 100), [100, 250) and [250, 300).
    p.end_row = i + 1 < ids.pages.size() ? ids.pages[i + 1].first_row : rows;
    p.min = NodeId::from_bytes(reinterpret_cast<const uint8_t*>(mins[i].data()));
    p.max = NodeId::from_bytes(reinterpret_cast<const uint8_t*>(maxs[i].data()));
    // Id ranges must ascend without sharing an id. page_holding searches by max and returns a
    // single page, so a max equal to the next min already rules out lookups by page.
    if (p.max < p.min || (!out.empty() && !(out.back().max < p.min))) return {};
    out.push_back(p);
  }
  return out;
}

// The system allocator for everything a page read allocates: the columns
// decode on short-lived threads, and it serves a new thread's blocks from
// memory freed before instead of fresh pages the kernel must clear.
arrow::MemoryPool* page_pool() { return arrow::system_memory_pool(); }

parquet::ReaderProperties page_reader_properties() { return node_sst_reader_properties(page_pool()); }

// Threads that decode the columns of one page's rows.
constexpr size_t kDecodeThreads = 4;

StorageError corrupt(const std::string& path, const std::string& what) {
  return StorageError::corrupted(path, "parquet page read: " + what);
}

// Reads `n` rows after skipping `skip` from a flat column, handing each to
// `append` as a pointer to its value or nullptr for a null; `reserve` sees
// each run of values before they are appended.
template <typename DType, typename Reserve, typename Append>
StorageStatus read_rows(parquet::ColumnReader& column, int64_t skip, int64_t n, Reserve&& reserve, Append&& append,
                        const std::string& path) {
  using T = typename DType::c_type;
  // The cast is unchecked: DType must be the column's physical type, which node_page_decodable has
  // established before decode_column is called.
  auto& reader = static_cast<parquet::TypedColumnReader<DType>&>(column);
  // Skip counts rows, nulls included, and may advance less than asked, hence the loop; no progress
  // means the pages ran out.
  while (skip > 0) {
    const int64_t skipped = reader.Skip(skip);
    if (skipped <= 0) return Err(corrupt(path, "page holds fewer rows than its index says"));
    skip -= skipped;
  }
  const int16_t max_def = column.descr()->max_definition_level();
  constexpr int64_t kChunk = 4096;
  // The buffers hold one chunk and are reused: 10000 rows take at least three runs, of at most
  // 4096, 4096 and 1808.
  std::vector<int16_t> defs(static_cast<size_t>(std::min(n, kChunk)));
  // Not a vector: vector<bool> holds no array of bool.
  std::unique_ptr<T[]> values(new T[defs.size()]);
  int64_t done = 0;
  while (done < n) {
    const int64_t want = std::min(n - done, kChunk);
    int64_t got_values = 0;
    // ReadBatch returns the number of levels, nulls counted, and sets got_values to the non-null
    // values alone. It may stop at the end of a page before `want`, so `done` advances by what
    // came back.
    const int64_t levels =
        reader.ReadBatch(want, max_def > 0 ? defs.data() : nullptr, nullptr, values.get(), &got_values);
    if (levels <= 0) return Err(corrupt(path, "page holds fewer rows than its index says"));
    reserve(values.get(), std::min(got_values, levels));
    int64_t v = 0;
    for (int64_t i = 0; i < levels; ++i) {
      // Values are packed without gaps for nulls and so need their own cursor. With max_def 1,
      // levels 1, 0, 1 come with two values: append gets values[0], nullptr, values[1].
      if (max_def > 0 && defs[static_cast<size_t>(i)] < max_def) {
        append(nullptr);
      } else {
        if (v >= got_values) return Err(corrupt(path, "levels and values disagree"));
        // Byte array values point into memory of the reader that the next ReadBatch may reuse, so
        // `append` has to copy the value at once.
        append(&values[static_cast<size_t>(v++)]);
      }
    }
    done += levels;
  }
  return Ok();
}

// Decodes n rows into an array of `type` through a Builder. `put` appends one non-null value and
// returns the builder's Status; it is also the place where a stored value is converted, as for
// UINT64.
template <typename Builder, typename DType, typename Put>
StorageResult<std::shared_ptr<arrow::Array>> build_column(parquet::ColumnReader& column,
                                                          const std::shared_ptr<arrow::DataType>& type, int64_t skip,
                                                          int64_t n, Put&& put, const std::string& path) {
  using T = typename DType::c_type;
  Builder b(type, page_pool());
  // Makes room for n rows, which is all that fixed-width types need. After a first failure `st`
  // keeps the lambdas below from touching the builder again, and it is examined once the rows have
  // been read.
  arrow::Status st = b.Reserve(n);
  // Text columns take room for all their bytes at once, as far as the first
  // run of values tells, so that their data buffer is rarely moved.
  int64_t seen = 0;
  auto reserve = [&](const T* values, int64_t count) {
    if constexpr (std::is_same_v<T, parquet::ByteArray>) {
      int64_t bytes = 0;
      for (int64_t i = 0; i < count; ++i) bytes += values[i].len;
      // The first run with values predicts the rest from its average length plus an eighth. With n
      // = 10000 and 4096 values of 40960 bytes together, the average is 10, the other 5904 rows
      // get 59040 / 8 * 9 = 66420, and 107380 bytes are reserved.
      if (seen == 0 && count > 0 && count < n) bytes += bytes / count * (n - count) / 8 * 9;
      // A run of nulls alone leaves `seen` at 0, so the prediction waits for a run that has
      // values. Later runs ask for just their own bytes, which moves nothing while the first
      // reservation suffices.
      seen += count;
      if (st.ok()) st = b.ReserveData(bytes);
    }
  };
  auto append = [&](const T* v) {
    if (!st.ok()) return;
    st = v ? put(b, *v) : b.AppendNull();
  };
  ZORBEL_TRY(read_rows<DType>(column, skip, n, reserve, append, path));
  std::shared_ptr<arrow::Array> out;
  if (st.ok()) st = b.Finish(&out);
  if (!st.ok()) return Err(corrupt(path, st.ToString()));
  return out;
}

StorageResult<std::shared_ptr<arrow::Array>> decode_column(parquet::ColumnReader& column,
                                                           const std::shared_ptr<arrow::DataType>& type,
                                                           int64_t skip, int64_t n, const std::string& path) {
  auto same = [](auto& b, auto v) { return b.Append(v); };
  // The Arrow type decides, since one physical type serves several: INT32 feeds both Int32Builder
  // and Date32Builder.
  switch (type->id()) {
    case AType::BOOL:
      return build_column<arrow::BooleanBuilder, parquet::BooleanType>(column, type, skip, n, same, path);
    case AType::INT32:
      return build_column<arrow::Int32Builder, parquet::Int32Type>(column, type, skip, n, same, path);
    case AType::DATE32:
      return build_column<arrow::Date32Builder, parquet::Int32Type>(column, type, skip, n, same, path);
    case AType::INT64:
      return build_column<arrow::Int64Builder, parquet::Int64Type>(column, type, skip, n, same, path);
    case AType::UINT64:
      // Parquet keeps unsigned 64-bit values in its signed INT64; the cast restores them, a stored
      // -1 becoming 18446744073709551615.
      return build_column<arrow::UInt64Builder, parquet::Int64Type>(
          column, type, skip, n, [](auto& b, int64_t v) { return b.Append(static_cast<uint64_t>(v)); }, path);
    case AType::TIMESTAMP:
      return build_column<arrow::TimestampBuilder, parquet::Int64Type>(column, type, skip, n, same, path);
    case AType::FLOAT:
      return build_column<arrow::FloatBuilder, parquet::FloatType>(column, type, skip, n, same, path);
    case AType::DOUBLE:
      return build_column<arrow::DoubleBuilder, parquet::DoubleType>(column, type, skip, n, same, path);
    case AType::STRING:
      return build_column<arrow::StringBuilder, parquet::ByteArrayType>(
          column, type, skip, n, [](auto& b, const parquet::ByteArray& v) { return b.Append(v.ptr, v.len); }, path);
    case AType::LARGE_STRING:
      return build_column<arrow::LargeStringBuilder, parquet::ByteArrayType>(
          column, type, skip, n, [](auto& b, const parquet::ByteArray& v) { return b.Append(v.ptr, v.len); }, path);
    case AType::BINARY:
      return build_column<arrow::BinaryBuilder, parquet::ByteArrayType>(
          column, type, skip, n, [](auto& b, const parquet::ByteArray& v) { return b.Append(v.ptr, v.len); }, path);
    case AType::FIXED_SIZE_BINARY:
      return build_column<arrow::FixedSizeBinaryBuilder, parquet::FLBAType>(
          column, type, skip, n, [](auto& b, const parquet::FixedLenByteArray& v) { return b.Append(v.ptr); },
          path);
    default: break;
  }
  return Err(corrupt(path, "column type " + type->ToString() + " has no page decoder"));
}

// Lets Arrow read from Bytes directly and keeps them alive for as long as Arrow holds the buffer.
class BytesBuffer final : public arrow::Buffer {
 public:
  // The base class is initialised first, so data() and size() are taken before `b` is moved from.
  // The move has to leave the bytes at the same address.
  explicit BytesBuffer(Bytes b) : arrow::Buffer(b.data(), static_cast<int64_t>(b.size())), bytes_(std::move(b)) {}

 private:
  Bytes bytes_;
};

std::shared_ptr<arrow::io::BufferReader> stream_of(Bytes bytes) {
  return std::make_shared<arrow::io::BufferReader>(std::make_shared<BytesBuffer>(std::move(bytes)));
}

// A column chunk's pages as the column reader asks for them: the data pages
// parsed from their bytes, with a dictionary page decoded before handed out
// just ahead of the first data page that refers to it. Pages written plain
// (after a dictionary overflowed) never make the reader decode the
// dictionary.
class KnownDictionaryPages final : public parquet::PageReader {
 public:
  KnownDictionaryPages(std::shared_ptr<parquet::DictionaryPage> dictionary, std::unique_ptr<parquet::PageReader> data)
      : dictionary_(std::move(dictionary)), data_(std::move(data)) {}

  std::shared_ptr<parquet::Page> NextPage() override {
    // When the first data page refers to the dictionary, successive calls give the dictionary,
    // that page, then the pages after it. The exchange empties held_, so the page goes out once.
    if (held_) return std::exchange(held_, nullptr);
    std::shared_ptr<parquet::Page> page = data_->NextPage();
    if (dictionary_ && page && refers_to_dictionary(*page)) {
      // The held page stays valid: the data reader is not asked again
      // before it is handed out.
      held_ = std::move(page);
      // Clearing dictionary_ prevents a second hand-out: the column reader throws when one column
      // brings two dictionaries.
      return std::exchange(dictionary_, nullptr);
    }
    return page;
  }
  void set_max_page_header_size(uint32_t size) override { data_->set_max_page_header_size(size); }

 private:
  static bool refers_to_dictionary(const parquet::Page& page) {
    if (page.type() != parquet::PageType::DATA_PAGE && page.type() != parquet::PageType::DATA_PAGE_V2) return false;
    const parquet::Encoding::type e = static_cast<const parquet::DataPage&>(page).encoding();
    // Older writers mark dictionary indices PLAIN_DICTIONARY, newer ones RLE_DICTIONARY; both need
    // the dictionary first.
    return e == parquet::Encoding::RLE_DICTIONARY || e == parquet::Encoding::PLAIN_DICTIONARY;
  }

  std::shared_ptr<parquet::DictionaryPage> dictionary_;
  std::unique_ptr<parquet::PageReader> data_;
  std::shared_ptr<parquet::Page> held_;
};

// The dictionary page held in `bytes`, decompressed into a buffer of its own.
std::shared_ptr<parquet::DictionaryPage> read_dictionary(Bytes bytes, parquet::Compression::type codec,
                                                         const parquet::ColumnDescriptor& descr, std::string& error) {
  // The reader stops once it has seen as many values as it is told the
  // chunk holds; a dictionary page counts none, so any positive count does.
  auto pager = parquet::PageReader::Open(stream_of(std::move(bytes)), 1, codec, page_reader_properties(), descr);
  std::shared_ptr<parquet::Page> page = pager->NextPage();
  if (!page || page->type() != parquet::PageType::DICTIONARY_PAGE) {
    error = "column " + descr.name() + ": no dictionary page where the footer puts it";
    return nullptr;
  }
  const auto& dict = static_cast<const parquet::DictionaryPage&>(*page);
  // The page's buffer belongs to the page reader, which reuses it.
  auto owned = arrow::AllocateBuffer(dict.size(), page_pool());
  if (!owned.ok()) {
    error = owned.status().ToString();
    return nullptr;
  }
  std::shared_ptr<arrow::Buffer> buffer = std::move(*owned);
  if (dict.size() > 0) std::memcpy(buffer->mutable_data(), dict.data(), static_cast<size_t>(dict.size()));
  // Count and encoding go along because the entries are decompressed but not yet decoded; the
  // column reader does that from them.
  return std::make_shared<parquet::DictionaryPage>(buffer, dict.num_values(), dict.encoding(), dict.is_sorted());
}

}  // namespace

// A dictionary of 4096 bytes weighs 4224 and an empty one still 128, so none counts as free.
uint64_t node_dictionary_weight(const parquet::DictionaryPage& page) {
  return 128 + static_cast<uint64_t>(page.size());
}

// Finds the first page whose max is not below `id`, then checks its min. With pages [1, 5] and [8,
// 12], id 9 gives 1, while 6 in the gap and 13 past the end give -1. An empty id_pages gives -1
// too, so a caller must know that the group has pages before taking -1 as absent. `group` is not
// range-checked.
int NodePageIndex::page_holding(int group, const NodeId& id) const {
  const std::vector<IdPage>& pages = groups[static_cast<size_t>(group)].id_pages;
  auto it = std::lower_bound(pages.begin(), pages.end(), id, [](const IdPage& p, const NodeId& x) { return p.max < x; });
  if (it == pages.end() || id < it->min) return -1;
  return static_cast<int>(it - pages.begin());
}

// Counts elements by size rather than reserved capacity, so the sum is an estimate.
uint64_t NodePageIndex::weight() const {
  uint64_t w = 64;
  for (const Group& g : groups) {
    w += 64 + sizeof(IdPage) * g.id_pages.size();
    for (const Column& c : g.columns) w += sizeof(Column) + sizeof(Page) * c.pages.size();
  }
  return w;
}

// A page index that is missing or fails a check is no error but gives nullptr. Positions are all
// or nothing: one column without a sound offset index, in any row group, gives up the index of the
// whole file, since a page read returns every column.
std::shared_ptr<const NodePageIndex> load_node_page_index(arrow::io::RandomAccessFile& source,
                                                          const std::shared_ptr<parquet::FileMetaData>& meta,
                                                          int64_t file_size) {
  try {
    const parquet::SchemaDescriptor& schema = *meta->schema();
    std::shared_ptr<arrow::Schema> fields;
    const int leaves = schema.num_columns();
    int id_leaf = -1;
    for (int c = 0; c < leaves; ++c) {
      const parquet::ColumnDescriptor* leaf = schema.Column(c);
      // Columns must be flat and top-level. Then a row has one level per column, so row numbers
      // serve as value counts, and leaf positions match field positions. A nested `a.b` has two
      // path parts and is refused.
      if (leaf->max_repetition_level() > 0 || leaf->path()->ToDotVector().size() != 1) return nullptr;
      if (leaf->name() == kNodeIdColumn) id_leaf = c;
    }
    if (id_leaf < 0 || meta->num_row_groups() == 0) return nullptr;
    // The index reader keeps a reference to its properties: they must
    // outlive it, not end with this statement.
    const parquet::ReaderProperties props = parquet::default_reader_properties();
    auto reader = parquet::PageIndexReader::Make(&source, meta, props);
    if (!reader) return nullptr;
    auto index = std::make_shared<NodePageIndex>();
    index->groups.resize(static_cast<size_t>(meta->num_row_groups()));
    for (int g = 0; g < meta->num_row_groups(); ++g) {
      auto rg_meta = meta->RowGroup(g);
      auto rg = reader->RowGroup(g);
      if (!rg) return nullptr;
      NodePageIndex::Group& group = index->groups[static_cast<size_t>(g)];
      group.rows = rg_meta->num_rows();
      if (group.rows <= 0) return nullptr;
      group.columns.resize(static_cast<size_t>(leaves));
      for (int c = 0; c < leaves; ++c) {
        auto oi = rg->GetOffsetIndex(c);
        if (!oi) return nullptr;
        if (!column_pages(*oi, *rg_meta->ColumnChunk(c), group.rows, file_size, group.columns[static_cast<size_t>(c)])) {
          return nullptr;
        }
      }
      auto ci = rg->GetColumnIndex(id_leaf);
      // `ci` may be null, which id_pages answers with an empty list. Unlike the offsets, missing
      // id bounds cost this group alone its page lookups.
      group.id_pages = id_pages(ci.get(), group.columns[static_cast<size_t>(id_leaf)], group.rows);
    }
    return index;
  } catch (const std::exception&) {
    // The Parquet library throws on index bytes it cannot parse and on failed reads; both end as
    // no page index.
    return nullptr;
  }
}

// Page boundaries differ between columns, so each column takes the pages that overlap the id
// page's rows and skips the surplus at the front. `dictionaries` has one slot per column and none
// per group, so a set kept for later reads must stay with this one row group of this file.
StorageResult<std::shared_ptr<const NodeGroupRows>> read_node_page_rows(
    const NodeRangeFetch& fetch, const parquet::FileMetaData& meta, const std::shared_ptr<arrow::Schema>& schema,
    const NodePageIndex& pages, int group, int page, const std::string& path, NodeDictionaries& dictionaries) {
  // This also rejects the -1 of page_holding: a caller has to deal with an absent id before coming
  // here.
  if (!pages.has_pages(group) || page < 0 ||
      page >= static_cast<int>(pages.groups[static_cast<size_t>(group)].id_pages.size())) {
    return Err(StorageError::invariant("node page " + std::to_string(group) + "/" + std::to_string(page) +
                                       " outside the file"));
  }
  const NodePageIndex::Group& g = pages.groups[static_cast<size_t>(group)];
  const NodePageIndex::IdPage& id_page = g.id_pages[static_cast<size_t>(page)];
  const int64_t r0 = id_page.first_row;
  const int64_t n = id_page.end_row - id_page.first_row;
  const parquet::SchemaDescriptor& leaves = *meta.schema();
  // Schema fields, Parquet leaves and index columns are all addressed by the same position below,
  // so their counts must agree.
  if (schema->num_fields() != leaves.num_columns() || static_cast<int>(g.columns.size()) != leaves.num_columns()) {
    return Err(corrupt(path, "schema and page index disagree"));
  }
  dictionaries.resize(g.columns.size());
  // Whether column c's dictionary bytes are fetched by this read.
  auto fetches_dictionary = [&](size_t c) {
    return g.columns[c].dict_end > g.columns[c].dict_start && !dictionaries[c];
  };

  // Per column: the first and last page holding rows [r0, r0 + n).
  struct Span {
    size_t first;
    size_t last;
  };
  std::vector<Span> spans;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (size_t ci = 0; ci < g.columns.size(); ++ci) {
    const NodePageIndex::Column& c = g.columns[ci];
    auto starts_after = [](int64_t row, const NodePageIndex::Page& p) { return row < p.first_row; };
    // upper_bound finds the first page starting after the row; the one before it holds the row.
    // With starts 0, 100, 250 and rows [120, 260), r0 = 120 gives page 1 and the last row, 259,
    // gives page 2.
    size_t first = static_cast<size_t>(std::upper_bound(c.pages.begin(), c.pages.end(), r0, starts_after) -
                                       c.pages.begin()) - 1;
    size_t last = static_cast<size_t>(std::upper_bound(c.pages.begin(), c.pages.end(), r0 + n - 1, starts_after) -
                                      c.pages.begin()) - 1;
    spans.push_back({first, last});
    if (fetches_dictionary(ci)) {
      ranges.emplace_back(static_cast<uint64_t>(c.dict_start), static_cast<uint64_t>(c.dict_end));
    }
    ranges.emplace_back(static_cast<uint64_t>(c.pages[first].offset),
                        static_cast<uint64_t>(c.pages[last].offset + c.pages[last].size));
  }
  ZORBEL_ASSIGN_OR_RETURN(std::vector<Bytes> bytes, fetch(std::span(ranges)));
  if (bytes.size() != ranges.size()) return Err(corrupt(path, "short read"));

  // Where each column's buffers start among the fetched ones.
  std::vector<size_t> first_buffer;
  // A column with a fetched dictionary takes two buffers. If column 0 needs one and column 1 does
  // not, the buffers are dictionary 0, data 0, data 1, and first_buffer is 0, 2. No slot of
  // `dictionaries` may be filled between building the ranges and this count.
  size_t next = 0;
  for (size_t c = 0; c < g.columns.size(); ++c) {
    first_buffer.push_back(next);
    next += fetches_dictionary(c) ? 2 : 1;
  }
  std::vector<bool> fetched_dictionary(g.columns.size());
  // Recorded before decoding starts: decode_one fills dictionaries[c], after which
  // fetches_dictionary(c) turns false and the data would be looked for in the dictionary's buffer.
  for (size_t c = 0; c < g.columns.size(); ++c) fetched_dictionary[c] = fetches_dictionary(c);
  auto decode_one = [&](size_t c) -> StorageResult<std::shared_ptr<arrow::Array>> {
    try {
      const NodePageIndex::Column& col = g.columns[c];
      const Span s = spans[c];
      const int64_t first_row = col.pages[s.first].first_row;
      // The page reader must be told how many values the fetched pages hold, not how many are
      // wanted. In a group of 300 rows with starts 0, 100, 250, rows [120, 260) need pages 1 and
      // 2: 200 values from row 100, of which 20 are skipped and 140 taken.
      const int64_t end_row = s.last + 1 < col.pages.size() ? col.pages[s.last + 1].first_row : g.rows;
      const parquet::ColumnDescriptor* descr = leaves.Column(static_cast<int>(c));
      const std::shared_ptr<arrow::DataType>& type = schema->field(static_cast<int>(c))->type();
      if (!node_page_decodable(*descr, *type)) return Err(corrupt(path, "column " + descr->name() + " has no page decoder"));
      const parquet::Compression::type codec = meta.RowGroup(group)->ColumnChunk(static_cast<int>(c))->compression();
      // Each column's slot is touched by the one thread that decodes it.
      if (fetched_dictionary[c]) {
        std::string error;
        dictionaries[c] = read_dictionary(bytes[first_buffer[c]], codec, *descr, error);
        if (!dictionaries[c]) return Err(corrupt(path, error));
      }
      const Bytes& data = bytes[first_buffer[c] + (fetched_dictionary[c] ? 1 : 0)];
      std::unique_ptr<parquet::PageReader> pager = parquet::PageReader::Open(
          stream_of(data), end_row - first_row, codec, page_reader_properties(), *descr);
      if (col.dict_end > col.dict_start) {
        // The dictionary comes from this read or an earlier one. The fetched range starts at a
        // data page, so without the wrapper the column reader would meet indices with no
        // dictionary before them.
        pager = std::make_unique<KnownDictionaryPages>(dictionaries[c], std::move(pager));
      }
      std::shared_ptr<parquet::ColumnReader> reader =
          parquet::ColumnReader::Make(descr, std::move(pager), page_pool());
      return decode_column(*reader, type, r0 - first_row, n, path);
    } catch (const std::exception& e) {
      // Bad pages make the Parquet library throw; the exception becomes a result in the column's
      // own slot, to be collected after all have run.
      return Err(corrupt(path, e.what()));
    } catch (...) {
      return Err(corrupt(path, "unknown failure"));
    }
  };
  // The columns decompress and decode side by side: a page read for one
  // lookup costs about its largest column rather than the sum of all.
  const size_t columns = g.columns.size();
  std::vector<std::optional<StorageResult<std::shared_ptr<arrow::Array>>>> decoded(columns);
  // The loop below dereferences every slot, so this call has to run each column and return only
  // when all are done.
  run_side_by_side(columns, kDecodeThreads, [&](size_t c) { decoded[c].emplace(decode_one(c)); });
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  arrays.reserve(columns);
  for (auto& d : decoded) {
    // Slots are examined in column order, so when several columns fail the lowest one gives the
    // error, whichever ended first.
    if (!d->ok()) return Err(std::move(*d).error());
    arrays.push_back(std::move(d->value()));
  }
  auto batch = arrow::RecordBatch::Make(schema, n, std::move(arrays));
  // Compares the arrays' lengths and types with n and the schema before anyone indexes rows across
  // columns.
  arrow::Status st = batch->Validate();
  if (!st.ok()) return Err(corrupt(path, st.ToString()));
  return node_group_rows(std::move(batch));
}

}  // namespace zorbel
