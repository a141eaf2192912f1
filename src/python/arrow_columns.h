// Arrow arrays built in the engine for the columns of a table whose values
// are all of one plain kind: the same arrays (type and values) that pyarrow
// infers from the Python objects of those cells. Columns of any other make
// get no array here and take the per-cell path. Touches no Python object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "query/exec/value.h"
#include "storage/sst/views.h"

struct ArrowArray;
struct ArrowSchema;

namespace arrow {
class Array;
}  // namespace arrow

namespace zorbel::py {

using ArrayPtr = std::shared_ptr<arrow::Array>;

// The column `name` of query rows (null where a row does not bind it), or
// null when it must be converted cell by cell.
ArrayPtr native_row_column(const std::vector<Row>& rows, const std::string& name);

// Columns of scanned nodes, as scan_label_arrow lays them out.
ArrayPtr native_id_column(const std::vector<NodeView>& nodes);
ArrayPtr native_label_column(const std::vector<NodeView>& nodes);
// The lsn (`schema_version` false) or schema version column.
ArrayPtr native_counter_column(const std::vector<NodeView>& nodes, bool schema_version);
ArrayPtr native_property_column(const std::vector<NodeView>& nodes, const std::string& name);

// Exports `arrays` (all of one length) as one record batch through the
// Arrow C data interface; the columns are named "0", "1", ... False when
// Arrow refuses them.
bool export_arrays(const std::vector<ArrayPtr>& arrays, ArrowArray* out_array, ArrowSchema* out_schema);

}  // namespace zorbel::py
