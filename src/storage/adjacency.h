// The adjacency cache of edge lookups and its switch.
#pragma once

#include <cstdint>

namespace zorbel {

// Reads ZORBEL_ADJACENCY now: false only when it is exactly "0".
bool adjacency_enabled();

// Byte-budgeted cache of compressed-sparse-row adjacency, shared by every
// snapshot of a writer session. It starts empty.
class AdjacencyCache {
 public:
  // A budget of 0 is raised to 1.
  explicit AdjacencyCache(uint64_t budget_bytes) : budget_bytes_(budget_bytes == 0 ? 1 : budget_bytes) {}
  uint64_t budget_bytes() const { return budget_bytes_; }

 private:
  uint64_t budget_bytes_;
};

}  // namespace zorbel
