// CacheBudget: one byte budget shared by several caches.
//
// Each cache keeps its own entries and its own order of eviction; what it
// holds is charged to the budget as it inserts and refunded as it lets go.
// When an insertion takes the sum of the charges over the capacity, the
// budget evicts, across every cache attached to it, the entry each would
// let go of next whose last use is the oldest, until the sum fits again.
// Uses are ordered by stamps the budget hands out, so that entries of all
// caches compare on one clock.
//
// Caches are of two kinds. Those that index files (footer metadata, opened
// files, bloom filters) are what every read of a file starts from, and
// rebuilding an entry may mean fetching a whole file; those that hold
// contents read from files are cheap to read again piece by piece. So the
// budget evicts contents first, and index entries only when no contents are
// left.
//
// A cache attaches itself (through a Part) for as long as it lives. Any
// number of threads may charge, refund and settle at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zorbel {

class CacheBudget {
 public:
  // What evictions let go of, released once no lock is held: the value of
  // an entry may hold something whose release comes back to a cache.
  using Released = std::vector<std::shared_ptr<void>>;

  enum class Kind : uint8_t { Contents = 0, Index = 1 };

  // A cache as the budget sees it.
  class Part {
   public:
    virtual ~Part() = default;
    // The stamp of the last use of the entry this part would evict next;
    // 0 when it holds none.
    virtual uint64_t next_victim() const = 0;
    // Evicts that entry (or the one that is next by then), adding what it
    // held to `released`; false when the part holds none.
    virtual bool evict_next(Released& released) = 0;
  };

  // A capacity of 0 is raised to 1.
  explicit CacheBudget(uint64_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  CacheBudget(const CacheBudget&) = delete;
  CacheBudget& operator=(const CacheBudget&) = delete;

  uint64_t capacity() const { return capacity_; }
  // The bytes charged now.
  uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  // The bytes left to contents: the capacity less what index entries hold,
  // which contents never push out.
  uint64_t room() const {
    const uint64_t index = index_used_.load(std::memory_order_relaxed);
    return index < capacity_ ? capacity_ - index : 0;
  }

  // A stamp for a use happening now: later uses get larger stamps, never 0.
  uint64_t stamp() { return clock_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Whether an entry of `bytes` of `kind` can be kept at all: an index
  // entry within the capacity, contents within the room. A heavier one
  // would only push every other entry out and then go itself.
  bool can_keep(uint64_t bytes, Kind kind) const { return bytes <= (kind == Kind::Index ? capacity_ : room()); }

  void charge(uint64_t bytes, Kind kind = Kind::Contents) {
    used_.fetch_add(bytes, std::memory_order_relaxed);
    if (kind == Kind::Index) index_used_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void refund(uint64_t bytes, Kind kind = Kind::Contents) {
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    if (kind == Kind::Index) index_used_.fetch_sub(bytes, std::memory_order_relaxed);
  }

  void attach(Part* part, Kind kind);
  void detach(Part* part);

  // Evicts across the parts, oldest use first among those of the kind to
  // evict, until what is charged fits the capacity (or nothing is left to
  // evict). Called without any part's lock held.
  void settle();

 private:
  // The part of `kind` whose next victim was used longest ago; null when
  // every part of that kind is empty.
  Part* oldest(Kind kind) const;

  const uint64_t capacity_;
  std::atomic<uint64_t> used_{0};
  std::atomic<uint64_t> index_used_{0};
  std::atomic<uint64_t> clock_{0};
  // Held while parts are attached, detached or evicted from, so that two
  // threads over budget do not both evict for the same excess.
  std::mutex mu_;
  std::vector<std::pair<Part*, Kind>> parts_;
};

}  // namespace zorbel
