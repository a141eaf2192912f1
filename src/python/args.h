// Argument binding and extraction for the methods of the module's classes.
//
// Binding maps positional and keyword arguments to parameter names with the
// usual Python messages; extraction checks the kind of each argument and
// reports a wrong kind as TypeError "argument 'name': 'T' object cannot be
// converted to 'K'".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "python/py_ref.h"

namespace zorbel::py {

// The parameters of one callable. `call_name` is how messages name it, e.g.
// "Client.upsert_node()".
struct ParamSpec {
  const char* call_name;
  std::span<const char* const> names;
  size_t required;  // the first `required` names have no default
};

// Binds a vectorcall-style argument list. `out` gets one borrowed object per
// parameter, nullptr for an absent optional one. False with TypeError set on
// a missing, surplus, duplicated or unknown argument.
bool bind_fastcall(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, std::span<PyObject*> out);

// The same for a tuple and an optional dict (the constructor slot).
bool bind_tuple(const ParamSpec& spec, PyObject* args, PyObject* kwargs, std::span<PyObject*> out);

// "'T' object cannot be converted to 'K'" with T the qualified name of the
// object's type. Empty with a Python error set if the name cannot be read.
std::optional<std::string> wrong_kind_message(PyObject* obj, const char* expected);

// Raises TypeError with the wrong-kind message, no argument prefix. Returns
// false.
bool raise_wrong_kind(PyObject* obj, const char* expected);

// The UTF-8 text of a str. A non-str raises the wrong-kind TypeError naming
// `arg` (or without prefix when `arg` is null); a str that does not encode
// raises Python's UnicodeEncodeError.
std::optional<std::string> extract_text(PyObject* obj, const char* arg);

// `obj` when it is a dict (or subclass), else the argument TypeError.
bool check_dict_arg(PyObject* obj, const char* arg);

// `obj` when it is a list (or subclass), else the argument TypeError.
bool check_list_arg(PyObject* obj, const char* arg);

// An unsigned 64-bit integer through __index__. A TypeError gets the
// argument prefix; OverflowError passes unchanged.
std::optional<uint64_t> extract_u64(PyObject* obj, const char* arg);

// Calls visit(key, value) for each entry of a dict, holding references to
// both; visit returns false with the Python error set to stop. Converting a
// value may run Python code that changes the dict: a change of its size is
// the RuntimeError Python raises for it.
template <typename Visit>
bool visit_dict(PyObject* dict, Visit&& visit) {
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t pos = 0;
  PyObject* borrowed_key = nullptr;
  PyObject* borrowed_value = nullptr;
  while (PyDict_Next(dict, &pos, &borrowed_key, &borrowed_value)) {
    PyRef key = PyRef::borrow(borrowed_key);
    PyRef value = PyRef::borrow(borrowed_value);
    if (!visit(key.get(), value.get())) return false;
    if (PyDict_Size(dict) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return false;
    }
  }
  return true;
}

}  // namespace zorbel::py
