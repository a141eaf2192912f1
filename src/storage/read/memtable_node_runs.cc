#include "storage/read/memtable_node_runs.h"

#include <utility>

namespace zorbel {

std::shared_ptr<const MemtableNodeRuns::Source> MemtableNodeRuns::get(const MemtableEntries& memtable,
                                                                      const std::string& label, const Build& build) {
  {
    std::lock_guard lock(mu_);
    if (!held_ || memtable_.identity() != memtable.identity()) {
      // Let go of the older copy before building, so that it is not held
      // twice.
      memtable_ = memtable;
      held_ = true;
      sources_.clear();
      merges_.clear();
    } else if (auto it = sources_.find(label); it != sources_.end()) {
      return it->second;
    }
  }
  std::shared_ptr<const Source> made = build();
  if (!made) return nullptr;
  std::lock_guard lock(mu_);
  // Another copy may have been asked for meanwhile: keep only what belongs
  // to the one held.
  if (memtable_.identity() == memtable.identity()) sources_.insert_or_assign(label, made);
  return made;
}

std::shared_ptr<const std::vector<MemtableNodeRuns::Pick>> MemtableNodeRuns::picks(const MemtableEntries& memtable,
                                                                                  const std::string& label,
                                                                                  uint64_t version,
                                                                                  const Layout& layout) {
  std::lock_guard lock(mu_);
  if (!held_ || memtable_.identity() != memtable.identity()) return nullptr;
  auto it = merges_.find(label);
  if (it == merges_.end() || it->second.version != version || it->second.layout != layout) return nullptr;
  return it->second.picks;
}

void MemtableNodeRuns::keep_picks(const MemtableEntries& memtable, const std::string& label, uint64_t version,
                                  Layout layout, std::shared_ptr<const std::vector<Pick>> picks) {
  std::lock_guard lock(mu_);
  if (!held_ || memtable_.identity() != memtable.identity()) return;
  merges_.insert_or_assign(label, Merge{version, std::move(layout), std::move(picks)});
}

}  // namespace zorbel
