// Vectors of many cells that kernels fill once: their memory is asked to be
// backed by huge pages, so that writing a fresh column of a million cells
// takes a few page faults instead of thousands.
#pragma once

#include <cstddef>
#include <vector>

namespace zorbel::batch {

// Asks that the whole huge pages inside [data, data + bytes) be backed by
// huge pages when first written (a hint; nothing happens where it is not
// supported or the range holds no whole huge page).
void advise_huge_pages(void* data, std::size_t bytes);

// `n` cells holding `fill`, in memory hinted as above when it is large.
template <typename T>
std::vector<T> fresh_vector(std::size_t n, const T& fill = T()) {
  constexpr std::size_t kHintFrom = std::size_t{4} << 20;
  std::vector<T> v;
  if (n * sizeof(T) >= kHintFrom) {
    v.reserve(n);
    advise_huge_pages(v.data(), n * sizeof(T));
  }
  v.resize(n, fill);
  return v;
}

}  // namespace zorbel::batch
