/*
 * Builds Python objects from engine values. Nodes and edges become dicts whose properties go
 * through property_map_to_py, which hands each value to property_value_to_py; that switches on the
 * kind and comes back for nested lists and maps. Dates and datetimes share one
 * day-count-to-calendar routine and need the datetime C API loaded first. A failure at any depth
 * ends the whole conversion, and the Python error set there is the one the caller sees.
 */
#include "python/to_python.h"

#include <algorithm>

// Kept to this file: the datetime C API lives in a per-file static.
#include <datetime.h>

namespace zorbel::py {
namespace {

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// The proleptic Gregorian date `days` after 1970-01-01.
CivilDate civil_from_days(int64_t days) {
  // Moves day 0 to 0000-03-01. With years starting in March, the leap day comes last and does not
  // shift the other months. Day 0 of 1970 becomes 719468: era 4, day 135080 of the era, year 369
  // of the era, day 306 of that year, month index 10, so 1970-01-01.
  days += 719468;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative counts are
  // biased first to round down, which keeps doe within 0 to 146096.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365; the last term keeps the era's final day,
  // 146096, in year 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, hence the added 1.
  return {static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Rounds toward negative infinity, so the remainders taken from it stay non-negative for times
// before 1970.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The datetime macros read through this pointer, so this must succeed before any of them is used.
// A failed import leaves it null with the Python error set.
bool datetime_api() {
  if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

// Python's date constructor decides which years it holds (ValueError
// otherwise); years beyond int range are handed over clamped, still out of
// its range.
int as_year(int64_t year) { return static_cast<int>(std::clamp<int64_t>(year, -1000000000, 1000000000)); }

PyObject* date_to_py(int32_t days) {
  if (!datetime_api()) return nullptr;
  CivilDate d = civil_from_days(days);
  return PyDate_FromDate(as_year(d.year), static_cast<int>(d.month), static_cast<int>(d.day));
}

PyObject* datetime_to_py(int64_t micros) {
  if (!datetime_api()) return nullptr;
  // For micros = -1: seconds -1, micro 999999, days -1, second_of_day 86399, giving 1969-12-31
  // 23:59:59.999999.
  const int64_t seconds = floor_div(micros, 1000000);
  const int64_t micro = micros - seconds * 1000000;
  const int64_t days = floor_div(seconds, 86400);
  const int64_t second_of_day = seconds - days * 86400;
  CivilDate d = civil_from_days(days);
  int64_t hour = second_of_day / 3600, minute = (second_of_day / 60) % 60, second = second_of_day % 60;
  int64_t microsecond = micro;
  // Years outside these bounds yield the 1970 epoch instead of an error; those inside them but
  // outside Python's 1 to 9999 still raise ValueError.
  if (d.year < -262143 || d.year > 262142) {
    d = {1970, 1, 1};
    hour = minute = second = microsecond = 0;
  }
  return PyDateTimeAPI->DateTime_FromDateAndTime(
      as_year(d.year), static_cast<int>(d.month), static_cast<int>(d.day), static_cast<int>(hour),
      static_cast<int>(minute), static_cast<int>(second), static_cast<int>(microsecond),
      PyDateTime_TimeZone_UTC, PyDateTimeAPI->DateTimeType);
}

PyObject* value_list_to_py(const PropertyValue::List& values) {
  return list_to_py(values, property_value_to_py);
}

}  // namespace

PyObject* id_to_py(const NodeId& id) {
  // 32 hex digits and 4 hyphens fill this exactly, with no terminator, so the length is passed
  // explicitly below.
  char text[36];
  static constexpr char kHex[] = "0123456789abcdef";
  size_t at = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
    text[at++] = kHex[id.bytes()[i] >> 4];
    text[at++] = kHex[id.bytes()[i] & 0xf];
  }
  return PyUnicode_FromStringAndSize(text, 36);
}

bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // Owning the value at once releases it on every path, since the dict takes its own reference. A
  // null value keeps the error its conversion raised, so callers can nest the conversion in the
  // call.
  PyRef v = PyRef::steal(value);
  return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

PyObject* text_to_py(std::string_view text) {
  // The null error mode is strict: malformed UTF-8 raises UnicodeDecodeError.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

PyObject* property_value_to_py(const PropertyValue& value) {
  using Kind = PropertyValue::Kind;
  switch (value.kind()) {
    case Kind::Null: Py_RETURN_NONE;
    case Kind::Bool: return PyBool_FromLong(value.as_bool() ? 1 : 0);
    case Kind::I64: return PyLong_FromLongLong(value.as_i64());
    case Kind::F64: return PyFloat_FromDouble(value.as_f64());
    case Kind::Str: return text_to_py(value.as_str());
    case Kind::Bytes: {
      const auto& b = value.as_bytes();
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                       static_cast<Py_ssize_t>(b.size()));
    }
    // Widening to double is exact, so a stored 0.1f shows in Python as 0.10000000149011612.
    case Kind::Vec: return float_list_to_py(value.as_vec());
    case Kind::Date: return date_to_py(value.as_date());
    case Kind::DateTime: return datetime_to_py(value.as_datetime());
    case Kind::List: return value_list_to_py(value.as_list());
    case Kind::Map: return property_map_to_py(value.as_map());
  }
  Py_RETURN_NONE;
}

PyObject* property_map_to_py(const PropertyMap& map) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, value] : map) {
    PyRef key = PyRef::steal(text_to_py(name));
    PyRef v = PyRef::steal(property_value_to_py(value));
    if (!key || !v || PyDict_SetItem(dict.get(), key.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* node_to_py(std::string_view label, const NodeId& id, uint64_t lsn, uint64_t schema_version,
                     const PropertyMap& properties) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // The chain stops at the first failure, so no later conversion runs with an error pending.
  if (!set_item(dict.get(), "id", id_to_py(id)) || !set_item(dict.get(), "label", text_to_py(label)) ||
      !set_item(dict.get(), "lsn", PyLong_FromUnsignedLongLong(lsn)) ||
      !set_item(dict.get(), "schema_version", PyLong_FromUnsignedLongLong(schema_version)) ||
      !set_item(dict.get(), "properties", property_map_to_py(properties))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* edge_to_py(std::string_view edge_type, const NodeId& src, const NodeId& dst, uint64_t lsn,
                     const PropertyMap& properties) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  if (!set_item(dict.get(), "edge_type", text_to_py(edge_type)) ||
      !set_item(dict.get(), "src", id_to_py(src)) || !set_item(dict.get(), "dst", id_to_py(dst)) ||
      !set_item(dict.get(), "lsn", PyLong_FromUnsignedLongLong(lsn)) ||
      !set_item(dict.get(), "properties", property_map_to_py(properties))) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace zorbel::py
