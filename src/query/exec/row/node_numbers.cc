/*
 * Inserts into a linear-probing table held in two parallel arrays, keys_ and values_, where a slot
 * is free exactly when its value is kAbsent. The table grows before an insert could pass half
 * full, so a probe always meets a free slot and ends.
 */
#include "query/exec/row/node_numbers.h"

#include <algorithm>

namespace zorbel::walker {

uint32_t IdIndex::insert(const NodeId& id, uint32_t value) {
  if ((size_ + 1) * 2 > values_.size()) grow();
  const Key k = key_of(id);
  for (std::size_t i = slot_of(k);; i = (i + 1) & mask_) {
    if (values_[i] == kAbsent) {
      keys_[i] = k;
      values_[i] = value;
      ++size_;
      return value;
    }
    if (keys_[i] == k) return values_[i];
  }
}

void IdIndex::reserve(std::size_t count) {
  // Slots stay at most half full, as insert keeps them.
  std::size_t capacity = std::max<std::size_t>(64, values_.size());
  while (count * 2 > capacity) capacity *= 2;
  if (capacity > values_.size()) rehash(capacity);
}

void IdIndex::rehash(std::size_t capacity) {
  std::vector<Key> keys(capacity);
  std::vector<uint32_t> values(capacity, kAbsent);
  keys.swap(keys_);
  values.swap(values_);
  mask_ = capacity - 1;
  size_ = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == kAbsent) continue;
    // The old table held no key twice, so only a free slot is sought.
    for (std::size_t j = slot_of(keys[i]);; j = (j + 1) & mask_) {
      if (values_[j] == kAbsent) {
        keys_[j] = keys[i];
        values_[j] = values[i];
        ++size_;
        break;
      }
    }
  }
}

}  // namespace zorbel::walker
