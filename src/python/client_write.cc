// Staging single mutations, and commit.
#include "python/args.h"
#include "python/borrow.h"
#include "python/client_object.h"
#include "python/gil.h"
#include "python/to_engine.h"

namespace zorbel::py {
namespace {

// Call it with the interpreter lock held: the callers below pass it the result of without_gil,
// which has taken the lock back by the time it returns.
PyObject* none_or_raise(const Status<Failure>& r) {
  if (!r.ok()) return raise_failure(r.error());
  Py_RETURN_NONE;
}

}  // namespace

PyObject* client_upsert_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"label", "id", "properties"};
  PyObject* a[3];
  if (!bind_fastcall({"Client.upsert_node()", kNames, 3}, args, nargs, kwnames, a)) return nullptr;
  // Declared before the work, the borrow lasts until the function returns, so it also covers the
  // unlocked call, during which other Python threads may use the same client.
  SharedBorrow borrow(as_client(self)->borrows);
  auto label = extract_text(a[0], "label");
  if (!label) return nullptr;
  auto id_text = extract_text(a[1], "id");
  // `properties` is checked before the id text is parsed, so when both are bad the error raised is
  // the one about `properties`.
  if (!id_text || !check_dict_arg(a[2], "properties")) return nullptr;
  auto id = node_id_from_text(*id_text);
  if (!id) return nullptr;
  auto properties = py_dict_to_properties(a[2]);
  if (!properties) return nullptr;
  // The pointer is read from `self` while the lock is held, since the lambda must not touch Python
  // objects.
  ClientRecord* record = as_client(self)->record;
  // The lambda gives `properties` away, so it may run only once and nothing may read them
  // afterwards.
  return none_or_raise(without_gil([&] { return record->upsert_node(*label, *id, std::move(*properties)); }));
}

// Works as client_upsert_node does, without properties: both texts are extracted before the id is
// parsed, so a wrong argument kind is reported ahead of a malformed id.
PyObject* client_tombstone_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static constexpr const char* kNames[] = {"label", "id"};
  PyObject* a[2];
  if (!bind_fastcall({"Client.tombstone_node()", kNames, 2}, args, nargs, kwnames, a)) return nullptr;
  SharedBorrow borrow(as_client(self)->borrows);
  auto label = extract_text(a[0], "label");
  if (!label) return nullptr;
  auto id_text = extract_text(a[1], "id");
  if (!id_text) return nullptr;
  auto id = node_id_from_text(*id_text);
  if (!id) return nullptr;
  ClientRecord* record = as_client(self)->record;
  return none_or_raise(without_gil([&] { return record->tombstone_node(*label, *id); }));
}

// Extracts all texts and checks `properties` before parsing either node id. The dict is converted
// last, so a bad id ends the call before that work is done.
PyObject* client_upsert_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"edge_type", "src", "dst", "properties"};
  PyObject* a[4];
  if (!bind_fastcall({"Client.upsert_edge()", kNames, 4}, args, nargs, kwnames, a)) return nullptr;
  SharedBorrow borrow(as_client(self)->borrows);
  auto edge_type = extract_text(a[0], "edge_type");
  if (!edge_type) return nullptr;
  auto src_text = extract_text(a[1], "src");
  if (!src_text) return nullptr;
  auto dst_text = extract_text(a[2], "dst");
  if (!dst_text || !check_dict_arg(a[3], "properties")) return nullptr;
  auto src = node_id_from_text(*src_text);
  if (!src) return nullptr;
  // `dst` is parsed only once `src` has been, so with two malformed ids the error is about `src`.
  auto dst = node_id_from_text(*dst_text);
  if (!dst) return nullptr;
  auto properties = py_dict_to_properties(a[3]);
  if (!properties) return nullptr;
  ClientRecord* record = as_client(self)->record;
  return none_or_raise(
      without_gil([&] { return record->upsert_edge(*edge_type, *src, *dst, std::move(*properties)); }));
}

// Keeps the argument order and the order of checks of client_upsert_edge; the edge is named by its
// type and both end nodes together.
PyObject* client_tombstone_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static constexpr const char* kNames[] = {"edge_type", "src", "dst"};
  PyObject* a[3];
  if (!bind_fastcall({"Client.tombstone_edge()", kNames, 3}, args, nargs, kwnames, a)) return nullptr;
  SharedBorrow borrow(as_client(self)->borrows);
  auto edge_type = extract_text(a[0], "edge_type");
  if (!edge_type) return nullptr;
  auto src_text = extract_text(a[1], "src");
  if (!src_text) return nullptr;
  auto dst_text = extract_text(a[2], "dst");
  if (!dst_text) return nullptr;
  auto src = node_id_from_text(*src_text);
  if (!src) return nullptr;
  auto dst = node_id_from_text(*dst_text);
  if (!dst) return nullptr;
  ClientRecord* record = as_client(self)->record;
  return none_or_raise(without_gil([&] { return record->tombstone_edge(*edge_type, *src, *dst); }));
}

// Has three outcomes: a failure raises, a success without a value gives None, and a success with
// one gives it as an int.
PyObject* client_commit(PyObject* self, PyObject*) {
  SharedBorrow borrow(as_client(self)->borrows);
  ClientRecord* record = as_client(self)->record;
  auto committed = without_gil([&] { return record->commit(); });
  if (!committed.ok()) return raise_failure(committed.error());
  // This tests whether a value is present, not whether it is zero: a held 0 is returned as the int
  // 0, not as None.
  if (!committed.value()) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*committed.value());
}

// Reports only success or failure: None when the flush succeeded, otherwise the exception made
// from its Failure.
PyObject* client_flush(PyObject* self, PyObject*) {
  SharedBorrow borrow(as_client(self)->borrows);
  ClientRecord* record = as_client(self)->record;
  return none_or_raise(without_gil([&] { return record->flush(); }));
}

}  // namespace zorbel::py
