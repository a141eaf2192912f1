// Handing back, after a large call, what the engine's memory pools and the
// allocator keep free: the blocks of decoded row groups kept for reuse, what
// Arrow's default pool (which the sorted-file readers allocate from) keeps
// of freed memory, and the allocator's free memory.
#pragma once

#include "core/free_memory.h"

namespace zorbel {

// Hands it all back now.
void release_unused_memory();

// Hands it back at the end of a call (its destruction) when the call took
// much fresh memory (FreshPages::large); costs a cheap count otherwise.
class ReleaseAfterLargeCall {
 public:
  ReleaseAfterLargeCall() = default;
  ~ReleaseAfterLargeCall() {
    if (pages_.large()) release_unused_memory();
  }
  ReleaseAfterLargeCall(const ReleaseAfterLargeCall&) = delete;
  ReleaseAfterLargeCall& operator=(const ReleaseAfterLargeCall&) = delete;

 private:
  FreshPages pages_;
};

}  // namespace zorbel
