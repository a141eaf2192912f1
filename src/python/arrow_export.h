// Query results and scanned nodes as pyarrow tables. Needs the interpreter
// lock; each function returns a new reference, or nullptr with the error
// set.
#pragma once

#include <string>
#include <vector>

#include "python/py_ref.h"
#include "query/driver/run_cypher.h"
#include "storage/read/label_columns.h"
#include "storage/sst/views.h"

namespace zorbel::py {

// The pyarrow module, or nothing with the ImportError of a missing pyarrow.
PyRef import_pyarrow();
// The polars module, or nothing with the ImportError of a missing polars.
PyRef import_polars();

// One column per result column, in order, one row per result row.
PyObject* query_output_to_arrow(const QueryOutput& output);

// A cell of a result held by column as Python converts the row executor's
// value of it.
PyObject* column_cell_to_py(const ColumnCell& cell);

// The result rows [begin, end) of a result held by column as dicts keyed by
// `names` in order (one per column), or nullptr with the error set.
PyObject* columnar_rows_to_py(const ColumnarRows& rows, const std::vector<std::string>& names, uint64_t begin,
                              uint64_t end);

// A cell of a result table as Python converts the row executor's value of
// it.
PyObject* table_cell_to_py(const batch::Slot& slot, size_t row);

// The rows [begin, end) of a result table as dicts keyed by `names` in
// order (None where the table has no such slot), or nullptr with the error
// set.
PyObject* table_rows_to_py(const batch::Table& table, const std::vector<std::string>& names, size_t begin,
                           size_t end);

// The columns id, label, lsn, schema_version, then every property name of
// the nodes in ascending byte order (None where a node lacks it).
PyObject* node_views_to_arrow(const std::vector<NodeView>& nodes);

// The table node_views_to_arrow makes of the same nodes, from a label scan
// laid out by column in chunks (ascending by id); every node's label is
// `label`.
PyObject* label_columns_to_arrow(const std::vector<LabelColumns>& chunks, const std::string& label);

}  // namespace zorbel::py
