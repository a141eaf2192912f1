/*
 * Wraps the output of one query in a Python object that owns it and converts it on demand. Each
 * accessor reads the same unchanged QueryOutput, so calling one twice builds new Python objects
 * from the same data. The rows may be held in columnar, table or plain row form, and the accessors
 * choose the converter to match. The type has to be built first, since creating a result relies on
 * the type pointer kept here.
 */
#include "python/query_result.h"

#include "python/failure.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/utf8.h"
#include "python/arrow_export.h"
#include "python/borrow.h"
#include "python/runtime_to_py.h"
#include "python/to_python.h"
#include "storage/sst/unused_memory.h"

namespace zorbel::py {
namespace {

// The memory comes from the type's allocator and no C++ constructor runs on it. That is why the
// members are plain values that make_query_result sets one by one, and why data is a raw pointer
// that the deallocator deletes.
struct QueryResultObject {
  PyObject_HEAD
  QueryOutput* data;  // owned
  int64_t borrows;
  bool large;
};

// The class object, built once when the module initialises.
PyObject* g_type = nullptr;

QueryResultObject* as_result(PyObject* self) { return reinterpret_cast<QueryResultObject*>(self); }

// Python code cannot create a result; make_query_result gets round this by calling the type's
// allocator directly.
PyObject* query_result_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for QueryResult");
  return nullptr;
}

// The order matters. The data goes first, so that its memory is already free when
// release_unused_memory runs; large and the type are read while self still exists; and the type's
// reference, which each instance of a heap type holds, is dropped last because free_fn comes from
// that type.
void query_result_dealloc(PyObject* self) {
  delete as_result(self)->data;
  if (as_result(self)->large) release_unused_memory();
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* get_columns(PyObject* self, void*) {
  SharedBorrow borrow(as_result(self)->borrows);
  return list_to_py(as_result(self)->data->columns, text_to_py);
}

// The columnar form is looked at first, then the table, and the plain rows are used only when
// neither is set. The first two take a row range, here the whole result.
PyObject* result_rows(PyObject* self, PyObject*) {
  SharedBorrow borrow(as_result(self)->borrows);
  const QueryOutput& out = *as_result(self)->data;
  if (out.columnar) return columnar_rows_to_py(*out.columnar, out.columns, 0, out.columnar->count);
  if (out.table) return table_rows_to_py(*out.table, out.columns, 0, out.table->rows);
  return list_to_py(out.rows, [&](const Row& row) { return row_to_py_dict(row, out.columns); });
}

PyObject* result_first(PyObject* self, PyObject*) {
  SharedBorrow borrow(as_result(self)->borrows);
  const QueryOutput& out = *as_result(self)->data;
  // This must come before the branches below: each of them takes element 0, and front() on an
  // empty vector is undefined.
  if (out.size() == 0) Py_RETURN_NONE;
  if (out.columnar) {
    PyRef one = PyRef::steal(columnar_rows_to_py(*out.columnar, out.columns, 0, 1));
    if (!one) return nullptr;
    // The item is borrowed from a list that is released on return, so it needs a reference of its
    // own.
    return Py_NewRef(PyList_GET_ITEM(one.get(), 0));
  }
  if (out.table) {
    PyRef one = PyRef::steal(table_rows_to_py(*out.table, out.columns, 0, 1));
    if (!one) return nullptr;
    return Py_NewRef(PyList_GET_ITEM(one.get(), 0));
  }
  return row_to_py_dict(out.rows.front(), out.columns);
}

PyObject* result_to_arrow(PyObject* self, PyObject*) {
  SharedBorrow borrow(as_result(self)->borrows);
  return query_output_to_arrow(*as_result(self)->data);
}

PyObject* result_to_pandas(PyObject* self, PyObject*) {
  SharedBorrow borrow(as_result(self)->borrows);
  PyRef table = PyRef::steal(query_output_to_arrow(*as_result(self)->data));
  if (!table) return nullptr;
  return PyObject_CallMethod(table.get(), "to_pandas", nullptr);
}

PyObject* result_to_polars(PyObject* self, PyObject*) {
  SharedBorrow borrow(as_result(self)->borrows);
  // The import comes first so that a missing package is reported before any work goes into
  // building the Arrow table.
  PyRef polars = import_polars();
  if (!polars) return nullptr;
  PyRef table = PyRef::steal(query_output_to_arrow(*as_result(self)->data));
  if (!table) return nullptr;
  PyRef from_arrow = PyRef::steal(PyObject_GetAttrString(polars.get(), "from_arrow"));
  if (!from_arrow) return nullptr;
  return PyObject_CallOneArg(from_arrow.get(), table.get());
}

Py_ssize_t result_len(PyObject* self) { return static_cast<Py_ssize_t>(as_result(self)->data->size()); }

// The code points that extend the character before them without being
// nonspacing or enclosing marks (Unicode's Other_Grapheme_Extend): vowel
// signs and length marks of Indic scripts, the zero-width non-joiner, the
// Hangul tone marks, the halfwidth katakana sound marks, musical stems and
// flags, and the tag characters.
constexpr Py_UCS4 kOtherExtending[][2] = {
    {0x09BE, 0x09BE},   {0x09D7, 0x09D7},   {0x0B3E, 0x0B3E},   {0x0B57, 0x0B57},   {0x0BBE, 0x0BBE},
    {0x0BD7, 0x0BD7},   {0x0CC2, 0x0CC2},   {0x0CD5, 0x0CD6},   {0x0D3E, 0x0D3E},   {0x0D57, 0x0D57},
    {0x0DCF, 0x0DCF},   {0x0DDF, 0x0DDF},   {0x1B35, 0x1B35},   {0x200C, 0x200C},   {0x302E, 0x302F},
    {0xFF9E, 0xFF9F},   {0x1133E, 0x1133E}, {0x11357, 0x11357}, {0x114B0, 0x114B0}, {0x114BD, 0x114BD},
    {0x115AF, 0x115AF}, {0x11930, 0x11930}, {0x1D165, 0x1D165}, {0x1D16E, 0x1D172}, {0xE0020, 0xE007F},
};

// Whether a code point extends the character before it (Grapheme_Extend:
// the categories Mn and Me and the code points above).
bool is_extending(Py_UCS4 ch) {
  for (const auto& [first, last] : kOtherExtending) {
    if (ch >= first && ch <= last) return true;
  }
  PyRef module = PyRef::steal(PyImport_ImportModule("unicodedata"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  PyRef text = PyRef::steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
  if (!text) {
    PyErr_Clear();
    return false;
  }
  PyRef category = PyRef::steal(PyObject_CallMethod(module.get(), "category", "O", text.get()));
  // The text belongs to the category object, which must therefore live until the letters have been
  // compared.
  const char* c = category ? PyUnicode_AsUTF8(category.get()) : nullptr;
  if (c == nullptr) {
    PyErr_Clear();
    return false;
  }
  return c[0] == 'M' && (c[1] == 'n' || c[1] == 'e');
}

// A column name between double quotes, escaped for reading.
bool append_quoted(std::string& out, const std::string& name) {
  PyRef text = PyRef::steal(text_to_py(name));
  if (!text) return false;
  out += '"';
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 ch = PyUnicode_READ_CHAR(text.get(), i);
    // The continue statements belong to the for loop: a character escaped here skips the printable
    // test below.
    switch (ch) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    // ASCII is settled by range alone. For the others is_extending runs last, as it may import a
    // module; a mark that extends its neighbour is escaped, since it would otherwise merge with
    // the quote or character before it.
    const bool printable = ch < 0x80 ? (ch >= 0x20 && ch < 0x7F) : (Py_UNICODE_ISPRINTABLE(ch) && !is_extending(ch));
    if (printable) {
      append_utf8(out, ch);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(ch));
      out += buf;
    }
  }
  out += '"';
  return true;
}

// Two rows with columns a and b read QueryResult(rows=2, columns=["a", "b"]). The rows themselves
// are not converted, so the cost depends on the column names alone.
PyObject* result_repr(PyObject* self) {
  SharedBorrow borrow(as_result(self)->borrows);
  const QueryOutput& out = *as_result(self)->data;
  std::string text = "QueryResult(rows=" + std::to_string(out.size()) + ", columns=[";
  for (size_t i = 0; i < out.columns.size(); ++i) {
    if (i > 0) text += ", ";
    if (!append_quoted(text, out.columns[i])) return nullptr;
  }
  text += "])";
  return text_to_py(text);
}

constexpr const char kQueryResultDoc[] =
    "Result of a Cypher query: wraps the query engine's rows and exposes them\n"
    "to Python as a list of dicts (`rows()`, `first()`) and as Arrow, pandas\n"
    "and polars tables.";

PyGetSetDef kGetSet[] = {
    {"columns", entry<get_columns>, nullptr,
     "Column names in projection order. Empty when the query returned zero\n"
     "rows, since the \"v0\" dialect has no schema apart from the rows\n"
     "themselves.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The "name($self)", "--" and blank line that open each text are the form from which CPython takes
// the method's signature; the rest becomes its doc string. The type keeps pointing at this table,
// so it must have static lifetime.
PyMethodDef kMethods[] = {
    {"rows", entry<result_rows>, METH_NOARGS,
     "rows($self)\n--\n\n"
     "Materialise the result as a list of dicts, one per row, keyed by\n"
     "binding name; values are converted by the query-value mapping."},
    {"first", entry<result_first>, METH_NOARGS,
     "first($self)\n--\n\n"
     "First row as `dict[str, Any]` or `None` if the result is empty."},
    {"to_arrow", entry<result_to_arrow>, METH_NOARGS,
     "to_arrow($self)\n--\n\n"
     "Materialise the result as a `pyarrow.Table`. Column types are those\n"
     "`pyarrow.array` infers from the Python row values; node, relationship,\n"
     "map and path values become struct or list types, and mixed-type\n"
     "columns may fail during inference."},
    {"to_pandas", entry<result_to_pandas>, METH_NOARGS,
     "to_pandas($self)\n--\n\n"
     "A `pandas.DataFrame` view of the result, through `to_arrow` and\n"
     "`pyarrow.Table.to_pandas()`."},
    {"to_polars", entry<result_to_polars>, METH_NOARGS,
     "to_polars($self)\n--\n\n"
     "A `polars.DataFrame` view of the result, through `to_arrow` and\n"
     "`polars.from_arrow(...)`; needs the optional `polars` extra."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kQueryResultDoc)},
    {Py_tp_new, reinterpret_cast<void*>(entry<query_result_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(query_result_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<result_repr>)},
    {Py_mp_length, reinterpret_cast<void*>(result_len)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed, so the instances have exactly this
// layout.
PyType_Spec kSpec = {
    "zorbel.QueryResult",
    sizeof(QueryResultObject),
    0,
    Py_TPFLAGS_DEFAULT,
    kSlots,
};

}  // namespace

PyObject* make_query_result_type() {
  PyObject* type = PyType_FromSpec(&kSpec);
  if (type != nullptr) {
    // One reference goes to the caller and a second stays in g_type. A repeated call replaces the
    // kept type, while a failed one leaves it as it was.
    Py_XDECREF(g_type);
    g_type = Py_NewRef(type);
  }
  return type;
}

PyObject* make_query_result(QueryOutput output, bool large) {
  if (g_type == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "zorbel._lib is not initialised");
    return nullptr;
  }
  auto* data = new QueryOutput(std::move(output));
  auto* type = reinterpret_cast<PyTypeObject*>(g_type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) {
    // No object exists yet whose deallocator could free the data.
    delete data;
    return nullptr;
  }
  as_result(self)->data = data;
  as_result(self)->borrows = 0;
  as_result(self)->large = large;
  return self;
}

}  // namespace zorbel::py
