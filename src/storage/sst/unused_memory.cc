/*
 * Drops the pools' memory first, then asks the allocator to give up its own.
 */
#include "storage/sst/unused_memory.h"

#include <arrow/memory_pool.h>

#include "storage/sst/block_pool.h"

namespace zorbel {

void release_unused_memory() {
  release_kept_blocks();
  arrow::default_memory_pool()->ReleaseUnused();
  release_free_memory();
}

}  // namespace zorbel
