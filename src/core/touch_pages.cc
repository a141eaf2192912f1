#include "core/touch_pages.h"

#include "core/parallel_chunks.h"

namespace zorbel {

void touch_pages(void* data, std::size_t bytes) {
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kPagesPerChunk = (std::size_t{8} << 20) / kPage;
  // Volatile, so that the writes to storage nothing reads yet are made.
  volatile char* const at = static_cast<char*>(data);
  const std::size_t pages = (bytes + kPage - 1) / kPage;
  for_each_chunk(pages, kPagesPerChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) at[p * kPage] = 0;
  });
}

}  // namespace zorbel
