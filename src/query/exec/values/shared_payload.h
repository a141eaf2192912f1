// SharedPayload<T>: a heap value with value semantics whose copies share
// one payload until one of them is changed. Copying costs a reference count
// instead of a deep copy; changing a shared payload copies it first, so no
// holder ever sees another's change. A payload is never empty except after
// it has been moved from.
#pragma once

#include <memory>
#include <utility>

namespace zorbel {

template <typename T>
class SharedPayload {
 public:
  SharedPayload(T v) : p_(std::make_shared<T>(std::move(v))) {}  // NOLINT implicit

  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  // The payload for changing: a payload shared with another holder is
  // copied first.
  T& mut() {
    if (p_.use_count() > 1) p_ = std::make_shared<T>(*p_);
    return *p_;
  }

  friend bool operator==(const SharedPayload& a, const SharedPayload& b) {
    if (a.p_ == b.p_) return true;
    if (!a.p_ || !b.p_) return false;
    return *a.p_ == *b.p_;
  }

 private:
  std::shared_ptr<T> p_;
};

}  // namespace zorbel
