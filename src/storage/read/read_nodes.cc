// Node lookup by id: the snapshot's own map, the node cache, then the
// memtable and the node files of the label that may hold the id.
#include <utility>

#include <arrow/type.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>

#include "core/profile.h"
#include "storage/read/read.h"
#include "storage/read/read_memtable.h"
#include "storage/sst/nodes_layout.h"
#include "storage/sst/nodes_reader.h"

namespace zorbel {

using read_detail::node_candidate;

namespace {

// The newest of the candidates met so far; an absent view is a tombstone.
struct Kept {
  bool any = false;
  uint64_t lsn = 0;
  std::optional<NodeView> view;

  void offer(uint64_t candidate_lsn, std::optional<NodeView> candidate) {
    if (any && lsn >= candidate_lsn) return;
    any = true;
    lsn = candidate_lsn;
    view = std::move(candidate);
  }
};

StorageResult<NodeLookupOutcome> lookup_in_bytes(Bytes bytes, const LabelDef& def, const NodeId& id) {
  ZORBEL_ASSIGN_OR_RETURN(NodeSstReader reader, open_node_sst(std::move(bytes), def));
  return lookup_node_sst(reader, def.properties, id, def.name);
}

}  // namespace

StorageResult<std::optional<NodeView>> Snapshot::lookup_node(const std::string& label,
                                                             const NodeId& id) const {
  profile::ProfileSpan span("Snapshot::lookup_node");
  {
    std::lock_guard<std::mutex> lock(l1_nodes->mu);
    auto it = l1_nodes->map.find({label, id});
    if (it != l1_nodes->map.end()) {
      profile::record("Snapshot::lookup_node.l1_hit", 0);
      return it->second;
    }
  }
  if (node_cache) {
    if (auto cached = node_cache->get(NodeCacheKey{version(), label, id})) {
      profile::record("Snapshot::lookup_node.l2_hit", 0);
      std::lock_guard<std::mutex> lock(l1_nodes->mu);
      l1_nodes->map.insert_or_assign({label, id}, *cached);
      return std::move(*cached);
    }
  }
  ZORBEL_ASSIGN_OR_RETURN(std::optional<NodeView> found, lookup_node_uncached(label, id));
  {
    std::lock_guard<std::mutex> lock(l1_nodes->mu);
    l1_nodes->map.insert_or_assign({label, id}, found);
  }
  if (node_cache) node_cache->insert(NodeCacheKey{version(), label, id}, found);
  return found;
}

StorageResult<std::optional<NodeView>> Snapshot::lookup_node_uncached(const std::string& label,
                                                                      const NodeId& id) const {
  profile::ProfileSpan span("Snapshot::lookup_node_uncached");
  Kept kept;
  if (const MemValue* value = Memtable::get(memtable, MemKey::node(label, id))) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<NodeView> candidate, node_candidate(label, id, *value));
    kept.offer(value->lsn, std::move(candidate));
  }
  const std::vector<size_t> files = sst_index().lookup_range(ssts(), SstKind::Nodes, label, id);
  if (files.empty()) return std::move(kept.view);
  const LabelDef def = label_def(label);
  for (size_t pos : files) {
    const SstDescriptor& d = ssts()[pos];
    ZORBEL_ASSIGN_OR_RETURN(bool maybe, bloom_may_contain(d, id));
    if (!maybe) continue;
    ZORBEL_ASSIGN_OR_RETURN(NodeLookupOutcome found, read_node_file(d, def, id));
    if (found.kind == NodeLookupOutcome::Kind::Absent) continue;
    kept.offer(found.lsn, std::move(found.view));
  }
  return std::move(kept.view);
}

StorageResult<NodeLookupOutcome> Snapshot::read_node_file(const SstDescriptor& d, const LabelDef& def,
                                                          const NodeId& id) const {
  const bool ranged = node_fetch_policy == NodeFetchPolicy::Ranged ||
                      (node_fetch_policy == NodeFetchPolicy::BySize && d.size_bytes >= ranged_read_threshold);
  if (!ranged) {
    ZORBEL_ASSIGN_OR_RETURN(Bytes bytes, fetch_sst(d));
    return lookup_in_bytes(std::move(bytes), def, id);
  }
  // A large file: never fetched whole here, but used whole when another
  // read already put it into the byte cache.
  const ObjectPath path = object_path(d.path);
  std::shared_ptr<parquet::FileMetaData> meta;
  if (sst_cache) {
    if (std::optional<Bytes> cached = sst_cache->get_bytes(path.text())) {
      return lookup_in_bytes(std::move(*cached), def, id);
    }
    meta = sst_cache->get_node_meta(path.text());
  }
  NodeSstRangeReader reader(store, path, d.size_bytes, meta);
  ZORBEL_ASSIGN_OR_RETURN(meta, reader.load_metadata());
  const int expected = node_sst_schema(def.properties)->num_fields();
  const int columns = meta->schema()->group_node()->field_count();
  if (columns != expected) {
    return Err(StorageError::corrupted(path.text(), "node SST has " + std::to_string(columns) + " columns, expected " +
                                                        std::to_string(expected)));
  }
  ZORBEL_ASSIGN_OR_RETURN(NodeLookupOutcome found, lookup_node_sst_ranged(reader, def.properties, id, def.name));
  if (sst_cache) sst_cache->insert_node_meta(path.text(), std::move(meta));
  return found;
}

}  // namespace zorbel
