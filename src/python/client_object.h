// The layout of a Client instance and the functions behind its methods.
#pragma once

#include <cstdint>

#include "python/client_record.h"
#include "python/py_ref.h"

namespace zorbel::py {

// Ties a Python Client to its engine side: the instance holds a pointer to its ClientRecord and a
// borrow counter, and the functions below receive that instance as their first argument. Those of
// the FastMethod shape get their values in one array, with the keyword names in the last argument.
// The read and query functions take a SharedBorrow on the counter, bind their arguments and then
// call the record.
struct ClientObject {
  // Must stay the first member, because as_client casts between this address and a PyObject
  // pointer.
  PyObject_HEAD
  ClientRecord* record;  // owned
  int64_t borrows;
};

// Casts without a type check, so self must really be a Client instance.
inline ClientObject* as_client(PyObject* self) { return reinterpret_cast<ClientObject*>(self); }

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Writes (client_write.cc).
PyObject* client_upsert_node(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* client_tombstone_node(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* client_upsert_edge(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* client_tombstone_edge(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* client_commit(PyObject*, PyObject*);
PyObject* client_flush(PyObject*, PyObject*);

// Batch merges (client_merge.cc).
PyObject* client_merge_nodes(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* client_merge_edges(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Loading a markdown vault (client_vault.cc).
PyObject* client_load_vault(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Reads (client_read.cc).
PyObject* client_lookup_node(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* client_out_edges(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* client_in_edges(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* client_scan_label(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* client_scan_edge_type(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Queries (client_query.cc).
PyObject* client_cypher(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
// Needs a running asyncio loop. The borrow ends when the future is returned, while the query goes
// on through its own shared handles.
PyObject* client_acypher(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* client_scan_label_arrow(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

}  // namespace zorbel::py
