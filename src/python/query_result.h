// The QueryResult class: the result of a Cypher query.
#pragma once

#include "python/py_ref.h"

namespace zorbel::py {

// Builds the QueryResult type object (a new reference, or nullptr with an
// error set).
PyObject* make_query_result_type();

}  // namespace zorbel::py
