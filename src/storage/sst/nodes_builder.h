// build_node_batch: the rows of one label, as the flush hands them over, into
// one Arrow record batch in the node-file layout. A value of a declared
// property that its declared type takes is placed in the property's typed
// column; every other entry of a record (undeclared properties, nulls,
// values of another kind or out of the type's range) goes into the row's
// overflow JSON object, which readers let replace the declared cell of the
// same name. A value's type never fails the build.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/bytes.h"
#include "core/error.h"
#include "core/node_id.h"
#include "core/schema.h"

namespace arrow {
class RecordBatch;
class Schema;
}  // namespace arrow

namespace zorbel {

// One node entry of the memtable: the write-record JSON of an upsert (shared
// with the memtable), or nothing for a tombstone.
struct NodeSstRow {
  std::optional<Bytes> record;
  NodeId node_id;
  uint64_t lsn = 0;
};

// One row per input row, in input order (the order is not checked here).
// A record that does not decode is the decoder's StorageError::Json.
StorageResult<std::shared_ptr<arrow::RecordBatch>> build_node_batch(const std::shared_ptr<arrow::Schema>& schema,
                                                                    std::span<const PropertyDef> properties,
                                                                    std::span<const NodeSstRow> rows);

}  // namespace zorbel
