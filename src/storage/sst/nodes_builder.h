// build_node_batch: the rows of one label, as the flush hands them over, into
// one Arrow record batch in the node-file layout. Declared properties are
// checked against their declared type and placed in their typed columns;
// undeclared ones are gathered into the overflow JSON column.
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
// A value the declared type refuses is StorageError::Invariant; a record that
// does not decode is the decoder's StorageError::Json.
StorageResult<std::shared_ptr<arrow::RecordBatch>> build_node_batch(const std::shared_ptr<arrow::Schema>& schema,
                                                                    std::span<const PropertyDef> properties,
                                                                    std::span<const NodeSstRow> rows);

// A finite double in plain decimal notation with the fewest digits that read
// back to it (no exponent): 1e39 gives 1 and 39 zeros, 0.5 gives 0.5.
std::string plain_decimal_text(double v);

}  // namespace zorbel
