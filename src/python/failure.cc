#include "python/failure.h"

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

}  // namespace zorbel::py
