// The second-level cache of node lookups, shared by every snapshot of a
// writer session and keyed by manifest version, label and id.
#pragma once

#include <cstdint>

namespace zorbel {

class NodeCache {
 public:
  // A budget of 0 is raised to 1.
  explicit NodeCache(uint64_t budget_bytes) : budget_bytes_(budget_bytes == 0 ? 1 : budget_bytes) {}
  uint64_t budget_bytes() const { return budget_bytes_; }

 private:
  uint64_t budget_bytes_;
};

}  // namespace zorbel
