/*
 * Collects the neighbours met while walks expand, then searches backwards from the target over the
 * reversed edges. The adjacency gives way to leading_ once learn has run.
 */
#include "query/exec/row/target_reach.h"

namespace zorbel::walker {

TargetReach::TargetReach(const NodeId& source, const NodeId& target) : target_(target) { reached_.insert(source); }

std::vector<NodeId>* TargetReach::neighbours_of(const NodeId& node) {
  if (leading_) return nullptr;
  // Only the first expansion of a node gets a list, so its neighbours are not recorded twice.
  auto [it, first] = adjacency_.try_emplace(node);
  return first ? &it->second : nullptr;
}

// The nodes of the adjacency from which the target can be reached, the
// target included.
void TargetReach::learn() {
  std::unordered_map<NodeId, std::vector<NodeId>, NodeIdHash> reverse;
  for (const auto& [from, neighbours] : adjacency_) {
    for (const NodeId& n : neighbours) reverse[n].push_back(from);
  }
  std::unordered_set<NodeId, NodeIdHash> out{target_};
  std::vector<NodeId> pending{target_};
  while (!pending.empty()) {
    NodeId at = pending.back();
    pending.pop_back();
    auto it = reverse.find(at);
    if (it == reverse.end()) continue;
    for (const NodeId& from : it->second) {
      // Queued on first sight only, which ends the search on cycles.
      if (out.insert(from).second) pending.push_back(from);
    }
  }
  leading_ = std::move(out);
  adjacency_.clear();
}

}  // namespace zorbel::walker
