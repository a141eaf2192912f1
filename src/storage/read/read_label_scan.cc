// Label scan: every live node of one label whose newest version satisfies
// the predicates, merged from the memtable and the label's node files by id.
//
// A version that fails the predicates is merged like a tombstone, so the
// predicates judge each node's newest version only. Statistics pruning must
// not break that: a row group left out may hold a node's newest version
// while an older, matching version lies elsewhere. A file is therefore
// pruned (as a whole by its descriptor, or row group by row group) only
// when no other source can hold an older version of one of its nodes: no
// other node file of the label overlaps its key range, and no memtable
// version in its range is as old as the file's newest row.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <arrow/api.h>

#include "core/parallel_chunks.h"
#include "storage/read/read.h"
#include "storage/read/read_memtable.h"
#include "storage/read/read_node_rows.h"
#include "storage/sst/nodes_reader.h"

namespace zorbel {

namespace {

using KeepSet = std::set<std::string, std::less<>>;

// Keeps only the properties named in the projection.
void project(PropertyMap& properties, const KeepSet& keep) {
  for (auto it = properties.begin(); it != properties.end();) {
    it = keep.count(it->first) ? std::next(it) : properties.erase(it);
  }
}

// How the rows of one batch decode when they are tested: the properties the
// predicates test first (those the projection keeps), and the whole kept
// map only for rows that pass.
class RowTester {
 public:
  RowTester(std::span<const PropertyPredicate> predicates, const read_detail::RowDecoding& how)
      : predicates_(predicates), how_(how) {
    for (const PropertyPredicate& p : predicates) {
      if (!how.keep || how.keep->count(p.property())) tested_names_.insert(p.property());
    }
    tested_ = read_detail::RowDecoding{how.declared, &tested_names_, how.require_declared_columns};
  }

  // The columns of one batch, found once for all its rows.
  struct Columns {
    read_detail::DeclaredColumns all;
    read_detail::DeclaredColumns tested;
  };
  Columns columns(const arrow::RecordBatch& batch) const {
    Columns c{read_detail::declared_columns(batch, how_), {}};
    if (!predicates_.empty()) c.tested = read_detail::declared_columns(batch, tested_);
    return c;
  }

  // The row's kept properties when they satisfy the predicates.
  StorageResult<std::optional<PropertyMap>> decode(const read_detail::NodeBatchColumns& c, const Columns& declared,
                                                   int64_t row) const {
    if (!predicates_.empty()) {
      ZORBEL_ASSIGN_OR_RETURN(PropertyMap tested, read_detail::decode_row_properties(c, declared.tested, row, tested_));
      if (!matches_all(predicates_, tested)) return std::optional<PropertyMap>();
    }
    ZORBEL_ASSIGN_OR_RETURN(PropertyMap props, read_detail::decode_row_properties(c, declared.all, row, how_));
    return std::optional<PropertyMap>(std::move(props));
  }

 private:
  std::span<const PropertyPredicate> predicates_;
  const read_detail::RowDecoding& how_;
  KeepSet tested_names_;
  read_detail::RowDecoding tested_;
};

bool ranges_overlap(const SstDescriptor& a, const SstDescriptor& b) {
  return !(a.max_key < b.min_key || b.max_key < a.min_key);
}

// Whether statistics may drop rows of `file` without exposing an older
// version of one of its nodes held by another source.
// The memtable's versions of a label's nodes, ascending by id.
using MemtableVersions = std::vector<std::pair<NodeId, const MemValue*>>;

bool pruning_is_safe(const Snapshot& snap, std::span<const size_t> files, size_t file,
                     const MemtableVersions& memtable_versions) {
  const SstDescriptor& d = snap.ssts()[file];
  for (size_t other : files) {
    if (other != file && ranges_overlap(d, snap.ssts()[other])) return false;
  }
  auto it = std::lower_bound(memtable_versions.begin(), memtable_versions.end(), d.min_key,
                             [](const auto& version, const NodeId& id) { return version.first < id; });
  for (; it != memtable_versions.end() && it->first <= d.max_key; ++it) {
    if (it->second->lsn <= d.max_lsn) return false;
  }
  return true;
}

// Whether the rows of `batches` hold strictly ascending ids, so that each
// id has one row.
StorageResult<bool> ids_ascending(const RecordBatches& batches, bool keys_only = false) {
  std::optional<NodeId> last;
  for (const auto& batch : batches) {
    ZORBEL_ASSIGN_OR_RETURN(read_detail::NodeBatchColumns columns,
                            read_detail::node_batch_columns(*batch, keys_only));
    for (int64_t row = 0; row < columns.rows; ++row) {
      const NodeId id = columns.id(row);
      if (last && !(*last < id)) return false;
      last = id;
    }
  }
  return true;
}

// Below this many rows a scan decodes on the calling thread alone.
constexpr size_t kParallelFromRows = 8192;
constexpr size_t kRowsPerSlice = 4096;

size_t slice_count_of(size_t n) { return n < kParallelFromRows ? 1 : (n + kRowsPerSlice - 1) / kRowsPerSlice; }

// Calls run_slice(s, begin, end) for the slices s covering [0, n), many rows
// in slices that the threads take in turn.
template <typename RunSlice>
void for_each_slice(size_t n, RunSlice&& run_slice) {
  const size_t slice_count = slice_count_of(n);
  const size_t per_slice = slice_count == 1 ? n : kRowsPerSlice;
  auto run = [&](size_t s) { run_slice(s, s * per_slice, std::min(n, (s + 1) * per_slice)); };
  if (slice_count == 1) {
    run(0);
    return;
  }
  std::atomic<size_t> next{0};
  for_each_chunk(std::min(slice_count, chunk_threads()), 1, [&](size_t, size_t) {
    for (size_t s = next++; s < slice_count; s = next++) run(s);
  });
}

// What decode(i) gives for every row i in [0, n), by row, nothing included;
// or the error of the first failing row. `decode` must only read shared
// state.
template <typename Decode>
StorageResult<std::vector<std::optional<NodeView>>> decode_each(size_t n, Decode&& decode) {
  std::vector<std::optional<NodeView>> out(n);
  std::vector<std::optional<StorageError>> errors(slice_count_of(n));
  for_each_slice(n, [&](size_t s, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      StorageResult<std::optional<NodeView>> node = decode(i);
      if (!node.ok()) {
        errors[s] = std::move(node).error();
        return;
      }
      out[i] = std::move(*node);
    }
  });
  for (std::optional<StorageError>& error : errors) {
    if (error) return Err(std::move(*error));
  }
  return out;
}

// The nodes decode(i) gives for the rows i in [0, n), in row order, leaving
// out rows it gives no node for; or the error of the first failing row.
template <typename Decode>
StorageResult<std::vector<NodeView>> decode_rows(size_t n, Decode&& decode) {
  struct Slice {
    std::vector<NodeView> nodes;
    std::optional<StorageError> error;
  };
  std::vector<Slice> slices(slice_count_of(n));
  for_each_slice(n, [&](size_t s, size_t begin, size_t end) {
    Slice& out = slices[s];
    out.nodes.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
      StorageResult<std::optional<NodeView>> node = decode(i);
      if (!node.ok()) {
        out.error = std::move(node).error();
        return;
      }
      if (*node) out.nodes.push_back(std::move(**node));
    }
  });
  if (slices.size() == 1 && !slices[0].error) return std::move(slices[0].nodes);
  size_t total = 0;
  for (Slice& slice : slices) {
    if (slice.error) return Err(std::move(*slice.error));
    total += slice.nodes.size();
  }
  std::vector<NodeView> out;
  out.reserve(total);
  for (Slice& slice : slices) {
    for (NodeView& node : slice.nodes) out.push_back(std::move(node));
  }
  return out;
}

// The record batches of node file `d` for a scan: the whole file as a
// read of this snapshot decoded it before, else read now. A read of the
// whole file (no projection, no statistics pruning) is kept for the
// snapshot's later scans and batch lookups.
StorageResult<std::shared_ptr<const RecordBatchList>> file_batches(
    const Snapshot& snap, const SstDescriptor& d, const LabelDef& def, std::span<const PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection) {
  Snapshot::DecodedNodeFiles& decoded = *snap.decoded_node_files;
  const std::string path = snap.object_path(d.path).text();
  {
    std::lock_guard<std::mutex> lock(decoded.mu);
    if (auto it = decoded.map.find(path); it != decoded.map.end()) return it->second;
  }
  ZORBEL_ASSIGN_OR_RETURN(Bytes bytes, snap.fetch_sst(d));
  ZORBEL_ASSIGN_OR_RETURN(NodeSstReader reader, open_node_sst(std::move(bytes), def));
  ZORBEL_ASSIGN_OR_RETURN(RecordBatches batches, scan_node_sst(reader, predicates, projection));
  auto shared = std::make_shared<const RecordBatchList>(std::move(batches));
  if (predicates.empty() && !projection) {
    std::lock_guard<std::mutex> lock(decoded.mu);
    decoded.map.try_emplace(path, shared);
  }
  return shared;
}

// One node file of a merge: its descriptor, the key columns of the rows a
// scan with `predicates` gives (ascending ids, one row per id), and those
// predicates.
struct MergeFile {
  const SstDescriptor* descriptor;
  RecordBatches keys;
  std::span<const PropertyPredicate> predicates;
};

// The live nodes of the memtable's versions (decoded: `views`) merged with
// the rows of the files, all ascending by id with one version per id in
// each source: of the versions of an id the highest lsn wins, on equal lsns
// the memtable's, then the earlier file's. The winners are found on the
// files' key columns; a file's rows are read whole only when one of them
// wins, and only the winning rows decode, side by side, the first failing
// one in id order reporting its error.
StorageResult<std::vector<NodeView>> merge_in_step(const Snapshot& snap, const std::string& label, const LabelDef& def,
                                                   const MemtableVersions& versions,
                                                   std::vector<std::optional<NodeView>> views,
                                                   const std::vector<MergeFile>& files,
                                                   const std::optional<std::vector<std::string>>& projection,
                                                   std::span<const PropertyPredicate> predicates,
                                                   const read_detail::RowDecoding& how) {
  // The key columns of each file, one batch after another.
  struct Cursor {
    std::vector<read_detail::NodeBatchColumns> batches;
    size_t batch = 0;
    int64_t row = 0;
    size_t numbered = 0;  // the row's number across the batches
    bool done() const { return batch == batches.size(); }
    void advance() {
      ++numbered;
      if (++row < batches[batch].rows) return;
      row = 0;
      for (++batch; batch < batches.size() && batches[batch].rows == 0;) ++batch;
    }
    NodeId id() const { return batches[batch].id(row); }
  };
  std::vector<Cursor> cursors(files.size());
  for (size_t f = 0; f < files.size(); ++f) {
    for (const auto& batch : files[f].keys) {
      ZORBEL_ASSIGN_OR_RETURN(read_detail::NodeBatchColumns c, read_detail::node_batch_columns(*batch, true));
      cursors[f].batches.push_back(c);
    }
    Cursor& c = cursors[f];
    while (c.batch < c.batches.size() && c.batches[c.batch].rows == 0) ++c.batch;
  }
  // The winners in id order: a memtable version (its index) or a file row
  // (an index into `file_rows`).
  struct Winner {
    bool from_file;
    size_t index;
  };
  struct FileRow {
    size_t file;
    size_t numbered;
  };
  std::vector<FileRow> file_rows;
  std::vector<Winner> winners;
  winners.reserve(versions.size());
  size_t next = 0;
  while (true) {
    std::optional<NodeId> id;
    if (next < versions.size()) id = versions[next].first;
    for (const Cursor& c : cursors) {
      if (!c.done() && (!id || c.id() < *id)) id = c.id();
    }
    if (!id) break;
    // The newest version of the id; on equal lsns the one met first stays.
    bool memtable_wins = false;
    std::optional<FileRow> file_wins;
    uint64_t best_lsn = 0;
    bool tombstone = false;
    if (next < versions.size() && versions[next].first == *id) {
      memtable_wins = true;
      best_lsn = versions[next].second->lsn;
      ++next;
    }
    for (size_t f = 0; f < cursors.size(); ++f) {
      Cursor& c = cursors[f];
      if (c.done() || !(c.id() == *id)) continue;
      const read_detail::NodeBatchColumns& b = c.batches[c.batch];
      const uint64_t lsn = b.lsn(c.row);
      if ((!memtable_wins && !file_wins) || best_lsn < lsn) {
        memtable_wins = false;
        file_wins = FileRow{f, c.numbered};
        best_lsn = lsn;
        tombstone = b.tombstone(c.row);
      }
      c.advance();
    }
    if (!file_wins) {
      winners.push_back(Winner{false, next - 1});
    } else if (!tombstone) {
      winners.push_back(Winner{true, file_rows.size()});
      file_rows.push_back(*file_wins);
    }
  }
  // The whole batches of each file that has a winning row.
  struct Rows {
    std::shared_ptr<const RecordBatchList> batches;
    std::vector<read_detail::NodeBatchColumns> columns;
    std::vector<RowTester::Columns> declared;
    std::vector<size_t> starts;
  };
  const RowTester tester(predicates, how);
  std::vector<Rows> rows(files.size());
  std::vector<bool> wanted(files.size(), false);
  for (const Winner& w : winners) {
    if (w.from_file) wanted[file_rows[w.index].file] = true;
  }
  for (size_t f = 0; f < files.size(); ++f) {
    if (!wanted[f]) continue;
    Rows& r = rows[f];
    ZORBEL_ASSIGN_OR_RETURN(r.batches, file_batches(snap, *files[f].descriptor, def, files[f].predicates, projection));
    size_t total = 0;
    for (const auto& batch : *r.batches) {
      ZORBEL_ASSIGN_OR_RETURN(read_detail::NodeBatchColumns c, read_detail::node_batch_columns(*batch));
      r.starts.push_back(total);
      total += static_cast<size_t>(c.rows);
      r.columns.push_back(c);
      r.declared.push_back(tester.columns(*batch));
    }
    size_t keyed = 0;
    for (const read_detail::NodeBatchColumns& c : cursors[f].batches) keyed += static_cast<size_t>(c.rows);
    if (total != keyed) return Err(StorageError::invariant("node file rows differ between two reads"));
  }
  ZORBEL_ASSIGN_OR_RETURN(
      std::vector<std::optional<NodeView>> decoded,
      decode_each(file_rows.size(), [&](size_t i) -> StorageResult<std::optional<NodeView>> {
        const FileRow& at = file_rows[i];
        const Rows& r = rows[at.file];
        const size_t b =
            static_cast<size_t>(std::upper_bound(r.starts.begin(), r.starts.end(), at.numbered) - r.starts.begin()) - 1;
        const read_detail::NodeBatchColumns& c = r.columns[b];
        const int64_t row = static_cast<int64_t>(at.numbered - r.starts[b]);
        ZORBEL_ASSIGN_OR_RETURN(std::optional<PropertyMap> props, tester.decode(c, r.declared[b], row));
        if (!props) return std::optional<NodeView>();
        return std::optional<NodeView>(NodeView{label, c.id(row), std::move(*props), c.lsn(row), c.schema_version(row)});
      }));
  std::vector<NodeView> out;
  out.reserve(winners.size());
  for (const Winner& w : winners) {
    std::optional<NodeView>& view = w.from_file ? decoded[w.index] : views[w.index];
    if (view) out.push_back(std::move(*view));
  }
  return out;
}

}  // namespace

StorageResult<std::vector<NodeView>> Snapshot::scan_label(
    const std::string& label, std::span<const PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection) const {
  const LabelDef def = label_def(label);
  std::optional<KeepSet> keep;
  if (projection) keep.emplace(projection->begin(), projection->end());

  const std::span<const size_t> files = sst_index().lookup(SstKind::Nodes, label);
  // The memtable holds one version per id, in id order: with no node file
  // it is the only source and its live versions are the result as they come.
  auto candidate = [&](const NodeId& id, const MemValue& value) -> StorageResult<std::optional<NodeView>> {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<NodeView> view, read_detail::node_candidate(label, id, value));
    if (view && !matches_all(predicates, view->properties)) view.reset();
    if (view && keep) project(view->properties, *keep);
    return view;
  };
  if (files.empty()) {
    // The entries stay where they are while the snapshot holds the table,
    // so their records can be decoded side by side.
    std::vector<std::pair<NodeId, const MemValue*>> entries;
    ZORBEL_TRY(read_detail::for_each_node_of_label(memtable, label,
                                                   [&](const NodeId& id, const MemValue& value) -> StorageStatus {
                                                     entries.emplace_back(id, &value);
                                                     return Ok();
                                                   }));
    return decode_rows(entries.size(), [&](size_t i) { return candidate(entries[i].first, *entries[i].second); });
  }
  MemtableVersions versions;
  ZORBEL_TRY(read_detail::for_each_node_of_label(memtable, label,
                                                 [&](const NodeId& id, const MemValue& value) -> StorageStatus {
                                                   versions.emplace_back(id, &value);
                                                   return Ok();
                                                 }));
  // Every memtable version is decoded, side by side, before the files are
  // read; the merge map then takes them in id order.
  ZORBEL_ASSIGN_OR_RETURN(std::vector<std::optional<NodeView>> memtable_views,
                          decode_each(versions.size(), [&](size_t i) {
                            return candidate(versions[i].first, *versions[i].second);
                          }));
  std::vector<bool> prunable(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    prunable[i] = !predicates.empty() && pruning_is_safe(*this, files, files[i], versions);
  }
  const read_detail::RowDecoding how{def.properties, keep ? &*keep : nullptr, false};
  const RowTester tester(predicates, how);

  // The memtable and several files, or several files, each one version per
  // id in id order: they merge in step on the files' keys.
  if (files.size() > 1 || !versions.empty()) {
    std::vector<MergeFile> merging;
    bool ascending = true;
    for (size_t i = 0; ascending && i < files.size(); ++i) {
      const SstDescriptor& d = ssts()[files[i]];
      if (prunable[i] && !node_file_may_match(predicates, def.properties, d.property_stats)) continue;
      const std::span<const PropertyPredicate> file_predicates =
          prunable[i] ? predicates : std::span<const PropertyPredicate>();
      ZORBEL_ASSIGN_OR_RETURN(Bytes bytes, fetch_sst(d));
      ZORBEL_ASSIGN_OR_RETURN(NodeSstReader reader, open_node_sst(std::move(bytes), def));
      ZORBEL_ASSIGN_OR_RETURN(RecordBatches keys, scan_node_sst_keys(reader, file_predicates));
      ZORBEL_ASSIGN_OR_RETURN(ascending, ids_ascending(keys, true));
      merging.push_back(MergeFile{&d, std::move(keys), file_predicates});
    }
    if (ascending) {
      return merge_in_step(*this, label, def, versions, std::move(memtable_views), merging, projection, predicates, how);
    }
  }

  MergeMap<NodeId, NodeView> merged;
  bool memtable_merged = false;
  auto merge_memtable = [&] {
    for (size_t i = 0; i < versions.size(); ++i) {
      upsert_if_newer(merged, versions[i].first, versions[i].second->lsn, std::move(memtable_views[i]));
    }
    memtable_merged = true;
  };
  for (size_t i = 0; i < files.size(); ++i) {
    const SstDescriptor& d = ssts()[files[i]];
    if (prunable[i] && !node_file_may_match(predicates, def.properties, d.property_stats)) continue;
    const std::span<const PropertyPredicate> file_predicates =
        prunable[i] ? predicates : std::span<const PropertyPredicate>();
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const RecordBatchList> held,
                            file_batches(*this, d, def, file_predicates, projection));
    const RecordBatchList& batches = *held;
    if (!memtable_merged) merge_memtable();
    // The only source, one row per id in id order: no merge is needed.
    bool only_source = false;
    if (files.size() == 1 && versions.empty()) {
      ZORBEL_ASSIGN_OR_RETURN(only_source, ids_ascending(batches));
    }
    if (only_source) {
      // Every row of every batch, numbered across the batches.
      std::vector<read_detail::NodeBatchColumns> columns;
      std::vector<RowTester::Columns> declared;
      std::vector<size_t> starts;
      size_t rows = 0;
      for (const auto& batch : batches) {
        ZORBEL_ASSIGN_OR_RETURN(read_detail::NodeBatchColumns c, read_detail::node_batch_columns(*batch));
        starts.push_back(rows);
        rows += static_cast<size_t>(c.rows);
        columns.push_back(c);
        declared.push_back(tester.columns(*batch));
      }
      return decode_rows(rows, [&](size_t i) -> StorageResult<std::optional<NodeView>> {
        const size_t b = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), i) - starts.begin()) - 1;
        const read_detail::NodeBatchColumns& c = columns[b];
        const int64_t row = static_cast<int64_t>(i - starts[b]);
        if (c.tombstone(row)) return std::optional<NodeView>();
        ZORBEL_ASSIGN_OR_RETURN(std::optional<PropertyMap> props, tester.decode(c, declared[b], row));
        if (!props) return std::optional<NodeView>();
        return std::optional<NodeView>(NodeView{label, c.id(row), std::move(*props), c.lsn(row), c.schema_version(row)});
      });
    }
    for (const auto& batch : batches) {
      ZORBEL_ASSIGN_OR_RETURN(read_detail::NodeBatchColumns columns, read_detail::node_batch_columns(*batch));
      const RowTester::Columns declared = tester.columns(*batch);
      for (int64_t row = 0; row < columns.rows; ++row) {
        const NodeId id = columns.id(row);
        const uint64_t lsn = columns.lsn(row);
        if (columns.tombstone(row)) {
          upsert_if_newer(merged, id, lsn, std::optional<NodeView>());
          continue;
        }
        // A row that cannot win is not decoded.
        if (auto it = merged.find(id); it != merged.end() && it->second.lsn >= lsn) continue;
        ZORBEL_ASSIGN_OR_RETURN(std::optional<PropertyMap> props, tester.decode(columns, declared, row));
        std::optional<NodeView> view;
        if (props) view = NodeView{label, id, std::move(*props), lsn, columns.schema_version(row)};
        upsert_if_newer(merged, id, lsn, std::move(view));
      }
    }
  }
  if (!memtable_merged) merge_memtable();
  return collect_live(std::move(merged));
}

}  // namespace zorbel
