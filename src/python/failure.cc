#include "python/failure.h"

#include <exception>
#include <new>

namespace zorbel::py {

Failure storage_failure(const StorageError& e) {
  return Failure{Failure::Kind::Runtime, "zorbel storage error: " + e.to_string()};
}

PyObject* raise_failure(const Failure& f) {
  PyObject* cls = PyExc_RuntimeError;
  switch (f.kind) {
    case Failure::Kind::Runtime: cls = PyExc_RuntimeError; break;
    case Failure::Kind::Value: cls = PyExc_ValueError; break;
    case Failure::Kind::Type: cls = PyExc_TypeError; break;
    case Failure::Kind::Import: cls = PyExc_ImportError; break;
  }
  // The text goes through a str object so that any bytes, even invalid
  // UTF-8 from the store, make a valid message.
  PyRef msg = PyRef::steal(PyUnicode_DecodeUTF8(f.message.data(),
                                                static_cast<Py_ssize_t>(f.message.size()), "replace"));
  if (!msg) return nullptr;
  PyErr_SetObject(cls, msg.get());
  return nullptr;
}

PyObject* raise_cpp_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    // A Python error that the failing code had set already is replaced. The
    // message is built by Python: nothing here may throw again.
    PyErr_Clear();
    PyErr_Format(PyExc_RuntimeError, "zorbel internal error: %s", e.what());
  } catch (...) {
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, "zorbel internal error: unknown exception");
  }
  return nullptr;
}

}  // namespace zorbel::py
