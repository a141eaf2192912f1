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

}  // namespace zorbel::py
