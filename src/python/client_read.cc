// Reads over the committed state: the engine answers without the
// interpreter lock, the Python result is built afterwards.
#include "python/args.h"
#include "python/borrow.h"
#include "python/client_object.h"
#include "python/gil.h"
#include "python/to_engine.h"
#include "python/to_python.h"

namespace zorbel::py {
namespace {

// Answers lookups by id and scans by label or edge type, all on one path. Each call takes a
// SharedBorrow, turns its Python arguments into C++ values, runs the record's read inside
// without_gil and converts the returned views once the interpreter lock is held again. The record
// waits for the session lock, so waiting with the interpreter lock held would stall other Python
// threads. The lambdas therefore use only C++ values.
PyObject* node_view_to_py(const NodeView& v) {
  return node_to_py(v.label, v.id, v.lsn, v.schema_version, v.properties);
}

PyObject* edge_view_to_py(const EdgeView& v) {
  return edge_to_py(v.edge_type, v.src, v.dst, v.lsn, v.properties);
}

// Binds (name, node id) arguments: the text first, then the id text, then
// the id parse.
struct NameAndId {
  std::string name;
  NodeId id;
};

// Callers return nullptr on nullopt without raising anything themselves, so the step that failed
// must have set the Python exception. With two bad arguments, the name is the one reported.
std::optional<NameAndId> bind_name_and_id(const char* call, const char* const (&names)[2],
                                          PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  // The 2 makes both arguments required, so neither slot needs a null test. Client.cypher() passes
  // 1 for its two names and has to test the second.
  if (!bind_fastcall({call, names, 2}, args, nargs, kwnames, a)) return std::nullopt;
  auto name = extract_text(a[0], names[0]);
  if (!name) return std::nullopt;
  auto id_text = extract_text(a[1], names[1]);
  if (!id_text) return std::nullopt;
  auto id = node_id_from_text(*id_text);
  if (!id) return std::nullopt;
  return NameAndId{std::move(*name), *id};
}

std::optional<std::string> bind_name(const char* call, const char* const (&names)[1], PyObject* const* args,
                                     Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_fastcall({call, names, 1}, args, nargs, kwnames, a)) return std::nullopt;
  return extract_text(a[0], names[0]);
}

// Shared body of out_edges and in_edges. The names only affect binding and its errors; the
// direction alone decides which end the id is matched against, so the two must agree: Out with
// src, In with dst.
PyObject* edges(PyObject* self, const char* call, const char* const (&names)[2], EdgeDirection direction,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Declared first and so released last, after the views are gone and the list is built.
  SharedBorrow borrow(as_client(self)->borrows);
  auto bound = bind_name_and_id(call, names, args, nargs, kwnames);
  if (!bound) return nullptr;
  ClientRecord* record = as_client(self)->record;
  auto views = without_gil([&] { return record->edges(bound->name, bound->id, direction); });
  if (!views.ok()) return raise_failure(views.error());
  return list_to_py(views.value(), edge_view_to_py);
}

}  // namespace

// Absence is not an error: a failed read raises, while a successful read with an empty optional
// gives None.
PyObject* client_lookup_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"label", "id"};
  SharedBorrow borrow(as_client(self)->borrows);
  auto bound = bind_name_and_id("Client.lookup_node()", kNames, args, nargs, kwnames);
  if (!bound) return nullptr;
  ClientRecord* record = as_client(self)->record;
  auto view = without_gil([&] { return record->lookup_node(bound->name, bound->id); });
  if (!view.ok()) return raise_failure(view.error());
  if (!view.value()) Py_RETURN_NONE;
  return node_view_to_py(*view.value());
}

PyObject* client_out_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"edge_type", "src"};
  return edges(self, "Client.out_edges()", kNames, EdgeDirection::Out, args, nargs, kwnames);
}

PyObject* client_in_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"edge_type", "dst"};
  return edges(self, "Client.in_edges()", kNames, EdgeDirection::In, args, nargs, kwnames);
}

PyObject* client_scan_label(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"label"};
  SharedBorrow borrow(as_client(self)->borrows);
  auto label = bind_name("Client.scan_label()", kNames, args, nargs, kwnames);
  if (!label) return nullptr;
  ClientRecord* record = as_client(self)->record;
  auto views = without_gil([&] { return record->scan_label(*label); });
  if (!views.ok()) return raise_failure(views.error());
  return list_to_py(views.value(), node_view_to_py);
}

// Each call reads from a snapshot of its own, so two scans in a row can differ if a commit lands
// between them.
PyObject* client_scan_edge_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static constexpr const char* kNames[] = {"edge_type"};
  SharedBorrow borrow(as_client(self)->borrows);
  auto edge_type = bind_name("Client.scan_edge_type()", kNames, args, nargs, kwnames);
  if (!edge_type) return nullptr;
  ClientRecord* record = as_client(self)->record;
  // Capturing by reference works because without_gil runs the lambda before it returns, while
  // edge_type is still alive.
  auto views = without_gil([&] { return record->scan_edge_type(*edge_type); });
  if (!views.ok()) return raise_failure(views.error());
  return list_to_py(views.value(), edge_view_to_py);
}

}  // namespace zorbel::py
