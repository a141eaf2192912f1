#include "python/bridge.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "storage/sst/unused_memory.h"

namespace zorbel::py {
namespace {

// At most this many threads; each runs one query at a time. Jobs beyond
// that wait in the queue.
constexpr size_t kMaxThreads = 512;

class Bridge {
 public:
  void submit(std::function<void()> job) {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(std::move(job));
    // A new thread when every thread is busy: a queued query may have to
    // wait for a session lock that a running one holds.
    if (idle_ == 0 && threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { run(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

  bool enter_python() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    ++in_python_;
    return true;
  }

  void leave_python() {
    std::lock_guard<std::mutex> l(mu_);
    if (--in_python_ == 0) left_python_.notify_all();
  }

  void close() {
    std::unique_lock<std::mutex> l(mu_);
    closed_ = true;
    left_python_.wait(l, [&] { return in_python_ == 0; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(l, [&] { return !queue_.empty(); });
      --idle_;
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      {
        // What a large query freed (into this thread's own allocator arena
        // too) is handed back once it is done.
        ReleaseAfterLargeCall release;
        job();
        job = nullptr;
      }
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable left_python_;
  size_t in_python_ = 0;
  bool closed_ = false;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

// Built on first use and never destroyed: its threads outlive every Client
// and run until the process ends.
Bridge& bridge() {
  static Bridge* instance = new Bridge();
  return *instance;
}

}  // namespace

void bridge_submit(std::function<void()> job) { bridge().submit(std::move(job)); }

bool bridge_enter_python() { return bridge().enter_python(); }

void bridge_leave_python() { bridge().leave_python(); }

void bridge_close() { bridge().close(); }

}  // namespace zorbel::py
