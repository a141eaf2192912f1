// Helpers for node-file tests: ids, rows built from property maps, declared
// properties, and a Parquet writer for files the node writer would never
// produce.
#pragma once

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <parquet/arrow/writer.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/node_id.h"
#include "core/property_value.h"
#include "core/schema.h"
#include "core/write_record.h"
#include "storage/sst/nodes_builder.h"
#include "storage/sst/nodes_layout.h"

namespace zorbel::testing {

// An id whose first 8 bytes hold `hi` big-endian (so ids order like hi) and
// whose last byte is `lo`.
inline NodeId nid(uint64_t hi, uint8_t lo = 0) {
  NodeId::Bytes b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
  b[15] = lo;
  return NodeId(b);
}

inline Bytes record_bytes(const PropertyMap& props, uint64_t schema_version = 0) {
  auto r = encode_write_record(NodeWriteRecord{props, schema_version});
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return *r;
}

inline NodeSstRow live_row(NodeId id, const PropertyMap& props, uint64_t lsn = 1, uint64_t schema_version = 0) {
  return NodeSstRow{record_bytes(props, schema_version), id, lsn};
}

inline NodeSstRow tomb_row(NodeId id, uint64_t lsn = 1) { return NodeSstRow{std::nullopt, id, lsn}; }

inline PropertyDef prop(std::string name, DataType type, bool unique = false) {
  return PropertyDef{std::move(name), type, true, unique};
}

// The bytes of a Parquet file holding `batch`, written with the node-file
// settings but any schema.
// `rows_per_group` rows per row group.
inline Bytes parquet_bytes(const std::shared_ptr<arrow::RecordBatch>& batch, int64_t rows_per_group = kNodeRowGroupRows,
                           std::shared_ptr<parquet::WriterProperties> props = node_sst_writer_properties()) {
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto writer = parquet::arrow::FileWriter::Open(*batch->schema(), arrow::default_memory_pool(), sink,
                                                 std::move(props), node_sst_arrow_writer_properties())
                    .ValueOrDie();
  auto table = arrow::Table::FromRecordBatches({batch}).ValueOrDie();
  if (!writer->WriteTable(*table, rows_per_group).ok() || !writer->Close().ok()) {
    throw std::runtime_error("parquet write failed");
  }
  auto buf = sink->Finish().ValueOrDie();
  return Bytes(std::string(reinterpret_cast<const char*>(buf->data()), static_cast<size_t>(buf->size())));
}

template <typename Builder, typename T>
std::shared_ptr<arrow::Array> array_of(const std::vector<T>& values) {
  Builder b;
  for (const T& v : values) {
    if (!b.Append(v).ok()) throw std::runtime_error("append failed");
  }
  return b.Finish().ValueOrDie();
}

inline std::shared_ptr<arrow::Array> id_array(const std::vector<NodeId>& ids) {
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
  for (const NodeId& id : ids) {
    if (!b.Append(id.data()).ok()) throw std::runtime_error("append failed");
  }
  return b.Finish().ValueOrDie();
}

}  // namespace zorbel::testing
