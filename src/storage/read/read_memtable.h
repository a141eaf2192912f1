// The memtable side of the snapshot reads: its entries as merge candidates,
// and walks over the entries of one label, one edge type, or the edges of
// one node. Keys sort by kind, then label or edge type, then ids, so every
// walk seeks to its run instead of visiting the whole table.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "core/write_record.h"
#include "storage/memtable/memtable.h"
#include "storage/read/memtable_in_edges.h"
#include "storage/sst/views.h"

namespace zorbel::read_detail {

// A node entry as a merge candidate: the node, or nothing for a tombstone.
inline StorageResult<std::optional<NodeView>> node_candidate(const std::string& label, const NodeId& id,
                                                             const MemValue& value) {
  if (value.is_tombstone()) return std::optional<NodeView>();
  ZORBEL_ASSIGN_OR_RETURN(NodeWriteRecord record, decode_node_write_record(value.payload->view()));
  return std::optional<NodeView>(
      NodeView{label, id, std::move(record.properties), value.lsn, record.schema_version});
}

// An edge entry as a merge candidate: the edge, or nothing for a tombstone.
inline StorageResult<std::optional<EdgeView>> edge_candidate(const EdgeKey& key, const MemValue& value) {
  if (value.is_tombstone()) return std::optional<EdgeView>();
  ZORBEL_ASSIGN_OR_RETURN(EdgeWriteRecord record, decode_edge_write_record(value.payload->view()));
  return std::optional<EdgeView>(
      EdgeView{key.edge_type, key.src, key.dst, std::move(record.properties), value.lsn});
}

// Calls f(id, value) for every node entry of `label`, ascending by id; stops
// at the first error f returns.
template <typename F>
StorageStatus for_each_node_of_label(const MemtableEntries& memtable, const std::string& label, F&& f) {
  for (auto c = memtable.lower_bound(MemKey::node(label, NodeId())); c.valid(); c.next()) {
    if (!c.key().is_node() || c.key().as_node().label != label) break;
    ZORBEL_TRY(f(c.key().as_node().id, c.value()));
  }
  return Ok();
}

// Calls f(key, value) for every edge entry of `edge_type`, ascending by
// (source, destination); stops at the first error f returns.
template <typename F>
StorageStatus for_each_edge_of_type(const MemtableEntries& memtable, const std::string& edge_type, F&& f) {
  for (auto c = memtable.lower_bound(MemKey::edge(edge_type, NodeId(), NodeId())); c.valid(); c.next()) {
    if (!c.key().is_edge() || c.key().as_edge().edge_type != edge_type) break;
    ZORBEL_TRY(f(c.key().as_edge(), c.value()));
  }
  return Ok();
}

// Calls f(key, value) for every edge entry of `edge_type` whose source
// (Out) or destination (In) is `node`, ascending by partner. Incoming edges
// come from `in_edges` once it has indexed the type.
template <typename F>
StorageStatus for_each_edge_of_node(const MemtableEntries& memtable, MemtableInEdges* in_edges,
                                    const std::string& edge_type, const NodeId& node, EdgeDirection direction,
                                    F&& f) {
  const bool out = direction == EdgeDirection::Out;
  if (!out && in_edges != nullptr && !memtable.empty()) {
    if (std::shared_ptr<const MemtableInEdges::Run> run = in_edges->run(memtable, edge_type)) {
      auto it = std::lower_bound(run->entries.begin(), run->entries.end(), node,
                                 [](const auto& entry, const NodeId& id) { return entry.first->dst < id; });
      for (; it != run->entries.end() && it->first->dst == node; ++it) ZORBEL_TRY(f(*it->first, *it->second));
      return Ok();
    }
  }
  // The outgoing edges of a node are one run; the incoming ones are spread
  // over the edge type's run.
  for (auto c = memtable.lower_bound(MemKey::edge(edge_type, out ? node : NodeId(), NodeId())); c.valid();
       c.next()) {
    if (!c.key().is_edge()) break;
    const EdgeKey& key = c.key().as_edge();
    if (key.edge_type != edge_type || (out && key.src != node)) break;
    if (!out && key.dst != node) continue;
    ZORBEL_TRY(f(key, c.value()));
  }
  return Ok();
}

}  // namespace zorbel::read_detail
