/*
 * Converts query values into Python objects by recursion: the main switch hands containers, nodes
 * and relationships to helpers, which call it again for what they hold. Partly built objects are
 * held in a PyRef, so a failure at any depth returns nullptr and releases what was built on the
 * way up.
 */
#include "python/runtime_to_py.h"

#include "python/to_python.h"

namespace zorbel::py {
namespace {

PyObject* value_list_to_py(const ValueList& values) { return list_to_py(values, runtime_value_to_py); }

PyObject* value_map_to_py(const ValueMap& map) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, value] : map) {
    PyRef key = PyRef::steal(text_to_py(name));
    if (!key) return nullptr;
    PyRef v = PyRef::steal(runtime_value_to_py(value));
    // PyDict_SetItem takes references of its own, so key and v still release theirs at the end of
    // each turn.
    if (!v || PyDict_SetItem(dict.get(), key.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* node_value_to_py(const NodeValue& node) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // The chain stops at the first set_item that returns false, and later fields are then not
  // converted. Its order is also the key order of the dict.
  if (!set_item(dict.get(), "_kind", PyUnicode_FromString("node")) ||
      !set_item(dict.get(), "id", id_to_py(node.id)) || !set_item(dict.get(), "label", text_to_py(node.label)) ||
      !set_item(dict.get(), "properties", value_map_to_py(node.properties))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* rel_value_to_py(const RelValue& rel) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  if (!set_item(dict.get(), "_kind", PyUnicode_FromString("rel")) ||
      !set_item(dict.get(), "edge_type", text_to_py(rel.edge_type)) ||
      !set_item(dict.get(), "src", id_to_py(rel.src)) || !set_item(dict.get(), "dst", id_to_py(rel.dst)) ||
      !set_item(dict.get(), "properties", value_map_to_py(rel.properties))) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace

PyObject* runtime_value_to_py(const RuntimeValue& value) {
  using Kind = RuntimeValue::Kind;
  switch (value.kind()) {
    case Kind::Null: Py_RETURN_NONE;
    case Kind::Bool: return PyBool_FromLong(value.as_bool() ? 1 : 0);
    case Kind::Integer: return PyLong_FromLongLong(value.as_integer());
    case Kind::Float: return PyFloat_FromDouble(value.as_float());
    case Kind::String: return text_to_py(value.as_string());
    case Kind::List: return value_list_to_py(value.as_list());
    case Kind::Map: return value_map_to_py(value.as_map());
    case Kind::Node: return node_value_to_py(value.as_node());
    case Kind::Rel: return rel_value_to_py(value.as_rel());
    // Dates and times are wrapped as property values so that both kinds of value share one
    // conversion.
    case Kind::Date: return property_value_to_py(PropertyValue::date(value.as_date()));
    case Kind::DateTime: return property_value_to_py(PropertyValue::datetime(value.as_datetime()));
    case Kind::Bytes: {
      const auto& b = value.as_bytes();
      // The length is passed along, so zero bytes inside the data are kept.
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
    }
    case Kind::Vector: return float_list_to_py(value.as_vector());
    case Kind::Path: return value_list_to_py(value.as_path());
  }
  Py_RETURN_NONE;
}

PyObject* row_to_py_dict(const Row& row, const std::vector<std::string>& columns) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const std::string& name : columns) {
    auto it = row.find(name);
    // Both branches must yield an owned reference because v releases it; None is therefore
    // borrowed with an added count. Only the listed columns are looked up, and anything else the
    // row binds is left out. A column name listed twice gives one key.
    PyRef v = it == row.end() ? PyRef::borrow(Py_None) : PyRef::steal(runtime_value_to_py(it->second));
    if (!v) return nullptr;
    PyRef key = PyRef::steal(text_to_py(name));
    if (!key || PyDict_SetItem(dict.get(), key.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace zorbel::py
