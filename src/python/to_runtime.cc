#include "python/to_runtime.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "python/args.h"

// Kept to this file: the datetime C API lives in a per-file static.
#include <datetime.h>

namespace zorbel::py {
namespace {

bool datetime_api() {
  if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

// Days from 1970-01-01 to the proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// A test that fails moves on to the next one: whatever it raised is dropped.
void discard_error() {
  if (PyErr_Occurred()) PyErr_Clear();
}

bool is_numpy_bool(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module || !PyUnicode_Check(module.get())) {
    discard_error();
    return false;
  }
  const char* m = PyUnicode_AsUTF8(module.get());
  if (m == nullptr || std::strcmp(m, "numpy") != 0) {
    discard_error();
    return false;
  }
  const char* name = type->tp_name;
  const char* dot = std::strrchr(name, '.');
  const char* base = dot ? dot + 1 : name;
  return std::strcmp(base, "bool_") == 0 || std::strcmp(base, "bool") == 0;
}

std::optional<RuntimeValue> as_integer(PyObject* obj) {
  PyRef index;
  PyObject* number = obj;
  if (!PyLong_Check(obj)) {
    if (!PyIndex_Check(obj)) return std::nullopt;
    index = PyRef::steal(PyNumber_Index(obj));
    if (!index) {
      discard_error();
      return std::nullopt;
    }
    number = index.get();
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
  if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
    discard_error();
    return std::nullopt;
  }
  return RuntimeValue::integer(v);
}

std::optional<RuntimeValue> as_float(PyObject* obj) {
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    discard_error();
    return std::nullopt;
  }
  return RuntimeValue::floating(v);
}

// pandas' missing timestamp, which is a datetime with meaningless fields.
bool is_pandas_nat(PyObject* obj) {
  const char* name = Py_TYPE(obj)->tp_name;
  const char* dot = std::strrchr(name, '.');
  return std::strcmp(dot ? dot + 1 : name, "NaTType") == 0;
}

// A datetime as the instant it names: an aware one in its own zone, a naive
// one read as UTC. Null for pandas' missing timestamp. No time of day is
// ever dropped: a failure of the zone's utcoffset() is raised.
std::optional<RuntimeValue> datetime_value(PyObject* obj) {
  if (is_pandas_nat(obj)) return RuntimeValue::null();
  const int64_t days = days_from_civil(PyDateTime_GET_YEAR(obj), static_cast<unsigned>(PyDateTime_GET_MONTH(obj)),
                                       static_cast<unsigned>(PyDateTime_GET_DAY(obj)));
  const int64_t seconds = days * 86400 + PyDateTime_DATE_GET_HOUR(obj) * 3600 +
                          PyDateTime_DATE_GET_MINUTE(obj) * 60 + PyDateTime_DATE_GET_SECOND(obj);
  int64_t micros = seconds * 1000000 + PyDateTime_DATE_GET_MICROSECOND(obj);
  PyObject* tz = PyDateTime_DATE_GET_TZINFO(obj);  // borrowed
  if (tz == Py_None || tz == PyDateTime_TimeZone_UTC) return RuntimeValue::datetime(micros);
  PyRef offset = PyRef::steal(PyObject_CallMethod(obj, "utcoffset", nullptr));
  if (!offset) return std::nullopt;
  if (PyDelta_Check(offset.get())) {
    micros -= (static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(offset.get())) * 86400 +
               PyDateTime_DELTA_GET_SECONDS(offset.get())) * 1000000 +
              PyDateTime_DELTA_GET_MICROSECONDS(offset.get());
  }
  return RuntimeValue::datetime(micros);
}

std::optional<RuntimeValue> as_date(PyObject* obj) {
  if (!PyDate_Check(obj)) return std::nullopt;
  const int64_t days = days_from_civil(PyDateTime_GET_YEAR(obj), static_cast<unsigned>(PyDateTime_GET_MONTH(obj)),
                                       static_cast<unsigned>(PyDateTime_GET_DAY(obj)));
  return RuntimeValue::date(static_cast<int32_t>(days));
}

// The lists and dicts open on the way from a parameter down to the value
// converting. Meeting one of them again means the parameter holds itself;
// the path's length bounds the recursion.
class Nesting {
 public:
  explicit Nesting(std::string_view name) : name_(name) {}

  // Opens `container`: false with ValueError when it is open already or
  // would be one level too many.
  bool enter(PyObject* container) {
    if (std::find(path_.begin(), path_.end(), container) != path_.end()) {
      return refuse("' holds itself");
    }
    if (path_.size() == kMaxParamNesting) {
      return refuse("' nests lists and dicts deeper than " + std::to_string(kMaxParamNesting) + " levels");
    }
    path_.push_back(container);
    return true;
  }
  void leave() { path_.pop_back(); }

 private:
  bool refuse(const std::string& what) const {
    const std::string text = "Cypher parameter '" + std::string(name_) + what;
    PyErr_SetString(PyExc_ValueError, text.c_str());
    return false;
  }

  std::string_view name_;
  std::vector<PyObject*> path_;
};

std::optional<RuntimeValue> convert(PyObject* obj, Nesting& nesting);

// Items of a list converted between two looks at pending signals.
constexpr Py_ssize_t kItemsBetweenSignalChecks = 1 << 14;

std::optional<RuntimeValue> list_value(PyObject* list, Nesting& nesting) {
  if (!nesting.enter(list)) return std::nullopt;
  ValueList out;
  out.reserve(static_cast<size_t>(PyList_GET_SIZE(list)));
  // The list may change while its elements convert: read it up to its
  // current length every time.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    // A long list takes a while: Ctrl-C stops it as it would stop Python
    // code doing the same, instead of waiting for the query to start.
    if (i % kItemsBetweenSignalChecks == kItemsBetweenSignalChecks - 1 && PyErr_CheckSignals() != 0) {
      return std::nullopt;
    }
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    std::optional<RuntimeValue> v = convert(item.get(), nesting);
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  nesting.leave();
  return RuntimeValue::list(std::move(out));
}

// The entries of a dict with str keys, in a map ordered by key. The
// entries of a parameter dict (no `nesting`) are parameters of their own.
std::optional<ValueMap> dict_entries(PyObject* dict, Nesting* nesting) {
  if (nesting != nullptr && !nesting->enter(dict)) return std::nullopt;
  ValueMap out;
  const bool ok = visit_dict(dict, [&](PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) return raise_wrong_kind(key, "str");
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &n);
    if (utf8 == nullptr) return false;
    std::string name(utf8, static_cast<size_t>(n));
    std::optional<RuntimeValue> v;
    if (nesting != nullptr) {
      v = convert(value, *nesting);
    } else {
      Nesting parameter(name);
      v = convert(value, parameter);
    }
    if (!v) return false;
    out.insert_or_assign(std::move(name), std::move(*v));
    return true;
  });
  if (!ok) return std::nullopt;
  if (nesting != nullptr) nesting->leave();
  return out;
}

std::optional<RuntimeValue> convert(PyObject* obj, Nesting& nesting) {
  if (obj == Py_None) return RuntimeValue::null();
  // The built-in kinds below are never numpy booleans; only other objects
  // need the check of their type's module.
  const bool builtin = PyLong_Check(obj) || PyFloat_Check(obj) || PyUnicode_Check(obj) || PyBytes_Check(obj) ||
                       PyList_Check(obj) || PyDict_Check(obj);
  if (Py_IS_TYPE(obj, &PyBool_Type) || (!builtin && is_numpy_bool(obj))) {
    const int truth = PyObject_IsTrue(obj);
    if (truth >= 0) return RuntimeValue::boolean(truth == 1);
    discard_error();
  }
  if (auto v = as_integer(obj)) return v;
  if (auto v = as_float(obj)) return v;
  if (PyUnicode_Check(obj)) {
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &n);
    if (utf8 != nullptr) return RuntimeValue::string(std::string(utf8, static_cast<size_t>(n)));
    discard_error();
  }
  if (PyBytes_Check(obj)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj));
    return RuntimeValue::bytes(RuntimeValue::Bytes(data, data + PyBytes_GET_SIZE(obj)));
  }
  if (!datetime_api()) return std::nullopt;
  if (PyDateTime_Check(obj)) return datetime_value(obj);
  if (auto v = as_date(obj)) return v;
  if (PyList_Check(obj)) return list_value(obj, nesting);
  if (PyDict_Check(obj)) {
    std::optional<ValueMap> map = dict_entries(obj, &nesting);
    if (!map) return std::nullopt;
    return RuntimeValue::map(std::move(*map));
  }
  PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (!name) return std::nullopt;
  PyErr_Format(PyExc_ValueError, "unsupported Python value for Cypher parameter: %S", name.get());
  return std::nullopt;
}

}  // namespace

std::optional<RuntimeValue> py_to_runtime_value(PyObject* obj, std::string_view name) {
  Nesting nesting(name);
  return convert(obj, nesting);
}

std::optional<Params> py_dict_to_params(PyObject* dict) { return dict_entries(dict, nullptr); }

}  // namespace zorbel::py
