/*
 * Answers point lookups and scans of nodes and edges for one snapshot, working on its memtable
 * copy. Node lookups go through a mutex-guarded map of earlier answers first, while edge lookups
 * and scans walk the memtable afresh on every call. Each scan seeks to the start of a sorted key
 * run, turns its entries into candidates, merges them by lsn and returns the live ones. A record
 * that fails to decode ends the whole call with that error, so no partial result is returned.
 */
#include "storage/read.h"

#include <utility>

#include "core/profile.h"
#include "core/write_record.h"

namespace zorbel {
namespace {

// A node entry of the memtable as a merge candidate.
StorageResult<std::optional<NodeView>> node_candidate(const std::string& label, const NodeId& id,
                                                      const MemValue& value) {
  // Tested before decoding, so a tombstone's payload is never touched; the empty optional is a
  // successful answer meaning deleted, distinct from an error.
  if (value.is_tombstone()) return std::optional<NodeView>();
  ZORBEL_ASSIGN_OR_RETURN(NodeWriteRecord record, decode_node_write_record(value.payload->view()));
  // The lsn comes from the memtable entry, the schema version from the decoded record.
  return std::optional<NodeView>(
      NodeView{label, id, std::move(record.properties), value.lsn, record.schema_version});
}

// An edge entry of the memtable as a merge candidate.
StorageResult<std::optional<EdgeView>> edge_candidate(const EdgeKey& key, const MemValue& value) {
  if (value.is_tombstone()) return std::optional<EdgeView>();
  ZORBEL_ASSIGN_OR_RETURN(EdgeWriteRecord record, decode_edge_write_record(value.payload->view()));
  // Source and destination stay as stored whichever direction is being read, so callers need not
  // swap them.
  return std::optional<EdgeView>(
      EdgeView{key.edge_type, key.src, key.dst, std::move(record.properties), value.lsn});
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
  // Runs with the mutex released, so a slow lookup does not block other readers. Two threads may
  // therefore miss on the same node and both store an answer. An error returns here and is not
  // remembered, whereas absence is.
  ZORBEL_ASSIGN_OR_RETURN(std::optional<NodeView> found, lookup_node_uncached(label, id));
  std::lock_guard<std::mutex> lock(l1_nodes->mu);
  l1_nodes->map.insert_or_assign({label, id}, found);
  return found;
}

StorageResult<std::optional<NodeView>> Snapshot::lookup_node_uncached(const std::string& label,
                                                                      const NodeId& id) const {
  profile::ProfileSpan span("Snapshot::lookup_node_uncached");
  if (const MemValue* value = Memtable::get(memtable, MemKey::node(label, id))) {
    return node_candidate(label, id, *value);
  }
  // Not in the memtable: the node files of the label come next.
  return std::optional<NodeView>();
}

StorageResult<std::vector<EdgeView>> Snapshot::out_edges(const std::string& edge_type,
                                                         const NodeId& src) const {
  return edge_lookup(edge_type, src, EdgeDirection::Out);
}

StorageResult<std::vector<EdgeView>> Snapshot::in_edges(const std::string& edge_type,
                                                        const NodeId& dst) const {
  return edge_lookup(edge_type, dst, EdgeDirection::In);
}

StorageResult<std::vector<EdgeView>> Snapshot::edge_lookup(const std::string& edge_type,
                                                           const NodeId& node,
                                                           EdgeDirection direction) const {
  MergeMap<NodeId, EdgeView> merged;
  // Edge keys sort by (type, src, dst): the outgoing edges of a node are one
  // run of the memtable; the incoming ones are spread over the type's run.
  const bool out = direction == EdgeDirection::Out;
  // An outgoing lookup seeks straight to its source; an incoming one has to walk the whole run of
  // the type.
  for (auto c = memtable.lower_bound(MemKey::edge(edge_type, out ? node : NodeId(), NodeId()));
       c.valid(); c.next()) {
    // The kind must be known before as_edge() is called, as the memtable holds node keys too.
    if (!c.key().is_edge()) break;
    const EdgeKey& key = c.key().as_edge();
    if (key.edge_type != edge_type || (out && key.src != node)) break;
    // Skips rather than stops: matching destinations can still follow under later sources.
    if (!out && key.dst != node) continue;
    ZORBEL_ASSIGN_OR_RETURN(std::optional<EdgeView> view, edge_candidate(key, c.value()));
    // Type and node are fixed, so the other end alone identifies the edge. Tombstones are merged
    // as empty views: one at lsn 9 holds its place against a record of lsn 7, and collect_live
    // then drops it.
    upsert_if_newer(merged, out ? key.dst : key.src, c.value().lsn, std::move(view));
  }
  return collect_live(std::move(merged));
}

StorageResult<std::vector<NodeView>> Snapshot::scan_label(const std::string& label) const {
  MergeMap<NodeId, NodeView> merged;
  for (auto c = memtable.lower_bound(MemKey::node(label, NodeId())); c.valid(); c.next()) {
    // Keys are sorted, so the first one of another kind or label ends the run.
    if (!c.key().is_node() || c.key().as_node().label != label) break;
    const NodeId& id = c.key().as_node().id;
    ZORBEL_ASSIGN_OR_RETURN(std::optional<NodeView> view, node_candidate(label, id, c.value()));
    upsert_if_newer(merged, id, c.value().lsn, std::move(view));
  }
  return collect_live(std::move(merged));
}

StorageResult<std::vector<EdgeView>> Snapshot::scan_edge_type(const std::string& edge_type) const {
  // Keyed by both ends, since one source may reach many destinations and the reverse; this also
  // sets the order of the result.
  MergeMap<std::pair<NodeId, NodeId>, EdgeView> merged;
  for (auto c = memtable.lower_bound(MemKey::edge(edge_type, NodeId(), NodeId())); c.valid();
       c.next()) {
    if (!c.key().is_edge() || c.key().as_edge().edge_type != edge_type) break;
    const EdgeKey& key = c.key().as_edge();
    ZORBEL_ASSIGN_OR_RETURN(std::optional<EdgeView> view, edge_candidate(key, c.value()));
    upsert_if_newer(merged, std::make_pair(key.src, key.dst), c.value().lsn, std::move(view));
  }
  return collect_live(std::move(merged));
}

}  // namespace zorbel
