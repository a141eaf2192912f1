// SideThreads: work run on threads beside the caller's.
#pragma once

#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zorbel::walker {

// Threads reading beside the caller. Each is joined before the object is
// gone, a throw on the caller's thread included, and what one throws (out
// of memory) is kept to be thrown again on the caller's thread.
class SideThreads {
 public:
  explicit SideThreads(std::size_t most) { threads_.reserve(most); }
  SideThreads(const SideThreads&) = delete;
  SideThreads& operator=(const SideThreads&) = delete;
  ~SideThreads() { join(); }

  // Runs `work` on a thread of its own; false when none could be started
  // (or more than `most` were asked for), and then nothing ran.
  template <typename Work>
  bool start(Work work) {
    if (threads_.size() == threads_.capacity()) return false;
    try {
      threads_.emplace_back([this, work = std::move(work)]() mutable {
        try {
          work();
        } catch (...) {
          keep(std::current_exception());
        }
      });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Joins every thread, then throws again what the first to fail threw.
  void finish() {
    join();
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  }

 private:
  void join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  void keep(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thrown_) thrown_ = std::move(e);
  }

  std::mutex mutex_;
  std::exception_ptr thrown_;
  std::vector<std::thread> threads_;
};

}  // namespace zorbel::walker
