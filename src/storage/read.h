// Snapshot: the read view of one namespace. It holds one committed manifest
// version (shared with the writer session, never copied), the memtable copy
// published by the last successful commit or flush, the store it reads
// sorted files from, and the caches shared by every snapshot of a session.
//
// Reads merge their sources record by record with the newest-wins rule
// (upsert_if_newer): the memtable first, then the sorted files of the
// manifest; of two records of one key the higher lsn wins, on equal lsns the
// one merged first stays; a winning tombstone hides the key.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/adjacency.h"
#include "storage/cache.h"
#include "storage/manifest.h"
#include "storage/memtable.h"
#include "storage/node_cache.h"
#include "storage/object_store.h"
#include "storage/unique_index_cache.h"

namespace zorbel {

// A node as reads return it.
struct NodeView {
  std::string label;
  NodeId id;
  PropertyMap properties;
  uint64_t lsn = 0;  // of the winning record
  uint64_t schema_version = 0;
  friend bool operator==(const NodeView&, const NodeView&) = default;
};

// An edge as reads return it.
struct EdgeView {
  std::string edge_type;
  NodeId src;
  NodeId dst;
  PropertyMap properties;
  uint64_t lsn = 0;  // of the winning record
  friend bool operator==(const EdgeView&, const EdgeView&) = default;
};

// Out: the node is the source (forward edge files); In: the destination.
enum class EdgeDirection : uint8_t { Out = 0, In = 1 };

// How a node lookup fetches a node file: by ranged reads, whole through the
// byte cache, or whole only from `whole_object_threshold` bytes up.
enum class NodeFetchPolicy : uint8_t { Ranged = 0, WholeObject = 1, BySize = 2 };

// One candidate of a merge: its lsn and its view, absent for a tombstone.
template <typename View>
struct MergeEntry {
  uint64_t lsn = 0;
  std::optional<View> view;
};

template <typename Key, typename View>
using MergeMap = std::map<Key, MergeEntry<View>>;

// The newest-wins rule for one candidate.
template <typename Key, typename View>
void upsert_if_newer(MergeMap<Key, View>& merged, const Key& key, uint64_t lsn,
                     std::optional<View> view) {
  auto [it, inserted] = merged.try_emplace(key);
  if (inserted || it->second.lsn < lsn) {
    it->second.lsn = lsn;
    it->second.view = std::move(view);
  }
}

// The live views of a merge map in key order.
template <typename Key, typename View>
std::vector<View> collect_live(MergeMap<Key, View>&& merged) {
  std::vector<View> out;
  out.reserve(merged.size());
  for (auto& [key, entry] : merged) {
    if (entry.view) out.push_back(std::move(*entry.view));
  }
  return out;
}

struct Snapshot {
  static constexpr uint64_t kWholeObjectThreshold = 16777216;

  std::shared_ptr<const ManifestHandle> manifest;
  std::shared_ptr<ObjectStore> store;
  std::string prefix;
  std::string namespace_name;
  std::optional<SstCache> sst_cache;
  // Node lookups of this snapshot, absence included.
  struct L1Nodes {
    std::mutex mu;
    std::map<std::pair<std::string, NodeId>, std::optional<NodeView>> map;
  };
  std::shared_ptr<L1Nodes> l1_nodes = std::make_shared<L1Nodes>();
  // The published memtable copy; holding it keeps it alive.
  MemtableEntries memtable;
  uint64_t whole_object_threshold = kWholeObjectThreshold;
  std::shared_ptr<AdjacencyCache> adjacency_cache;
  std::shared_ptr<NodeCache> node_cache;
  std::shared_ptr<UniquePropertyIndexCache> unique_index_cache;
  NodeFetchPolicy node_fetch_policy = NodeFetchPolicy::BySize;

  // The node of (label, id), absent when never written or when its newest
  // record is a tombstone.
  StorageResult<std::optional<NodeView>> lookup_node(const std::string& label, const NodeId& id) const;
  // The lookup without this snapshot's own map.
  StorageResult<std::optional<NodeView>> lookup_node_uncached(const std::string& label,
                                                              const NodeId& id) const;

  // Live edges of `edge_type` leaving `src`, by destination id.
  StorageResult<std::vector<EdgeView>> out_edges(const std::string& edge_type, const NodeId& src) const;
  // Live edges of `edge_type` arriving at `dst`, by source id.
  StorageResult<std::vector<EdgeView>> in_edges(const std::string& edge_type, const NodeId& dst) const;
  StorageResult<std::vector<EdgeView>> edge_lookup(const std::string& edge_type, const NodeId& node,
                                                   EdgeDirection direction) const;

  // Every live node of `label`, by id.
  StorageResult<std::vector<NodeView>> scan_label(const std::string& label) const;
  // Every live edge of `edge_type`, by (source, destination).
  StorageResult<std::vector<EdgeView>> scan_edge_type(const std::string& edge_type) const;
};

}  // namespace zorbel
