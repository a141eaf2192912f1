// The session lock: a mutex that serves its waiters in the order in which
// they asked, and a value that is reachable only while holding one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace zorbel {

class FifoMutex {
 public:
  void lock() {
    std::unique_lock<std::mutex> l(mu_);
    const uint64_t ticket = next_ticket_++;
    cv_.wait(l, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++serving_;
    }
    cv_.notify_all();
  }
  // Callers waiting for the lock, not counting the holder.
  uint64_t waiters() const {
    std::lock_guard<std::mutex> l(mu_);
    return next_ticket_ - serving_ - (next_ticket_ > serving_ ? 1 : 0);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

// A T behind a FifoMutex. Every use goes through a Guard.
template <typename T>
class Exclusive {
 public:
  template <typename... Args>
  explicit Exclusive(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Guard {
   public:
    explicit Guard(Exclusive& owner) : owner_(&owner) { owner_->mu_.lock(); }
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
  uint64_t waiters() const { return mu_.waiters(); }

 private:
  FifoMutex mu_;
  T value_;
};

}  // namespace zorbel
