// The memory pool of decoded row groups: blocks of a megabyte and more are
// mapped pages of their own, which grow in place (the kernel moves page
// tables, no bytes are copied) while a column reader appends to them; the
// smaller ones come from Arrow's system allocator.
#pragma once

namespace arrow {
class MemoryPool;
}  // namespace arrow

namespace zorbel {

// One pool for the process: buffers keep a plain pointer to their pool and
// may outlive any reader, so it is never destroyed.
arrow::MemoryPool* block_memory_pool();

// Unmaps the freed blocks the pool keeps for reuse.
void release_kept_blocks();

}  // namespace zorbel
