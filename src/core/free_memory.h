// Handing memory the allocator keeps free back to the system.
//
// The allocator keeps what the engine frees for later allocations, so a call
// that built and dropped a large working set leaves the process holding it
// although nothing uses it. Handing it back walks the allocator's free
// memory: that costs far less than the fresh pages that made it, but more
// than a small call, so it is done only after a call that took much fresh
// memory, and when a result such a call made is let go.
//
// Fresh memory is counted as the pages the process touched for the first
// time (minor page faults, all threads together), which is cheap to read.
// Where the allocator offers no way to hand memory back, all of this does
// nothing.
#pragma once

#include <cstdint>

namespace zorbel {

// Fresh memory from which a call counts as large.
inline constexpr uint64_t kLargeCallBytes = uint64_t{64} << 20;

// Bytes of pages the process has touched for the first time so far.
uint64_t fresh_page_bytes();

// Hands what the allocator keeps free back to the system (the free memory
// of its arenas, and what it can of the free top of the main one).
void release_free_memory();

// Sets the allocator up, once per process, so that what the engine frees
// can be handed back: its threads share two arenas (release_free_memory
// cannot hand back the free top of the others, which the many short-lived
// threads of bulk work would otherwise each leave behind), and blocks of a
// megabyte or more are mapped on their own, so that freeing one returns it
// at once instead of raising the bar below which memory stays. Where the
// process's environment sets the allocator up itself, it is left alone.
void configure_allocator();

// Fresh memory taken from construction on.
class FreshPages {
 public:
  FreshPages() : start_(fresh_page_bytes()) {}
  uint64_t taken() const { return fresh_page_bytes() - start_; }
  // Whether what was taken makes the call large.
  bool large() const { return taken() >= kLargeCallBytes; }

 private:
  uint64_t start_;
};

}  // namespace zorbel
