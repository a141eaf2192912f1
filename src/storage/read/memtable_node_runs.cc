#include "storage/read/memtable_node_runs.h"

#include <utility>

namespace zorbel {

bool MemtableNodeRuns::holds(const MemtableEntries& memtable) const {
  return held_ && memtable_.identity() == memtable.identity();
}

void MemtableNodeRuns::hold(const MemtableEntries& memtable) {
  if (holds(memtable)) return;
  memtable_ = memtable;
  held_ = true;
  sources_.clear();
  merges_.clear();
  live_ids_.clear();
}

void MemtableNodeRuns::forget_unless(const MemtableEntries& memtable) {
  std::lock_guard lock(mu_);
  if (!held_ || holds(memtable)) return;
  memtable_ = MemtableEntries();
  held_ = false;
  sources_.clear();
  merges_.clear();
  live_ids_.clear();
}

std::shared_ptr<const MemtableNodeRuns::Source> MemtableNodeRuns::get(const MemtableEntries& memtable,
                                                                      const std::string& label, const Build& build) {
  {
    std::lock_guard lock(mu_);
    // Lets go of an older copy before building, so that it is not held
    // twice.
    hold(memtable);
    if (auto it = sources_.find(label); it != sources_.end()) return it->second;
  }
  std::shared_ptr<const Source> made = build();
  if (!made) return nullptr;
  std::lock_guard lock(mu_);
  // Another copy may have been asked for meanwhile: keep only what belongs
  // to the one held.
  if (holds(memtable)) sources_.insert_or_assign(label, made);
  return made;
}

std::shared_ptr<const std::vector<MemtableNodeRuns::Pick>> MemtableNodeRuns::picks(const MemtableEntries& memtable,
                                                                                  const std::string& label,
                                                                                  uint64_t version,
                                                                                  const Layout& layout) {
  std::lock_guard lock(mu_);
  if (!holds(memtable)) return nullptr;
  auto it = merges_.find(label);
  if (it == merges_.end() || it->second.version != version || it->second.layout != layout) return nullptr;
  return it->second.picks;
}

void MemtableNodeRuns::keep_picks(const MemtableEntries& memtable, const std::string& label, uint64_t version,
                                  Layout layout, std::shared_ptr<const std::vector<Pick>> picks) {
  std::lock_guard lock(mu_);
  if (!holds(memtable)) return;
  merges_.insert_or_assign(label, Merge{version, std::move(layout), std::move(picks)});
}

std::shared_ptr<const std::vector<NodeId>> MemtableNodeRuns::live_ids(const MemtableEntries& memtable,
                                                                     const std::string& label, uint64_t version) {
  std::lock_guard lock(mu_);
  if (!holds(memtable)) return nullptr;
  auto it = live_ids_.find(label);
  if (it == live_ids_.end() || it->second.first != version) return nullptr;
  return it->second.second;
}

void MemtableNodeRuns::keep_live_ids(const MemtableEntries& memtable, const std::string& label, uint64_t version,
                                     std::shared_ptr<const std::vector<NodeId>> ids) {
  std::lock_guard lock(mu_);
  hold(memtable);
  live_ids_.insert_or_assign(label, std::make_pair(version, std::move(ids)));
}

}  // namespace zorbel
