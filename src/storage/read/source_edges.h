// The live edges of one edge type of many nodes at once: what
// Snapshot::edge_lookup_via_sst gives for each node, read with one pass
// over each edge file that holds many of the nodes, instead of one lookup
// per node.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/read/read.h"

namespace zorbel {

// Which properties of the edges to read.
struct EdgePropertyReads {
  bool any = false;                  // none when false
  bool all = true;                   // every property, else `names`
  std::vector<std::string> names;    // ascending, distinct
};

struct SourceEdgeLists {
  // The edges of source k: [begin[k], begin[k + 1]), ascending by partner.
  std::vector<uint32_t> begin;
  std::vector<NodeId> partners;
  // Per edge, when properties were read: every one or just the names.
  std::vector<PropertyMap> properties;
};

// The live edges of `edge_type` leaving (Out) or reaching (In) each of
// `sources` (ascending, distinct).
StorageResult<SourceEdgeLists> edges_of_sources(const Snapshot& snapshot, const std::string& edge_type,
                                                std::span<const NodeId> sources, EdgeDirection direction,
                                                const EdgePropertyReads& reads);

}  // namespace zorbel
