// The node file: one Parquet file per label per flush, rows in strictly
// ascending node id order. Its columns are a function of the label's
// declared properties alone:
//
//   node_id FixedSizeBinary(16) | tombstone Boolean | lsn UInt64 |
//   prop_<name> ... (one nullable column per declared property) |
//   __overflow_json Utf8 (undeclared properties as one JSON object) |
//   __schema_version UInt64
//
// Every writer and reader of node files builds on the schema and the Parquet
// settings defined here.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/schema.h"

namespace arrow {
class DataType;
class MemoryPool;
class Schema;
}  // namespace arrow
namespace parquet {
class ReaderProperties;
class WriterProperties;
class ArrowWriterProperties;
}  // namespace parquet

namespace zorbel {

inline constexpr std::string_view kNodeIdColumn = "node_id";
inline constexpr std::string_view kTombstoneColumn = "tombstone";
inline constexpr std::string_view kLsnColumn = "lsn";
inline constexpr std::string_view kOverflowColumn = "__overflow_json";
inline constexpr std::string_view kSchemaVersionColumn = "__schema_version";
inline constexpr std::string_view kPropertyColumnPrefix = "prop_";
// The element field of a float-vector column.
inline constexpr std::string_view kVectorItemField = "item";

// Rows per row group; only the last row group of a file holds fewer.
inline constexpr int64_t kNodeRowGroupRows = 131072;
// Longest minimum or maximum a column chunk's statistics hold; a longer one
// is left out (a reader then knows no bound on that side).
inline constexpr size_t kNodeMaxStatisticBytes = 65536;
// Largest dictionary a column chunk starts new pages against: past it the
// chunk's later pages are plain. A point lookup that meets a
// dictionary-coded page reads the whole dictionary, so it is kept small.
inline constexpr int64_t kNodeDictionaryPageBytes = 65536;
// Node files of at least this many bytes get a bloom side-car.
inline constexpr uint64_t kNodeBloomMinFileBytes = 262144;

// "prop_" followed by the property name.
std::string node_property_column(std::string_view property);

// The Arrow type of a declared property's column.
std::shared_ptr<arrow::DataType> node_property_arrow_type(const DataType& type);

// The schema of a label's node files. Names are not checked here.
std::shared_ptr<arrow::Schema> node_sst_schema(std::span<const PropertyDef> properties);

// The Parquet settings every node file is written with (zstd level 6,
// dictionaries closed once they reach kNodeDictionaryPageBytes, none for
// node_id and lsn, whose values do not repeat, data pages v2, row groups of
// kNodeRowGroupRows rows, chunk statistics stored whole up to
// kNodeMaxStatisticBytes, page checksums, page offsets indexed, no Parquet
// bloom filters)
// and the Arrow settings that store the schema under "ARROW:schema".
std::shared_ptr<parquet::WriterProperties> node_sst_writer_properties();
// Reader settings that check every page against the checksum its writer
// stored with it (node files carry one per page).
parquet::ReaderProperties node_sst_reader_properties(arrow::MemoryPool* pool);
std::shared_ptr<parquet::ArrowWriterProperties> node_sst_arrow_writer_properties();

}  // namespace zorbel
