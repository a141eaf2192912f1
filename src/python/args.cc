/*
 * Turns the arguments CPython passes to a callable into a flat array with one slot per parameter,
 * and converts single objects to C++ values. Both binders clear the slots, fill them by position,
 * then by keyword, and finally look for required slots that are still null. A null slot is thus
 * the shared sign of "not given" that the duplicate and missing checks rely on. A failed call
 * leaves a Python exception pending and returns false or an empty optional.
 */
#include "python/args.h"

#include <vector>

namespace zorbel::py {
namespace {

// Only a count of exactly 1 drops the "s", so zero reads "0 positional arguments".
std::string plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'" as Python lists missing names.
std::string list_names(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out += ",";
      // With two names only " and " is added; with three, i = 1 gives ", " and i = 2 gives ", and
      // ".
      out += (i + 1 == names.size()) ? " and " : " ";
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

// The result is false in every case, so a caller can raise and fail in one return statement.
bool raise_type_error(const ParamSpec& spec, const std::string& tail) {
  std::string msg = std::string(spec.call_name) + " " + tail;
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}

// With 3 names, 1 of them required, and 4 given: "takes from 1 to 3 positional arguments but 4
// were given". The singular "was given" comes up only for a callable without parameters.
bool too_many_positional(const ParamSpec& spec, size_t given) {
  size_t n = spec.names.size();
  std::string takes = spec.required == n
                          ? "takes " + plural(n, "positional argument")
                          : "takes from " + std::to_string(spec.required) + " to " +
                                std::to_string(n) + " positional arguments";
  return raise_type_error(spec, takes + " but " + std::to_string(given) +
                                    (given == 1 ? " was given" : " were given"));
}

// Places keyword `name` (a str) with value `value`; false with TypeError set.
bool place_keyword(const ParamSpec& spec, PyObject* name, PyObject* value,
                   std::span<PyObject*> out) {
  for (size_t i = 0; i < spec.names.size(); ++i) {
    // The comparison needs a str, so a key of another type counts as unequal to every name and
    // ends in the unexpected-keyword error.
    int eq = PyUnicode_Check(name) ? PyUnicode_CompareWithASCIIString(name, spec.names[i]) : -1;
    if (eq == 0) {
      // The slot may have been filled by position or by an earlier keyword.
      if (out[i] != nullptr) {
        return raise_type_error(spec, std::string("got multiple values for argument '") +
                                          spec.names[i] + "'");
      }
      out[i] = value;
      return true;
    }
  }
  PyRef text = PyRef::steal(PyObject_Str(name));
  if (!text) return false;
  // The characters belong to `text`, which must outlive the message built from them.
  const char* utf8 = PyUnicode_AsUTF8(text.get());
  if (utf8 == nullptr) return false;
  return raise_type_error(spec, std::string("got an unexpected keyword argument '") + utf8 + "'");
}

bool check_missing(const ParamSpec& spec, std::span<PyObject*> out) {
  std::vector<const char*> missing;
  for (size_t i = 0; i < spec.required; ++i) {
    if (out[i] == nullptr) missing.push_back(spec.names[i]);
  }
  if (missing.empty()) return true;
  return raise_type_error(spec, "missing " +
                                    plural(missing.size(), "required positional argument") +
                                    ": " + list_names(missing));
}

}  // namespace

// Keyword values follow the positional ones in `args`: with nargs = 2 and kwnames ('c',), the
// value of c is args[2].
bool bind_fastcall(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, std::span<PyObject*> out) {
  for (auto& o : out) o = nullptr;
  size_t npos = static_cast<size_t>(nargs);
  // Checked before copying, so that no write goes past the last parameter's slot.
  if (npos > spec.names.size()) return too_many_positional(spec, npos);
  for (size_t i = 0; i < npos; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      if (!place_keyword(spec, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
    }
  }
  return check_missing(spec, out);
}

// The bound objects are borrowed from `args` and `kwargs`, so the caller must keep both alive
// while it uses `out`.
bool bind_tuple(const ParamSpec& spec, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
  for (auto& o : out) o = nullptr;
  size_t npos = static_cast<size_t>(PyTuple_GET_SIZE(args));
  if (npos > spec.names.size()) return too_many_positional(spec, npos);
  for (size_t i = 0; i < npos; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(spec, key, value, out)) return false;
    }
  }
  return check_missing(spec, out);
}

std::optional<std::string> wrong_kind_message(PyObject* obj, const char* expected) {
  PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
  if (!qualname) return std::nullopt;
  const char* name = PyUnicode_AsUTF8(qualname.get());
  if (name == nullptr) return std::nullopt;
  return "'" + std::string(name) + "' object cannot be converted to '" + expected + "'";
}

bool raise_wrong_kind(PyObject* obj, const char* expected) {
  auto msg = wrong_kind_message(obj, expected);
  // Without a message, the error from reading the type's name is already pending and stays.
  if (msg) PyErr_SetString(PyExc_TypeError, msg->c_str());
  return false;
}

namespace {

bool raise_arg_wrong_kind(PyObject* obj, const char* arg, const char* expected) {
  if (arg == nullptr) return raise_wrong_kind(obj, expected);
  auto msg = wrong_kind_message(obj, expected);
  if (!msg) return false;
  std::string full = std::string("argument '") + arg + "': " + *msg;
  PyErr_SetString(PyExc_TypeError, full.c_str());
  return false;
}

// Replaces a pending TypeError by one whose text has the argument prefix,
// carrying over its cause. Other exceptions stay as they are.
void prefix_type_error(const char* arg) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Fetching clears the pending error and hands over its references; normalizing makes `value` a
  // real exception instance, which reading its cause requires. If a later step fails, that step's
  // own error is the one left pending.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), trace = PyRef::steal(tb);
  PyRef text = PyRef::steal(PyObject_Str(v.get()));
  if (!text) return;
  PyRef msg = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", arg, text.get()));
  if (!msg) return;
  PyRef err = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, msg.get()));
  if (!err) return;
  // PyException_GetCause returns a new reference and PyException_SetCause takes it over, so
  // nothing is released here.
  if (PyObject* cause = PyException_GetCause(v.get())) PyException_SetCause(err.get(), cause);
  PyErr_SetObject(PyExc_TypeError, err.get());
}

}  // namespace

std::optional<std::string> extract_text(PyObject* obj, const char* arg) {
  if (!PyUnicode_Check(obj)) {
    raise_arg_wrong_kind(obj, arg, "str");
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // The explicit size keeps text after an embedded NUL character, and the returned copy does not
  // depend on `obj` staying alive.
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) return std::nullopt;
  return std::string(utf8, static_cast<size_t>(size));
}

bool check_dict_arg(PyObject* obj, const char* arg) {
  return PyDict_Check(obj) ? true : raise_arg_wrong_kind(obj, arg, "dict");
}

bool check_list_arg(PyObject* obj, const char* arg) {
  return PyList_Check(obj) ? true : raise_arg_wrong_kind(obj, arg, "list");
}

std::optional<uint64_t> extract_u64(PyObject* obj, const char* arg) {
  // Accepts an int or an object with __index__; a float such as 1.0 is a TypeError.
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) {
    prefix_type_error(arg);
    return std::nullopt;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // 2^64 - 1 is a valid result that equals the error marker, so only a pending exception tells the
  // two apart. Negative and larger values raise OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    prefix_type_error(arg);
    return std::nullopt;
  }
  return static_cast<uint64_t>(v);
}

}  // namespace zorbel::py
