// Query values and rows into Python objects. Needs the interpreter lock;
// each function returns a new reference, or nullptr with the error set.
#pragma once

#include <string>
#include <vector>

#include "python/py_ref.h"
#include "query/exec/values/value.h"

namespace zorbel::py {

// None, bool, int, float, str, list, dict (keys in map order), bytes,
// datetime.date, aware UTC datetime.datetime; a node as {"_kind": "node",
// "id", "label", "properties"}, a relationship as {"_kind": "rel",
// "edge_type", "src", "dst", "properties"}; a vector as a list of floats,
// a path as the list of its elements.
PyObject* runtime_value_to_py(const RuntimeValue& value);

// One dict per row, keyed by the column names in order; None for a column
// the row does not bind.
PyObject* row_to_py_dict(const Row& row, const std::vector<std::string>& columns);

}  // namespace zorbel::py
