/*
 * Turns query results, scanned nodes and label scans held in engine memory into Python objects:
 * pyarrow tables, or lists with one dict per row. The table path settles the column names, builds
 * engine arrays with the GIL released, hands those that exist to pyarrow as one record batch
 * through the Arrow C data interface, and fills the remaining columns from Python lists of
 * converted cells. Both kinds of column meet in one table, in the order of the names list. The
 * dict path makes the empty dicts first and then fills them one column at a time. Converters
 * return a new reference, or null after a failed Python call.
 */
#include "python/arrow_export.h"

#include <arrow/c/abi.h>

#include <algorithm>
#include <functional>
#include <ranges>
#include <set>
#include <string>

#include "core/parallel_chunks.h"
#include "python/arrow_columns.h"
#include "python/gil.h"
#include "python/runtime_to_py.h"
#include "python/to_python.h"

namespace zorbel::py {
namespace {

// "<qualified type name>: <str(exc)>" of the pending exception, which is
// cleared.
std::string pending_error_text() {
  // PyErr_Fetch hands over the three references and clears the error indicator, so the Python
  // calls below start without a pending error. Normalizing makes the value a real exception
  // instance, which str() needs to give the usual message.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), trace = PyRef::steal(tb);
  std::string text = "<unknown>";
  if (t) {
    PyRef name = PyRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(t.get())));
    const char* n = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (n != nullptr) text = n;
    // A failed name lookup leaves its own error behind; it must be gone before PyObject_Str runs,
    // and "<unknown>" then stays as the type name.
    PyErr_Clear();
  }
  text += ": ";
  // A missing value and a str() that raises both end in the fallback text, so the caller gets a
  // usable message either way, such as "ModuleNotFoundError: No module named 'polars'".
  PyRef str = PyRef::steal(v ? PyObject_Str(v.get()) : nullptr);
  const char* s = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
  if (s != nullptr) {
    text += s;
  } else {
    PyErr_Clear();
    text += "<exception str() failed>";
  }
  return text;
}

// Any failure of the import, whatever its type, is replaced by an ImportError whose text is
// `message` followed directly by the original error; `message` therefore has to end where that
// text can go on. The empty PyRef returned tells the caller that the error is set.
PyRef import_or(const char* module, const char* message) {
  PyRef m = PyRef::steal(PyImport_ImportModule(module));
  if (m) return m;
  const std::string text = message + pending_error_text();
  PyErr_SetString(PyExc_ImportError, text.c_str());
  return PyRef();
}

// Arrays made in the engine, handed to pyarrow as one record batch; the
// pyarrow array of column i, or nothing (with the error set).
class NativeColumns {
 public:
  explicit NativeColumns(std::vector<ArrayPtr> arrays) : arrays_(std::move(arrays)) {}

  // Imports every non-null array once; the pyarrow arrays in column order
  // (None for a column without one).
  bool import(PyObject* pyarrow, size_t count) {
    // A record batch cannot have gaps, so columns without an array are squeezed out here and the
    // positions are restored by `k` below. With arrays {A, null, B} the batch holds A as column 0
    // and B as column 1, which end up in imported_[0] and imported_[2].
    std::vector<ArrayPtr> present;
    for (const ArrayPtr& a : arrays_) {
      if (a) present.push_back(a);
    }
    imported_.clear();
    imported_.resize(count);
    // With nothing to import, each entry stays an empty reference and build_table makes all
    // columns from their cells. This is success, not an error.
    if (present.empty()) return true;
    // Zeroed so that `release` is null until the export fills the structs in; the clean-up after a
    // failed import relies on that test.
    ArrowArray c_array{};
    ArrowSchema c_schema{};
    // A refused export sets no Python error and does not fail the conversion: the imported entries
    // are still empty, so the cells are used instead.
    if (!export_arrays(present, &c_array, &c_schema)) {
      arrays_.assign(arrays_.size(), nullptr);  // all cell by cell
      return true;
    }
    PyRef batch_type = PyRef::steal(PyObject_GetAttrString(pyarrow, "RecordBatch"));
    PyRef batch;
    if (batch_type) {
      // The import method takes the addresses of the two structs as integers, hence "KK" with
      // unsigned 64-bit values. It moves their contents out and marks each struct as taken by
      // setting its `release` to null, so the locals may go out of scope afterwards.
      batch = PyRef::steal(PyObject_CallMethod(batch_type.get(), "_import_from_c", "KK",
                                               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&c_array)),
                                               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&c_schema))));
    }
    if (!batch) {
      // Whatever pyarrow did not take over is released here.
      if (c_array.release != nullptr) c_array.release(&c_array);
      // A null `release` means pyarrow already owns the contents; calling it without this check
      // would crash or free them twice. The schema is tested apart from the array because one may
      // have been taken without the other.
      if (c_schema.release != nullptr) c_schema.release(&c_schema);
      return false;
    }
    size_t k = 0;
    for (size_t i = 0; i < arrays_.size(); ++i) {
      if (!arrays_[i]) continue;
      // `k` moves on only for columns that went into the batch, while `i` counts all of them.
      imported_[i] = PyRef::steal(PyObject_CallMethod(batch.get(), "column", "n", static_cast<Py_ssize_t>(k++)));
      if (!imported_[i]) return false;
    }
    return true;
  }

  // Gives a borrowed pointer, valid while this object lives. Null means that the column has no
  // engine array and must be built from its cells.
  PyObject* get(size_t i) const { return imported_[i].get(); }

 private:
  std::vector<ArrayPtr> arrays_;
  std::vector<PyRef> imported_;
};

// pyarrow.Table.from_arrays over the columns: the imported array where
// there is one, else pyarrow.array of the list that `cells(i)` fills.
PyObject* build_table(PyObject* pyarrow, const std::vector<std::string>& names, const NativeColumns& native,
                      const std::function<PyObject*(size_t)>& cells) {
  PyRef array_fn = PyRef::steal(PyObject_GetAttrString(pyarrow, "array"));
  if (!array_fn) return nullptr;
  PyRef arrays = PyRef::steal(PyList_New(0));
  if (!arrays) return nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    PyRef array;
    // `cells` is called only for columns without an imported array, so the costly per-cell
    // conversion is limited to those. It must return a new list, or null with the Python error
    // set.
    if (PyObject* imported = native.get(i)) {
      array = PyRef::borrow(imported);
    } else {
      PyRef list = PyRef::steal(cells(i));
      if (!list) return nullptr;
      // pyarrow infers the column type from the Python objects in the list, which is why the
      // engine arrays have to follow the same inference.
      array = PyRef::steal(PyObject_CallOneArg(array_fn.get(), list.get()));
    }
    if (!array || PyList_Append(arrays.get(), array.get()) < 0) return nullptr;
  }
  // Names and arrays are matched by position, so exactly one array must have been appended for
  // each name.
  PyRef name_list = PyRef::steal(list_to_py(names, text_to_py));
  if (!name_list) return nullptr;
  PyRef table_type = PyRef::steal(PyObject_GetAttrString(pyarrow, "Table"));
  if (!table_type) return nullptr;
  return PyObject_CallMethod(table_type.get(), "from_arrays", "OO", arrays.get(), name_list.get());
}

// The row indexes themselves are the items of the list conversion: for n = 3, `convert` is given
// 0, 1 and 2 and looks up its own cell. For n = 0 the list is empty.
template <typename Convert>
PyObject* cell_list(size_t n, Convert convert) {
  return list_to_py(std::views::iota(size_t{0}, n), convert);
}

}  // namespace

// The table builders call this before they make any array, so a missing pyarrow is reported
// without that work being done.
PyRef import_pyarrow() {
  return import_or("pyarrow",
                   "pyarrow is required for Arrow / pandas / polars output. It is a hard dependency of `zorbel` "
                   "\xe2\x80\x94 if you are seeing this, your environment is broken. Original error: ");
}

PyRef import_polars() {
  return import_or("polars",
                   "polars is required for QueryResult.to_polars(). Install it with "
                   "`pip install 'zorbel[polars]'`. Original error: ");
}

// Each kind reads its own member of the cell, except that Bool shares `i` with Int, where nonzero
// means True. A Value cell is first turned into a runtime value, so that it passes through the
// same conversion as a computed query value.
PyObject* column_cell_to_py(const ColumnCell& cell) {
  switch (cell.kind) {
    case ColumnCell::Kind::Absent: Py_RETURN_NONE;
    case ColumnCell::Kind::Id: return text_to_py(cell.id->to_string());
    case ColumnCell::Kind::Int: return PyLong_FromLongLong(cell.i);
    case ColumnCell::Kind::Float: return PyFloat_FromDouble(cell.f);
    case ColumnCell::Kind::Bool: return PyBool_FromLong(cell.i != 0 ? 1 : 0);
    case ColumnCell::Kind::Text: return text_to_py(cell.text);
    case ColumnCell::Kind::Value: return runtime_value_to_py(runtime_value_from_property(*cell.value));
  }
  Py_RETURN_NONE;
}

PyObject* columnar_rows_to_py(const ColumnarRows& rows, const std::vector<std::string>& names, uint64_t begin,
                              uint64_t end) {
  // `end` is clamped first and `begin` then against the result, so the unsigned difference cannot
  // wrap. With 10 rows, [8, 20) becomes [8, 10), and [15, 20) becomes [10, 10), an empty list.
  end = std::min(end, rows.count);
  begin = std::min(begin, end);
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(end - begin)));
  if (!list) return nullptr;
  for (uint64_t r = begin; r < end; ++r) {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    // The list takes over the reference to the dict, so an early return below frees the dicts
    // together with the list.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r - begin), dict);
  }
  // Column by column, so each dict gets its keys in column order.
  for (size_t c = 0; c < rows.sources.size() && c < names.size(); ++c) {
    PyRef key = PyRef::steal(text_to_py(names[c]));
    if (!key) return nullptr;
    bool failed = false;
    // The callback returns nothing and so cannot stop the visit. After the first failure it
    // ignores the remaining cells, because further Python calls must not run with that error
    // pending. `r` counts from the start of the result, hence the subtraction of `begin`.
    rows.visit_column(c, begin, end, [&](uint64_t r, const ColumnCell& cell) {
      if (failed) return;
      PyRef value = PyRef::steal(column_cell_to_py(cell));
      failed = !value || PyDict_SetItem(PyList_GET_ITEM(list.get(), static_cast<Py_ssize_t>(r - begin)), key.get(),
                                        value.get()) < 0;
    });
    if (failed) return nullptr;
  }
  return list.release();
}

namespace {

PyObject* column_value_to_py(const batch::Column* column, size_t row) {
  using K = batch::Column::Kind;
  // Columns of kind Value are handled before the null test: their value is converted whole,
  // whatever it holds. The typed kinds below are read only after is_null has ruled out an empty
  // cell.
  if (column->kind() == K::Value) return runtime_value_to_py(column->value_at(row));
  if (column->is_null(row)) Py_RETURN_NONE;
  switch (column->kind()) {
    case K::Int: return PyLong_FromLongLong(column->int_at(row));
    case K::Float: return PyFloat_FromDouble(column->float_at(row));
    case K::Bool: return PyBool_FromLong(column->bool_at(row) ? 1 : 0);
    case K::Str: return text_to_py(column->str_at(row));
    default: break;
  }
  Py_RETURN_NONE;
}

}  // namespace

// A slot that is not a plain column has its value assembled for this one row and then converted.
// That repeats work for each row, which is why table_rows_to_py sends node slots through
// node_cells_to_py.
PyObject* table_cell_to_py(const batch::Slot& slot, size_t row) {
  const batch::Column* column = std::get_if<batch::Column>(&slot);
  if (column == nullptr) return runtime_value_to_py(batch::slot_value(slot, row));
  return column_value_to_py(column, row);
}

namespace {

// The node values of rows [begin, end) of a node slot, each put under `key`
// in the row's dict of `list` (from `begin` on), as runtime_value_to_py
// gives them: the texts every row repeats (keys, labels, property names)
// are made once.
bool node_cells_to_py(const batch::NodeSlot& slot, PyObject* key, PyObject* list, size_t begin, size_t end) {
  PyRef kind_key = PyRef::steal(PyUnicode_FromString("_kind"));
  PyRef node = PyRef::steal(PyUnicode_FromString("node"));
  PyRef id_key = PyRef::steal(PyUnicode_FromString("id"));
  PyRef label_key = PyRef::steal(PyUnicode_FromString("label"));
  PyRef properties_key = PyRef::steal(PyUnicode_FromString("properties"));
  if (!kind_key || !node || !id_key || !label_key || !properties_key) return false;
  // Kept in the order of slot.labels, since the rows refer to their label by its index there.
  std::vector<PyRef> labels;
  for (const std::string& label : slot.labels) {
    labels.push_back(PyRef::steal(text_to_py(label)));
    if (!labels.back()) return false;
  }
  // Kept in the iteration order of slot.properties; the row loop walks the same map in step with
  // these names.
  std::vector<PyRef> names;
  for (const auto& [name, column] : slot.properties) {
    names.push_back(PyRef::steal(text_to_py(name)));
    if (!names.back()) return false;
  }
  for (size_t r = begin; r < end; ++r) {
    PyObject* row = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(r - begin));
    if (slot.is_null(r)) {
      if (PyDict_SetItem(row, key, Py_None) < 0) return false;
      continue;
    }
    PyRef properties = PyRef::steal(PyDict_New());
    if (!properties) return false;
    size_t n = 0;
    for (const auto& [name, column] : slot.properties) {
      // The counter must advance before the `continue` below, or a property missing on one row
      // would shift the names of all properties after it.
      PyObject* name_text = names[n++].get();
      PyRef value;
      if (!column.is_null(r)) {
        value = PyRef::steal(column_value_to_py(&column, r));
      } else if (auto marks = slot.stored_nulls.find(name); marks != slot.stored_nulls.end() && marks->second[r] != 0) {
        value = PyRef::borrow(Py_None);
      } else {
        continue;
      }
      if (!value || PyDict_SetItem(properties.get(), name_text, value.get()) < 0) return false;
    }
    PyRef dict = PyRef::steal(PyDict_New());
    PyRef id = PyRef::steal(id_to_py(slot.ids[r]));
    if (!dict || !id) return false;
    // An empty row_labels means that all rows share the first label; otherwise it holds an index
    // into `labels` for each row. A non-null node thus needs at least one label in the slot.
    PyObject* label = labels[slot.row_labels.empty() ? 0 : slot.row_labels[r]].get();
    // The insertion order fixes the key order seen in Python: _kind, id, label, properties.
    // PyDict_SetItem takes its own references, so the shared texts can be reused for the next row.
    if (PyDict_SetItem(dict.get(), kind_key.get(), node.get()) < 0 ||
        PyDict_SetItem(dict.get(), id_key.get(), id.get()) < 0 ||
        PyDict_SetItem(dict.get(), label_key.get(), label) < 0 ||
        PyDict_SetItem(dict.get(), properties_key.get(), properties.get()) < 0 ||
        PyDict_SetItem(row, key, dict.get()) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

PyObject* table_rows_to_py(const batch::Table& table, const std::vector<std::string>& names, size_t begin,
                           size_t end) {
  end = std::min(end, table.rows);
  begin = std::min(begin, end);
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(end - begin)));
  if (!list) return nullptr;
  for (size_t r = begin; r < end; ++r) {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r - begin), dict);
  }
  // Column by column, so each dict gets its keys in column order.
  for (const std::string& name : names) {
    PyRef key = PyRef::steal(text_to_py(name));
    if (!key) return nullptr;
    auto it = table.slots.find(name);
    if (it != table.slots.end()) {
      // Node slots are converted for the whole row range at once; other slots, and names without a
      // slot, go through the cell loop below.
      if (const auto* nodes = std::get_if<batch::NodeSlot>(&it->second)) {
        if (!node_cells_to_py(*nodes, key.get(), list.get(), begin, end)) return nullptr;
        continue;
      }
    }
    for (size_t r = begin; r < end; ++r) {
      // A name the table has no slot for still gets its key in each dict, with None as the value.
      PyRef value = it == table.slots.end() ? PyRef::borrow(Py_None) : PyRef::steal(table_cell_to_py(it->second, r));
      if (!value ||
          PyDict_SetItem(PyList_GET_ITEM(list.get(), static_cast<Py_ssize_t>(r - begin)), key.get(), value.get()) < 0) {
        return nullptr;
      }
    }
  }
  return list.release();
}

namespace {

// The table of a result held by column: arrays built from the runs where
// their cells allow, cut to the result's rows; any other column cell by
// cell.
PyObject* columnar_to_arrow(const ColumnarRows& rows, const std::vector<std::string>& names) {
  PyRef pyarrow = import_pyarrow();
  if (!pyarrow) return nullptr;
  // Rows in all chunks together, which can exceed the rows of the result. With chunks of 100 and
  // 50 rows, skip 20 and count 30, each array is built with 150 rows and cut to [20, 50); with
  // skip 0 and count 150 it is used uncut.
  uint64_t total = 0;
  for (const LabelColumns& chunk : rows.chunks) total += chunk.size();
  const size_t width = std::min(names.size(), rows.sources.size());
  std::vector<ArrayPtr> arrays = without_gil([&] {
    // No rows: the columns of an empty row list, whatever the runs hold.
    if (rows.count == 0) return native_row_columns({}, names);
    std::vector<ArrayPtr> built(width);
    // Each column is a task of its own and writes only its own element of `built`, which has its
    // full size beforehand, so the tasks need no lock.
    for_each_chunk(width, 1, [&](size_t first, size_t last) {
      for (size_t c = first; c < last; ++c) {
        const ColumnSource& source = rows.sources[c];
        ArrayPtr a = source.id ? native_chunk_id_column(rows.chunks)
                               : native_chunk_property_column(rows.chunks, source.property);
        if (a && (rows.skip > 0 || rows.count < total)) {
          a = slice_array(a, rows.skip, rows.count);
        }
        built[c] = std::move(a);
      }
    });
    return built;
  });
  NativeColumns native(std::move(arrays));
  if (!native.import(pyarrow.get(), width)) return nullptr;
  // Cut to the columns that have a source, so that build_table does not ask for a column beyond
  // `width`.
  const std::vector<std::string> used(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(width));
  return build_table(pyarrow.get(), used, native, [&](size_t c) -> PyObject* {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows.count)));
    if (!list) return nullptr;
    bool failed = false;
    rows.visit_column(c, 0, rows.count, [&](uint64_t r, const ColumnCell& cell) {
      // After a failure the remaining slots are filled with None without any further conversion,
      // which keeps the first error pending and leaves no null entry in the visited slots. The
      // list takes over each reference, so None needs a new one.
      PyObject* value = failed ? nullptr : column_cell_to_py(cell);
      if (value == nullptr) {
        failed = true;
        value = Py_NewRef(Py_None);
      }
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r), value);
    });
    if (failed) return nullptr;
    return list.release();
  });
}

}  // namespace

PyObject* query_output_to_arrow(const QueryOutput& output) {
  // A result is held in one of several forms, tried in a fixed order: by column from a label scan,
  // then as a batch table, and otherwise as plain rows.
  if (output.columnar) return columnar_to_arrow(*output.columnar, output.columns);
  PyRef pyarrow = import_pyarrow();
  if (!pyarrow) return nullptr;
  if (output.table) {
    const batch::Table& table = *output.table;
    // The result of lock() is a temporary that lives until the call has returned, so the spare
    // buffers stay available during the build. If there are none, a null pointer is passed and the
    // arrays are made without them.
    std::vector<ArrayPtr> arrays = without_gil([&] { return native_table_columns(table, output.columns, output.spare_buffers.lock().get()); });
    NativeColumns native(std::move(arrays));
    if (!native.import(pyarrow.get(), output.columns.size())) return nullptr;
    return build_table(pyarrow.get(), output.columns, native, [&](size_t c) {
      // The slot is looked up once per column, outside the cell loop.
      auto it = table.slots.find(output.columns[c]);
      return cell_list(table.rows, [&](size_t r) -> PyObject* {
        if (it == table.slots.end()) Py_RETURN_NONE;
        return table_cell_to_py(it->second, r);
      });
    });
  }
  std::vector<ArrayPtr> arrays = without_gil([&] { return native_row_columns(output.rows, output.columns); });
  NativeColumns native(std::move(arrays));
  if (!native.import(pyarrow.get(), output.columns.size())) return nullptr;
  return build_table(pyarrow.get(), output.columns, native, [&](size_t c) {
    const std::string& name = output.columns[c];
    return cell_list(output.rows.size(), [&](size_t r) -> PyObject* {
      auto it = output.rows[r].find(name);
      if (it == output.rows[r].end()) Py_RETURN_NONE;
      return runtime_value_to_py(it->second);
    });
  });
}

PyObject* node_views_to_arrow(const std::vector<NodeView>& nodes) {
  // The set yields the names distinct and in ascending order, as native_property_columns requires,
  // and gives the table a stable column order.
  std::set<std::string> property_names;
  for (const NodeView& n : nodes) {
    for (const auto& [name, value] : n.properties) property_names.insert(name);
  }
  PyRef pyarrow = import_pyarrow();
  if (!pyarrow) return nullptr;
  // Columns are told apart by position, not by name: the first four are fixed and properties start
  // at index 4. A property that is itself called "id" therefore becomes a separate column.
  std::vector<std::string> names = {"id", "label", "lsn", "schema_version"};
  names.insert(names.end(), property_names.begin(), property_names.end());
  std::vector<ArrayPtr> arrays = without_gil([&] {
    // No nodes: the columns are what pyarrow makes of empty lists.
    if (nodes.empty()) return std::vector<ArrayPtr>(names.size());
    std::vector<ArrayPtr> built;
    // The arrays must be pushed in the order of `names`, because import and build_table pair them
    // by index.
    built.push_back(native_id_column(nodes));
    built.push_back(native_label_column(nodes));
    built.push_back(native_counter_column(nodes, false));
    built.push_back(native_counter_column(nodes, true));
    const std::vector<std::string> properties(property_names.begin(), property_names.end());
    for (ArrayPtr& a : native_property_columns(nodes, properties)) built.push_back(std::move(a));
    return built;
  });
  NativeColumns native(std::move(arrays));
  if (!native.import(pyarrow.get(), names.size())) return nullptr;
  return build_table(pyarrow.get(), names, native, [&](size_t c) -> PyObject* {
    // Fallback for columns without an array; the case numbers have to match the fixed head of
    // `names`.
    switch (c) {
      case 0: return cell_list(nodes.size(), [&](size_t r) { return text_to_py(nodes[r].id.to_string()); });
      case 1: return cell_list(nodes.size(), [&](size_t r) { return text_to_py(nodes[r].label); });
      case 2: return cell_list(nodes.size(), [&](size_t r) { return PyLong_FromUnsignedLongLong(nodes[r].lsn); });
      case 3:
        return cell_list(nodes.size(), [&](size_t r) { return PyLong_FromUnsignedLongLong(nodes[r].schema_version); });
      default: break;
    }
    const std::string& name = names[c];
    return cell_list(nodes.size(), [&](size_t r) -> PyObject* {
      auto it = nodes[r].properties.find(name);
      if (it == nodes[r].properties.end()) Py_RETURN_NONE;
      return property_value_to_py(it->second);
    });
  });
}

PyObject* label_columns_to_arrow(const std::vector<LabelColumns>& chunks, const std::string& label) {
  PyRef pyarrow = import_pyarrow();
  if (!pyarrow) return nullptr;
  std::set<std::string> property_names;
  std::vector<size_t> starts;  // the first row of each chunk
  size_t n = 0;
  for (const LabelColumns& chunk : chunks) {
    // With chunks of 3 and 2 rows, `starts` becomes {0, 3} and `n` ends at 5.
    starts.push_back(n);
    n += chunk.size();
    for (std::string& name : chunk.names()) property_names.insert(std::move(name));
  }
  std::vector<std::string> names = {"id", "label", "lsn", "schema_version"};
  names.insert(names.end(), property_names.begin(), property_names.end());
  std::vector<ArrayPtr> arrays = without_gil([&] {
    // The columns are built side by side, each on several threads.
    const std::vector<std::string> properties(property_names.begin(), property_names.end());
    // Sized in advance so that the column tasks can fill separate elements; property p sits at
    // index 4 + p, which is why the default case subtracts 4.
    std::vector<ArrayPtr> built(4 + properties.size());
    if (n == 0) return built;  // what pyarrow makes of empty lists
    for_each_chunk(built.size(), 1, [&](size_t first, size_t last) {
      for (size_t c = first; c < last; ++c) {
        switch (c) {
          case 0: built[c] = native_chunk_id_column(chunks); break;
          case 1: built[c] = native_chunk_text_column(chunks, label); break;
          case 2: built[c] = native_chunk_counter_column(chunks, false); break;
          case 3: built[c] = native_chunk_counter_column(chunks, true); break;
          default: built[c] = native_chunk_property_column(chunks, properties[c - 4]); break;
        }
      }
    });
    return built;
  });
  NativeColumns native(std::move(arrays));
  if (!native.import(pyarrow.get(), names.size())) return nullptr;
  // Row r of the whole table: its chunk and its row there.
  const auto at = [&](size_t r) {
    // Finds the last chunk that starts at or before r. With starts {0, 3}, row 4 gives chunk 1,
    // row 1. An empty chunk shares its start with the next one and is passed over: sizes 3, 0, 2
    // give {0, 3, 3}, and row 3 lands in chunk 2, row 0.
    const size_t c = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), r) - starts.begin()) - 1;
    return std::pair<size_t, size_t>(c, r - starts[c]);
  };
  return build_table(pyarrow.get(), names, native, [&](size_t col) -> PyObject* {
    // A property column: its cell pointers, row by row.
    std::vector<const PropertyValue*> cells;
    // Owns the values that `cells` points to, so it must outlive the cell_list call. It has one
    // entry per chunk from the start, and each entry is filled before pointers into it are taken.
    std::vector<std::vector<std::pair<size_t, PropertyValue>>> held(chunks.size());
    if (col >= 4) {
      cells.assign(n, nullptr);
      for (size_t c = 0; c < chunks.size(); ++c) {
        held[c] = chunks[c].cells(names[col]);
        // Rows are numbered within their chunk here: row 1 of a chunk that starts at 3 goes to
        // cells[4]. Rows not mentioned keep the null pointer, which becomes None below.
        for (const auto& [row, value] : held[c]) cells[starts[c] + row] = &value;
      }
    }
    return cell_list(n, [&](size_t r) -> PyObject* {
      const auto [c, i] = at(r);
      switch (col) {
        case 0: return text_to_py(chunks[c].ids[i].to_string());
        case 1: return text_to_py(label);
        case 2: return PyLong_FromUnsignedLongLong(chunks[c].lsns[i]);
        case 3: return PyLong_FromUnsignedLongLong(chunks[c].schema_versions[i]);
        default: break;
      }
      if (cells[r] == nullptr) Py_RETURN_NONE;
      return property_value_to_py(*cells[r]);
    });
  });
}

}  // namespace zorbel::py
