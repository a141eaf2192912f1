#include "storage/read/cache_budget.h"

#include <algorithm>
#include <limits>

namespace zorbel {

void CacheBudget::attach(Part* part) {
  std::lock_guard lock(mu_);
  parts_.push_back(part);
}

void CacheBudget::detach(Part* part) {
  std::lock_guard lock(mu_);
  parts_.erase(std::remove(parts_.begin(), parts_.end(), part), parts_.end());
}

void CacheBudget::settle() {
  if (used() <= capacity_) return;
  std::lock_guard lock(mu_);
  while (used() > capacity_) {
    Part* oldest = nullptr;
    uint64_t oldest_stamp = std::numeric_limits<uint64_t>::max();
    for (Part* p : parts_) {
      const uint64_t s = p->next_victim();
      if (s != 0 && s < oldest_stamp) {
        oldest = p;
        oldest_stamp = s;
      }
    }
    // Every part is empty: what is charged belongs to insertions still
    // under way, which settle themselves.
    if (oldest == nullptr) return;
    oldest->evict_next();
  }
}

}  // namespace zorbel
