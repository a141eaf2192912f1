// The memory pool the sorted-file writers build their buffers in.
//
// A writer grows many large buffers (column and page buffers, dictionary
// tables, the IPC and file sinks), frees them and grows the next. Arrow's
// default pool returns such freed blocks to the system at once and maps
// fresh zeroed pages for the next one, which costs more than the writing
// does. The system allocator keeps freed blocks for reuse.
#pragma once

#include <arrow/memory_pool.h>

namespace zorbel {

inline arrow::MemoryPool* writer_memory_pool() { return arrow::system_memory_pool(); }

}  // namespace zorbel
