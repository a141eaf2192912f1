// SstCache: the sorted-file cache that snapshots read through. Copies share
// one set of caches. It holds the byte budget of the whole-object cache; the
// cached maps themselves arrive with the sorted-file readers.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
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

  // Event counters shared by every copy; updated atomically, never reset.
  // The first three count the whole-object cache's hits, misses and inserts.
  enum Counter : size_t { kObjectHits = 0, kObjectMisses = 1, kObjectInserts = 2 };
  static constexpr size_t kCounterCount = 12;
  uint64_t counter(size_t i) const { return state_->counters[i].load(std::memory_order_relaxed); }
  void count(size_t i, uint64_t n = 1) const { state_->counters[i].fetch_add(n, std::memory_order_relaxed); }
  // Bytes the whole-object cache holds: the weights (key length plus value
  // length) of its entries.
  uint64_t usage_bytes() const;

 private:
  struct State {
    uint64_t capacity_bytes = 1;
    std::array<std::atomic<uint64_t>, kCounterCount> counters{};
  };
  explicit SstCache(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zorbel
