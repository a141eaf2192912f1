#include "storage/cache.h"

namespace zorbel {

SstCache SstCache::create(uint64_t capacity_bytes) {
  auto state = std::make_shared<State>();
  state->capacity_bytes = capacity_bytes == 0 ? 1 : capacity_bytes;
  return SstCache(std::move(state));
}

// No object is held by the cache yet: nothing fetches whole objects through it.
uint64_t SstCache::usage_bytes() const { return 0; }

}  // namespace zorbel
