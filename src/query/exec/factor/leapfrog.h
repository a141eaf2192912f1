// The intersection of sorted lists, by a merge or with galloping seeks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorbel::leapfrog {

// The first position at or after `from` in the ascending `ids` whose entry
// is not below `target`: doubling steps, then a binary search. For node ids
// and for dense node numbers alike.
template <typename T>
std::size_t gallop(std::span<const T> ids, std::size_t from, const T& target) {
  std::size_t low = from;
  std::size_t step = 1;
  while (low + step < ids.size() && ids[low + step] < target) {
    low += step;
    step *= 2;
  }
  const std::size_t high = std::min(low + step, ids.size());
  auto first = ids.begin() + static_cast<std::ptrdiff_t>(low);
  auto last = ids.begin() + static_cast<std::ptrdiff_t>(high);
  return static_cast<std::size_t>(std::lower_bound(first, last, target) - ids.begin());
}

// How much longer one list must be than the other for a gallop through it
// to beat a merge of the two.
inline constexpr std::size_t kGallopRatio = 16;

// The entries of both `a` and `b` (each ascending, without duplicates),
// ascending, appended to `out`: a branch-free merge when the lengths are
// alike, else each entry of the shorter sought in the longer by a gallop.
// Returns the number of entries read, a measure of the work done.
template <typename T>
uint64_t intersect_two(std::span<const T> a, std::span<const T> b, std::vector<T>& out) {
  if (a.size() > b.size()) std::swap(a, b);
  if (a.empty()) return 0;
  if (b.size() / kGallopRatio > a.size()) {
    uint64_t visited = 0;
    std::size_t pos = 0;
    for (const T& x : a) {
      ++visited;
      pos = gallop(b, pos, x);
      if (pos == b.size()) break;
      if (b[pos] == x) out.push_back(x);
    }
    return visited;
  }
  const std::size_t start = out.size();
  out.resize(start + a.size());
  T* dst = out.data() + start;
  std::size_t i = 0, j = 0, k = 0;
  while (i < a.size() && j < b.size()) {
    const T x = a[i], y = b[j];
    dst[k] = x;
    k += x == y ? 1 : 0;
    i += x < y || x == y ? 1 : 0;
    j += y < x || x == y ? 1 : 0;
  }
  out.resize(start + k);
  return i + j;
}

// The entries present in all of `lists` (each ascending, without
// duplicates), ascending, into `out` (cleared first), shortest list first.
// Returns the number of entries read, a measure of the work done.
template <typename T>
uint64_t intersect_spans(const std::vector<std::span<const T>>& lists, std::vector<T>& out) {
  out.clear();
  if (lists.empty()) return 0;
  std::vector<std::span<const T>> order(lists);
  std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) { return x.size() < y.size(); });
  if (order.size() == 1) {
    out.assign(order[0].begin(), order[0].end());
    return order[0].size();
  }
  uint64_t visited = intersect_two(order[0], order[1], out);
  std::vector<T> next;
  for (std::size_t i = 2; i < order.size() && !out.empty(); ++i) {
    next.clear();
    visited += intersect_two(std::span<const T>(out), order[i], next);
    out.swap(next);
  }
  return visited;
}

}  // namespace zorbel::leapfrog
