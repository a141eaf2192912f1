// Keeps C++ exceptions out of Python's C API: each entry point of the module
// runs its body through guarded().
#pragma once

#include <exception>
#include <new>

#include "python/py_ref.h"

namespace zorbel::py {

// Runs `body` (which returns a new reference or nullptr with an error set);
// std::bad_alloc becomes MemoryError, any other exception RuntimeError.
template <typename Body>
auto guarded(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unexpected internal error");
  }
  return decltype(body())();
}

}  // namespace zorbel::py
