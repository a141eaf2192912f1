// Batch merges: every row is checked and converted on the calling thread
// first (the Client's encoder writes the records of converted rows
// meanwhile); then one engine call stages them all under one hold of the
// session lock.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/args.h"
#include "python/borrow.h"
#include "python/client_object.h"
#include "python/gil.h"
#include "python/merge_fast.h"
#include "python/to_engine.h"

namespace zorbel::py {
namespace {

void row_error(Py_ssize_t i, const char* what) {
  PyErr_Format(PyExc_ValueError, "row #%zd %s", i, what);
}

// The value of `key` in the row (a new reference); nullptr without an error
// set when the key is absent.
PyRef row_item(PyObject* row, PyObject* key) { return PyRef::borrow(PyDict_GetItemWithError(row, key)); }

// The UTF-8 text of a str, kept by the str: what extract_text gives without
// a copy, with the same errors (no argument prefix).
std::optional<std::string_view> text_view(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    raise_wrong_kind(obj, "str");
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) return std::nullopt;
  return std::string_view(utf8, static_cast<size_t>(size));
}

// The rows' id strings are scattered over the heap (callers reuse a few
// id objects across many rows), and each row's dict and its table lie apart
// from the list. Conversion asks for them in stages ahead of the row it
// converts: the dict kAhead * 3 rows ahead, its table kAhead * 2 ahead, and
// the values kAhead ahead, so that each stage finds the memory it reads
// already fetched.
constexpr Py_ssize_t kAhead = 8;

// The row at `i` when it is an exact dict (borrowed), else nullptr.
PyObject* dict_row_at(PyObject* rows, Py_ssize_t i) {
  if (i >= PyList_GET_SIZE(rows)) return nullptr;
  PyObject* row = PyList_GET_ITEM(rows, i);
  return PyDict_CheckExact(row) ? row : nullptr;
}

// Asks for the memory of the values under `keys` in the row at `i`, when
// it is a dict holding them. The values are not touched and no reference to
// them is kept: one may be gone by the time its row converts, and a
// prefetch of freed memory is harmless. (A lookup runs Python code only for
// a key whose hash equals a key's here; such code may change the row.)
void prefetch_values(PyObject* rows, Py_ssize_t i, std::initializer_list<PyObject*> keys) {
  PyRef row = PyRef::borrow(dict_row_at(rows, i));
  if (!row) return;
  for (PyObject* key : keys) {
    PyObject* value = PyDict_GetItemWithError(row.get(), key);
    if (value == nullptr) {
      PyErr_Clear();
      return;
    }
    // The object header and, for an id string, the text after it (36
    // characters after a 48-byte header, up to three lines).
    const char* at = reinterpret_cast<const char*>(value);
    __builtin_prefetch(at);
    __builtin_prefetch(at + 64);
    __builtin_prefetch(at + 95);
  }
}

void prefetch_ahead(PyObject* rows, Py_ssize_t i, std::initializer_list<PyObject*> keys) {
  if (i + 3 * kAhead < PyList_GET_SIZE(rows)) __builtin_prefetch(PyList_GET_ITEM(rows, i + 3 * kAhead));
  if (PyObject* row = dict_row_at(rows, i + 2 * kAhead)) {
    const char* table = reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(row)->ma_keys);
    __builtin_prefetch(table);
    __builtin_prefetch(table + 64);
  }
  prefetch_values(rows, i + kAhead, keys);
}

// Walks the rows while i is below both the list's length when conversion
// began and its current length (converting a value may change the list).
// `keys` are the row keys whose values are fetched ahead. The leading rows
// of plain types convert side by side first (merge_fast.h).
template <typename Row, typename ConvertRow>
bool convert_rows(PyObject* rows, MergeBatch<Row>& batch, std::initializer_list<PyObject*> keys,
                  ConvertRow convert_row) {
  const auto first = static_cast<Py_ssize_t>(merge_rows_fast(rows, batch));
  const Py_ssize_t initial = PyList_GET_SIZE(rows);
  for (Py_ssize_t i = first; i < initial && i < first + kAhead; ++i) prefetch_values(rows, i, keys);
  for (Py_ssize_t i = first; i < initial && i < PyList_GET_SIZE(rows); ++i) {
    PyRef row = PyRef::borrow(PyList_GET_ITEM(rows, i));
    // After the row is held: a lookup ahead may change the list.
    prefetch_ahead(rows, i, keys);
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
  bool converted = convert_rows(a[1], batch, {id_key.get()}, [&](Py_ssize_t i, PyObject* row, MergeChunk<NodeRow>& out) {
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
  bool converted = convert_rows(a[1], batch, {src_key.get(), dst_key.get()},
                                [&](Py_ssize_t i, PyObject* row, MergeChunk<EdgeRow>& out) {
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
    auto src_text = text_view(src.get());
    if (!src_text) return false;
    auto dst_text = text_view(dst.get());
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
