/*
 * Builds, per edge type, a list of the memtable's edges sorted by destination. The lists and the
 * ask counts belong to one memtable identity and are cleared when another is passed in. The mutex
 * stays held through a build, so concurrent askers for a type wait and then share its list.
 */
#include "storage/read/memtable_in_edges.h"

#include <algorithm>

namespace zorbel {

std::shared_ptr<const MemtableInEdges::Run> MemtableInEdges::run(const MemtableEntries& memtable,
                                                                  const std::string& edge_type) {
  std::lock_guard lock(mu_);
  if (identity_ != memtable.identity()) {
    identity_ = memtable.identity();
    asked_.clear();
    built_.clear();
  }
  if (auto it = built_.find(edge_type); it != built_.end()) {
    // The returned pointer addresses the run but shares ownership of the whole Held, memtable copy
    // included.
    return std::shared_ptr<const Run>(it->second, &it->second->run);
  }
  if (++asked_[edge_type] < 2) return nullptr;
  auto held = std::make_shared<Held>();
  // The walk below goes over this copy because the run stores pointers into it.
  held->memtable = memtable;
  for (auto c = held->memtable.lower_bound(MemKey::edge(edge_type, NodeId(), NodeId())); c.valid(); c.next()) {
    if (!c.key().is_edge() || c.key().as_edge().edge_type != edge_type) break;
    held->run.entries.emplace_back(&c.key().as_edge(), &c.value());
  }
  // The run ascends by source: a stable sort by destination keeps the
  // sources ascending within each destination.
  std::stable_sort(held->run.entries.begin(), held->run.entries.end(),
                   [](const auto& a, const auto& b) { return a.first->dst < b.first->dst; });
  std::shared_ptr<const Held> shared = std::move(held);
  built_.emplace(edge_type, shared);
  return std::shared_ptr<const Run>(shared, &shared->run);
}

}  // namespace zorbel
