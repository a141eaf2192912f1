/*
 * Stores entries by key and keeps a running estimate of their size, in which an entry without a
 * payload counts only its key and fixed cost.
 */
#include "storage/memtable.h"

#include <utility>

namespace zorbel {

uint64_t Memtable::key_size(const MemKey& key) {
  if (key.is_node()) return key.as_node().label.size() + 16;
  return key.as_edge().edge_type.size() + 32;
}

std::optional<MemValue> Memtable::insert(MemKey key, uint64_t lsn, std::optional<Bytes> payload) {
  const uint64_t new_len = payload ? payload->size() : 0;
  const uint64_t entry_size = key_size(key) + new_len + 24;
  std::optional<MemValue> replaced =
      entries_.insert_or_assign(std::move(key), MemValue{lsn, std::move(payload)});
  if (replaced) {
    const uint64_t old_len = replaced->payload ? replaced->payload->size() : 0;
    // Key and fixed cost are already counted, so replacing 100 bytes by 40 takes off 60.
    approx_bytes_ = approx_bytes_ + new_len - old_len;
  } else {
    approx_bytes_ += entry_size;
  }
  return replaced;
}

}  // namespace zorbel
