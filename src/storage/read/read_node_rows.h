// Row by row decoding of node-file record batches for the label scan and the
// batch node lookup: the five system columns of a batch, checked, and the
// property map of one row.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <arrow/type_fwd.h>

#include "core/error.h"
#include "core/node_id.h"
#include "core/property_value.h"
#include "core/schema.h"

namespace zorbel::read_detail {

struct NodeBatchColumns {
  const arrow::FixedSizeBinaryArray* ids = nullptr;
  const arrow::BooleanArray* tombstones = nullptr;
  const arrow::UInt64Array* lsns = nullptr;
  const arrow::UInt64Array* schema_versions = nullptr;
  const arrow::StringArray* overflow = nullptr;
  int64_t rows = 0;

  NodeId id(int64_t row) const;
  uint64_t lsn(int64_t row) const;
  bool tombstone(int64_t row) const;
  uint64_t schema_version(int64_t row) const;
};

// The system columns, each found by name and checked for its type in the
// order node_id, tombstone, lsn, __schema_version, __overflow_json; the first
// that is missing or mistyped is StorageError::Invariant "<name> column
// missing". Ids that are not 16 bytes wide: "node_id row length != 16".
// `keys_only` checks and sets only node_id, tombstone and lsn, for batches
// decoded from those columns alone.
StorageResult<NodeBatchColumns> node_batch_columns(const arrow::RecordBatch& batch, bool keys_only = false);
// The columns a scan of some properties reads: node_id, tombstone and
// __overflow_json (lsns and schema versions left unset), checked the same
// way.
StorageResult<NodeBatchColumns> node_scan_columns(const arrow::RecordBatch& batch);

// Which declared properties a row decoding reads.
struct RowDecoding {
  std::span<const PropertyDef> declared;
  // Only these names, declared or from the overflow object; all when null.
  const std::set<std::string, std::less<>>* keep = nullptr;
  // A declared property without a column: left out, or an Invariant error
  // "missing column prop_<name>".
  bool require_declared_columns = false;
};

// The properties of one row: its declared cells, then the overflow object's
// entries, which replace declared values of the same name.
StorageResult<PropertyMap> decode_row_properties(const arrow::RecordBatch& batch, const NodeBatchColumns& columns,
                                                 int64_t row, const RowDecoding& how);

// The columns of the declared properties a decoding reads, found in one
// batch once for all its rows.
struct DeclaredColumns {
  std::vector<std::pair<const PropertyDef*, const arrow::Array*>> columns;
  // The first column missing where `require_declared_columns` asks for it;
  // decoding a row then fails with it.
  std::string missing;
};
DeclaredColumns declared_columns(const arrow::RecordBatch& batch, const RowDecoding& how);

// decode_row_properties with the batch's declared columns found before.
StorageResult<PropertyMap> decode_row_properties(const NodeBatchColumns& columns, const DeclaredColumns& declared,
                                                 int64_t row, const RowDecoding& how);

}  // namespace zorbel::read_detail
