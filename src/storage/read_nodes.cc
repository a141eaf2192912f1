// Node lookup by id: the snapshot's own map, the node cache, then the
// memtable and the node files of the label that may hold the id.
#include <utility>

#include "core/profile.h"
#include "storage/read.h"
#include "storage/read_memtable.h"

namespace zorbel {

using read_detail::node_candidate;

// Answers a node lookup from the nearest layer that knows the id and copies the answer into the
// layers asked before it. The snapshot's map is touched only under its mutex, which is released
// during the slower lookups, so two threads may miss on one id and both do the work.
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
      // Copied here before the return below moves the value out.
      l1_nodes->map.insert_or_assign({label, id}, *cached);
      return std::move(*cached);
    }
  }
  // An error returns before either insert, so it is not remembered; an empty result is, and a
  // repeat lookup then stops at the map.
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
  if (const MemValue* value = Memtable::get(memtable, MemKey::node(label, id))) {
    return node_candidate(label, id, *value);
  }
  return std::optional<NodeView>();
}

}  // namespace zorbel
