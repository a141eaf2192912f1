// NodeView and EdgeView: a node and an edge as reads return them; the
// direction of an edge lookup.
#pragma once

#include <cstdint>
#include <string>

#include "core/node_id.h"
#include "core/property_value.h"

namespace zorbel {

// Out: the looked-up node is the source (forward edge files); In: it is the
// destination (inverse edge files).
enum class EdgeDirection : uint8_t { Out = 0, In = 1 };

struct NodeView {
  std::string label;
  NodeId id;
  PropertyMap properties;
  uint64_t lsn = 0;  // of the winning record
  uint64_t schema_version = 0;
  friend bool operator==(const NodeView&, const NodeView&) = default;
};

struct EdgeView {
  std::string edge_type;
  NodeId src;
  NodeId dst;
  // Empty for an edge answered from the adjacency cache.
  PropertyMap properties;
  uint64_t lsn = 0;  // of the winning record
  friend bool operator==(const EdgeView&, const EdgeView&) = default;
};

}  // namespace zorbel
