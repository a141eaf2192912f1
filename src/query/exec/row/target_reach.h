// Variable-length walks towards a bound destination: which walks can still
// reach it.
#pragma once

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/node_id.h"

namespace zorbel::walker {

// Learns the graph around a walk's start while its levels reach nodes no
// earlier level reached: the neighbours of every node expanded. Once a level
// reaches nothing new, every reachable node has been expanded, the nodes
// from which the target can be reached are known, and walks at any other
// node can be dropped.
class TargetReach {
 public:
  TargetReach(const NodeId& source, const NodeId& target);

  // Where to keep the neighbours met while expanding `node` on this level:
  // nothing once the nodes leading to the target are known, or when `node`
  // was expanded before.
  std::vector<NodeId>* neighbours_of(const NodeId& node);

  // Ends a level whose new walks are `next`, each at the node `at` gives.
  template <typename Walks, typename At>
  void end_level(const Walks& next, At at) {
    if (leading_) return;
    bool grew = false;
    for (const auto& w : next) grew = reached_.insert(at(w)).second || grew;
    if (!grew && !next.empty()) learn();
  }

  // Whether a walk at `node` may still reach the target.
  bool keeps(const NodeId& node) const { return !leading_ || leading_->count(node) != 0; }
  // Whether walks are being dropped.
  bool known() const { return leading_.has_value(); }

 private:
  void learn();

  NodeId target_;
  std::unordered_set<NodeId, NodeIdHash> reached_;
  std::unordered_map<NodeId, std::vector<NodeId>, NodeIdHash> adjacency_;
  std::optional<std::unordered_set<NodeId, NodeIdHash>> leading_;
};

}  // namespace zorbel::walker
