// Query parameters from Python: a dict of Python values into the query
// engine's parameter map. Needs the interpreter lock.
#pragma once

#include <optional>

#include "python/py_ref.h"
#include "query/exec/values/value.h"

namespace zorbel::py {

// The parameter map of a dict: keys must be str (wrong-kind TypeError
// otherwise), values convert with py_to_runtime_value. Nothing on failure,
// with the Python exception set.
std::optional<Params> py_dict_to_params(PyObject* dict);

// One Python value as a query value: None, bool, int (64-bit), anything
// float() takes, str, bytes, datetime (UTC: DateTime, otherwise its date),
// date, list and dict. ValueError "unsupported Python value for Cypher
// parameter: <type>" for anything else.
std::optional<RuntimeValue> py_to_runtime_value(PyObject* obj);

}  // namespace zorbel::py
