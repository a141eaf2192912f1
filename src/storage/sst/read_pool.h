// The memory pool that sorted-file reads decode into where they name no pool
// of their own.
//
// Arrow's default pool keeps what a thread frees for that thread's next
// allocations, so what the engine's worker threads decoded during a large
// read stays resident after the call, out of reach of anything that hands
// memory back. The system allocator's free memory is handed back after a
// large call (release_free_memory), and it serves a thread's blocks from
// memory other threads freed.
#pragma once

#include <arrow/memory_pool.h>

namespace zorbel {

inline arrow::MemoryPool* read_memory_pool() { return arrow::system_memory_pool(); }

}  // namespace zorbel
