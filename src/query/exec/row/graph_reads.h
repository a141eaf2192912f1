// The snapshot reads of the executors, in one place: label and edge-type
// lists, filtered label scans, node lookups (by id, in batches, by a
// property value), edge lists in both directions and every edge of a type.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "query/exec/values/value.h"
#include "storage/read/read.h"
#include "storage/sst/predicate.h"

namespace zorbel::graph_reads {

// Every label the snapshot knows (schema, memtable, node files), ascending.
std::vector<std::string> all_labels(const Snapshot& snapshot);
// `label` alone, or without one every label (all_labels).
std::vector<std::string> label_or_all(const Snapshot& snapshot, const std::optional<std::string>& label);
// `labels` ordered by the rows their node files hold, most first (ties
// keep their order): the labels most likely to hold a given id come first.
std::vector<std::string> labels_by_rows(const Snapshot& snapshot, std::vector<std::string> labels);
// Every edge type the snapshot knows (schema, memtable, edge files), ascending.
std::vector<std::string> all_edge_types(const Snapshot& snapshot);

// The live nodes of `label` that satisfy every predicate, by id. They carry
// at least the properties of `fetch` (every property when absent).
StorageResult<std::vector<NodeView>> scan_label(const Snapshot& snapshot, const std::string& label,
                                                const std::vector<PropertyPredicate>& predicates,
                                                const std::optional<std::vector<std::string>>& fetch);

StorageResult<std::optional<NodeView>> lookup_node(const Snapshot& snapshot, const std::string& label,
                                                   const NodeId& id);
// Many ids looked up one at a time next (by lookup_node or
// lookup_node_labels): they are first read together, under `label` or
// under every label.
StorageStatus warm_node_lookups(const Snapshot& snapshot, const std::optional<std::string>& label,
                                const std::vector<NodeId>& ids);
// The node of `id` under `label`; without a label, under each label that
// holds a live one, in the order of all_labels.
StorageResult<std::vector<NodeView>> lookup_node_labels(const Snapshot& snapshot,
                                                        const std::optional<std::string>& label, const NodeId& id);
// The nodes of many ids of one label: element i answers ids[i]. With
// `only` (ascending) the nodes carry at least those of their properties.
StorageResult<std::vector<std::optional<NodeView>>> lookup_nodes(const Snapshot& snapshot, const std::string& label,
                                                                 const std::vector<NodeId>& ids,
                                                                 const std::vector<std::string>* only = nullptr);
// Looks the ids up so that later lookup_node calls of this snapshot hit its
// own node map.
StorageStatus batch_lookup_nodes(const Snapshot& snapshot, const std::string& label,
                                 const std::vector<NodeId>& ids);
// The live node of `label` whose `property` equals `value` (query equality).
StorageResult<std::optional<NodeView>> lookup_node_by_property(const Snapshot& snapshot,
                                                               const std::string& label,
                                                               const std::string& property,
                                                               const RuntimeValue& value);

// The (source, destination) of every live edge of a type, ascending.
StorageResult<std::vector<std::pair<NodeId, NodeId>>> edge_pairs(const Snapshot& snapshot,
                                                                 const std::string& edge_type);

// Live edges of a node by partner id. With `with_properties` every edge
// carries its stored properties; without, edges may come from the adjacency
// cache with empty property maps.
StorageResult<std::vector<EdgeView>> edges(const Snapshot& snapshot, const std::string& edge_type,
                                           const NodeId& node, EdgeDirection direction,
                                           bool with_properties);

// The distinct partners of `node` by live edges of a type, ascending; ids
// only, through the adjacency cache when it is on.
StorageResult<std::vector<NodeId>> partners(const Snapshot& snapshot, const std::string& edge_type,
                                            const NodeId& node, EdgeDirection direction);
// For ascending, distinct ids: whether each is a live node of `label`
// (nothing when only a node lookup can tell).
StorageResult<std::optional<std::vector<bool>>> nodes_present(const Snapshot& snapshot, const std::string& label,
                                                              std::span<const NodeId> ids);

}  // namespace zorbel::graph_reads
