/*
 * Turns the executors' requests into calls on one Snapshot and picks, by what is asked and how
 * many ids there are, the way the answer is read. Label and edge-type names are gathered from the
 * schema, the file descriptors and the memtable, so a name known to just one of them is still
 * found. Node lookups by id go three ways: presence alone when no property is wanted, one batch
 * from kBatchFrom ids up, single lookups below that. Nothing is kept here between calls: what a
 * warming call leaves behind belongs to the snapshot, so later lookups must use the same one.
 */
#include "query/exec/row/graph_reads.h"

#include <algorithm>

#include <set>

#include "query/exec/values/compare.h"
#include "storage/read/read_memtable.h"

namespace zorbel::graph_reads {

// The set drops duplicates and gives the ascending order. No row is checked for being live, so a
// label may be listed that has no live node.
std::vector<std::string> all_labels(const Snapshot& snapshot) {
  std::set<std::string> labels;
  if (snapshot.manifest) {
    const Manifest& m = snapshot.manifest->manifest;
    for (const auto& [name, def] : m.schema.labels) labels.insert(name);
    for (const SstDescriptor& sst : m.ssts) {
      if (sst.kind == SstKind::Nodes) labels.insert(sst.scope);
    }
  }
  // Node keys sort by label first: visit one key per label, then seek past
  // it (the label followed by a NUL byte is the least text above it).
  for (auto c = snapshot.memtable.lower_bound(MemKey::node(std::string(), NodeId())); c.valid();) {
    // The walk starts at the least node key, so the first key of another kind means the node keys
    // are used up.
    if (!c.key().is_node()) break;
    // Copied because the cursor is about to move. With nodes under "A" and "B", the seek to "A"
    // plus NUL passes every "A" key and lands on the first "B" one.
    std::string label = c.key().as_node().label;
    c = snapshot.memtable.lower_bound(MemKey::node(label + '\0', NodeId()));
    labels.insert(std::move(label));
  }
  return {labels.begin(), labels.end()};
}

// Only rows in node files count: a label that lives in the memtable alone has 0 and goes last.
// Files of 10, 500 and 10 rows for A, B and C give B, A, C.
std::vector<std::string> labels_by_rows(const Snapshot& snapshot, std::vector<std::string> labels) {
  std::vector<std::pair<uint64_t, std::string>> sized;
  sized.reserve(labels.size());
  for (std::string& label : labels) {
    uint64_t rows = 0;
    if (snapshot.manifest) {
      for (size_t pos : snapshot.sst_index().lookup(SstKind::Nodes, label)) rows += snapshot.ssts()[pos].row_count;
    }
    sized.emplace_back(rows, std::move(label));
  }
  std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // The strings were moved into `sized`, so the emptied vector is refilled from there.
  labels.clear();
  for (auto& [rows, label] : sized) labels.push_back(std::move(label));
  return labels;
}

std::vector<std::string> all_edge_types(const Snapshot& snapshot) {
  std::set<std::string> types;
  if (snapshot.manifest) {
    const Manifest& m = snapshot.manifest->manifest;
    for (const auto& [name, def] : m.schema.edge_types) types.insert(name);
    for (const SstDescriptor& sst : m.ssts) {
      // Forward and inverse files both name their edge type in `scope`; the set folds the two into
      // one entry.
      if (sst.kind == SstKind::EdgesFwd || sst.kind == SstKind::EdgesInv) types.insert(sst.scope);
    }
  }
  // The same seek as in all_labels, here over edge keys: one key is visited per type, whatever its
  // number of edges.
  for (auto c = snapshot.memtable.lower_bound(MemKey::edge(std::string(), NodeId(), NodeId()));
       c.valid();) {
    if (!c.key().is_edge()) break;
    std::string type = c.key().as_edge().edge_type;
    c = snapshot.memtable.lower_bound(MemKey::edge(type + '\0', NodeId(), NodeId()));
    types.insert(std::move(type));
  }
  return {types.begin(), types.end()};
}

StorageResult<std::vector<NodeView>> scan_label(const Snapshot& snapshot, const std::string& label,
                                                const std::vector<PropertyPredicate>& predicates,
                                                const std::optional<std::vector<std::string>>& fetch) {
  // The scan judges the predicates on whole rows before it drops the
  // properties the query does not read.
  return snapshot.scan_label(label, predicates, fetch);
}

namespace {

// Many ids: what no cache answers comes from decoding each node file that
// may hold one once, instead of a file read per id.
constexpr size_t kBatchFrom = 64;

// The nodes of `ids` without their properties, told from the ids, lsns and
// tombstone flags alone; nothing when only a node lookup can tell.
StorageResult<std::optional<std::vector<std::optional<NodeView>>>> bare_nodes(const Snapshot& snapshot,
                                                                             const std::string& label,
                                                                             const std::vector<NodeId>& ids) {
  // nodes_present needs ascending, distinct ids, while `ids` may come in any order and with
  // repeats.
  std::vector<NodeId> distinct = ids;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  ZORBEL_ASSIGN_OR_RETURN(std::optional<std::vector<bool>> present, snapshot.nodes_present(label, distinct));
  // An empty outer optional says that presence could not be told, and the caller must look the
  // nodes up. It is not the same as an empty element, which says that this id has no live node.
  if (!present) return std::optional<std::vector<std::optional<NodeView>>>();
  const std::vector<bool>& live = *present;
  std::vector<std::optional<NodeView>> out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // Leads from the caller's position to the sorted one: for ids 7, 3, 7 the distinct list is 3,
    // 7, and both sevens read live[1]. The search cannot miss, as each id was copied into
    // `distinct`.
    const size_t at = static_cast<size_t>(std::lower_bound(distinct.begin(), distinct.end(), ids[i]) - distinct.begin());
    // The element stays empty instead of being left out, so that out[i] still answers ids[i].
    if (!live[at]) continue;
    NodeView& node = out[i].emplace();
    node.label = label;
    node.id = ids[i];
  }
  return std::optional<std::vector<std::optional<NodeView>>>(std::move(out));
}

}  // namespace

StorageResult<std::optional<NodeView>> lookup_node(const Snapshot& snapshot, const std::string& label,
                                                   const NodeId& id) {
  return snapshot.lookup_node(label, id);
}

std::vector<std::string> label_or_all(const Snapshot& snapshot, const std::optional<std::string>& label) {
  return label ? std::vector<std::string>{*label} : all_labels(snapshot);
}

StorageStatus warm_node_lookups(const Snapshot& snapshot, const std::optional<std::string>& label,
                                const std::vector<NodeId>& ids) {
  // A short list is left to the single lookups that follow, which then read for themselves.
  if (ids.size() < kBatchFrom) return Ok();
  for (const std::string& l : label_or_all(snapshot, label)) {
    // The nodes returned are dropped; the call is made for what the snapshot retains. Without a
    // label the ids are tried under every label, since an id alone does not tell its label.
    ZORBEL_TRY(snapshot.batch_lookup_nodes(l, ids));
  }
  return Ok();
}

StorageResult<std::vector<NodeView>> lookup_node_labels(const Snapshot& snapshot,
                                                        const std::optional<std::string>& label, const NodeId& id) {
  std::vector<NodeView> out;
  // The loop goes on after a hit, because one id can be live under several labels. An empty result
  // means that none holds it.
  for (const std::string& l : label_or_all(snapshot, label)) {
    auto found = snapshot.lookup_node(l, id);
    if (!found.ok()) return Err(std::move(found).error());
    if (found.value()) out.push_back(std::move(*found.value()));
  }
  return out;
}

StorageResult<std::vector<std::optional<NodeView>>> lookup_nodes(const Snapshot& snapshot, const std::string& label,
                                                                 const std::vector<NodeId>& ids,
                                                                 const std::vector<std::string>* only) {
  // Nodes whose properties are not read are told from the node files' ids,
  // lsns and tombstone flags alone, however few.
  if (only != nullptr && only->empty()) {
    // A null `only` asks for every property and an empty one for none, so just the empty list may
    // take this route.
    ZORBEL_ASSIGN_OR_RETURN(std::optional<std::vector<std::optional<NodeView>>> bare,
                            bare_nodes(snapshot, label, ids));
    // When presence could not be told, the lookups below still get the empty `only`.
    if (bare) return std::move(*bare);
  }
  // 64 ids go out as one batch, 63 are looked up one by one; both ways give one element per id.
  if (ids.size() >= kBatchFrom) return snapshot.batch_lookup_nodes(label, ids, only);
  std::vector<std::optional<NodeView>> out;
  out.reserve(ids.size());
  for (const NodeId& id : ids) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<NodeView> found, snapshot.lookup_node(label, id, only));
    out.push_back(std::move(found));
  }
  return out;
}

// Unlike warm_node_lookups this also reads a short list, id by id, so after Ok every id has been
// looked up. The first error ends the loop with the remaining ids unread.
StorageStatus batch_lookup_nodes(const Snapshot& snapshot, const std::string& label,
                                 const std::vector<NodeId>& ids) {
  if (ids.size() >= kBatchFrom) {
    ZORBEL_TRY(snapshot.batch_lookup_nodes(label, ids));
    return Ok();
  }
  for (const NodeId& id : ids) ZORBEL_TRY(snapshot.lookup_node(label, id));
  return Ok();
}

StorageResult<std::optional<NodeView>> lookup_node_by_property(const Snapshot& snapshot,
                                                               const std::string& label,
                                                               const std::string& property,
                                                               const RuntimeValue& value) {
  // Reads the whole label with all properties, so the cost grows with the label's size. If several
  // nodes hold the value, the first in scan order is returned.
  ZORBEL_ASSIGN_OR_RETURN(std::vector<NodeView> nodes, snapshot.scan_label(label));
  for (NodeView& n : nodes) {
    auto it = n.properties.find(property);
    // A missing property is passed over before `value` is looked at, so it matches no value, null
    // included.
    if (it == n.properties.end()) continue;
    if (values_equal(runtime_value_from_property(it->second), value)) return std::optional<NodeView>(std::move(n));
  }
  return std::optional<NodeView>();
}

StorageResult<std::vector<std::pair<NodeId, NodeId>>> edge_pairs(const Snapshot& snapshot,
                                                                 const std::string& edge_type) {
  return snapshot.live_edge_pairs(edge_type);
}

StorageResult<std::vector<EdgeView>> edges(const Snapshot& snapshot, const std::string& edge_type,
                                           const NodeId& node, EdgeDirection direction,
                                           bool with_properties) {
  // The adjacency image knows partners only; edges whose properties are
  // wanted come from the edge files, which hold them.
  if (with_properties) return snapshot.edge_lookup_via_sst(edge_type, node, direction);
  return snapshot.edge_lookup(edge_type, node, direction);
}

StorageResult<std::vector<NodeId>> partners(const Snapshot& snapshot, const std::string& edge_type,
                                            const NodeId& node, EdgeDirection direction) {
  return snapshot.sorted_partners(edge_type, node, direction);
}

StorageResult<std::optional<std::vector<bool>>> nodes_present(const Snapshot& snapshot, const std::string& label,
                                                              std::span<const NodeId> ids) {
  // The ids go through unsorted and unchecked: keeping them ascending and distinct is up to the
  // caller, as bare_nodes does.
  return snapshot.nodes_present(label, ids);
}

}  // namespace zorbel::graph_reads
