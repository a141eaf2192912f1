// Vectors of many cells that kernels fill once. A fresh buffer of a few
// megabytes is asked to be backed by huge pages, so that writing a column
// of a million cells takes a few page faults instead of thousands. A
// larger one gets ordinary pages, first written on a few threads, so that
// the system clears them in parallel rather than on the one thread that
// fills the cells: where memory is fragmented, a huge-page fault waits for
// the system to compact memory, which made the first write of a 360 MB
// text take 100-400 ms, against 100-190 ms touched on threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "core/touch_pages.h"

namespace zorbel::batch {

// Buffers from this size are hinted, and from the second one touched on
// threads instead.
inline constexpr std::size_t kFreshHintFrom = std::size_t{4} << 20;
inline constexpr std::size_t kFreshTouchFrom = kTouchPagesFrom;

// Asks that the whole huge pages inside [data, data + bytes) be backed by
// huge pages when first written (a hint; nothing happens where it is not
// supported or the range holds no whole huge page).
void advise_huge_pages(void* data, std::size_t bytes);

// Readies the room of a buffer of `bytes` about to be filled, as above.
void prepare_fresh(void* data, std::size_t bytes);

// `n` cells holding `fill`, in memory readied as above when it is large.
template <typename T>
std::vector<T> fresh_vector(std::size_t n, const T& fill = T()) {
  std::vector<T> v;
  if (n * sizeof(T) >= kFreshHintFrom) {
    v.reserve(n);
    prepare_fresh(v.data(), n * sizeof(T));
  }
  v.resize(n, fill);
  return v;
}

// Room for `n` cells in `v`, empty, readied as above when it is large (for
// a vector filled by appending).
template <typename T>
void reserve_fresh(std::vector<T>& v, std::size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(n);
  if (n * sizeof(T) >= kFreshHintFrom && v.empty()) prepare_fresh(v.data(), n * sizeof(T));
}

// Walks the cells from[rows[0]], from[rows[1]], ... for a vector to copy
// from: a forward iterator, so the vector counts them first and copies
// straight into its room.
template <typename T>
struct PickedCells {
  using iterator_category = std::forward_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = const T&;

  const T* from = nullptr;
  const uint32_t* at = nullptr;

  reference operator*() const { return from[*at]; }
  PickedCells& operator++() {
    ++at;
    return *this;
  }
  PickedCells operator++(int) {
    PickedCells before = *this;
    ++at;
    return before;
  }
  bool operator==(const PickedCells& other) const { return at == other.at; }
};

// The cells from[rows[0]], from[rows[1]], ... as a vector, each written
// once: the room is copied into as it is, not filled first, and readied as
// above when it is large.
template <typename T>
std::vector<T> picked_vector(const T* from, std::span<const uint32_t> rows) {
  std::vector<T> v;
  reserve_fresh(v, rows.size());
  v.assign(PickedCells<T>{from, rows.data()}, PickedCells<T>{from, rows.data() + rows.size()});
  return v;
}

// `n` zero characters, in memory readied as above when it is large, for a
// kernel to write texts into.
std::string fresh_text(std::size_t n);

}  // namespace zorbel::batch
