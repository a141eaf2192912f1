// Query parameters from Python: a dict of Python values into the query
// engine's parameter map. Needs the interpreter lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "python/py_ref.h"
#include "query/exec/values/value.h"

namespace zorbel::py {

// The parameter map of a dict: keys must be str (wrong-kind TypeError
// otherwise), values convert with py_to_runtime_value. Nothing on failure,
// with the Python exception set.
std::optional<Params> py_dict_to_params(PyObject* dict);

// The deepest nesting of lists and dicts in one parameter: no deeper than
// the query text may nest its own expressions.
inline constexpr size_t kMaxParamNesting = 500;

// One Python value as a query value: None, bool, int (64-bit), anything
// float() takes, str, bytes, datetime (UTC: DateTime, otherwise its date),
// date, list and dict. ValueError "unsupported Python value for Cypher
// parameter: <type>" for anything else; ValueError naming the parameter
// `name` for a list or dict that holds itself or nests deeper than
// kMaxParamNesting levels.
std::optional<RuntimeValue> py_to_runtime_value(PyObject* obj, std::string_view name);

}  // namespace zorbel::py
