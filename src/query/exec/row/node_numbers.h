// Dense numbers for node ids, so that walks over many nodes keep their
// counts in flat arrays.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/node_id.h"

namespace zorbel::walker {

// An open-addressing map from node ids to 32-bit numbers, for the hot
// lookups of walk counting: one probe into flat arrays, ids compared as two
// words.
class IdIndex {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;

  // The number stored for `id`, or kAbsent.
  uint32_t find(const NodeId& id) const {
    if (values_.empty()) return kAbsent;
    const Key k = key_of(id);
    for (std::size_t i = slot_of(k);; i = (i + 1) & mask_) {
      if (values_[i] == kAbsent) return kAbsent;
      if (keys_[i] == k) return values_[i];
    }
  }
  // Stores `value` (not kAbsent) for `id` unless it has one; returns the
  // number now stored.
  uint32_t insert(const NodeId& id, uint32_t value);
  // Makes room for `count` ids in all, so that inserting up to that many
  // moves no slot.
  void reserve(std::size_t count);
  // Asks for the first slot `id` probes to be brought into the cache.
  void prefetch(const NodeId& id) const {
    if (values_.empty()) return;
    const std::size_t i = slot_of(key_of(id));
    __builtin_prefetch(&keys_[i]);
    __builtin_prefetch(&values_[i]);
  }
  std::size_t size() const { return size_; }

 private:
  struct Key {
    uint64_t hi = 0, lo = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  static Key key_of(const NodeId& id) {
    Key k;
    std::memcpy(&k.hi, id.data(), 8);
    std::memcpy(&k.lo, id.data() + 8, 8);
    return k;
  }
  std::size_t slot_of(const Key& k) const {
    return static_cast<std::size_t>(mix64(k.hi ^ mix64(k.lo))) & mask_;
  }
  void grow() { rehash(std::max<std::size_t>(64, values_.size() * 2)); }
  void rehash(std::size_t capacity);

  std::vector<Key> keys_;
  std::vector<uint32_t> values_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace zorbel::walker
