#include "python/query_result.h"

#include "python/failure.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zorbel::py {
namespace {

// What a query hands over: the column names (and, with the query engine,
// its rows).
struct QueryResultData {
  std::vector<std::string> columns;
};

struct QueryResultObject {
  PyObject_HEAD
  QueryResultData* data;
  int64_t borrows;
};

PyObject* query_result_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for QueryResult");
  return nullptr;
}

void query_result_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<QueryResultObject*>(self);
  delete obj->data;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

constexpr const char kQueryResultDoc[] =
    "Result of a Cypher query: wraps the query engine's rows and exposes them\n"
    "to Python as a list of dicts (`rows()`, `first()`) and as Arrow, pandas\n"
    "and polars tables.";

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kQueryResultDoc)},
    {Py_tp_new, reinterpret_cast<void*>(entry<query_result_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(query_result_dealloc)},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "zorbel.QueryResult",
    sizeof(QueryResultObject),
    0,
    Py_TPFLAGS_DEFAULT,
    kSlots,
};

}  // namespace

PyObject* make_query_result_type() { return PyType_FromSpec(&kSpec); }

}  // namespace zorbel::py
