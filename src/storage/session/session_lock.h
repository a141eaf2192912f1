// The session lock: a mutex that serves its waiters in the order in which
// they asked, and a value that is reachable only while holding one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace zorbel {

class FifoMutex {
 public:
  void lock() {
    std::unique_lock<std::mutex> l(mu_);
    const uint64_t ticket = next_ticket_++;
    cv_.wait(l, [&] { return serving_ == ticket; });
  }
  // Waits like lock(), checking `abandon()` every `poll` while it waits.
  // Once that is true the caller gives up its place and gets false; the
  // waiters behind it move up.
  template <typename Abandon>
  bool lock_unless(Abandon&& abandon, std::chrono::milliseconds poll) {
    std::unique_lock<std::mutex> l(mu_);
    const uint64_t ticket = next_ticket_++;
    while (!cv_.wait_for(l, poll, [&] { return serving_ == ticket; })) {
      if (abandon()) {
        abandoned_.insert(ticket);
        return false;
      }
    }
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++serving_;
      // Skip the places of waiters that gave up.
      for (auto it = abandoned_.find(serving_); it != abandoned_.end(); it = abandoned_.find(serving_)) {
        abandoned_.erase(it);
        ++serving_;
      }
    }
    cv_.notify_all();
  }
  // Callers waiting for the lock, not counting the holder.
  uint64_t waiters() const {
    std::lock_guard<std::mutex> l(mu_);
    return next_ticket_ - serving_ - (next_ticket_ > serving_ ? 1 : 0) - abandoned_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  // Tickets of waiters that gave up before their turn.
  std::set<uint64_t> abandoned_;
};

// A T behind a FifoMutex. Every use goes through a Guard.
template <typename T>
class Exclusive {
  struct AlreadyLocked {};

 public:
  template <typename... Args>
  explicit Exclusive(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Guard {
   public:
    explicit Guard(Exclusive& owner) : owner_(&owner) { owner_->mu_.lock(); }
    Guard(Exclusive& owner, AlreadyLocked) : owner_(&owner) {}
    ~Guard() {
      if (owner_ != nullptr) owner_->mu_.unlock();
    }
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    Exclusive* owner_;
  };

  // Waits for the lock, in request order.
  Guard lock() { return Guard(*this); }
  // The same, unless `abandon()` turns true while waiting (polled every
  // `poll`): then nothing.
  template <typename Abandon>
  std::optional<Guard> lock_unless(Abandon&& abandon,
                                   std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    if (!mu_.lock_unless(abandon, poll)) return std::nullopt;
    return std::optional<Guard>(Guard(*this, AlreadyLocked{}));
  }
  uint64_t waiters() const { return mu_.waiters(); }

 private:
  FifoMutex mu_;
  T value_;
};

}  // namespace zorbel
