// What the walks accumulate and keep: per point the number of walks and
// the sums of the tracked values along them, within bounds that keep every
// partial sum and product exact, and values kept per node number.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "query/exec/factor/graph.h"

namespace zorbel::walker::walks_detail {

using Wide = unsigned __int128;

// Counts and magnitudes stay below this, so no partial sum in any order
// leaves 64 bits and every product fits.
constexpr Wide kLimit = Wide{1} << 62;
// Partner entries visited before the general path takes over.
constexpr uint64_t kMaxVisits = 500'000'000ull;

struct Tracked {
  uint64_t nonnull = 0;
  int64_t sum = 0;
  uint64_t magnitude = 0;
};

// The walks below one point: how many, and per tracked aggregate the walks
// whose value is not null, the sum of the values and of their magnitudes.
template <std::size_t N>
struct AccOf {
  uint64_t rows = 0;
  std::array<Tracked, N> tracked{};
};

// One tracked value of a node or input row.
struct Value {
  bool nonnull = false;
  int64_t integer = 0;
};

// Values kept per node number.
template <typename V>
class NumberMemo {
 public:
  const V* find(uint32_t n) const { return n < entries_.size() && entries_[n].known ? &entries_[n].value : nullptr; }
  // Asks for the entry of `n` to be brought into the cache.
  void prefetch(uint32_t n) const {
    if (n < entries_.size()) __builtin_prefetch(&entries_[n]);
  }
  void insert(uint32_t n, const V& value) {
    if (n == IdIndex::kAbsent) return;
    if (n >= entries_.size()) entries_.resize(std::max<std::size_t>(std::size_t{n} + 1, entries_.size() * 2));
    Entry& e = entries_[n];
    if (e.known) return;
    e.value = value;
    e.known = true;
  }

 private:
  // The value beside its flag: one cache line holds both.
  struct Entry {
    V value{};
    bool known = false;
  };
  std::vector<Entry> entries_;
};

}  // namespace zorbel::walker::walks_detail
