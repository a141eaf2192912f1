/*
 * Turns node-file record batches into typed column pointers and, one row at a time, into property
 * maps. A caller first has the system columns resolved and checked, then may resolve the declared
 * property columns once per batch, and finally decodes rows by index. The row accessors and the
 * decoder rely on those earlier checks and repeat none of them. Everything resolved is a borrowed
 * pointer, so the batch must outlive it.
 */
#include "storage/read/read_node_rows.h"

#include <arrow/api.h>

#include "core/compact_json.h"
#include "core/result.h"
#include "storage/sst/nodes_layout.h"
#include "storage/sst/nodes_reader.h"

namespace zorbel::read_detail {

namespace {

// The same message also covers a column of the wrong type or length, because column_of returns
// null for those too.
StorageError missing(std::string_view column) {
  return StorageError::invariant(std::string(column) + " column missing");
}

template <typename A>
const A* column_of(const arrow::RecordBatch& batch, std::string_view name, arrow::Type::type type) {
  std::shared_ptr<arrow::Array> c = batch.GetColumnByName(std::string(name));
  // The type check makes the cast below valid, and the length check lets later code index any row
  // below num_rows without testing each column again.
  if (!c || c->type_id() != type || c->length() != batch.num_rows()) return nullptr;
  return static_cast<const A*>(c.get());
}

// The id and tombstone columns every read takes. Record batches keep their
// columns alive; the pointers stay valid as long as the batch does.
StorageResult<NodeBatchColumns> id_columns(const arrow::RecordBatch& batch) {
  NodeBatchColumns c;
  c.rows = batch.num_rows();
  if (!(c.ids = column_of<arrow::FixedSizeBinaryArray>(batch, kNodeIdColumn, arrow::Type::FIXED_SIZE_BINARY))) {
    return Err(missing(kNodeIdColumn));
  }
  if (!(c.tombstones = column_of<arrow::BooleanArray>(batch, kTombstoneColumn, arrow::Type::BOOL))) {
    return Err(missing(kTombstoneColumn));
  }
  // NodeId::from_bytes gets a bare pointer with no length, so the width has to be settled here. An
  // empty batch passes with any width, since no id is read from it.
  if (c.rows > 0 && c.ids->byte_width() != 16) return Err(StorageError::invariant("node_id row length != 16"));
  return c;
}

}  // namespace

// These accessors check neither the row nor the pointer: row must lie in [0, rows), and the column
// must have been set by the function that built this object.
NodeId NodeBatchColumns::id(int64_t row) const { return NodeId::from_bytes(ids->GetValue(row)); }
uint64_t NodeBatchColumns::lsn(int64_t row) const { return lsns->Value(row); }
bool NodeBatchColumns::tombstone(int64_t row) const { return tombstones->Value(row); }
uint64_t NodeBatchColumns::schema_version(int64_t row) const { return schema_versions->Value(row); }

StorageResult<NodeBatchColumns> node_batch_columns(const arrow::RecordBatch& batch, bool keys_only) {
  ZORBEL_ASSIGN_OR_RETURN(NodeBatchColumns c, id_columns(batch));
  if (!(c.lsns = column_of<arrow::UInt64Array>(batch, kLsnColumn, arrow::Type::UINT64))) {
    return Err(missing(kLsnColumn));
  }
  // With keys_only, overflow stays null, so the result must not be passed to
  // decode_row_properties, which dereferences it.
  if (!keys_only) {
    if (!(c.schema_versions = column_of<arrow::UInt64Array>(batch, kSchemaVersionColumn, arrow::Type::UINT64))) {
      return Err(missing(kSchemaVersionColumn));
    }
    if (!(c.overflow = column_of<arrow::StringArray>(batch, kOverflowColumn, arrow::Type::STRING))) {
      return Err(missing(kOverflowColumn));
    }
  }
  return c;
}

// Calling lsn() or schema_version() on this result would dereference a null pointer.
StorageResult<NodeBatchColumns> node_scan_columns(const arrow::RecordBatch& batch) {
  ZORBEL_ASSIGN_OR_RETURN(NodeBatchColumns c, id_columns(batch));
  if (!(c.overflow = column_of<arrow::StringArray>(batch, kOverflowColumn, arrow::Type::STRING))) {
    return Err(missing(kOverflowColumn));
  }
  return c;
}

// The result also points at the PropertyDefs behind how.declared, so they must outlive it as well.
DeclaredColumns declared_columns(const arrow::RecordBatch& batch, const RowDecoding& how) {
  DeclaredColumns found;
  for (const PropertyDef& p : how.declared) {
    // Filtering comes before the lookup, so a property outside keep is not reported missing even
    // when declared columns are required.
    if (how.keep && !how.keep->count(p.name)) continue;
    std::string name = node_property_column(p.name);
    std::shared_ptr<arrow::Array> column = batch.GetColumnByName(name);
    if (!column || column->length() != batch.num_rows()) {
      if (how.require_declared_columns) {
        found.missing = std::move(name);
        break;
      }
      continue;
    }
    // The batch holds its columns; the pointer lives as long as it does.
    found.columns.emplace_back(&p, column.get());
  }
  return found;
}

StorageResult<PropertyMap> decode_row_properties(const arrow::RecordBatch& batch, const NodeBatchColumns& columns,
                                                 int64_t row, const RowDecoding& how) {
  return decode_row_properties(columns, declared_columns(batch, how), row, how);
}

StorageResult<PropertyMap> decode_row_properties(const NodeBatchColumns& columns, const DeclaredColumns& declared,
                                                 int64_t row, const RowDecoding& how) {
  PropertyMap props;
  for (const auto& [def, column] : declared.columns) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<PropertyValue> value, decode_column_value(*column, row, def->data_type));
    // A cell that yields no value adds no entry to the map.
    if (value) props.insert_or_assign(def->name, std::move(*value));
  }
  // Tested after the cells, so a decoding error in a column found before the missing one is
  // returned first.
  if (!declared.missing.empty()) return Err(StorageError::invariant("missing column " + declared.missing));
  const arrow::StringArray& overflow = *columns.overflow;
  if (overflow.IsNull(row)) return props;
  // The offsets are checked against the data before the text is taken.
  const int32_t begin = overflow.value_offset(row);
  // Row i spans offsets i to i + 1. With offsets 0, 5, 5, 12, row 1 is empty and row 2 takes bytes
  // 5 to 12; if the data held only 10 bytes, row 2 would fail as corrupted.
  const int32_t end = overflow.value_offset(row + 1);
  const std::shared_ptr<arrow::Buffer>& data = overflow.value_data();
  const int64_t size = data ? data->size() : 0;
  if (begin < 0 || end < begin || end > size) {
    return Err(StorageError::corrupted("<in-memory>", "parquet read: offsets of row " + std::to_string(row) +
                                                          " out of bounds"));
  }
  const std::string_view text(reinterpret_cast<const char*>(data->data()) + begin, static_cast<size_t>(end - begin));
  // Only the kept entries are built.
  auto merged = merge_property_map_json(text, how.keep, props);
  if (!merged.ok()) return Err(StorageError::json(std::move(merged).error()));
  return props;
}

}  // namespace zorbel::read_detail
