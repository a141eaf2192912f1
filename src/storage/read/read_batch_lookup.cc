// Batch node lookup: many ids of one label at once. What the snapshot's map
// and the node cache know is answered first; for the rest the memtable is
// consulted and every node file of the label whose key range may hold one
// of them is decoded whole, once per snapshot, and searched row by row.
#include <map>
#include <set>
#include <utility>

#include <arrow/api.h>

#include "core/profile.h"
#include "storage/read/read.h"
#include "storage/read/read_memtable.h"
#include "storage/read/read_node_rows.h"
#include "storage/sst/nodes_reader.h"

namespace zorbel {

namespace {

struct Found {
  uint64_t lsn;
  std::optional<NodeView> view;  // nothing for a tombstone
};

void offer(std::map<NodeId, Found>& found, const NodeId& id, uint64_t lsn, std::optional<NodeView> view) {
  auto [it, inserted] = found.try_emplace(id, Found{lsn, std::nullopt});
  if (!inserted && it->second.lsn >= lsn) return;
  it->second = Found{lsn, std::move(view)};
}

}  // namespace

StorageResult<std::vector<std::optional<NodeView>>> Snapshot::batch_lookup_nodes(const std::string& label,
                                                                                 std::span<const NodeId> ids) const {
  profile::ProfileSpan span("Snapshot::batch_lookup_nodes");
  std::vector<std::optional<NodeView>> result(ids.size());
  if (ids.empty()) return result;
  std::map<NodeId, std::vector<size_t>> positions;
  for (size_t i = 0; i < ids.size(); ++i) positions[ids[i]].push_back(i);
  auto answer = [&](const NodeId& id, const std::optional<NodeView>& view) {
    for (size_t i : positions[id]) result[i] = view;
  };
  std::set<NodeId> remaining;

  {
    std::lock_guard<std::mutex> lock(l1_nodes->mu);
    for (const auto& [id, where] : positions) {
      auto it = l1_nodes->map.find({label, id});
      if (it == l1_nodes->map.end()) {
        remaining.insert(id);
        continue;
      }
      static profile::Event l1_hit("Snapshot::batch_lookup_nodes.l1_hit");
      l1_hit.count();
      answer(id, it->second);
    }
  }

  if (node_cache && !remaining.empty()) {
    std::vector<std::pair<NodeId, std::optional<NodeView>>> hits;
    for (const NodeId& id : remaining) {
      if (auto cached = node_cache->get(NodeCacheKey{version(), label, id})) {
        static profile::Event l2_hit("Snapshot::batch_lookup_nodes.l2_hit");
      l2_hit.count();
        answer(id, *cached);
        hits.emplace_back(id, std::move(*cached));
      }
    }
    std::lock_guard<std::mutex> lock(l1_nodes->mu);
    for (auto& [id, view] : hits) {
      remaining.erase(id);
      l1_nodes->map.insert_or_assign({label, id}, std::move(view));
    }
  }
  if (remaining.empty()) return result;

  std::map<NodeId, Found> found;
  for (const NodeId& id : remaining) {
    if (const MemValue* value = Memtable::get(memtable, MemKey::node(label, id))) {
      ZORBEL_ASSIGN_OR_RETURN(std::optional<NodeView> view, read_detail::node_candidate(label, id, *value));
      offer(found, id, value->lsn, std::move(view));
    }
  }

  const LabelDef def = label_def(label);
  // A file written before a property was declared has no column of it: the
  // property reads as absent.
  const read_detail::RowDecoding how{def.properties, nullptr, false};
  for (size_t pos : sst_index().lookup(SstKind::Nodes, label)) {
    const SstDescriptor& d = ssts()[pos];
    auto first = remaining.lower_bound(d.min_key);
    if (first == remaining.end() || d.max_key < *first) continue;
    const ObjectPath path = object_path(d.path);
    std::shared_ptr<const RecordBatchList> batches;
    {
      std::lock_guard<std::mutex> lock(decoded_node_files->mu);
      auto it = decoded_node_files->map.find(path.text());
      if (it != decoded_node_files->map.end()) batches = it->second;
    }
    if (!batches) {
      ZORBEL_ASSIGN_OR_RETURN(Bytes bytes, fetch_sst(d));
      ZORBEL_ASSIGN_OR_RETURN(NodeSstReader reader, open_node_sst(std::move(bytes), def));
      ZORBEL_ASSIGN_OR_RETURN(RecordBatches decoded, scan_node_sst(reader, {}, std::nullopt));
      batches = std::make_shared<const RecordBatchList>(std::move(decoded));
      std::lock_guard<std::mutex> lock(decoded_node_files->mu);
      decoded_node_files->map.insert_or_assign(path.text(), batches);
    }
    for (const auto& batch : *batches) {
      ZORBEL_ASSIGN_OR_RETURN(read_detail::NodeBatchColumns columns, read_detail::node_batch_columns(*batch));
      const read_detail::DeclaredColumns declared = read_detail::declared_columns(*batch, how);
      for (int64_t row = 0; row < columns.rows; ++row) {
        const NodeId id = columns.id(row);
        if (!remaining.count(id)) continue;
        const uint64_t lsn = columns.lsn(row);
        if (auto it = found.find(id); it != found.end() && it->second.lsn >= lsn) continue;
        if (columns.tombstone(row)) {
          offer(found, id, lsn, std::nullopt);
          continue;
        }
        ZORBEL_ASSIGN_OR_RETURN(PropertyMap props, read_detail::decode_row_properties(columns, declared, row, how));
        offer(found, id, lsn, NodeView{label, id, std::move(props), lsn, columns.schema_version(row)});
      }
    }
  }

  std::lock_guard<std::mutex> lock(l1_nodes->mu);
  for (const NodeId& id : remaining) {
    std::optional<NodeView> view;
    if (auto it = found.find(id); it != found.end()) view = std::move(it->second.view);
    answer(id, view);
    if (node_cache) node_cache->insert(NodeCacheKey{version(), label, id}, view);
    l1_nodes->map.insert_or_assign({label, id}, std::move(view));
  }
  return result;
}

}  // namespace zorbel
