// The shared-borrow counter of an instance of the module's classes.
#pragma once

#include <cstdint>

namespace zorbel::py {

// Counts the calls in progress on one instance (0 = free). Touched only with
// the interpreter lock held.
class SharedBorrow {
 public:
  explicit SharedBorrow(int64_t& counter) : counter_(counter) { ++counter_; }
  ~SharedBorrow() { --counter_; }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  int64_t& counter_;
};

}  // namespace zorbel::py
