#include "storage/sst/node_row_lookup.h"

#include <arrow/api.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "storage/sst/nodes_layout.h"
#include "storage/sst/nodes_reader.h"
#include "storage/sst/side_by_side.h"
#include "storage/sst/read_pool.h"

namespace zorbel {
namespace {

using AType = arrow::Type;
using PagePtr = std::shared_ptr<const NodeColumnPage>;

// Pages of at least this many compressed bytes in all are decompressed on
// up to kThreads threads; fewer are not worth starting a thread for.
constexpr uint64_t kParallelBytes = 256 << 10;
constexpr size_t kThreads = 4;

// Runs job(i) for i in [0, n), side by side when `parallel`.
template <typename Job>
void run_jobs(size_t n, bool parallel, Job&& job) {
  run_side_by_side(n, parallel ? kThreads : 1, job);
}

class RowReader {
 public:
  RowReader(const NodeRangeFetch& fetch, const NodeFileIndex& index, const NodeColumnPages& cache, int group)
      : fetch_(fetch), index_(index), cache_(cache), g_(index.pages->groups[static_cast<size_t>(group)]), rg_(index.meta->RowGroup(group)) {}

  // Rows of page `page` of leaf `column`.
  int64_t page_rows(int column, int page) const {
    const auto& pages = g_.columns[static_cast<size_t>(column)].pages;
    const size_t p = static_cast<size_t>(page);
    return (p + 1 < pages.size() ? pages[p + 1].first_row : g_.rows) - pages[p].first_row;
  }

  // The pages (column, page) asked for, with each dictionary-coded one's
  // dictionary in `dicts` (nullptr for the others); `prepare` sees every
  // data page read here with its dictionary before it is kept, and refuses
  // it by returning false. Ok(false) when a page cannot be read this way.
  template <typename Prepare>
  StorageResult<bool> load(const std::vector<std::pair<int, int>>& keys, std::vector<PagePtr>& data,
                           std::vector<PagePtr>& dicts, Prepare&& prepare) {
    data.assign(keys.size(), nullptr);
    dicts.assign(keys.size(), nullptr);
    std::vector<size_t> missing;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (cache_.get) data[i] = cache_.get(keys[i].first, keys[i].second);
      if (!data[i]) missing.push_back(i);
    }
    std::vector<std::shared_ptr<NodeColumnPage>> fresh(keys.size());
    if (!missing.empty()) {
      std::vector<std::pair<uint64_t, uint64_t>> ranges;
      std::vector<int64_t> rows;
      for (size_t i : missing) {
        const auto& p = g_.columns[static_cast<size_t>(keys[i].first)].pages[static_cast<size_t>(keys[i].second)];
        ranges.emplace_back(static_cast<uint64_t>(p.offset), static_cast<uint64_t>(p.offset + p.size));
        rows.push_back(page_rows(keys[i].first, keys[i].second));
      }
      ZORBEL_TRY(decode(ranges, missing, keys, rows, fresh));
      for (size_t i : missing) {
        if (!fresh[i]) return false;
        data[i] = fresh[i];
      }
      for (size_t i : missing) finish(fresh[i]);
    }
    // Dictionaries of the dictionary-coded pages.
    std::vector<std::pair<int, int>> dict_keys;
    std::vector<size_t> dict_missing;
    std::vector<std::pair<uint64_t, uint64_t>> dict_ranges;
    std::vector<PagePtr> by_column(g_.columns.size());
    std::vector<bool> asked(g_.columns.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      if (data[i]->values_kind() != NodeColumnPage::Values::Dictionary) continue;
      const size_t c = static_cast<size_t>(keys[i].first);
      if (asked[c]) continue;
      asked[c] = true;
      const NodePageIndex::Column& col = g_.columns[c];
      if (col.dict_end <= col.dict_start) return false;
      if (cache_.get) by_column[c] = cache_.get(static_cast<int>(c), -1);
      if (by_column[c]) continue;
      dict_missing.push_back(dict_keys.size());
      dict_keys.emplace_back(static_cast<int>(c), -1);
      dict_ranges.emplace_back(static_cast<uint64_t>(col.dict_start), static_cast<uint64_t>(col.dict_end));
    }
    if (!dict_keys.empty()) {
      std::vector<std::shared_ptr<NodeColumnPage>> made(dict_keys.size());
      ZORBEL_TRY(decode(dict_ranges, dict_missing, dict_keys, std::vector<int64_t>(dict_keys.size(), -1), made));
      for (size_t k = 0; k < dict_keys.size(); ++k) {
        if (!made[k]) return false;
        by_column[static_cast<size_t>(dict_keys[k].first)] = made[k];
        if (cache_.put) cache_.put(dict_keys[k].first, -1, made[k]);
        finish(made[k]);
      }
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      if (data[i]->values_kind() == NodeColumnPage::Values::Dictionary) {
        dicts[i] = by_column[static_cast<size_t>(keys[i].first)];
      }
    }
    for (size_t i : missing) {
      if (!prepare(keys[i].first, *fresh[i], dicts[i].get())) return false;
      if (cache_.put) cache_.put(keys[i].first, keys[i].second, fresh[i]);
    }
    return true;
  }

  // Whether page `page` of leaf `column` is kept already.
  bool kept(int column, int page) const { return cache_.get && cache_.get(column, page) != nullptr; }

 private:
  // Hands a page still to be decompressed further to be finished.
  void finish(const std::shared_ptr<const NodeColumnPage>& page) const {
    if (cache_.finish && page->progressive()) cache_.finish(page);
  }

  // Fetches ranges[k] and decodes it as page keys[slots[k]] into out[slots[k]]
  // (nullptr where it cannot be read this way).
  StorageStatus decode(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, const std::vector<size_t>& slots,
                       const std::vector<std::pair<int, int>>& keys, const std::vector<int64_t>& rows,
                       std::vector<std::shared_ptr<NodeColumnPage>>& out) {
    ZORBEL_ASSIGN_OR_RETURN(std::vector<Bytes> bytes, fetch_(std::span(ranges)));
    if (bytes.size() != ranges.size()) return Ok();
    uint64_t total = 0;
    for (const Bytes& b : bytes) total += b.size();
    const parquet::SchemaDescriptor& leaves = *index_.meta->schema();
    const bool parallel = bytes.size() > 1 && total >= kParallelBytes;
    run_jobs(bytes.size(), parallel, [&](size_t k) {
      const int column = keys[slots[k]].first;
      if (bytes[k].size() != ranges[k].second - ranges[k].first) return;
      try {
        const int codec = static_cast<int>(rg_->ColumnChunk(column)->compression());
        out[slots[k]] = NodeColumnPage::decode(bytes[k], codec, *leaves.Column(column), rows[k], cache_.sole_buffers,
                                               parallel ? nullptr : &whole_);
      } catch (const std::exception&) {
        out[slots[k]] = nullptr;
      }
    });
    return Ok();
  }

  const NodeRangeFetch& fetch_;
  const NodeFileIndex& index_;
  const NodeColumnPages& cache_;
  const NodePageIndex::Group& g_;
  std::unique_ptr<parquet::RowGroupMetaData> rg_;
  // Pages decoded one after another, by every load of the lookup, share
  // one decompression context.
  PageDecompressor whole_;
};

// The bytes of value `value` of a byte-array page, through its dictionary
// when the page is dictionary-coded; false when the page cannot give them.
bool bytes_at(const NodeColumnPage& page, const NodeColumnPage* dict, int64_t value, const uint8_t*& data,
              uint32_t& size) {
  if (page.values_kind() != NodeColumnPage::Values::Dictionary) return page.plain_value(value, data, size);
  uint32_t entry = 0;
  return dict && page.dictionary_index(value, entry) && entry < dict->value_count() &&
         dict->plain_value(entry, data, size);
}

// The 16 bytes of row `row` of a node_id page, or nullptr.
const uint8_t* id_at(const NodeColumnPage& page, const NodeColumnPage* dict, int64_t row) {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  if (!bytes_at(page, dict, row, data, size)) return nullptr;
  return size == NodeId::kSize ? data : nullptr;
}

// Checks a freshly read node_id page: every row holds an id, and whether
// the ids ascend.
bool prepare_ids(NodeColumnPage& page, const NodeColumnPage* dict) {
  if (page.value_count() != page.rows()) return false;
  std::vector<uint32_t> entries;
  if (page.values_kind() == NodeColumnPage::Values::Dictionary) {
    if (!dict || !page.all_indices(entries)) return false;
  } else if (page.values_kind() != NodeColumnPage::Values::Plain) {
    return false;
  }
  page.ids_sorted = true;
  const uint8_t* prev = nullptr;
  for (int64_t r = 0; r < page.rows(); ++r) {
    const uint8_t* cur = nullptr;
    uint32_t size = 0;
    if (entries.empty()) {
      if (!page.plain_value(r, cur, size)) return false;
    } else {
      const uint32_t e = entries[static_cast<size_t>(r)];
      if (e >= dict->value_count() || !dict->plain_value(e, cur, size)) return false;
    }
    if (size != NodeId::kSize) return false;
    if (prev && std::memcmp(prev, cur, NodeId::kSize) >= 0) {
      page.ids_sorted = false;
      break;
    }
    prev = cur;
  }
  return true;
}

std::shared_ptr<arrow::Buffer> buffer_of(const void* data, size_t size) {
  auto made = arrow::AllocateBuffer(static_cast<int64_t>(size), read_memory_pool());
  if (!made.ok()) return nullptr;
  std::shared_ptr<arrow::Buffer> b = std::move(*made);
  if (size > 0) std::memcpy(b->mutable_data(), data, size);
  return b;
}

// Row `row` of `page` as a column of one row of `type`; nullptr when the
// page cannot tell it.
std::shared_ptr<arrow::Array> one_row(const std::shared_ptr<arrow::DataType>& type, const NodeColumnPage& page,
                                      const NodeColumnPage* dict, int64_t row) {
  bool null = false;
  int64_t value = 0;
  if (!page.locate(row, null, value)) return nullptr;
  if (null) {
    auto made = arrow::MakeArrayOfNull(type, 1);
    return made.ok() ? *made : nullptr;
  }
  std::shared_ptr<arrow::Buffer> data;
  if (type->id() == AType::BOOL) {
    bool bit = false;
    if (!page.bool_value(value, bit)) return nullptr;
    const uint8_t byte = bit ? 1 : 0;
    data = buffer_of(&byte, 1);
    if (!data) return nullptr;
    return arrow::MakeArray(arrow::ArrayData::Make(type, 1, {nullptr, data}, 0));
  }
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
  if (!bytes_at(page, dict, value, bytes, size)) return nullptr;
  switch (type->id()) {
    case AType::STRING:
    case AType::BINARY: {
      const int32_t offsets[2] = {0, static_cast<int32_t>(size)};
      if (size > static_cast<uint32_t>(INT32_MAX)) return nullptr;
      auto o = buffer_of(offsets, sizeof offsets);
      data = buffer_of(bytes, size);
      if (!o || !data) return nullptr;
      return arrow::MakeArray(arrow::ArrayData::Make(type, 1, {nullptr, o, data}, 0));
    }
    case AType::LARGE_STRING: {
      const int64_t offsets[2] = {0, static_cast<int64_t>(size)};
      auto o = buffer_of(offsets, sizeof offsets);
      data = buffer_of(bytes, size);
      if (!o || !data) return nullptr;
      return arrow::MakeArray(arrow::ArrayData::Make(type, 1, {nullptr, o, data}, 0));
    }
    default: {
      // Fixed width: the value's bytes are the Arrow value's on a
      // little-endian host.
      const auto* fixed = dynamic_cast<const arrow::FixedWidthType*>(type.get());
      if (!fixed || fixed->bit_width() != static_cast<int>(8 * size)) return nullptr;
      data = buffer_of(bytes, size);
      if (!data) return nullptr;
      return arrow::MakeArray(arrow::ArrayData::Make(type, 1, {nullptr, data}, 0));
    }
  }
}

// Whether a lookup under `projection` reads column `field`: always the
// fixed columns but the lsn and schema version, which only with its
// `versions`, and of the property columns those it names.
bool projected(const arrow::Field& field, const NodeRowProjection& projection) {
  const std::string& name = field.name();
  if (name == kLsnColumn || name == kSchemaVersionColumn) return projection.versions;
  const std::string prefix = node_property_column("");
  if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return true;
  if (!projection.names) return true;
  return std::binary_search(projection.names->begin(), projection.names->end(), name.substr(prefix.size()));
}

// The node_id leaf of a row group whose pages the lookups here read, or -1
// when they cannot (no page index, nested or undecodable leaves, a node_id
// page that does not start where the offset index says).
int paged_id_column(const NodeFileIndex& index, int group, int page) {
  if constexpr (std::endian::native != std::endian::little) return -1;
  if (!index.pages || !index.meta || !index.schema || !index.pages->has_pages(group)) return -1;
  const NodePageIndex::Group& g = index.pages->groups[static_cast<size_t>(group)];
  if (page < 0 || page >= static_cast<int>(g.id_pages.size())) return -1;
  const parquet::SchemaDescriptor& leaves = *index.meta->schema();
  const int columns = leaves.num_columns();
  if (index.schema->num_fields() != columns || static_cast<int>(g.columns.size()) != columns ||
      group >= index.meta->num_row_groups()) {
    return -1;
  }
  int id_column = -1;
  for (int c = 0; c < columns; ++c) {
    const parquet::ColumnDescriptor* descr = leaves.Column(c);
    const auto& type = index.schema->field(c)->type();
    if (descr->max_repetition_level() != 0 || descr->max_definition_level() > 1 ||
        !node_page_decodable(*descr, *type)) {
      return -1;
    }
    if (index.schema->field(c)->name() == kNodeIdColumn) id_column = c;
  }
  if (id_column < 0 || leaves.Column(id_column)->type_length() != NodeId::kSize) return -1;
  const auto& id_chunk_pages = g.columns[static_cast<size_t>(id_column)].pages;
  if (id_chunk_pages[static_cast<size_t>(page)].first_row != g.id_pages[static_cast<size_t>(page)].first_row) {
    return -1;
  }
  return id_column;
}

// Where `id` stands in node_id page `page`: its row within the row group,
// -1 when the page does not hold it, nothing when the page cannot be read
// this way. With `with_byte_arrays`, a node_id page read for the first
// time brings the pages of byte-array columns over its rows along, to be
// decompressed meanwhile (see lookup_node_row).
StorageResult<std::optional<int64_t>> find_row(RowReader& reader, const NodeFileIndex& index,
                                               const NodeColumnPages& pages, int group, int page, int id_column,
                                               const NodeId& id, bool with_byte_arrays) {
  using Nothing = std::optional<int64_t>;
  const NodePageIndex::Group& g = index.pages->groups[static_cast<size_t>(group)];
  const NodePageIndex::IdPage& id_page = g.id_pages[static_cast<size_t>(page)];
  const parquet::SchemaDescriptor& leaves = *index.meta->schema();
  const int columns = leaves.num_columns();
  std::vector<PagePtr> data;
  std::vector<PagePtr> dicts;
  auto prepare_id = [&](int column, NodeColumnPage& p, const NodeColumnPage* dict) {
    return column != id_column || prepare_ids(p, dict);
  };
  std::vector<std::pair<int, int>> first_keys{{id_column, page}};
  if (with_byte_arrays && pages.finish && pages.put && !reader.kept(id_column, page)) {
    for (int c = 0; c < columns; ++c) {
      if (c == id_column || leaves.Column(c)->physical_type() != parquet::Type::BYTE_ARRAY) continue;
      const auto& cp = g.columns[static_cast<size_t>(c)].pages;
      for (size_t q = 0; q < cp.size(); ++q) {
        const int64_t end = q + 1 < cp.size() ? cp[q + 1].first_row : g.rows;
        if (end <= id_page.first_row || cp[q].first_row >= id_page.end_row) continue;
        if (!reader.kept(c, static_cast<int>(q))) first_keys.emplace_back(c, static_cast<int>(q));
      }
    }
  }
  ZORBEL_ASSIGN_OR_RETURN(bool loaded, reader.load(first_keys, data, dicts, prepare_id));
  if (!loaded) return Nothing();
  const NodeColumnPage& ids = *data[0];
  const NodeColumnPage* id_dict = dicts[0].get();
  if (!ids.ids_sorted || ids.value_count() != ids.rows()) return Nothing();
  int64_t lo = 0;
  int64_t hi = ids.rows();
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    const uint8_t* at = id_at(ids, id_dict, mid);
    if (!at) return Nothing();
    if (std::memcmp(at, id.data(), NodeId::kSize) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const uint8_t* at = lo == ids.rows() ? nullptr : id_at(ids, id_dict, lo);
  if (lo < ids.rows() && !at) return Nothing();
  if (!at || std::memcmp(at, id.data(), NodeId::kSize) != 0) return Nothing(-1);
  return Nothing(id_page.first_row + lo);
}

// The page of leaf `column` that holds row `row` of the row group, or -1.
int page_of_row(const NodePageIndex::Group& g, int column, int64_t row) {
  const auto& cp = g.columns[static_cast<size_t>(column)].pages;
  auto starts_after = [](int64_t r, const NodePageIndex::Page& p) { return r < p.first_row; };
  const auto it = std::upper_bound(cp.begin(), cp.end(), row, starts_after);
  return it == cp.begin() ? -1 : static_cast<int>(it - cp.begin()) - 1;
}

}  // namespace

StorageResult<std::optional<NodeLookupOutcome>> lookup_node_row(const NodeRangeFetch& fetch,
                                                                const NodeFileIndex& index,
                                                                const NodeColumnPages& pages, int group, int page,
                                                                const NodeId& id,
                                                                std::span<const PropertyDef> properties,
                                                                const std::string& label,
                                                                const NodeRowProjection* projection) {
  using Nothing = std::optional<NodeLookupOutcome>;
  const int id_column = paged_id_column(index, group, page);
  if (id_column < 0) return Nothing();
  const NodePageIndex::Group& g = index.pages->groups[static_cast<size_t>(group)];
  const int columns = index.meta->schema()->num_columns();

  try {
    RowReader reader(fetch, index, pages, group);
    std::vector<PagePtr> data;
    std::vector<PagePtr> dicts;
    auto no_prepare = [](int, NodeColumnPage&, const NodeColumnPage*) { return true; };
    // Reading the node_id page for the first time: the pages of byte-array
    // columns over its rows, which are decompressed only as far as the row
    // read and so cost the more the later the row stands in them, come with
    // it, to be decompressed meanwhile.
    ZORBEL_ASSIGN_OR_RETURN(std::optional<int64_t> place,
                            find_row(reader, index, pages, group, page, id_column, id, /*with_byte_arrays=*/true));
    if (!place) return Nothing();
    if (*place < 0) return Nothing(NodeLookupOutcome::absent());
    const int64_t row = *place;

    // The page of every other column that holds the row; the tombstone
    // flag of a group whose statistics rule tombstones out is known.
    const int tombstone_column = index.groups[static_cast<size_t>(group)].no_tombstones
                                     ? index.schema->GetFieldIndex(std::string(kTombstoneColumn))
                                     : -1;
    const bool known_flag =
        tombstone_column >= 0 && index.schema->field(tombstone_column)->type()->id() == AType::BOOL;
    std::vector<std::pair<int, int>> keys;
    std::vector<std::shared_ptr<arrow::Array>> arrays(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      if (c == id_column || (known_flag && c == tombstone_column)) continue;
      if (projection && !projected(*index.schema->field(c), *projection)) {
        // A value not asked for: null, or 0 for the lsn and schema version.
        const auto& type = index.schema->field(c)->type();
        std::shared_ptr<arrow::Array> unread;
        if (type->id() == AType::UINT64) {
          const uint64_t zero = 0;
          auto b = buffer_of(&zero, sizeof zero);
          if (b) unread = arrow::MakeArray(arrow::ArrayData::Make(type, 1, {nullptr, b}, 0));
        } else {
          auto made = arrow::MakeArrayOfNull(type, 1);
          if (made.ok()) unread = *made;
        }
        if (!unread) return Nothing();
        arrays[static_cast<size_t>(c)] = std::move(unread);
        continue;
      }
      const int at = page_of_row(g, c, row);
      if (at < 0) return Nothing();
      keys.emplace_back(c, at);
    }
    ZORBEL_ASSIGN_OR_RETURN(bool loaded, reader.load(keys, data, dicts, no_prepare));
    if (!loaded) return Nothing();

    {
      auto id_bytes = buffer_of(id.data(), NodeId::kSize);
      if (!id_bytes) return Nothing();
      arrays[static_cast<size_t>(id_column)] = arrow::MakeArray(
          arrow::ArrayData::Make(index.schema->field(id_column)->type(), 1, {nullptr, id_bytes}, 0));
    }
    if (known_flag) {
      const uint8_t live = 0;
      auto flag = buffer_of(&live, 1);
      if (!flag) return Nothing();
      arrays[static_cast<size_t>(tombstone_column)] =
          arrow::MakeArray(arrow::ArrayData::Make(arrow::boolean(), 1, {nullptr, flag}, 0));
    }
    for (size_t k = 0; k < keys.size(); ++k) {
      const int c = keys[k].first;
      const int64_t first = g.columns[static_cast<size_t>(c)].pages[static_cast<size_t>(keys[k].second)].first_row;
      auto array = one_row(index.schema->field(c)->type(), *data[k], dicts[k].get(), row - first);
      if (!array) return Nothing();
      arrays[static_cast<size_t>(c)] = std::move(array);
    }
    auto batch = arrow::RecordBatch::Make(index.schema, 1, std::move(arrays));
    ZORBEL_ASSIGN_OR_RETURN(NodeLookupOutcome found, decode_node_row(*batch, 0, properties, id, label));
    return Nothing(std::move(found));
  } catch (const std::exception&) {
    return Nothing();
  }
}

StorageResult<std::optional<std::optional<NodeRowKeys>>> lookup_node_row_keys(const NodeRangeFetch& fetch,
                                                                             const NodeFileIndex& index,
                                                                             const NodeColumnPages& pages, int group,
                                                                             int page, const NodeId& id,
                                                                             bool with_lsn) {
  using Nothing = std::optional<std::optional<NodeRowKeys>>;
  const int id_column = paged_id_column(index, group, page);
  if (id_column < 0) return Nothing();
  const NodePageIndex::Group& g = index.pages->groups[static_cast<size_t>(group)];
  const int tombstone_column = index.schema->GetFieldIndex(std::string(kTombstoneColumn));
  const int lsn_column = index.schema->GetFieldIndex(std::string(kLsnColumn));
  if (tombstone_column < 0 || lsn_column < 0 || index.schema->field(tombstone_column)->type()->id() != AType::BOOL ||
      index.schema->field(lsn_column)->type()->id() != AType::UINT64) {
    return Nothing();
  }
  try {
    RowReader reader(fetch, index, pages, group);
    ZORBEL_ASSIGN_OR_RETURN(std::optional<int64_t> place,
                            find_row(reader, index, pages, group, page, id_column, id, /*with_byte_arrays=*/false));
    if (!place) return Nothing();
    if (*place < 0) return Nothing(std::optional<NodeRowKeys>());
    const int64_t row = *place;
    // The pages of the row's flag and lsn, of those asked for.
    std::vector<std::pair<int, int>> wanted;
    const bool with_tombstone = !index.groups[static_cast<size_t>(group)].no_tombstones;
    for (const auto& [column, asked] : {std::pair{tombstone_column, with_tombstone}, std::pair{lsn_column, with_lsn}}) {
      if (!asked) continue;
      const int at = page_of_row(g, column, row);
      if (at < 0) return Nothing();
      wanted.emplace_back(column, at);
    }
    NodeRowKeys keys;
    if (wanted.empty()) return Nothing(keys);
    std::vector<PagePtr> data;
    std::vector<PagePtr> dicts;
    auto no_prepare = [](int, NodeColumnPage&, const NodeColumnPage*) { return true; };
    ZORBEL_ASSIGN_OR_RETURN(bool loaded, reader.load(wanted, data, dicts, no_prepare));
    if (!loaded) return Nothing();
    for (size_t k = 0; k < wanted.size(); ++k) {
      const auto [column, p] = wanted[k];
      const int64_t first_row = g.columns[static_cast<size_t>(column)].pages[static_cast<size_t>(p)].first_row;
      // Both columns are required: a null in either is a damaged page.
      bool null = false;
      int64_t value = 0;
      if (!data[k]->locate(row - first_row, null, value) || null) return Nothing();
      if (column == tombstone_column) {
        if (!data[k]->bool_value(value, keys.tombstone)) return Nothing();
        continue;
      }
      const uint8_t* bytes = nullptr;
      uint32_t size = 0;
      if (!bytes_at(*data[k], dicts[k].get(), value, bytes, size) || size != sizeof(uint64_t)) return Nothing();
      std::memcpy(&keys.lsn, bytes, sizeof keys.lsn);
    }
    return Nothing(keys);
  } catch (const std::exception&) {
    return Nothing();
  }
}

}  // namespace zorbel
