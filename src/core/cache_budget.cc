/*
 * Brings the shared charge back within capacity by repeatedly finding the attached part with the
 * oldest victim and having it evict.
 */
#include "core/cache_budget.h"

#include <algorithm>
#include <limits>

namespace zorbel {

void CacheBudget::attach(Part* part, Kind kind) {
  std::lock_guard lock(mu_);
  parts_.emplace_back(part, kind);
}

void CacheBudget::detach(Part* part) {
  std::lock_guard lock(mu_);
  std::erase_if(parts_, [&](const auto& p) { return p.first == part; });
}

CacheBudget::Part* CacheBudget::oldest(Kind kind) const {
  Part* found = nullptr;
  uint64_t found_stamp = std::numeric_limits<uint64_t>::max();
  for (const auto& [part, k] : parts_) {
    if (k != kind) continue;
    const uint64_t s = part->next_victim();
    // A stamp of 0 marks an empty part, which would otherwise win as the oldest.
    if (s != 0 && s < found_stamp) {
      found = part;
      found_stamp = s;
    }
  }
  return found;
}

void CacheBudget::settle() {
  if (used() <= capacity_) return;
  // Declared before the guard, so it is destroyed after mu_ is unlocked.
  Released released;  // after the lock
  std::lock_guard lock(mu_);
  // Checked again under the lock, as another thread may have evicted enough meanwhile.
  while (used() > capacity_) {
    Part* victim = oldest(Kind::Contents);
    if (victim == nullptr) victim = oldest(Kind::Index);
    // Every part is empty: what is charged belongs to insertions still
    // under way, which settle themselves.
    if (victim == nullptr) return;
    victim->evict_next(released);
  }
}

}  // namespace zorbel
