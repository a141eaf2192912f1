// Batch merges: every row is checked and converted on the calling thread
// first (the Client's encoder writes the records of converted rows
// meanwhile); then one engine call stages them all under one hold of the
// session lock.
#include <string>
#include <vector>

#include "python/args.h"
#include "python/borrow.h"
#include "python/client_object.h"
#include "python/gil.h"
#include "python/to_engine.h"

namespace zorbel::py {
namespace {

void row_error(Py_ssize_t i, const char* what) {
  PyErr_Format(PyExc_ValueError, "row #%zd %s", i, what);
}

// The value of `key` in the row (a new reference); nullptr without an error
// set when the key is absent.
PyRef row_item(PyObject* row, PyObject* key) { return PyRef::borrow(PyDict_GetItemWithError(row, key)); }

// Walks the rows while i is below both the list's length when conversion
// began and its current length (converting a value may change the list).
template <typename Row, typename ConvertRow>
bool convert_rows(PyObject* rows, MergeBatch<Row>& batch, ConvertRow convert_row) {
  const Py_ssize_t initial = PyList_GET_SIZE(rows);
  for (Py_ssize_t i = 0; i < initial && i < PyList_GET_SIZE(rows); ++i) {
    PyRef row = PyRef::borrow(PyList_GET_ITEM(rows, i));
    if (!PyDict_Check(row.get())) {
      row_error(i, "is not a dict");
      return false;
    }
    if (!convert_row(i, row.get(), batch.open_chunk())) return false;
    batch.row_added();
  }
  return true;
}

}  // namespace

PyObject* client_merge_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"label", "rows"};
  PyObject* a[2];
  if (!bind_fastcall({"Client.merge_nodes()", kNames, 2}, args, nargs, kwnames, a)) return nullptr;
  SharedBorrow borrow(as_client(self)->borrows);
  auto label = extract_text(a[0], "label");
  if (!label || !check_list_arg(a[1], "rows")) return nullptr;
  PyRef id_key = PyRef::steal(PyUnicode_InternFromString("id"));
  if (!id_key) return nullptr;

  ClientRecord* record = as_client(self)->record;
  MergeBatch<NodeRow> batch(record->encoder(), static_cast<size_t>(PyList_GET_SIZE(a[1])));
  bool converted = convert_rows(a[1], batch, [&](Py_ssize_t i, PyObject* row, MergeChunk<NodeRow>& out) {
    PyRef id = row_item(row, id_key.get());
    if (!id) {
      if (!PyErr_Occurred()) row_error(i, "is missing the required 'id' key (UUID string)");
      return false;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_Check(id.get()) ? PyUnicode_AsUTF8AndSize(id.get(), &size) : nullptr;
    if (utf8 == nullptr) {
      PyErr_Clear();
      row_error(i, "'id' is not a string");
      return false;
    }
    auto node_id = node_id_from_text(std::string_view(utf8, static_cast<size_t>(size)));
    if (!node_id) return false;
    const size_t begin = out.properties.size();
    if (!py_dict_append_properties(row, {"id"}, out.properties)) return false;
    out.rows.push_back(NodeRow{*node_id, begin, out.properties.size()});
    return true;
  });
  if (!converted) return nullptr;

  auto staged = without_gil([&] {
    batch.finish();
    return record->merge_nodes(*label, batch);
  });
  if (!staged.ok()) return raise_failure(staged.error());
  return PyLong_FromSize_t(staged.value());
}

PyObject* client_merge_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"edge_type", "rows"};
  PyObject* a[2];
  if (!bind_fastcall({"Client.merge_edges()", kNames, 2}, args, nargs, kwnames, a)) return nullptr;
  SharedBorrow borrow(as_client(self)->borrows);
  auto edge_type = extract_text(a[0], "edge_type");
  if (!edge_type || !check_list_arg(a[1], "rows")) return nullptr;
  PyRef src_key = PyRef::steal(PyUnicode_InternFromString("src"));
  PyRef dst_key = PyRef::steal(PyUnicode_InternFromString("dst"));
  if (!src_key || !dst_key) return nullptr;

  ClientRecord* record = as_client(self)->record;
  MergeBatch<EdgeRow> batch(record->encoder(), static_cast<size_t>(PyList_GET_SIZE(a[1])));
  bool converted = convert_rows(a[1], batch, [&](Py_ssize_t i, PyObject* row, MergeChunk<EdgeRow>& out) {
    PyRef src = row_item(row, src_key.get());
    if (!src) {
      if (!PyErr_Occurred()) row_error(i, "is missing 'src'");
      return false;
    }
    PyRef dst = row_item(row, dst_key.get());
    if (!dst) {
      if (!PyErr_Occurred()) row_error(i, "is missing 'dst'");
      return false;
    }
    auto src_text = extract_text(src.get(), nullptr);
    if (!src_text) return false;
    auto dst_text = extract_text(dst.get(), nullptr);
    if (!dst_text) return false;
    auto src_id = node_id_from_text(*src_text);
    if (!src_id) return false;
    auto dst_id = node_id_from_text(*dst_text);
    if (!dst_id) return false;
    const size_t begin = out.properties.size();
    if (!py_dict_append_properties(row, {"src", "dst"}, out.properties)) return false;
    out.rows.push_back(EdgeRow{*src_id, *dst_id, begin, out.properties.size()});
    return true;
  });
  if (!converted) return nullptr;

  auto staged = without_gil([&] {
    batch.finish();
    return record->merge_edges(*edge_type, batch);
  });
  if (!staged.ok()) return raise_failure(staged.error());
  return PyLong_FromSize_t(staged.value());
}

}  // namespace zorbel::py
