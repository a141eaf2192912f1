// IdIndex: the positions of node ids in a dense list, for the write state of
// one query, which looks up every node it writes a few times per row. Open
// addressing in one array: no allocation per entry, one probe run per
// lookup, and growing moves slots, not entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/node_id.h"

namespace zorbel::writer {

class IdIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The position of `id`, or npos.
  std::size_t find(const NodeId& id) const;
  // The position of `id`; when absent, `id` is added at `position` first.
  // The second member tells whether it was added.
  std::pair<std::size_t, bool> insert(const NodeId& id, std::size_t position);
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    NodeId id;
    uint64_t position_plus_one = 0;  // 0: empty
  };
  static std::size_t hash(const NodeId& id);
  void grow();

  std::vector<Slot> slots_;  // a power of two long, at most half full
  std::size_t size_ = 0;
};

}  // namespace zorbel::writer
