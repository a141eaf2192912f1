// SstCache: the sorted-file cache that snapshots read through. Copies share
// one set of caches. It holds the byte budget of the whole-object cache; the
// cached maps themselves arrive with the sorted-file readers.
#pragma once

#include <cstdint>
#include <memory>

namespace zorbel {

class SstCache {
 public:
  // A new, empty cache; a capacity of 0 is raised to 1.
  static SstCache create(uint64_t capacity_bytes);

  uint64_t capacity_bytes() const { return state_->capacity_bytes; }
  // True when both share the same caches.
  bool shares_with(const SstCache& other) const { return state_ == other.state_; }

 private:
  struct State {
    uint64_t capacity_bytes = 1;
  };
  explicit SstCache(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zorbel
