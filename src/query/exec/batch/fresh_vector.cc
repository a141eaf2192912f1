/*
 * Picks by size how a large buffer is readied before its first write: touched on threads, hinted
 * for huge pages, or left alone.
 */
#include "query/exec/batch/fresh_vector.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zorbel::batch {

void advise_huge_pages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(data);
  // The start rounds up and the end down: a buffer from 3 MiB to 9 MiB is hinted from 4 to 8.
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (first >= last) return;
  // Only a hint: a refusal leaves ordinary pages.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

void prepare_fresh(void* data, std::size_t bytes) {
  if (bytes >= kFreshTouchFrom) {
    touch_pages(data, bytes);
  } else if (bytes >= kFreshHintFrom) {
    advise_huge_pages(data, bytes);
  }
}

std::string fresh_text(std::size_t n) {
  std::string text;
  if (n >= kFreshHintFrom) {
    // Room comes first, so the pages are readied before resize writes them.
    text.reserve(n);
    prepare_fresh(text.data(), n);
  }
  text.resize(n);
  return text;
}

}  // namespace zorbel::batch
