// Runs a few independent jobs on short-lived threads, the caller's thread
// taking a share; where no thread can be started, the caller runs them all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace zorbel {

// Runs job(i) for every i in [0, n) on up to `threads` threads; job(i) for
// different i must not touch the same state.
template <typename Job>
void run_side_by_side(size_t n, size_t threads, Job&& job) {
  threads = std::min(threads, n);
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) job(i);
    return;
  }
  auto run = [&job, n, threads](size_t first) {
    for (size_t i = first; i < n; i += threads) job(i);
  };
  std::vector<std::thread> workers;
  workers.reserve(threads);
  size_t started = 1;
  try {
    for (; started < threads; ++started) workers.emplace_back(run, started);
  } catch (const std::system_error&) {
    // No more threads to be had: this one takes their share.
  }
  for (size_t t = started; t < threads; ++t) run(t);
  run(0);
  for (std::thread& w : workers) w.join();
}

}  // namespace zorbel
