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
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <arrow/api.h>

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

bool ranges_overlap(const SstDescriptor& a, const SstDescriptor& b) {
  return !(a.max_key < b.min_key || b.max_key < a.min_key);
}

// Whether statistics may drop rows of `file` without exposing an older
// version of one of its nodes held by another source.
bool pruning_is_safe(const Snapshot& snap, std::span<const size_t> files, size_t file,
                     const MergeMap<NodeId, NodeView>& memtable_versions) {
  const SstDescriptor& d = snap.ssts()[file];
  for (size_t other : files) {
    if (other != file && ranges_overlap(d, snap.ssts()[other])) return false;
  }
  for (auto it = memtable_versions.lower_bound(d.min_key); it != memtable_versions.end() && it->first <= d.max_key;
       ++it) {
    if (it->second.lsn <= d.max_lsn) return false;
  }
  return true;
}

// Whether the rows of `batches` hold strictly ascending ids, so that each
// id has one row.
StorageResult<bool> ids_ascending(const RecordBatches& batches) {
  std::optional<NodeId> last;
  for (const auto& batch : batches) {
    ZORBEL_ASSIGN_OR_RETURN(read_detail::NodeBatchColumns columns, read_detail::node_batch_columns(*batch));
    for (int64_t row = 0; row < columns.rows; ++row) {
      const NodeId id = columns.id(row);
      if (last && !(*last < id)) return false;
      last = id;
    }
  }
  return true;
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
  std::vector<NodeView> direct;
  MergeMap<NodeId, NodeView> merged;
  ZORBEL_TRY(read_detail::for_each_node_of_label(
      memtable, label, [&](const NodeId& id, const MemValue& value) -> StorageStatus {
        ZORBEL_ASSIGN_OR_RETURN(std::optional<NodeView> view, read_detail::node_candidate(label, id, value));
        if (view && !matches_all(predicates, view->properties)) view.reset();
        if (view && keep) project(view->properties, *keep);
        if (files.empty()) {
          if (view) direct.push_back(std::move(*view));
        } else {
          upsert_if_newer(merged, id, value.lsn, std::move(view));
        }
        return Ok();
      }));
  if (files.empty()) return direct;
  // Only the memtable's versions matter to the pruning check; the merge map
  // holds nothing else yet.
  std::vector<bool> prunable(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    prunable[i] = !predicates.empty() && pruning_is_safe(*this, files, files[i], merged);
  }
  const read_detail::RowDecoding how{def.properties, keep ? &*keep : nullptr, false};

  for (size_t i = 0; i < files.size(); ++i) {
    const SstDescriptor& d = ssts()[files[i]];
    if (prunable[i] && !node_file_may_match(predicates, def.properties, d.property_stats)) continue;
    ZORBEL_ASSIGN_OR_RETURN(Bytes bytes, fetch_sst(d));
    ZORBEL_ASSIGN_OR_RETURN(NodeSstReader reader, open_node_sst(std::move(bytes), def));
    ZORBEL_ASSIGN_OR_RETURN(RecordBatches batches,
                            scan_node_sst(reader, prunable[i] ? predicates : std::span<const PropertyPredicate>(),
                                          projection));
    // The only source, one row per id in id order: no merge is needed.
    bool only_source = false;
    if (files.size() == 1 && merged.empty()) {
      ZORBEL_ASSIGN_OR_RETURN(only_source, ids_ascending(batches));
    }
    if (only_source) {
      for (const auto& batch : batches) {
        ZORBEL_ASSIGN_OR_RETURN(read_detail::NodeBatchColumns columns, read_detail::node_batch_columns(*batch));
        for (int64_t row = 0; row < columns.rows; ++row) {
          if (columns.tombstone(row)) continue;
          ZORBEL_ASSIGN_OR_RETURN(PropertyMap props, read_detail::decode_row_properties(*batch, columns, row, how));
          if (!matches_all(predicates, props)) continue;
          direct.push_back(NodeView{label, columns.id(row), std::move(props), columns.lsn(row),
                                    columns.schema_version(row)});
        }
      }
      return direct;
    }
    for (const auto& batch : batches) {
      ZORBEL_ASSIGN_OR_RETURN(read_detail::NodeBatchColumns columns, read_detail::node_batch_columns(*batch));
      for (int64_t row = 0; row < columns.rows; ++row) {
        const NodeId id = columns.id(row);
        const uint64_t lsn = columns.lsn(row);
        if (columns.tombstone(row)) {
          upsert_if_newer(merged, id, lsn, std::optional<NodeView>());
          continue;
        }
        // A row that cannot win is not decoded.
        if (auto it = merged.find(id); it != merged.end() && it->second.lsn >= lsn) continue;
        ZORBEL_ASSIGN_OR_RETURN(PropertyMap props, read_detail::decode_row_properties(*batch, columns, row, how));
        std::optional<NodeView> view;
        if (matches_all(predicates, props)) {
          view = NodeView{label, id, std::move(props), lsn, columns.schema_version(row)};
        }
        upsert_if_newer(merged, id, lsn, std::move(view));
      }
    }
  }
  return collect_live(std::move(merged));
}

}  // namespace zorbel
