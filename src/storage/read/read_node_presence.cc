// Node presence: which of many ids of one label have a live node, read from
// the ids, lsns and tombstone flags of the node files (the pages holding a
// few ids, or a row group's decoded key columns where many are asked, kept
// in the sorted-file cache) and the memtable. No property is decoded and
// nothing goes into the node caches.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include <arrow/api.h>
#include <parquet/metadata.h>

#include "core/profile.h"
#include "storage/read/read.h"
#include "storage/read/read_node_rows.h"
#include "storage/sst/node_groups.h"
#include "storage/sst/node_pages.h"
#include "storage/sst/node_row_lookup.h"
#include "storage/sst/nodes_layout.h"
#include "storage/sst/nodes_reader.h"
#include "storage/sst/side_by_side.h"

namespace zorbel {

namespace {

// The newest record of each asked id met so far.
struct Newest {
  bool seen = false;
  bool live = false;
  uint64_t lsn = 0;

  void offer(uint64_t candidate_lsn, bool candidate_live) {
    if (seen && lsn >= candidate_lsn) return;
    seen = true;
    live = candidate_live;
    lsn = candidate_lsn;
  }
};

// Ids are few beside a node file's rows (and probed in its bloom side-car)
// when there are at most this many times fewer.
constexpr uint64_t kProbeShare = 8;

// Row groups whose key columns a presence read decodes at once, at most.
constexpr size_t kGroupThreads = 4;

// Whether `count` ids are few beside the rows of the file of `d`.
bool few_of(const SstDescriptor& d, size_t count) { return count <= d.row_count / kProbeShare; }

// Ids are so few beside a node file's rows that each is probed in its bloom
// side-car when there are at most this many times fewer. More ids are met in
// the row groups' decoded key columns, where one missing costs a step of a
// gallop: they are probed only until one may be in the file, as then the
// file is read all the same.
constexpr uint64_t kEachProbeShare = 64;

// Ids compare as unsigned big-endian numbers: two loads and byte swaps per
// half instead of a library call.
int compare_ids(const uint8_t* a, const NodeId& b) {
  uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a, 8);
  std::memcpy(&b0, b.data(), 8);
  a0 = __builtin_bswap64(a0);
  b0 = __builtin_bswap64(b0);
  if (a0 != b0) return a0 < b0 ? -1 : 1;
  std::memcpy(&a1, a + 8, 8);
  std::memcpy(&b1, b.data() + 8, 8);
  a1 = __builtin_bswap64(a1);
  b1 = __builtin_bswap64(b1);
  return a1 < b1 ? -1 : a1 > b1 ? 1 : 0;
}

// The first row at or after `from` whose id is not below `id`, by galloping
// over the ascending ids of a row group.
int64_t gallop(const arrow::FixedSizeBinaryArray& ids, int64_t from, const NodeId& id) {
  const int64_t n = ids.length();
  int64_t step = 1;
  int64_t lo = from;
  int64_t hi = from;
  while (hi < n && compare_ids(ids.GetValue(hi), id) < 0) {
    lo = hi + 1;
    hi += step;
    step *= 2;
  }
  hi = std::min(hi, n);
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (compare_ids(ids.GetValue(mid), id) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// One node file as presence reads it: the bytes when held whole, and its
// index (through the cache when there is one). A read of a few ids
// (`few`) takes a file not already held whole by ranges: the pages holding
// them cost less than fetching and checking the whole file.
struct NodeFile {
  ObjectPath path;
  std::optional<Bytes> bytes;
  std::shared_ptr<const NodeFileIndex> index;
};

StorageResult<NodeFile> open_node_file(const Snapshot& snapshot, const SstDescriptor& d, const LabelDef& def,
                                       bool few = false) {
  const SstCache* cache = snapshot.sst_cache ? &*snapshot.sst_cache : nullptr;
  NodeFile file{snapshot.object_path(d.path), std::nullopt, nullptr};
  const ObjectPath& path = file.path;
  const bool ranged = few || snapshot.reads_node_file_by_ranges(d);
  if (cache) file.bytes = cache->get_bytes(path.text());
  if (!file.bytes && !ranged) {
    ZORBEL_ASSIGN_OR_RETURN(Bytes fetched, snapshot.fetch_sst(d));
    file.bytes = std::move(fetched);
  }
  const std::optional<Bytes>& bytes = file.bytes;
  file.index = cache ? cache->get_node_file(path.text()) : nullptr;
  if (!file.index) {
    // The page index is read too, so that a few ids are looked up in the
    // pages that hold them.
    if (bytes) {
      ZORBEL_ASSIGN_OR_RETURN(file.index, index_node_file_bytes(*bytes));
    } else {
      NodeSstRangeReader reader(snapshot.store, path, d.size_bytes, cache ? cache->get_node_meta(path.text()) : nullptr);
      ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<parquet::FileMetaData> meta, reader.load_metadata());
      ZORBEL_ASSIGN_OR_RETURN(file.index, index_node_file(meta, path.text(), reader.as_arrow_file().get(),
                                                          static_cast<int64_t>(d.size_bytes)));
      if (cache) cache->insert_node_meta(path.text(), meta);
    }
    if (cache) cache->insert_node_file(path.text(), file.index);
  }
  ZORBEL_TRY(file.index->check_layout(def.properties, bytes ? std::string(kInMemoryPath) : path.text()));
  return file;
}

// Row group `g` of a node file with at least its key columns as the cache
// keeps it (with `ids_only`, at least its ids), or nullptr.
std::shared_ptr<const NodeGroupRows> kept_key_rows(const Snapshot& snapshot, const NodeFile& file, int g,
                                                   bool ids_only = false) {
  if (!snapshot.sst_cache) return nullptr;
  const SstCache& cache = *snapshot.sst_cache;
  const std::string& path = file.path.text();
  std::shared_ptr<const NodeGroupRows> rows = cache.get_node_group(path, g);
  if (!rows) rows = cache.get_node_group_keys(path, g);
  if (!rows && ids_only) rows = cache.get_node_group_ids(path, g);
  return rows;
}

// Row group `g` of a node file with at least its key columns (with
// `ids_only`, at least its ids): a group decoded whole answers; otherwise
// those columns are read and cached.
StorageResult<std::shared_ptr<const NodeGroupRows>> key_rows(const Snapshot& snapshot, const SstDescriptor& d,
                                                             const NodeFile& file, int g, bool ids_only = false) {
  const SstCache* cache = snapshot.sst_cache ? &*snapshot.sst_cache : nullptr;
  const std::string& path = file.path.text();
  std::shared_ptr<const NodeGroupRows> rows = kept_key_rows(snapshot, file, g, ids_only);
  if (rows) return rows;
  if (file.bytes) {
    ZORBEL_ASSIGN_OR_RETURN(rows, read_node_group_keys(*file.bytes, *file.index, g, ids_only));
  } else {
    NodeSstRangeReader reader(snapshot.store, file.path, d.size_bytes, file.index->meta);
    ZORBEL_ASSIGN_OR_RETURN(rows, read_node_group_keys_ranged(reader, *file.index, g, ids_only));
  }
  if (cache) {
    if (rows->batch->num_columns() == 1) {
      cache->insert_node_group_ids(path, g, rows);
    } else {
      cache->insert_node_group_keys(path, g, rows);
    }
  }
  return rows;
}

// The key columns of a row group's decoded rows: the ids, and the
// tombstone flags and lsns unless the rows hold the ids alone.
StorageResult<read_detail::NodeBatchColumns> key_columns(const NodeGroupRows& rows) {
  const arrow::RecordBatch& batch = *rows.batch;
  if (batch.num_columns() != 1) return read_detail::node_batch_columns(batch, /*keys_only=*/true);
  read_detail::NodeBatchColumns columns;
  const std::shared_ptr<arrow::Array>& ids = batch.column(0);
  if (batch.schema()->field(0)->name() != kNodeIdColumn || ids->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
    return Err(StorageError::invariant("node_id column missing"));
  }
  columns.ids = static_cast<const arrow::FixedSizeBinaryArray*>(ids.get());
  if (columns.ids->byte_width() != NodeId::kSize) return Err(StorageError::invariant("node_id row length != 16"));
  columns.rows = batch.num_rows();
  return columns;
}

// Reads of byte ranges of a node file: slices of its bytes when held
// whole, ranged reads of the object otherwise.
StorageResult<std::vector<Bytes>> fetch_ranges(const Snapshot& snapshot, const SstDescriptor& d, const NodeFile& file,
                                               std::span<const std::pair<uint64_t, uint64_t>> ranges) {
  if (!file.bytes) {
    NodeSstRangeReader reader(snapshot.store, file.path, d.size_bytes, file.index->meta);
    return reader.read_ranges(ranges);
  }
  return slice_node_ranges(*file.bytes, file.path.text(), ranges);
}

// Offers to `newest` what row group `g` says of the ids [lo, hi) (ascending)
// when fewer of them are asked than the group has node_id pages, so that
// reading the pages that hold them decodes less than the group's key
// columns, and the file's pages can be read one by one: per id, the
// node_id page that may hold it and the tombstone and lsn pages of its
// row, kept in the sorted-file cache. False (nothing offered) when the
// group is to be read through its decoded key columns instead.
StorageResult<bool> offer_from_pages(const Snapshot& snapshot, const SstDescriptor& d, const NodeFile& file, int g,
                                     std::span<const NodeId> ids, std::span<Newest> newest, bool with_lsn) {
  const NodeFileIndex& index = *file.index;
  if (!index.pages || !index.pages->has_pages(g)) return false;
  if (ids.size() >= index.pages->groups[static_cast<size_t>(g)].id_pages.size()) return false;
  const SstCache* cache = snapshot.sst_cache ? &*snapshot.sst_cache : nullptr;
  const std::string& path = file.path.text();
  const bool ids_only = !with_lsn && index.groups[static_cast<size_t>(g)].no_tombstones;
  if (kept_key_rows(snapshot, file, g, ids_only)) return false;
  const int id_leaf = index.schema->GetFieldIndex(std::string(kNodeIdColumn));
  NodeColumnPages kept;
  kept.sole_buffers = !file.bytes;
  if (cache) {
    kept.get = [&](int column, int p) {
      return cache->get_node_column_page(path, g, column, p, p < 0 || column == id_leaf);
    };
    kept.put = [&](int column, int p, std::shared_ptr<const NodeColumnPage> decoded) {
      cache->insert_node_column_page(path, g, column, p, p < 0 || column == id_leaf, std::move(decoded));
    };
  }
  const NodeRangeFetch fetch = [&](std::span<const std::pair<uint64_t, uint64_t>> ranges) {
    return fetch_ranges(snapshot, d, file, ranges);
  };
  // Found first, offered after: a group that cannot be read this way part
  // way through is read whole, and nothing is offered twice.
  std::vector<std::optional<NodeRowKeys>> found(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const int page = index.pages->page_holding(g, ids[i]);
    if (page < 0) continue;
    ZORBEL_ASSIGN_OR_RETURN(auto keys, lookup_node_row_keys(fetch, index, kept, g, page, ids[i], with_lsn));
    if (!keys) return false;
    found[i] = *keys;
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (found[i]) newest[i].offer(found[i]->lsn, !found[i]->tombstone);
  }
  static profile::Event paged("Snapshot::nodes_present.paged");
  paged.count();
  return true;
}

// Offers to `found` what one node file says of `ids` (ascending, within
// the file's key range): per row group, from the pages holding them or from
// the group's decoded key columns. False when a group's ids are not
// strictly ascending (the lookups that decode it row by row answer then).
// Without `with_lsn` the rows' lsns are not read (offered as 0): the
// caller knows the file's rows to be the only records of the ids.
StorageResult<bool> offer_from_file(const Snapshot& snapshot, const SstDescriptor& d, const LabelDef& def,
                                    std::span<const NodeId> ids, std::span<Newest> found, bool with_lsn) {
  ZORBEL_ASSIGN_OR_RETURN(NodeFile file, open_node_file(snapshot, d, def, few_of(d, ids.size())));
  const NodeFileIndex& index = *file.index;
  // The groups whose key columns are read, with the ids asked of each.
  struct Whole {
    int group;
    std::span<const NodeId> ids;
    std::span<Newest> found;
  };
  std::vector<Whole> whole;
  for (int g = 0; g < static_cast<int>(index.groups.size()); ++g) {
    const NodeFileIndex::Group& group = index.groups[g];
    auto lo = ids.begin();
    auto hi = ids.end();
    if (group.bounded) {
      lo = std::lower_bound(lo, hi, group.min);
      hi = std::upper_bound(lo, hi, group.max);
    }
    if (lo == hi) continue;
    const size_t first = static_cast<size_t>(lo - ids.begin());
    const std::span<Newest> here = found.subspan(first, static_cast<size_t>(hi - lo));
    ZORBEL_ASSIGN_OR_RETURN(bool paged, offer_from_pages(snapshot, d, file, g, std::span(lo, hi), here, with_lsn));
    if (!paged) whole.push_back(Whole{g, std::span(lo, hi), here});
  }
  // Of a group without tombstones whose lsns are not wanted, the ids alone
  // are read.
  const auto ids_only = [&](int g) { return !with_lsn && index.groups[static_cast<size_t>(g)].no_tombstones; };
  // Row groups not kept in the cache are read side by side: each decodes
  // its own pages.
  std::vector<std::shared_ptr<const NodeGroupRows>> held(whole.size());
  std::vector<size_t> missing;
  for (size_t k = 0; k < whole.size(); ++k) {
    held[k] = kept_key_rows(snapshot, file, whole[k].group, ids_only(whole[k].group));
    if (!held[k]) missing.push_back(k);
  }
  std::vector<std::optional<StorageResult<std::shared_ptr<const NodeGroupRows>>>> read(missing.size());
  run_side_by_side(missing.size(), kGroupThreads, [&](size_t m) {
    const int g = whole[missing[m]].group;
    read[m] = key_rows(snapshot, d, file, g, ids_only(g));
  });
  for (size_t m = 0; m < missing.size(); ++m) {
    ZORBEL_ASSIGN_OR_RETURN(held[missing[m]], std::move(*read[m]));
  }
  for (size_t k = 0; k < whole.size(); ++k) {
    const std::shared_ptr<const NodeGroupRows>& rows = held[k];
    if (!rows->sorted) return false;
    ZORBEL_ASSIGN_OR_RETURN(read_detail::NodeBatchColumns columns, key_columns(*rows));
    const bool flags = columns.tombstones != nullptr && !index.groups[static_cast<size_t>(whole[k].group)].no_tombstones;
    const std::span<const NodeId> asked = whole[k].ids;
    int64_t at = 0;
    for (size_t i = 0; i < asked.size(); ++i) {
      at = gallop(*columns.ids, at, asked[i]);
      if (at == columns.rows) break;
      if (compare_ids(columns.ids->GetValue(at), asked[i]) != 0) continue;
      whole[k].found[i].offer(columns.lsns ? columns.lsns->Value(at) : 0, !(flags && columns.tombstones->Value(at)));
    }
  }
  return true;
}

}  // namespace

StorageStatus Snapshot::load_node_keys(const std::string& label) const {
  profile::ProfileSpan span("Snapshot::load_node_keys");
  if (!sst_cache) return Ok();
  const LabelDef def = label_def(label);
  for (size_t pos : sst_index().lookup(SstKind::Nodes, label)) {
    const SstDescriptor& d = ssts()[pos];
    ZORBEL_ASSIGN_OR_RETURN(NodeFile file, open_node_file(*this, d, def));
    for (int g = 0; g < static_cast<int>(file.index->groups.size()); ++g) {
      ZORBEL_TRY(key_rows(*this, d, file, g));
    }
  }
  return Ok();
}

StorageResult<std::optional<std::vector<bool>>> Snapshot::nodes_present(const std::string& label,
                                                                        std::span<const NodeId> ids) const {
  profile::ProfileSpan span("Snapshot::nodes_present");
  std::vector<Newest> newest(ids.size());
  if (ids.empty()) return std::optional<std::vector<bool>>(std::vector<bool>());

  // The memtable's nodes of the label are met in step with the ids: a
  // cursor walks a few entries forward to the next id, and seeks it when it
  // is further.
  const auto of_label = [&](const MemtableEntries::Cursor& c) {
    return c.valid() && c.key().is_node() && c.key().as_node().label == label;
  };
  constexpr int kWalk = 16;
  bool in_memtable = false;
  MemtableEntries::Cursor at = memtable.lower_bound(MemKey::node(label, ids.front()));
  for (size_t i = 0; i < ids.size() && of_label(at); ++i) {
    for (int walked = 0; of_label(at) && at.key().as_node().id < ids[i]; ++walked) {
      if (walked == kWalk) {
        at = memtable.lower_bound(MemKey::node(label, ids[i]));
        break;
      }
      at.next();
    }
    if (of_label(at) && at.key().as_node().id == ids[i]) {
      newest[i].offer(at.value().lsn, !at.value().is_tombstone());
      in_memtable = true;
    }
  }

  const std::span<const size_t> files = sst_index().lookup(SstKind::Nodes, label);
  if (!files.empty()) {
    const LabelDef def = label_def(label);
    // The row of one node file, when no memtable record of the ids is met,
    // is the only record of its id: which is newer needs no lsn then.
    const bool with_lsn = in_memtable || files.size() > 1;
    std::vector<NodeId> asked;
    std::vector<size_t> asked_at;
    std::vector<Newest> found;
    for (size_t pos : files) {
      const SstDescriptor& d = ssts()[pos];
      auto begin = std::lower_bound(ids.begin(), ids.end(), d.min_key);
      const auto end = std::upper_bound(begin, ids.end(), d.max_key);
      if (begin == end) continue;
      // Of a few ids, those the file's bloom side-car rules out are not
      // looked for in it: the file is then often not opened at all. Many
      // ids are met in the decoded key columns at less cost than probing,
      // so they are probed only until one may be in the file, and the
      // rest are asked for as they stand.
      const size_t span = static_cast<size_t>(end - begin);
      std::shared_ptr<const BloomFilter> bloom;
      if (few_of(d, span)) {
        ZORBEL_ASSIGN_OR_RETURN(bloom, bloom_filter(d));
      }
      const auto may_hold = [&](const NodeId& id) {
        return !bloom || bloom->may_contain(std::span<const uint8_t, 16>(id.bytes()));
      };
      if (span > d.row_count / kEachProbeShare) {
        while (begin != end && !may_hold(*begin)) ++begin;
        if (begin == end) continue;
        const size_t first = static_cast<size_t>(begin - ids.begin());
        const size_t count = static_cast<size_t>(end - begin);
        ZORBEL_ASSIGN_OR_RETURN(bool sorted, offer_from_file(*this, d, def, std::span(begin, end),
                                                             std::span(newest).subspan(first, count), with_lsn));
        if (!sorted) return std::optional<std::vector<bool>>();
        continue;
      }
      asked.clear();
      asked_at.clear();
      for (auto it = begin; it != end; ++it) {
        if (!may_hold(*it)) continue;
        asked.push_back(*it);
        asked_at.push_back(static_cast<size_t>(it - ids.begin()));
      }
      if (asked.empty()) continue;
      found.assign(asked.size(), Newest{});
      ZORBEL_ASSIGN_OR_RETURN(bool sorted, offer_from_file(*this, d, def, asked, found, with_lsn));
      if (!sorted) return std::optional<std::vector<bool>>();
      for (size_t k = 0; k < asked.size(); ++k) {
        if (found[k].seen) newest[asked_at[k]].offer(found[k].lsn, found[k].live);
      }
    }
  }

  std::vector<bool> present(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) present[i] = newest[i].seen && newest[i].live;
  return std::optional<std::vector<bool>>(std::move(present));
}

StorageResult<std::optional<std::vector<NodeId>>> Snapshot::live_node_ids(const std::string& label) const {
  profile::ProfileSpan span("Snapshot::live_node_ids");
  using Out = std::optional<std::vector<NodeId>>;
  // Every record of the label: id (as two words that order as its bytes
  // do), lsn and whether it is live. Each file's row groups and the
  // memtable give ascending runs; `runs` holds where each begins.
  struct Record {
    uint64_t hi, lo;
    uint64_t lsn;
    bool live;
  };
  const auto before = [](const Record& a, const Record& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    return a.lsn > b.lsn;
  };
  const std::span<const size_t> files = sst_index().lookup(SstKind::Nodes, label);
  // One file whose ids ascend strictly, with nothing of the label in the
  // memtable, holds one record per id: its live ids are the answer as read.
  const auto in_memtable = [&] {
    auto c = memtable.lower_bound(MemKey::node(label, NodeId()));
    return c.valid() && c.key().is_node() && c.key().as_node().label == label;
  };
  if (files.size() == 1 && !in_memtable()) {
    const SstDescriptor& d = ssts()[files[0]];
    ZORBEL_ASSIGN_OR_RETURN(NodeFile file, open_node_file(*this, d, label_def(label)));
    std::vector<NodeId> ids;
    NodeId::Bytes last{};
    bool ascending = true, first = true;
    for (int g = 0; ascending && g < static_cast<int>(file.index->groups.size()); ++g) {
      ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const NodeGroupRows> rows, key_rows(*this, d, file, g));
      if (!rows->sorted) return Out();
      ZORBEL_ASSIGN_OR_RETURN(read_detail::NodeBatchColumns columns,
                              read_detail::node_batch_columns(*rows->batch, /*keys_only=*/true));
      if (ids.capacity() < ids.size() + static_cast<size_t>(columns.rows)) {
        ids.reserve(std::max(ids.size() + static_cast<size_t>(columns.rows), 2 * ids.capacity()));
      }
      for (int64_t r = 0; r < columns.rows; ++r) {
        const uint8_t* id = columns.ids->GetValue(r);
        if (!first && std::memcmp(last.data(), id, last.size()) >= 0) {
          ascending = false;
          break;
        }
        first = false;
        std::memcpy(last.data(), id, last.size());
        if (!columns.tombstones->Value(r)) ids.push_back(NodeId(last));
      }
    }
    if (ascending) return Out(std::move(ids));
  }
  // Over memtable nodes the answer is kept with the memtable copy, for
  // later snapshots of the same copy and manifest version.
  if (memtable_node_runs) memtable_node_runs->forget_unless(memtable);
  MemtableNodeRuns* kept = memtable_node_runs && in_memtable() ? memtable_node_runs.get() : nullptr;
  if (kept != nullptr) {
    if (std::shared_ptr<const std::vector<NodeId>> ids = kept->live_ids(memtable, label, version())) return Out(*ids);
  }
  std::vector<Record> records;
  std::vector<size_t> runs;
  const auto put = [&](const uint8_t* id, uint64_t lsn, bool live) {
    Record r{0, 0, lsn, live};
    std::memcpy(&r.hi, id, 8);
    std::memcpy(&r.lo, id + 8, 8);
    r.hi = __builtin_bswap64(r.hi);
    r.lo = __builtin_bswap64(r.lo);
    if (records.empty() || !before(records.back(), r)) runs.push_back(records.size());
    records.push_back(r);
  };
  if (!files.empty()) {
    const LabelDef def = label_def(label);
    for (size_t pos : files) {
      const SstDescriptor& d = ssts()[pos];
      ZORBEL_ASSIGN_OR_RETURN(NodeFile file, open_node_file(*this, d, def));
      for (int g = 0; g < static_cast<int>(file.index->groups.size()); ++g) {
        ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const NodeGroupRows> rows, key_rows(*this, d, file, g));
        if (!rows->sorted) return Out();
        ZORBEL_ASSIGN_OR_RETURN(read_detail::NodeBatchColumns columns,
                                read_detail::node_batch_columns(*rows->batch, /*keys_only=*/true));
        // Room grows by doubling: reserving each group's rows alone would
        // move every record once per group.
        const size_t need = records.size() + static_cast<size_t>(columns.rows);
        if (need > records.capacity()) records.reserve(std::max(need, 2 * records.capacity()));
        for (int64_t r = 0; r < columns.rows; ++r) {
          put(columns.ids->GetValue(r), columns.lsns->Value(r), !columns.tombstones->Value(r));
        }
      }
    }
  }
  for (auto c = memtable.lower_bound(MemKey::node(label, NodeId())); c.valid(); c.next()) {
    if (!c.key().is_node() || c.key().as_node().label != label) break;
    put(c.key().as_node().id.data(), c.value().lsn, !c.value().is_tombstone());
  }
  // The runs are merged pairwise, so that the newest record of each id
  // comes first and answers for it.
  runs.push_back(records.size());
  while (runs.size() > 2) {
    std::vector<size_t> merged;
    for (size_t r = 0; r + 1 < runs.size(); r += 2) {
      merged.push_back(runs[r]);
      if (r + 2 < runs.size()) {
        const auto at = [&](size_t i) { return records.begin() + static_cast<std::ptrdiff_t>(i); };
        std::inplace_merge(at(runs[r]), at(runs[r + 1]), at(runs[r + 2]), before);
      }
    }
    if (merged.back() != records.size()) merged.push_back(records.size());
    runs = std::move(merged);
  }
  std::vector<NodeId> ids;
  ids.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (i > 0 && r.hi == records[i - 1].hi && r.lo == records[i - 1].lo) continue;
    if (!r.live) continue;
    NodeId::Bytes bytes;
    const uint64_t hi = __builtin_bswap64(r.hi), lo = __builtin_bswap64(r.lo);
    std::memcpy(bytes.data(), &hi, 8);
    std::memcpy(bytes.data() + 8, &lo, 8);
    ids.push_back(NodeId(bytes));
  }
  if (kept != nullptr) kept->keep_live_ids(memtable, label, version(), std::make_shared<const std::vector<NodeId>>(ids));
  return Out(std::move(ids));
}

StorageResult<std::optional<bool>> Snapshot::node_files_within(const std::string& label,
                                                               std::span<const NodeId> ids) const {
  profile::ProfileSpan span("Snapshot::node_files_within");
  const LabelDef def = label_def(label);
  for (size_t pos : sst_index().lookup(SstKind::Nodes, label)) {
    const SstDescriptor& d = ssts()[pos];
    ZORBEL_ASSIGN_OR_RETURN(NodeFile file, open_node_file(*this, d, def));
    for (int g = 0; g < static_cast<int>(file.index->groups.size()); ++g) {
      ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const NodeGroupRows> rows, key_rows(*this, d, file, g));
      if (!rows->sorted) return std::optional<bool>();
      ZORBEL_ASSIGN_OR_RETURN(read_detail::NodeBatchColumns columns,
                              read_detail::node_batch_columns(*rows->batch, /*keys_only=*/true));
      // Both ascend: the group's first live row is searched for, the rows
      // after it are met by walking on.
      auto at = ids.end();
      for (int64_t r = 0; r < columns.rows; ++r) {
        if (columns.tombstones->Value(r)) continue;
        const uint8_t* id = columns.ids->GetValue(r);
        if (at == ids.end()) {
          at = std::lower_bound(ids.begin(), ids.end(), id,
                                [](const NodeId& a, const uint8_t* b) { return compare_ids(b, a) > 0; });
        }
        while (at != ids.end() && compare_ids(id, *at) > 0) ++at;
        if (at == ids.end() || compare_ids(id, *at) != 0) return std::optional<bool>(false);
      }
    }
  }
  return std::optional<bool>(true);
}

}  // namespace zorbel
