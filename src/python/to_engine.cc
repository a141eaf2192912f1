#include "python/to_engine.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "python/args.h"

namespace zorbel::py {
namespace {

// The conversion attempts below discard the exception of a failed attempt
// and move on to the next one.
void discard_error() { PyErr_Clear(); }

// A NumPy boolean scalar: its type's module is "numpy" and its name "bool_"
// or "bool".
bool is_numpy_bool(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module) {
    discard_error();
    return false;
  }
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
    return false;
  }
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
  if (!name) {
    discard_error();
    return false;
  }
  return PyUnicode_Check(name.get()) && (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
                                         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

std::optional<PropertyValue> try_i64(PyObject* obj) {
  if (!PyLong_Check(obj) && !PyIndex_Check(obj)) return std::nullopt;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow != 0) return std::nullopt;
  if (v == -1 && PyErr_Occurred()) {
    discard_error();
    return std::nullopt;
  }
  return PropertyValue::i64(static_cast<int64_t>(v));
}

std::optional<double> try_float(PyObject* obj) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    discard_error();
    return std::nullopt;
  }
  return v;
}

std::optional<PropertyValue> try_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) {
    discard_error();
    return std::nullopt;
  }
  return PropertyValue::str(std::string(utf8, static_cast<size_t>(size)));
}

// A bytes object (or subclass), read through the sequence protocol; its
// failures are passed up.
std::optional<PropertyValue> read_bytes(PyObject* obj) {
  if (PyBytes_CheckExact(obj)) {
    const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj));
    return PropertyValue::bytes(PropertyValue::Bytes(p, p + PyBytes_GET_SIZE(obj)));
  }
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) {
    return std::nullopt;
  }
  // The buffer is sized by the bytes the object really holds, never by what
  // its __len__ claims; reading past them fails on the item itself.
  PropertyValue::Bytes out;
  out.reserve(static_cast<size_t>(std::min(n, PyBytes_GET_SIZE(obj))));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item) {
      return std::nullopt;
    }
    long b = PyLong_AsLong(item.get());
    if (b == -1 && PyErr_Occurred()) {
      return std::nullopt;
    }
    if (b < 0 || b > 255) {
      PyErr_SetString(PyExc_ValueError, "byte must be in range(0, 256)");
      return std::nullopt;
    }
    out.push_back(static_cast<uint8_t>(b));
  }
  return PropertyValue::bytes(std::move(out));
}

// A sequence (not a str) whose every element converts to a float.
std::optional<PropertyValue> try_vector(PyObject* obj) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return std::nullopt;
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) {
    discard_error();
    return std::nullopt;
  }
  PropertyValue::FloatVector out;
  out.reserve(static_cast<size_t>(std::min<Py_ssize_t>(n, 1 << 20)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // One item at a time: an element's own conversion may change the sequence.
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item) {
      discard_error();
      return std::nullopt;
    }
    std::optional<double> v = PyFloat_CheckExact(item.get())
                                  ? std::optional<double>(PyFloat_AS_DOUBLE(item.get()))
                                  : try_float(item.get());
    if (!v) return std::nullopt;
    out.push_back(static_cast<float>(*v));
  }
  return PropertyValue::vec(std::move(out));
}

std::optional<PropertyValue> unsupported(PyObject* obj) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (!name) return std::nullopt;
  PyErr_Format(PyExc_ValueError, "unsupported Python value: %S", name.get());
  return std::nullopt;
}

bool skipped(std::string_view key, std::initializer_list<std::string_view> skip) {
  return std::find(skip.begin(), skip.end(), key) != skip.end();
}

}  // namespace

std::optional<NodeId> node_id_from_text(std::string_view text) {
  auto parsed = parse_node_id(text);
  if (parsed.ok()) return parsed.value();
  std::string msg = "invalid UUID '" + std::string(text) + "': " + parsed.error().reason;
  PyRef py_msg = PyRef::steal(
      PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace"));
  if (py_msg) PyErr_SetObject(PyExc_ValueError, py_msg.get());
  return std::nullopt;
}

std::optional<PropertyValue> py_to_property_value(PyObject* obj) {
  // Exact built-in types go straight to their own test; the order below
  // decides only for other types.
  if (obj == Py_None) return PropertyValue::null();
  if (PyBool_Check(obj)) return PropertyValue::boolean(obj == Py_True);
  if (PyFloat_CheckExact(obj)) return PropertyValue::f64(PyFloat_AS_DOUBLE(obj));
  if (PyUnicode_CheckExact(obj)) {
    if (auto v = try_str(obj)) return v;
    return unsupported(obj);
  }
  if (PyBytes_CheckExact(obj)) return read_bytes(obj);
  if (!PyLong_CheckExact(obj) && is_numpy_bool(obj)) {
    int truth = PyObject_IsTrue(obj);
    if (truth >= 0) return PropertyValue::boolean(truth == 1);
    discard_error();
  }
  if (auto v = try_i64(obj)) return v;
  if (auto v = try_float(obj)) return PropertyValue::f64(*v);
  if (auto v = try_str(obj)) return v;
  if (PyBytes_Check(obj)) return read_bytes(obj);
  if (auto v = try_vector(obj)) return v;
  return unsupported(obj);
}

namespace {

// Appends (name, the value of obj). The exact built-in types that run no
// Python code while they convert are read straight into the list; the rest,
// and the cases those leave over (an int beyond 64 bits, a str without a
// UTF-8 form), take the general conversion.
bool append_value(std::string_view name, PyObject* obj, std::vector<PropertyItem>& out) {
  if (PyFloat_CheckExact(obj)) {
    out.emplace_back(std::string(name), PropertyValue::f64(PyFloat_AS_DOUBLE(obj)));
    return true;
  }
  if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
      out.emplace_back(std::string(name), PropertyValue::i64(static_cast<int64_t>(v)));
      return true;
    }
    PyErr_Clear();
  } else if (PyUnicode_CheckExact(obj)) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size)) {
      out.emplace_back(std::string(name), PropertyValue::str(std::string(utf8, static_cast<size_t>(size))));
      return true;
    }
    PyErr_Clear();
  }
  std::optional<PropertyValue> v = py_to_property_value(obj);
  if (!v) return false;
  out.emplace_back(std::string(name), std::move(*v));
  return true;
}

bool name_less(const PropertyItem& a, const PropertyItem& b) { return a.first < b.first; }

}  // namespace

bool py_dict_append_properties(PyObject* dict, std::initializer_list<std::string_view> skip,
                               std::vector<PropertyItem>& out) {
  return visit_dict(dict, [&](PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) {
      extract_text(key, nullptr);  // raises the wrong-kind TypeError
      return false;
    }
    // The key's UTF-8 form lives as long as the key.
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &n);
    if (utf8 == nullptr) return false;
    const std::string_view name(utf8, static_cast<size_t>(n));
    if (skipped(name, skip)) return true;
    return append_value(name, value, out);
  });
}

size_t sort_properties(std::vector<PropertyItem>& items, size_t begin, size_t end) {
  auto first = items.begin() + static_cast<std::ptrdiff_t>(begin);
  auto last = items.begin() + static_cast<std::ptrdiff_t>(end);
  if (last - first <= 16) {
    for (auto it = first + (first != last); it != last; ++it) {
      for (auto at = it; at != first && name_less(*at, *(at - 1)); --at) std::iter_swap(at, at - 1);
    }
  } else {
    std::stable_sort(first, last, name_less);
  }
  auto kept = first;
  for (auto it = first; it != last; ++it) {
    if (kept != first && (kept - 1)->first == it->first) {
      *(kept - 1) = std::move(*it);
    } else {
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
  }
  return static_cast<size_t>(kept - items.begin());
}

std::optional<PropertyMap> py_dict_to_properties(PyObject* dict,
                                                 std::initializer_list<std::string_view> skip) {
  PropertyMap out;
  const bool ok = visit_dict(dict, [&](PyObject* key, PyObject* value) {
    std::optional<std::string> name = extract_text(key, nullptr);
    if (!name) return false;
    if (skipped(*name, skip)) return true;
    std::optional<PropertyValue> v = py_to_property_value(value);
    if (!v) return false;
    out.insert_or_assign(std::move(*name), std::move(*v));
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace zorbel::py
