// Graph reads for counting walks without building rows: the live partners
// of a node by one edge type and direction as a sorted id list, and the live
// nodes of a label (or of every label) by id.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/node_id.h"
#include "query/exec/errors.h"
#include "storage/read/read.h"

namespace zorbel::walker {

struct NodeIdHash {
  size_t operator()(const NodeId& id) const {
    uint64_t a, b;
    std::memcpy(&a, id.data(), 8);
    std::memcpy(&b, id.data() + 8, 8);
    return static_cast<size_t>(a * 0x9E3779B97F4A7C15ull ^ b);
  }
};

// The live partners of nodes by one edge type and direction. A flushed edge
// type with no memtable entries is answered from the adjacency image without
// copying; otherwise each node's partners are merged once and kept.
class PartnerIndex {
 public:
  static ExecResult<std::unique_ptr<PartnerIndex>> open(const Snapshot& snapshot, const std::string& edge_type,
                                                        EdgeDirection direction);

  // The distinct partners of `node`, ascending. The span stays valid while
  // the index lives.
  ExecResult<std::span<const NodeId>> partners(const NodeId& node);

 private:
  PartnerIndex(const Snapshot& snapshot, std::string edge_type, EdgeDirection direction)
      : snapshot_(snapshot), edge_type_(std::move(edge_type)), direction_(direction) {}

  const Snapshot& snapshot_;
  std::string edge_type_;
  EdgeDirection direction_;
  // The image, when it answers alone; `live` holds it without tombstones
  // when it has any.
  std::shared_ptr<const CsrAdjacency> image_;
  std::optional<CsrAdjacency> live_;
  std::unordered_map<NodeId, std::vector<NodeId>, NodeIdHash> merged_;
};

// The live nodes of one label, or of every label (the first label in
// ascending order that holds an id answers for it, as target lookups do).
// Looks ids up one by one at first and reads the labels whole once many
// ids were asked for.
class NodeDirectory {
 public:
  NodeDirectory(const Snapshot& snapshot, std::optional<std::string> label, bool with_properties);

  // The node of `id`, or null when there is none. The pointer stays valid
  // while the directory lives.
  ExecResult<const NodeView*> find(const NodeId& id);

 private:
  ExecStatus load_all();

  const Snapshot& snapshot_;
  std::optional<std::string> label_;
  std::vector<std::string> labels_;
  bool with_properties_;
  bool complete_ = false;
  std::size_t lookups_ = 0;
  std::unordered_map<NodeId, std::optional<NodeView>, NodeIdHash> known_;
};

}  // namespace zorbel::walker
