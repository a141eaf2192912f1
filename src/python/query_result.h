// The QueryResult class: the result of a Cypher query.
#pragma once

#include "python/py_ref.h"
#include "query/driver/run_cypher.h"

namespace zorbel::py {

// Builds the QueryResult type object (a new reference, or nullptr with an
// error set). The module keeps it for the life of the process.
PyObject* make_query_result_type();

// A new QueryResult holding `output`, or nullptr with the error set.
PyObject* make_query_result(QueryOutput output);

}  // namespace zorbel::py
