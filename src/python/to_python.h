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

}  // namespace zorbel::py
