// Engine values into Python objects: property values, and nodes and edges as
// the read methods return them. Needs the interpreter lock; each function
// returns a new reference, or nullptr with the Python error set.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/node_id.h"
#include "core/property_value.h"
#include "python/py_ref.h"

namespace zorbel::py {

PyObject* property_value_to_py(const PropertyValue& value);
PyObject* property_map_to_py(const PropertyMap& map);

// {"id", "label", "lsn", "schema_version", "properties"}, in this order.
PyObject* node_to_py(std::string_view label, const NodeId& id, uint64_t lsn, uint64_t schema_version,
                     const PropertyMap& properties);

// {"edge_type", "src", "dst", "lsn", "properties"}, in this order.
PyObject* edge_to_py(std::string_view edge_type, const NodeId& src, const NodeId& dst, uint64_t lsn,
                     const PropertyMap& properties);

PyObject* text_to_py(std::string_view text);

// The id in its canonical 36-character text form.
PyObject* id_to_py(const NodeId& id);

// Sets dict[key] = value, stealing value; false with the Python error set
// when value is nullptr or the store fails.
bool set_item(PyObject* dict, const char* key, PyObject* value);

// A list of convert(item) for each item of items; convert returns a new
// reference or nullptr with the Python error set.
template <typename Items, typename Convert>
PyObject* list_to_py(const Items& items, Convert&& convert) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& v : items) {
    PyRef item = PyRef::steal(convert(v));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// A list of Python floats.
template <typename Floats>
PyObject* float_list_to_py(const Floats& values) {
  return list_to_py(values, [](float f) { return PyFloat_FromDouble(static_cast<double>(f)); });
}

}  // namespace zorbel::py
