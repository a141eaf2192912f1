// Arrow arrays built in the engine for the columns of a table whose values
// are all of one plain kind: the same arrays (type and values) that pyarrow
// infers from the Python objects of those cells. Columns of any other make
// get no array here and take the per-cell path. Touches no Python object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "query/exec/batch/table.h"
#include "query/exec/values/value.h"
#include "storage/read/label_columns.h"
#include "storage/sst/views.h"

struct ArrowArray;
struct ArrowSchema;

namespace arrow {
class Array;
}  // namespace arrow

namespace zorbel::py {

using ArrayPtr = std::shared_ptr<arrow::Array>;

// The arrays of the columns `names` of query rows (a null cell where a row
// does not bind the name); a null array for each column that must be
// converted cell by cell. Each row is visited once.
std::vector<ArrayPtr> native_row_columns(const std::vector<Row>& rows, const std::vector<std::string>& names);

// The arrays of the columns `names` of a result table (a null cell where
// the table has no such slot), as native_row_columns makes them of the
// table's rows. Large buffers come from `spares` when given.
std::vector<ArrayPtr> native_table_columns(const batch::Table& table, const std::vector<std::string>& names,
                                           SpareBuffers* spares = nullptr);

// Columns of scanned nodes, as scan_label_arrow lays them out.
ArrayPtr native_id_column(const std::vector<NodeView>& nodes);
ArrayPtr native_label_column(const std::vector<NodeView>& nodes);
// The lsn (`schema_version` false) or schema version column.
ArrayPtr native_counter_column(const std::vector<NodeView>& nodes, bool schema_version);
// The property columns `names` (ascending, distinct) of the nodes.
std::vector<ArrayPtr> native_property_columns(const std::vector<NodeView>& nodes,
                                              const std::vector<std::string>& names);

// The same columns from a label scan laid out by column in chunks: ids,
// the label repeated on every row, the lsn (`schema_version` false) or
// schema version column, and the column of one property (null where a node
// lacks it).
ArrayPtr native_chunk_id_column(const std::vector<LabelColumns>& chunks);
ArrayPtr native_chunk_text_column(const std::vector<LabelColumns>& chunks, std::string_view text);
ArrayPtr native_chunk_counter_column(const std::vector<LabelColumns>& chunks, bool schema_version);
ArrayPtr native_chunk_property_column(const std::vector<LabelColumns>& chunks, const std::string& name);

// Rows [offset, offset + length) of an array, sharing its buffers.
ArrayPtr slice_array(const ArrayPtr& array, uint64_t offset, uint64_t length);

// Exports `arrays` (all of one length) as one record batch through the
// Arrow C data interface; the columns are named "0", "1", ... False when
// Arrow refuses them.
bool export_arrays(const std::vector<ArrayPtr>& arrays, ArrowArray* out_array, ArrowSchema* out_schema);

}  // namespace zorbel::py
