// Box<T>: an owned heap value with value semantics. Copying a box copies the
// value it holds; comparing two boxes compares their values. A box is never
// empty except after it has been moved from.
#pragma once

#include <memory>
#include <utility>

namespace zorbel {

template <typename T>
class Box {
 public:
  Box(const T& v) : p_(new T(v)) {}        // NOLINT implicit
  Box(T&& v) : p_(new T(std::move(v))) {}  // NOLINT implicit
  Box(const Box& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
  Box(Box&& o) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_.reset(o.p_ ? new T(*o.p_) : nullptr);
    return *this;
  }
  Box& operator=(Box&& o) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }
  // False only for a moved-from box.
  explicit operator bool() const { return p_ != nullptr; }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace zorbel
