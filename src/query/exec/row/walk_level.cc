/*
 * Accumulates walk counts per node in two parallel arrays, kept in order of first arrival. A side
 * index maps a node number to its position there, as hash buckets at first and as a flat array
 * later. Adding goes through place, which may grow the index and returns a reference for the
 * caller to fill in. The places are forgotten through the lists of nodes and buckets, so that step
 * must come before those lists are cleared.
 */
#include "query/exec/row/walk_level.h"

#include <algorithm>
#include <bit>

#include "core/saturating.h"

namespace zorbel::walker {

void WalkLevel::add(uint32_t n, uint64_t count) {
  uint32_t& slot = place(n);
  if (slot == kNone) {
    slot = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(n);
    walks_.push_back(count);
    return;
  }
  walks_[slot] = saturating_add(walks_[slot], count);
}

uint32_t& WalkLevel::place(uint32_t n) {
  // Once 32 of 64 buckets are taken, the next call doubles them, so probing always meets an empty
  // bucket.
  if (!dense_ && (where_.size() + 1) * 2 > keys_.size()) grow();
  if (dense_) {
    if (n >= slots_.size()) slots_.resize(std::max<std::size_t>(std::size_t{n} + 1, slots_.size() * 2), kNone);
    return slots_[n];
  }
  for (std::size_t b = bucket(n);; b = (b + 1) & mask_) {
    if (keys_[b] == n) return slots_[b];
    if (keys_[b] == kNone) {
      keys_[b] = n;
      slots_[b] = kNone;
      where_.push_back(static_cast<uint32_t>(b));
      return slots_[b];
    }
  }
}

void WalkLevel::grow() {
  const std::size_t buckets = std::max<std::size_t>(64, keys_.size() * 2);
  // With a universe of 1000, tables of 64, 128 and 256 buckets are built, and the step to 512 goes
  // flat.
  if (universe_ != 0 && buckets >= universe_ / 2) {
    // As many buckets as half the graph take the room of a flat array.
    std::vector<uint32_t> flat(universe_, kNone);
    for (uint32_t b : where_) {
      if (keys_[b] >= flat.size()) flat.resize(std::max<std::size_t>(std::size_t{keys_[b]} + 1, flat.size() * 2), kNone);
      flat[keys_[b]] = slots_[b];
    }
    slots_ = std::move(flat);
    std::vector<uint32_t>().swap(keys_);
    std::vector<uint32_t>().swap(where_);
    dense_ = true;
    return;
  }
  std::vector<uint32_t> keys(buckets, kNone), slots(buckets, kNone);
  std::swap(keys, keys_);
  std::swap(slots, slots_);
  mask_ = buckets - 1;
  // 64 buckets give a shift of 58, which leaves the product's top six bits as the bucket.
  shift_ = 64 - std::countr_zero(buckets);
  const std::vector<uint32_t> old_where = std::move(where_);
  where_.clear();
  for (uint32_t b : old_where) {
    const uint32_t n = keys[b];
    std::size_t at = bucket(n);
    while (keys_[at] != kNone) at = (at + 1) & mask_;
    keys_[at] = n;
    slots_[at] = slots[b];
    where_.push_back(static_cast<uint32_t>(at));
  }
}

void WalkLevel::forget_places() {
  if (dense_) {
    for (uint32_t n : nodes_) slots_[n] = kNone;
    return;
  }
  for (uint32_t b : where_) keys_[b] = kNone;
  where_.clear();
}

uint64_t WalkLevel::total() const {
  uint64_t sum = 0;
  for (uint64_t w : walks_) sum = saturating_add(sum, w);
  return sum;
}

std::vector<uint64_t> WalkLevel::by_number(std::size_t size) const {
  std::vector<uint64_t> out(size, 0);
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i] >= out.size()) out.resize(std::size_t{nodes_[i]} + 1, 0);
    out[nodes_[i]] = walks_[i];
  }
  return out;
}

}  // namespace zorbel::walker
