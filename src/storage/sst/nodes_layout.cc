#include "storage/sst/nodes_layout.h"

#include <arrow/api.h>
#include <parquet/properties.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "storage/sst/writer_pool.h"

namespace zorbel {

std::string node_property_column(std::string_view property) {
  std::string out(kPropertyColumnPrefix);
  out += property;
  return out;
}

std::shared_ptr<arrow::DataType> node_property_arrow_type(const DataType& type) {
  using K = DataType::Kind;
  switch (type.kind) {
    case K::Bool: return arrow::boolean();
    case K::Int32: return arrow::int32();
    case K::Int64: return arrow::int64();
    case K::Float32: return arrow::float32();
    case K::Float64: return arrow::float64();
    case K::Utf8: return arrow::utf8();
    case K::LargeUtf8: return arrow::large_utf8();
    case K::Binary: return arrow::binary();
    case K::Date32: return arrow::date32();
    case K::TimestampMicrosUtc: return arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
    case K::FloatVector:
      // Arrow list sizes are 32-bit; the writer refuses larger dimensions
      // before any column is built.
      return arrow::fixed_size_list(arrow::field(std::string(kVectorItemField), arrow::float32(), false),
                                    static_cast<int32_t>(std::min<uint32_t>(
                                        type.dim, static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))));
    case K::Json: return arrow::utf8();
  }
  return arrow::utf8();
}

std::shared_ptr<arrow::Schema> node_sst_schema(std::span<const PropertyDef> properties) {
  std::vector<std::shared_ptr<arrow::Field>> fields;
  fields.reserve(properties.size() + 5);
  fields.push_back(arrow::field(std::string(kNodeIdColumn), arrow::fixed_size_binary(16), false));
  fields.push_back(arrow::field(std::string(kTombstoneColumn), arrow::boolean(), false));
  fields.push_back(arrow::field(std::string(kLsnColumn), arrow::uint64(), false));
  for (const PropertyDef& p : properties) {
    fields.push_back(arrow::field(node_property_column(p.name), node_property_arrow_type(p.data_type), true));
  }
  fields.push_back(arrow::field(std::string(kOverflowColumn), arrow::utf8(), true));
  fields.push_back(arrow::field(std::string(kSchemaVersionColumn), arrow::uint64(), false));
  return arrow::schema(std::move(fields));
}

std::shared_ptr<parquet::WriterProperties> node_sst_writer_properties() {
  parquet::WriterProperties::Builder b;
  b.compression(parquet::Compression::ZSTD)
      ->compression_level(6)
      ->enable_dictionary()
      // An id occurs once per file and an lsn once per mutation: a
      // dictionary of them would only add a page as large as the values.
      ->disable_dictionary(std::string(kNodeIdColumn))
      ->disable_dictionary(std::string(kLsnColumn))
      ->encoding(parquet::Encoding::PLAIN)
      ->enable_statistics()
      // Minima and maxima are stored whole up to a size; a longer one is
      // left out of its chunk's statistics, so that no footer grows beyond
      // what a reader parses.
      ->max_statistics_size(kNodeMaxStatisticBytes)
      ->version(parquet::ParquetVersion::PARQUET_2_6)
      ->data_page_version(parquet::ParquetDataPageVersion::V2)
      ->max_row_group_length(kNodeRowGroupRows)
      ->write_batch_size(8192)
      ->data_pagesize(1048576)
      ->dictionary_pagesize_limit(kNodeDictionaryPageBytes)
      // A point lookup decompresses one page of each column it reads: a
      // page of 512 ids is 8 KiB.
      ->max_rows_per_page(512)
      ->enable_write_page_index()
      ->enable_page_checksum()
      ->memory_pool(writer_memory_pool());
  return b.build();
}

parquet::ReaderProperties node_sst_reader_properties(arrow::MemoryPool* pool) {
  parquet::ReaderProperties props(pool);
  props.set_page_checksum_verification(true);
  return props;
}

std::shared_ptr<parquet::ArrowWriterProperties> node_sst_arrow_writer_properties() {
  parquet::ArrowWriterProperties::Builder b;
  b.store_schema();
  // The vector leaf is "item" inside the repeated group "list".
  b.disable_compliant_nested_types();
  return b.build();
}

}  // namespace zorbel
