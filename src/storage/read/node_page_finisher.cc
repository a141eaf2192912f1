#include "storage/read/node_page_finisher.h"

#include <system_error>
#include <utility>

namespace zorbel {

NodePageFinisher::~NodePageFinisher() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void NodePageFinisher::post(const std::shared_ptr<const NodeColumnPage>& page) {
  if (!page) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    // The oldest page waiting gives way: its lookup is done.
    if (waiting_.size() >= kMaxWaiting) waiting_.pop_front();
    if (!started_) {
      started_ = true;
      try {
        worker_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // No thread to be had: pages stay as their lookups leave them.
        stopping_ = true;
        return;
      }
    }
    waiting_.push_back(page);
    ++posted_;
  }
  wake_.notify_one();
}

void NodePageFinisher::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    // The newest first: a lookup is about to read it.
    std::shared_ptr<const NodeColumnPage> page = waiting_.back().lock();
    waiting_.pop_back();
    // A part at a time. Between parts, a page handed over since this one
    // was taken goes first, this one waiting behind it. The count is read
    // under the lock, as post() changes it under the lock.
    const uint64_t posted = posted_;
    lock.unlock();
    bool more = page && page->advance();
    lock.lock();
    while (more && !stopping_ && posted_ == posted) {
      lock.unlock();
      more = page->advance();
      lock.lock();
    }
    if (more && !stopping_) {
      waiting_.insert(waiting_.end() - 1, page);
      if (waiting_.size() > kMaxWaiting) waiting_.pop_front();
    }
    lock.unlock();
    page.reset();
    lock.lock();
  }
}

}  // namespace zorbel
