// Runs a loop over [0, n) in contiguous chunks on a few short-lived threads,
// for bulk work on data that the threads only read or write in disjoint
// parts. Small inputs, and any chunk whose thread cannot be started, run on
// the calling thread, so the work is done either way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zorbel {

// The most threads a chunked loop uses, the caller's included. The count
// of processors is read once: reading it costs a file read each time.
inline size_t chunk_threads() {
  static const size_t threads = [] {
    const unsigned hw = std::thread::hardware_concurrency();
    return std::clamp<size_t>(hw == 0 ? 1 : hw, 1, 8);
  }();
  return threads;
}

// Calls fn(begin, end) for chunks covering [0, n) of at least `min_chunk`
// items each (but one). `fn` must not throw; chunks may run concurrently.
template <typename Fn>
void for_each_chunk(size_t n, size_t min_chunk, Fn&& fn) {
  const size_t chunks = n / std::max<size_t>(1, min_chunk);
  const size_t threads = chunks <= 1 ? 1 : std::min(chunk_threads(), chunks);
  if (threads <= 1) {
    if (n > 0) fn(size_t{0}, n);
    return;
  }
  const size_t step = (n + threads - 1) / threads;
  std::vector<std::thread> started;
  started.reserve(threads - 1);
  std::vector<std::pair<size_t, size_t>> inline_chunks;
  for (size_t t = 1; t < threads; ++t) {
    const size_t begin = std::min(n, t * step), end = std::min(n, begin + step);
    if (begin >= end) break;
    try {
      started.emplace_back([&fn, begin, end] { fn(begin, end); });
    } catch (const std::system_error&) {
      inline_chunks.emplace_back(begin, end);
    }
  }
  fn(size_t{0}, std::min(n, step));
  for (const auto& [begin, end] : inline_chunks) fn(begin, end);
  for (std::thread& t : started) t.join();
}

// Calls first() and second(), the second on a thread of its own when one
// can be started, for two pieces of work that share nothing they write.
// Neither may throw.
template <typename First, typename Second>
void run_both(First&& first, Second&& second) {
  for_each_chunk(2, 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (i == 0) {
        first();
      } else {
        second();
      }
    }
  });
}

}  // namespace zorbel
