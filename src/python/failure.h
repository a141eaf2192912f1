// Failures met while the interpreter lock is released are carried as an
// exception class and a text; the Python exception is made once the lock is
// held again.
#pragma once

#include <string>

#include "core/error.h"
#include "python/py_ref.h"

namespace zorbel::py {

struct Failure {
  enum class Kind { Runtime, Value, Type, Import };
  Kind kind = Kind::Runtime;
  std::string message;
};

// A storage error as the binding reports it: RuntimeError with the
// "zorbel storage error: " prefix.
Failure storage_failure(const StorageError& e);

// Sets the Python exception for `f` and returns nullptr. Needs the
// interpreter lock.
PyObject* raise_failure(const Failure& f);

// Sets the Python exception for the C++ exception being handled:
// MemoryError for std::bad_alloc, RuntimeError otherwise. Call only from a
// catch block, with the interpreter lock held. Returns nullptr.
PyObject* raise_cpp_exception() noexcept;

// Every function that Python calls into goes through `entry<f>`: it calls f
// and turns a C++ exception that escapes it into a Python exception, so no
// exception ever reaches the interpreter. Locks released by f (the
// interpreter lock among them) are taken back as the exception unwinds.
template <auto F>
struct Entry;

template <typename... Args, PyObject* (*F)(Args...)>
struct Entry<F> {
  static PyObject* call(Args... args) noexcept {
    try {
      return F(args...);
    } catch (...) {
      return raise_cpp_exception();
    }
  }
};

template <auto F>
inline constexpr auto entry = &Entry<F>::call;

}  // namespace zorbel::py
