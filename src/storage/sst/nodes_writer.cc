/*
 * Builds one label's node file in memory and gathers the facts its summary reports. write_node_sst
 * cuts the rows into row groups, has each built as an Arrow batch, checks the batch's schema and
 * id order, and folds its ids, lsns and versions into running state before handing it to a Parquet
 * writer over a memory buffer. That state spans all groups, so order and ranges hold for the whole
 * file. Once the writer is closed, column_statistics reopens the finished buffer and merges the
 * footer's per-group statistics with the sketches and vector null counts collected on the way.
 */
#include "storage/sst/nodes_writer.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>

#include <future>
#include <limits>
#include <map>

#include "core/stat_scalar.h"
#include "storage/sst/hll.h"
#include "storage/sst/nodes_layout.h"
#include "storage/sst/nodes_reader.h"
#include "storage/sst/writer_pool.h"

namespace zorbel {
namespace {

StorageError invariant(std::string message) { return StorageError::invariant(std::move(message)); }

// Vector and JSON columns get no sketch, so column_statistics finds none for them and leaves their
// ndv_estimate unset.
bool sketched(DataType::Kind k) { return k != DataType::Kind::FloatVector && k != DataType::Kind::Json; }

// The leaf column holding property `def`: the leaf named `column`, or for a
// vector the element leaf "item" inside the group `column`. -1 when absent.
int property_leaf(const parquet::SchemaDescriptor& schema, const std::string& column, const PropertyDef& def) {
  for (int i = 0; i < schema.num_columns(); ++i) {
    const parquet::ColumnDescriptor* c = schema.Column(i);
    // Every vector's leaf has the same name, so only the first part of its path tells two vector
    // columns apart. Other properties are matched by the leaf's own name.
    if (def.data_type.kind == DataType::Kind::FloatVector) {
      const auto path = c->path()->ToDotVector();
      if (!path.empty() && path.front() == column && c->name() == kVectorItemField) return i;
    } else if (c->name() == column) {
      return i;
    }
  }
  return -1;
}

// Gives one entry per property in declared order; `vector_nulls` is indexed the same way, while
// `sketches` is keyed by column name. `file` must be a complete Parquet file, since everything but
// the sketches and vector nulls comes from its footer.
StorageResult<std::vector<PropertyColumnStats>> column_statistics(
    const std::shared_ptr<arrow::Buffer>& file, const std::vector<PropertyDef>& properties,
    const std::map<std::string, HllSketch, std::less<>>& sketches, const std::vector<uint64_t>& vector_nulls) {
  std::shared_ptr<parquet::FileMetaData> meta;
  // Parquet reports failures by throwing; they are turned into errors here so that no exception
  // leaves the writer.
  try {
    auto reader = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(file));
    meta = reader->metadata();
  } catch (const std::exception& e) {
    return Err(invariant(std::string("parquet open for stats: ") + e.what()));
  }
  std::vector<PropertyColumnStats> out;
  out.reserve(properties.size());
  for (size_t pi = 0; pi < properties.size(); ++pi) {
    const PropertyDef& p = properties[pi];
    PropertyColumnStats s;
    s.name = node_property_column(p.name);
    const int leaf = property_leaf(*meta->schema(), s.name, p);
    // A property without a leaf still gets an entry holding just its name, which keeps the entries
    // parallel to the declared properties.
    if (leaf < 0) {
      out.push_back(std::move(s));
      continue;
    }
    for (int rg = 0; rg < meta->num_row_groups(); ++rg) {
      std::shared_ptr<parquet::Statistics> st;
      try {
        st = meta->RowGroup(rg)->ColumnChunk(leaf)->statistics();
      } catch (const std::exception& e) {
        return Err(invariant(std::string("parquet open for stats: ") + e.what()));
      }
      if (!st) continue;
      if (st->HasNullCount()) {
        // A negative count is taken as 0, and the sum stops at UINT64_MAX instead of wrapping:
        // with 2 left before the limit, adding 3 gives UINT64_MAX.
        const auto n = static_cast<uint64_t>(std::max<int64_t>(st->null_count(), 0));
        s.null_count = n > UINT64_MAX - s.null_count ? UINT64_MAX : s.null_count + n;
      }
      if (auto m = stat_scalar_from_parquet(*st, p.data_type, false)) {
        // Keeps the smallest of the group minima. With 5, 3 and 7, 5 is taken first, 3 replaces it
        // because 5 < 3 is false, and 7 does not because 3 < 7 holds.
        if (!s.min || !StatScalar::less_than(*s.min, *m)) s.min = std::move(m);
      }
      if (auto x = stat_scalar_from_parquet(*st, p.data_type, true)) {
        if (!s.max || StatScalar::less_than(*s.max, *x)) s.max = std::move(x);
      }
    }
    if (p.data_type.kind == DataType::Kind::FloatVector) {
      // The element leaf's statistics count null elements only, and elements
      // are never null; a null vector is one null of the column itself.
      s.null_count = vector_nulls[pi];
    }
    auto it = sketches.find(s.name);
    if (it != sketches.end() && !it->second.is_empty()) {
      const std::string enc = it->second.encode();
      s.ndv_estimate = std::vector<uint8_t>(enc.begin(), enc.end());
    }
    out.push_back(std::move(s));
  }
  return out;
}

// memcmp compares unsigned bytes from the first on, so an id starting 7f sorts before one starting
// 80. Equal ids are not less, which is how the order check in write_node_sst also rejects
// duplicates.
bool id_less(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 16) < 0; }

}  // namespace

std::string short_id_hex(const NodeId& id) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    // High half first: byte 0xa3 gives 'a' (10), then '3'.
    out.push_back(kHex[id.data()[i] >> 4]);
    out.push_back(kHex[id.data()[i] & 15]);
  }
  // The ellipsis takes three bytes in UTF-8, so the result is 11 bytes long though it shows 9
  // characters.
  out += "\xE2\x80\xA6";
  return out;
}

StorageResult<NodeSstSummary> write_node_sst(const LabelDef& label, std::span<const NodeSstRow> rows,
                                             size_t rows_per_group) {
  for (const PropertyDef& p : label.properties) {
    auto valid = validate_property_name(p.name);
    if (!valid.ok()) {
      return Err(invariant("label '" + label.name + "' contains invalid property '" + p.name +
                           "': " + valid.error().to_string()));
    }
  }
  const std::shared_ptr<arrow::Schema> schema = node_sst_schema(label.properties);
  // 4096 is just the starting capacity; the stream grows as the file is written.
  auto sink_r = arrow::io::BufferOutputStream::Create(4096, writer_memory_pool());
  if (!sink_r.ok()) return Err(invariant("parquet writer init: " + sink_r.status().ToString()));
  std::shared_ptr<arrow::io::BufferOutputStream> sink = *sink_r;
  std::unique_ptr<parquet::arrow::FileWriter> writer;
  {
    auto w = parquet::arrow::FileWriter::Open(*schema, writer_memory_pool(), sink,
                                              node_sst_writer_properties(), node_sst_arrow_writer_properties());
    if (!w.ok()) return Err(invariant("parquet writer init: " + w.status().ToString()));
    writer = std::move(*w);
  }

  NodeSstSummary out;
  // Sized for every row up front, because whether the filter is kept is known only once the file's
  // size is.
  BloomFilter bloom(rows.size(), BloomFilter::kBitsPerKey);
  std::map<std::string, HllSketch, std::less<>> sketches;
  for (const PropertyDef& p : label.properties) {
    if (sketched(p.data_type.kind)) {
      sketches.emplace(node_property_column(p.name), HllSketch(HllSketch::kDefaultPrecision));
    }
  }

  // One batch per row group: the 32-bit offsets of a text column then bound
  // what one row group holds, not what the whole label does.
  const size_t group_rows = rows_per_group == 0 ? kNodeRowGroupRows : rows_per_group;
  // The minimums start at the largest value so that the first row replaces them. They reach the
  // summary only if there was a row, so an empty file reports 0 and not UINT64_MAX.
  uint64_t min_lsn = UINT64_MAX, max_lsn = 0, min_sv = UINT64_MAX, max_sv = 0;
  std::vector<uint64_t> vector_nulls(label.properties.size(), 0);
  bool have_prev = false;
  NodeId prev_id;
  // The next group's batch is built while the current one is written.
  using Built = StorageResult<std::shared_ptr<arrow::RecordBatch>>;
  // Runs on this thread or on another one, so what it captures by reference must not change during
  // the loop. The last group takes what is left: 10 rows in groups of 4 give 4, 4 and 2.
  const auto build = [&](size_t start) -> Built {
    return build_node_batch(schema, label.properties,
                            rows.subspan(start, std::min(group_rows, rows.size() - start)));
  };
  // Must stay declared after `build` and the locals it refers to. It is then destroyed first, and
  // the destructor of a future from std::async waits for its task, so an early error return cannot
  // leave a thread reading dead locals.
  std::future<Built> next;
  for (size_t start = 0; start < rows.size(); start += group_rows) {
    // get() leaves the future invalid, so the first group, and a group whose thread could not be
    // started, is built right here.
    Built built = next.valid() ? next.get() : build(start);
    if (start + group_rows < rows.size()) {
      try {
        next = std::async(std::launch::async, build, start + group_rows);
      } catch (const std::exception&) {
        next = std::future<Built>();  // no thread to spare: the group is built when its turn comes
      }
    }
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch, std::move(built));
    if (!batch->schema()->Equals(*schema, /*check_metadata=*/true)) {
      return Err(invariant("node SST batch schema mismatch: expected " + schema->ToString() + ", got " +
                           batch->schema()->ToString()));
    }
    // The cast gives null both for a missing column and for one of another type; the checks below
    // look for the column first so that the message says which it was.
    auto ids = std::dynamic_pointer_cast<arrow::FixedSizeBinaryArray>(batch->GetColumnByName("node_id"));
    auto tombs = std::dynamic_pointer_cast<arrow::BooleanArray>(batch->GetColumnByName("tombstone"));
    auto lsns = std::dynamic_pointer_cast<arrow::UInt64Array>(batch->GetColumnByName("lsn"));
    auto versions = std::dynamic_pointer_cast<arrow::UInt64Array>(batch->GetColumnByName("__schema_version"));
    if (!batch->GetColumnByName("node_id")) return Err(invariant("missing node_id column"));
    if (!ids) return Err(invariant("node_id column has wrong array type"));
    if (!batch->GetColumnByName("tombstone")) return Err(invariant("missing tombstone column"));
    if (!tombs) return Err(invariant("tombstone column has wrong array type"));
    if (!batch->GetColumnByName("lsn")) return Err(invariant("missing lsn column"));
    if (!lsns) return Err(invariant("lsn column has wrong array type"));
    if (!batch->GetColumnByName("__schema_version")) return Err(invariant("missing __schema_version column"));
    if (!versions) return Err(invariant("__schema_version column has wrong array type"));

    const int64_t n = batch->num_rows();
    for (int64_t i = 0; i < n; ++i) {
      if (ids->IsNull(i)) return Err(invariant("node_id may not be null"));
      // The width must be checked before the id is used, since the code below reads 16 bytes
      // through a bare pointer.
      if (ids->byte_width() != 16) return Err(invariant("node_id row length != 16"));
      const uint8_t* id = ids->GetValue(i);
      // prev_id carries over from the batch before, so the order is also checked across group
      // boundaries. The row in the message counts from the start of the file: the first row of the
      // second group of 4 is row 4.
      if (have_prev) {
        if (!id_less(prev_id.data(), id)) {
          return Err(invariant("node SST rows must be sorted by node_id ascending; observed " +
                               short_id_hex(NodeId::from_bytes(id)) + " after " + short_id_hex(prev_id) +
                               " at row " + std::to_string(start + static_cast<size_t>(i))));
        }
      } else {
        out.min_key = NodeId::from_bytes(id);
      }
      have_prev = true;
      prev_id = NodeId::from_bytes(id);
      // Tombstoned ids go in too; without them the filter would deny an id whose deletion this
      // file records.
      bloom.insert(std::span<const uint8_t, 16>(id, 16));
      if (tombs->Value(i)) ++out.tombstone_count;
      const uint64_t lsn = lsns->Value(i);
      const uint64_t sv = versions->Value(i);
      min_lsn = std::min(min_lsn, lsn);
      max_lsn = std::max(max_lsn, lsn);
      min_sv = std::min(min_sv, sv);
      max_sv = std::max(max_sv, sv);
      ++out.row_count;
    }
    // Each batch overwrites this, and as ids ascend the last one written is the file's largest.
    out.max_key = prev_id;
    for (size_t p = 0; p < label.properties.size(); ++p) {
      if (label.properties[p].data_type.kind != DataType::Kind::FloatVector) continue;
      const auto column = batch->GetColumnByName(node_property_column(label.properties[p].name));
      // Counts null vectors on the column itself, which the footer's element statistics cannot
      // supply.
      if (column) vector_nulls[p] += static_cast<uint64_t>(column->null_count());
    }

    HllSketch::update_from_batch(sketches, label.properties, *batch);
    // The batch is built from at most group_rows rows, so passing that as the row group limit does
    // not split it.
    auto table = arrow::Table::FromRecordBatches(schema, {batch});
    arrow::Status st = table.ok() ? writer->WriteTable(**table, static_cast<int64_t>(group_rows)) : table.status();
    if (!st.ok()) return Err(invariant("parquet write: " + st.ToString()));
  }
  if (out.row_count > 0) {
    out.min_lsn = min_lsn;
    out.max_lsn = max_lsn;
    out.schema_version_min = min_sv;
    out.schema_version_max = max_sv;
  }

  // Closing writes the footer, so it must come before the buffer is finished and before
  // column_statistics can open it.
  arrow::Status st = writer->Close();
  if (!st.ok()) return Err(invariant("parquet close: " + st.ToString()));
  auto finished = sink->Finish();
  if (!finished.ok()) return Err(invariant("parquet close: " + finished.status().ToString()));
  std::shared_ptr<arrow::Buffer> file = *finished;

  ZORBEL_ASSIGN_OR_RETURN(out.property_stats, column_statistics(file, label.properties, sketches, vector_nulls));
  // Copies the file out of the Arrow buffer, so the summary does not depend on that buffer's
  // lifetime.
  out.file_bytes = Bytes(std::string(reinterpret_cast<const char*>(file->data()), static_cast<size_t>(file->size())));
  if (out.file_bytes.size() >= kNodeBloomMinFileBytes) out.bloom = std::move(bloom);
  return out;
}

}  // namespace zorbel
