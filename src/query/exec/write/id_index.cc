/*
 * Maps node ids to list positions by linear probing: a search starts at the hashed slot and steps
 * forward, wrapping at the end, until it meets the id or an empty slot. Entries are never removed,
 * so an empty slot proves absence.
 */
#include "query/exec/write/id_index.h"

#include <cstring>

namespace zorbel::writer {

std::size_t IdIndex::hash(const NodeId& id) {
  // Ids need not be random (callers may give their own): both halves mixed.
  return NodeIdHash()(id);
}

std::size_t IdIndex::find(const NodeId& id) const {
  // Before the first insert there are no slots, and the mask would wrap around.
  if (size_ == 0) return npos;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash(id) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.position_plus_one == 0) return npos;
    if (slot.id == id) return static_cast<std::size_t>(slot.position_plus_one - 1);
  }
}

std::pair<std::size_t, bool> IdIndex::insert(const NodeId& id, std::size_t position) {
  // Keeps half the slots empty so that probing ends: with 16 slots, the insert that finds 8
  // entries grows to 32.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash(id) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.position_plus_one == 0) {
      slot.id = id;
      slot.position_plus_one = static_cast<uint64_t>(position) + 1;
      ++size_;
      return {position, true};
    }
    if (slot.id == id) return {static_cast<std::size_t>(slot.position_plus_one - 1), false};
  }
}

void IdIndex::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.position_plus_one == 0) continue;
    std::size_t i = hash(slot.id) & mask;
    while (slots_[i].position_plus_one != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

}  // namespace zorbel::writer
