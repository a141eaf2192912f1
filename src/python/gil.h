// Runs engine work with the interpreter lock released.
#pragma once

#include "python/py_ref.h"
#include "storage/sst/unused_memory.h"

namespace zorbel::py {

// Releases the interpreter lock for the life of the object.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Calls `f` without the interpreter lock and returns its result. `f` must
// not touch Python objects. When `f` took much fresh memory, what the engine
// and the allocator keep free is handed back before the lock is taken again.
template <typename F>
auto without_gil(F&& f) {
  GilRelease released;
  ReleaseAfterLargeCall release;
  return f();
}

}  // namespace zorbel::py
