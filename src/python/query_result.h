// The QueryResult class: the result of a Cypher query.
#pragma once

#include "python/py_ref.h"
#include "query/driver/run_cypher.h"

namespace zorbel::py {

// Builds the QueryResult type object (a new reference, or nullptr with an
// error set). The module keeps it for the life of the process.
PyObject* make_query_result_type();

// A new QueryResult holding `output`, or nullptr with the error set. A
// `large` one (made by a call that took much fresh memory) hands unused
// memory back once it is released.
PyObject* make_query_result(QueryOutput output, bool large);

}  // namespace zorbel::py
