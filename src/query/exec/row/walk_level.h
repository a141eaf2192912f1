// Walks at nodes, by dense node number: the nodes one hop of a count has
// reached, in the order it reached them, each with the number of walks at
// it. Its room grows with the nodes it holds rather than with the graph, so
// that a walk from one node costs what it touches: numbers are placed by a
// small open-addressing table, which gives way to a flat array once the
// nodes held are many against the graph's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace zorbel::walker {

class WalkLevel {
 public:
  // `universe`: about how many node numbers the graph has (0: unknown).
  explicit WalkLevel(std::size_t universe = 0) : universe_(universe) {}

  // The nodes held, in the order they were first added.
  const std::vector<uint32_t>& nodes() const { return nodes_; }
  // The walks at the i-th node held.
  uint64_t walks_at(std::size_t i) const { return walks_[i]; }
  std::size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }

  // The walks at node `n`; 0 when it is not held.
  uint64_t walks(uint32_t n) const {
    const uint32_t i = find(n);
    return i == kNone ? 0 : walks_[i];
  }
  // Adds `count` walks at node `n` (sums saturate).
  void add(uint32_t n, uint64_t count);
  // Sets the walks at every node held to `count`.
  void set_all(uint64_t count) {
    for (uint64_t& w : walks_) w = count;
  }
  // Keeps the nodes for which `keep(n)` holds, in their order.
  template <typename Keep>
  void retain(Keep&& keep) {
    forget_places();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (!keep(nodes_[i])) continue;
      nodes_[kept] = nodes_[i];
      walks_[kept++] = walks_[i];
    }
    nodes_.resize(kept);
    walks_.resize(kept);
    for (std::size_t i = 0; i < kept; ++i) place(nodes_[i]) = static_cast<uint32_t>(i);
  }
  // Holds no node; its room is kept and cleared by the entries it held.
  void clear() {
    forget_places();
    nodes_.clear();
    walks_.clear();
  }
  // The sum of the walks at every node held (saturating).
  uint64_t total() const;
  // The walks by node number, in a flat array of `size` (at least past the
  // largest number held).
  std::vector<uint64_t> by_number(std::size_t size) const;

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  uint32_t find(uint32_t n) const {
    if (dense_) return n < slots_.size() ? slots_[n] : kNone;
    if (keys_.empty()) return kNone;
    for (std::size_t b = bucket(n);; b = (b + 1) & mask_) {
      if (keys_[b] == kNone) return kNone;
      if (keys_[b] == n) return slots_[b];
    }
  }
  std::size_t bucket(uint32_t n) const {
    return static_cast<std::size_t>((uint64_t{n} * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }
  // The slot of node `n`, kNone when it has none yet.
  uint32_t& place(uint32_t n);
  // Clears the places of the nodes held (the nodes themselves stay).
  void forget_places();
  // Makes room for twice the buckets, or for the flat array.
  void grow();

  std::size_t universe_ = 0;
  std::vector<uint32_t> nodes_;
  std::vector<uint64_t> walks_;
  // Flat: slots_ by node number. Else buckets: keys_ (kNone: empty) with
  // their slots_; `where_` is the bucket of each node held.
  bool dense_ = false;
  std::vector<uint32_t> keys_;
  std::vector<uint32_t> slots_;
  std::vector<uint32_t> where_;
  std::size_t mask_ = 0;
  int shift_ = 64;
};

}  // namespace zorbel::walker
