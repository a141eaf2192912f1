/*
 * Opens, prunes and decodes node files, held whole in memory or fetched by byte range from an
 * object store. Lookups and scans share one path: the footer is parsed, row groups are dropped by
 * their column statistics, and the remaining ones are decoded into Arrow batches. A lookup turns
 * the row of its id into a tombstone, live or absent outcome, while a scan hands the batches back
 * as they are. For ranged reads, NodeSstRangeReader caches the footer metadata and RangeFile turns
 * Arrow's reads into store gets. Exceptions from Parquet are caught where files are opened and
 * read, and become Corrupted errors.
 */
#include "storage/sst/nodes_reader.h"

#include <arrow/api.h>
#include <arrow/io/interfaces.h>
#include <arrow/io/memory.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/page_index.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>

#include <cstring>
#include <exception>

#include "storage/sst/le.h"
#include "storage/sst/nodes_layout.h"
#include "core/compact_json.h"
#include "core/utf8.h"
#include "storage/sst/read_pool.h"

namespace zorbel {
namespace {

using K = DataType::Kind;

// An Arrow buffer over shared Bytes, without a copy.
class BytesBuffer final : public arrow::Buffer {
 public:
  // The base class is built before bytes_, so it takes pointer and size while b still holds them,
  // and only then is b moved. The pointer must stay valid across that move.
  explicit BytesBuffer(Bytes b) : arrow::Buffer(b.data(), static_cast<int64_t>(b.size())), bytes_(std::move(b)) {}

 private:
  // Keeps the memory alive for as long as Arrow holds the buffer, since the base class stores only
  // a bare pointer.
  Bytes bytes_;
};

// Used for columns that are missing or have an unexpected Arrow type, and for row numbers out of
// range. Failed reads and bad offsets go through corrupted, which also names the file.
StorageError invariant(std::string message) { return StorageError::invariant(std::move(message)); }

StorageError corrupted(const std::string& path, std::string detail) {
  return StorageError::corrupted(path, std::move(detail));
}

// The static string gives callers a reference that outlives every call, so helpers taking a const
// std::string& path can be handed it without building a temporary.
const std::string& in_memory() {
  static const std::string kPath(kInMemoryPath);
  return kPath;
}

// Refuses row groups the layout cannot produce, before any data is read:
// a row count above the row-group size bounds what one row group decodes to.
StorageStatus check_row_groups(const parquet::FileMetaData& meta, const std::string& path) {
  for (int rg = 0; rg < meta.num_row_groups(); ++rg) {
    const int64_t rows = meta.RowGroup(rg)->num_rows();
    // 131072 rows pass and 131073 are refused. The count is a signed number read from the file, so
    // a negative one is possible and must be caught as well. Empty row groups pass.
    if (rows < 0 || rows > kNodeRowGroupRows) {
      return Err(corrupted(path, "row group " + std::to_string(rg) + " holds " + std::to_string(rows) +
                                     " rows, at most " + std::to_string(kNodeRowGroupRows) + " allowed"));
    }
  }
  return Ok();
}

// Opens a Parquet file over `source`; every failure, thrown or returned, is
// Corrupted at `path`.
StorageResult<std::unique_ptr<parquet::ParquetFileReader>> open_parquet(
    std::shared_ptr<arrow::io::RandomAccessFile> source, const std::string& path,
    std::shared_ptr<parquet::FileMetaData> metadata = nullptr) {
  try {
    // With null metadata the library reads and parses the footer from source itself; metadata
    // passed in spares that read.
    auto pf = parquet::ParquetFileReader::Open(std::move(source), node_sst_reader_properties(read_memory_pool()),
                                               std::move(metadata));
    // Runs for metadata handed in as well, so no caller gets a reader whose row groups were not
    // checked.
    ZORBEL_TRY(check_row_groups(*pf->metadata(), path));
    return pf;
  } catch (const std::exception& e) {
    return Err(corrupted(path, std::string("parquet open: ") + e.what()));
  }
}

// The BytesBuffer holds its own Bytes, so the Parquet reader does not depend on the caller's
// variable staying in scope.
StorageResult<std::unique_ptr<parquet::ParquetFileReader>> open_parquet_bytes(const Bytes& bytes) {
  return open_parquet(std::make_shared<arrow::io::BufferReader>(std::make_shared<BytesBuffer>(bytes)), in_memory());
}

// Rows per batch of a point lookup, which stops reading at its row.
constexpr int64_t kLookupBatchRows = 8192;

// `threads`: the columns of a batch are decoded side by side.
StorageResult<std::unique_ptr<parquet::arrow::FileReader>> arrow_reader(
    std::unique_ptr<parquet::ParquetFileReader> pf, const std::string& path, int64_t batch_rows = 0,
    bool threads = false) {
  try {
    parquet::ArrowReaderProperties props;
    props.set_use_threads(threads);
    // Zero leaves the library's default batch size in place, which is what opening and scanning
    // use; a lookup passes kLookupBatchRows.
    if (batch_rows > 0) props.set_batch_size(batch_rows);
    auto r = parquet::arrow::FileReader::Make(read_memory_pool(), std::move(pf), props);
    if (!r.ok()) return Err(corrupted(path, "parquet open: " + r.status().ToString()));
    return std::move(*r);
  } catch (const std::exception& e) {
    return Err(corrupted(path, std::string("parquet open: ") + e.what()));
  }
}

// Reads the given row groups (and leaf columns, when given) batch by batch;
// each batch is checked structurally before `take` sees it. `take` returns
// false to stop reading.
template <typename F>
StorageStatus for_each_batch(parquet::arrow::FileReader& reader, const std::vector<int>& row_groups,
                             const std::optional<std::vector<int>>& leaves, const std::string& path, F&& take) {
  try {
    // Without leaves every column is read. An empty leaf list is not the same thing: it would
    // select no column at all.
    auto rb = leaves ? reader.GetRecordBatchReader(row_groups, *leaves) : reader.GetRecordBatchReader(row_groups);
    if (!rb.ok()) return Err(corrupted(path, "parquet build: " + rb.status().ToString()));
    std::unique_ptr<arrow::RecordBatchReader> batches = std::move(*rb);
    for (;;) {
      std::shared_ptr<arrow::RecordBatch> batch;
      arrow::Status st = batches->ReadNext(&batch);
      if (!st.ok()) return Err(corrupted(path, "parquet read: " + st.ToString()));
      // A null batch with an OK status is Arrow's end of stream, so the status has to be looked at
      // first.
      if (!batch) break;
      // Validate checks lengths and buffer sizes but does not walk the values. That is why
      // cell_view checks the offsets of each variable-width cell again before using them.
      st = batch->Validate();
      if (!st.ok()) return Err(corrupted(path, "parquet read: " + st.ToString()));
      // An error returned by take is passed on unchanged, so a JSON or invariant error keeps its
      // kind. An exception thrown inside take would become Corrupted like one from the library.
      ZORBEL_ASSIGN_OR_RETURN(bool more, take(std::move(batch)));
      if (!more) break;
    }
  } catch (const std::exception& e) {
    return Err(corrupted(path, std::string("parquet read: ") + e.what()));
  }
  return Ok();
}

// Collects every batch by never asking for_each_batch to stop, so all decoded rows of the given
// row groups are in memory at once.
StorageResult<RecordBatches> read_batches(parquet::arrow::FileReader& reader, const std::vector<int>& row_groups,
                                          const std::optional<std::vector<int>>& leaves, const std::string& path) {
  RecordBatches out;
  ZORBEL_TRY(for_each_batch(reader, row_groups, leaves, path,
                            [&](std::shared_ptr<arrow::RecordBatch> b) -> StorageResult<bool> {
                              out.push_back(std::move(b));
                              return true;
                            }));
  return out;
}

// The leaf index of a top-level primitive column named `name`, or -1.
int top_level_leaf(const parquet::SchemaDescriptor& schema, std::string_view name) {
  for (int i = 0; i < schema.num_columns(); ++i) {
    const parquet::ColumnDescriptor* c = schema.Column(i);
    // A leaf within a list has a path of several parts, so a float-vector column yields -1 here
    // and its callers treat it as having no statistics.
    if (c->path()->ToDotVector().size() == 1 && c->name() == name) return i;
  }
  return -1;
}

// string_view compares chars as unsigned bytes, so 0x7f sorts before 0x80 even where char is
// signed. The pruning in lookup_in relies on this being the order of the node_id statistics.
int compare_bytes(std::string_view a, std::string_view b) { return a.compare(b); }

// The lookup over an opened Parquet file.
StorageResult<NodeLookupOutcome> lookup_in(std::unique_ptr<parquet::ParquetFileReader> pf,
                                           std::span<const PropertyDef> properties, const NodeId& id,
                                           const std::string& label, const std::string& path) {
  std::vector<int> keep;
  try {
    std::shared_ptr<parquet::FileMetaData> meta = pf->metadata();
    const int leaf = top_level_leaf(*meta->schema(), kNodeIdColumn);
    if (leaf < 0) return Err(invariant("node_id column not in parquet schema"));
    const std::string_view key(reinterpret_cast<const char*>(id.data()), NodeId::kSize);
    for (int rg = 0; rg < meta->num_row_groups(); ++rg) {
      auto chunk = meta->RowGroup(rg)->ColumnChunk(leaf);
      std::shared_ptr<parquet::Statistics> st = chunk->is_stats_set() ? chunk->statistics() : nullptr;
      // Without bounds nothing can be ruled out, so the row group has to be read. Dropping it
      // could report an existing node as absent.
      if (!st || !st->HasMinMax()) {
        keep.push_back(rg);
        continue;
      }
      const std::string lo = st->EncodeMin();
      const std::string hi = st->EncodeMax();
      // Both ends are inclusive because the first and last id of a row group are its bounds. With
      // groups covering 10..1f and 20..2f, id 25 keeps only the second and id 30 keeps neither.
      if (compare_bytes(lo, key) <= 0 && compare_bytes(key, hi) <= 0) keep.push_back(rg);
    }
  } catch (const std::exception& e) {
    return Err(corrupted(path, std::string("parquet open: ") + e.what()));
  }
  // No row group can hold the id, so no data page is read; decoding an empty list of batches gives
  // the absent outcome.
  if (keep.empty()) return decode_node_rows({}, properties, id, label);
  // The metadata was needed before this point, as pf is given away here. The small batch size is
  // what makes stopping early worthwhile: a full row group is 16 batches of 8192 rows.
  ZORBEL_ASSIGN_OR_RETURN(auto reader, arrow_reader(std::move(pf), path, kLookupBatchRows));
  // Batches are decoded as they arrive; reading stops at the row of the id.
  NodeLookupOutcome outcome;
  // All columns are read, since a live row needs each property. An id at row 20000 of its row
  // group is found in the third batch, rows 16384 to 24575, and the later ones are not asked for.
  ZORBEL_TRY(for_each_batch(*reader, keep, std::nullopt, path,
                            [&](std::shared_ptr<arrow::RecordBatch> b) -> StorageResult<bool> {
                              // Each batch overwrites outcome. Only an absent one is ever
                              // overwritten, because a live row or a tombstone ends the loop at
                              // once.
                              ZORBEL_ASSIGN_OR_RETURN(outcome, decode_node_rows({std::move(b)}, properties, id, label));
                              return outcome.kind == NodeLookupOutcome::Kind::Absent;
                            }));
  return outcome;
}

// The bytes of cell `row` of a variable-width array, with its offsets checked
// against the data buffer.
template <typename A>
StorageResult<std::string_view> cell_view(const A& array, int64_t row) {
  // An array of n cells has n + 1 offsets, so row + 1 is readable for the last cell too, but row
  // itself must already be within the array. Offsets are 32 bits wide for strings and binaries and
  // 64 for large strings, hence auto.
  const auto begin = array.value_offset(row);
  const auto end = array.value_offset(row + 1);
  // The data buffer as the array holds it, without a reference of its own.
  const auto& buffers = array.data()->buffers;
  // Arrow orders the buffers of such an array as validity, offsets, data.
  const arrow::Buffer* data = buffers.size() > 2 ? buffers[2].get() : nullptr;
  const int64_t size = data ? data->size() : 0;
  // Since begin is not above end, bounding end by the size bounds both. Offsets 5 and 9 over an
  // 8-byte buffer are refused, while 5 and 8 give three bytes.
  if (begin < 0 || end < begin || static_cast<int64_t>(end) > size) {
    return Err(corrupted(in_memory(), "parquet read: offsets of row " + std::to_string(row) + " out of bounds"));
  }
  // The view borrows the array's memory, so callers copy or parse it while they still hold the
  // column.
  return std::string_view(reinterpret_cast<const char*>(data->data()) + begin, static_cast<size_t>(end - begin));
}

// Compares the type id before the cast, as a static_cast to the wrong array class would be
// undefined. The caller must pass the id that belongs to A; a mismatch gives null.
template <typename A>
const A* as(const arrow::Array& column, arrow::Type::type id) {
  return column.type_id() == id ? static_cast<const A*>(&column) : nullptr;
}

// Copies one vector out of the flat child array that holds the floats of all rows back to back.
// The caller has already checked the row number and that the cell is not null.
StorageResult<std::optional<PropertyValue>> decode_vector(const arrow::Array& column, int64_t row, uint32_t dim) {
  const auto* list = as<arrow::FixedSizeListArray>(column, arrow::Type::FIXED_SIZE_LIST);
  if (!list) return Err(invariant("expected FixedSizeListArray"));
  const std::shared_ptr<arrow::Array> values = list->values();
  if (!values || values->type_id() != arrow::Type::FLOAT) return Err(invariant("expected inner Float32Array"));
  const int64_t len = list->value_length(row);
  // Compared before the output vector is allocated, so its size is always the declared dimension.
  if (len != static_cast<int64_t>(dim)) {
    return Err(invariant("FloatVector dim mismatch: expected " + std::to_string(dim) + ", got " +
                         std::to_string(len)));
  }
  // The offset counts floats from the start of the child array. With dimension 3 and an unsliced
  // column, row 2 starts at 6 and takes floats 6, 7 and 8, so the child needs at least 9.
  const int64_t start = list->value_offset(row);
  if (start < 0 || start + len > values->length()) {
    return Err(corrupted(in_memory(), "parquet read: vector of row " + std::to_string(row) + " out of bounds"));
  }
  const auto& floats = static_cast<const arrow::FloatArray&>(*values);
  PropertyValue::FloatVector out(static_cast<size_t>(len));
  for (int64_t k = 0; k < len; ++k) out[static_cast<size_t>(k)] = floats.Value(start + k);
  return std::optional<PropertyValue>(PropertyValue::vec(std::move(out)));
}

using Entry = std::optional<PropertyValue>;

}  // namespace

// Accepts a file whose columns equal the schema derived from properties, or one that lacks some of
// the declared property columns. Extra, renamed, retyped or reordered columns are Corrupted.
StorageStatus check_node_layout(const arrow::Schema& schema, std::span<const PropertyDef> properties,
                                const std::string& path) {
  const std::shared_ptr<arrow::Schema> want = node_sst_schema(properties);
  const int got_n = schema.num_fields();
  const int want_n = want->num_fields();
  // Compares name and type only. Metadata is left out because Arrow attaches some when it reads
  // Parquet, such as field ids, which the expected schema need not carry. Nullability of the
  // column itself is not compared either.
  auto same = [&](int got, int exp) {
    const auto& g = schema.field(got);
    const auto& e = want->field(exp);
    return g->name() == e->name() && g->type()->Equals(*e->type(), /*check_metadata=*/false);
  };
  // Five is the number of fixed columns: three in front of the properties and two behind them.
  // Below that the file cannot be an older one, and got_n - 2 would run into the leading columns.
  if (got_n < want_n && got_n >= 5) {
    // A file written before some properties were declared: the fixed
    // columns in place and its property columns, in order, among the
    // declared ones.
    bool older = same(0, 0) && same(1, 1) && same(2, 2) && same(got_n - 2, want_n - 2) &&
                 same(got_n - 1, want_n - 1);
    // Walks both schemas at once, with exp only moving forward, which enforces the order. With a,
    // b, c declared and a, c in the file, a matches at 3, c skips b and matches at 5, and the file
    // is accepted. With c, a in the file, c takes exp to 6, nothing is left for a, and it is
    // refused.
    int exp = 3;
    for (int got = 3; older && got < got_n - 2; ++got) {
      while (exp < want_n - 2 && !same(got, exp)) ++exp;
      // exp reached the two trailing columns, so this file column matches no declared property
      // that is still unused.
      if (exp == want_n - 2) older = false;
      ++exp;
    }
    if (older) return Ok();
  }
  // Also the exit for a shorter file that failed the walk above, which is then reported by its
  // column count.
  if (got_n != want_n) {
    return Err(corrupted(path, "node SST has " + std::to_string(got_n) + " columns, expected " +
                                   std::to_string(want_n)));
  }
  // The counts are equal here, so position i must match on both sides, and the first difference is
  // named with both fields.
  for (int i = 0; i < want_n; ++i) {
    if (!same(i, i)) {
      return Err(corrupted(path, "node SST column mismatch: got " + schema.field(i)->ToString(true) + ", want " +
                                     want->field(i)->ToString(true)));
    }
  }
  return Ok();
}

// Checks a whole file once and keeps its bytes, schema and label. The Parquet reader built for the
// check is dropped, so each later lookup or scan opens its own over the same bytes.
StorageResult<NodeSstReader> open_node_sst(Bytes bytes, LabelDef label) {
  ZORBEL_ASSIGN_OR_RETURN(auto pf, open_parquet_bytes(bytes));
  // The page indexes are parsed as well, so a damaged one fails here.
  try {
    // The indexes are optional in Parquet: a file or row group without them is accepted, and only
    // one that fails to parse is an error.
    if (auto pages = pf->GetPageIndexReader()) {
      for (int rg = 0; rg < pf->metadata()->num_row_groups(); ++rg) {
        auto group = pages->RowGroup(rg);
        if (!group) continue;
        for (int c = 0; c < pf->metadata()->num_columns(); ++c) {
          (void)group->GetColumnIndex(c);
          (void)group->GetOffsetIndex(c);
        }
      }
    }
  } catch (const std::exception& e) {
    return Err(corrupted(in_memory(), std::string("parquet open: ") + e.what()));
  }
  // Must come after the page index loop, because pf is moved away here.
  ZORBEL_ASSIGN_OR_RETURN(auto reader, arrow_reader(std::move(pf), in_memory()));
  std::shared_ptr<arrow::Schema> schema;
  arrow::Status st = reader->GetSchema(&schema);
  if (!st.ok()) return Err(corrupted(in_memory(), "parquet open: " + st.ToString()));

  // Has to run before label and schema are moved into the result below.
  ZORBEL_TRY(check_node_layout(*schema, label.properties, in_memory()));
  return NodeSstReader{std::move(label), std::move(bytes), std::move(schema)};
}

// Takes the properties separately from reader.label, so the caller decides which declared columns
// are decoded into the outcome.
StorageResult<NodeLookupOutcome> lookup_node_sst(const NodeSstReader& reader,
                                                 std::span<const PropertyDef> properties, const NodeId& id,
                                                 const std::string& label) {
  ZORBEL_ASSIGN_OR_RETURN(auto pf, open_parquet_bytes(reader.bytes));
  return lookup_in(std::move(pf), properties, id, label, in_memory());
}

namespace {

// The batches of scan_node_sst; `keys_only` reads only the node_id,
// tombstone and lsn columns.
StorageResult<RecordBatches> scan_columns(const NodeSstReader& reader, std::span<const PropertyPredicate> predicates,
                                          const std::optional<std::vector<std::string>>& projection,
                                          bool keys_only) {
  ZORBEL_ASSIGN_OR_RETURN(auto pf, open_parquet_bytes(reader.bytes));
  // Row groups the predicates could not rule out, in file order.
  std::vector<int> keep;
  std::optional<std::vector<int>> leaves;
  try {
    std::shared_ptr<parquet::FileMetaData> meta = pf->metadata();
    const parquet::SchemaDescriptor& schema = *meta->schema();
    // The statistics column of each predicate: declared and a leaf column.
    std::vector<std::pair<int, const PropertyDef*>> columns;
    for (const PropertyPredicate& p : predicates) {
      int leaf = -1;
      const PropertyDef* def = nullptr;
      for (const PropertyDef& d : reader.label.properties) {
        if (d.name == p.property()) {
          def = &d;
          break;
        }
      }
      // Stays -1 for a property the label does not declare and for a vector column. Such a
      // predicate is then judged on statistics without bounds.
      if (def) leaf = top_level_leaf(schema, node_property_column(def->name));
      // Pushed for every predicate, found or not, so that columns[i] always belongs to
      // predicates[i] in the loop below.
      columns.emplace_back(leaf, def);
    }
    for (int rg = 0; rg < meta->num_row_groups(); ++rg) {
      bool may_match = true;
      auto group = meta->RowGroup(rg);
      // The predicates are joined by AND, so the first one that cannot match drops the row group
      // and ends the loop.
      for (size_t i = 0; i < predicates.size() && may_match; ++i) {
        const PropertyPredicate& p = predicates[i];
        PropertyColumnStats stats;
        stats.name = p.property();
        bool null_count_known = false;
        if (columns[i].first >= 0) {
          auto chunk = group->ColumnChunk(columns[i].first);
          if (std::shared_ptr<parquet::Statistics> st = chunk->is_stats_set() ? chunk->statistics() : nullptr) {
            const DataType& type = columns[i].second->data_type;
            // For a type whose statistics do not order values as rows compare them, a bound could
            // rule out a matching row, so both are left unset.
            if (stat_bounds_usable(type)) {
              stats.min = stat_scalar_from_parquet(*st, type, false);
              stats.max = stat_scalar_from_parquet(*st, type, true);
            }
            if (st->HasNullCount()) {
              // Clamped before the cast, as -1 would otherwise become 18446744073709551615 nulls.
              stats.null_count = static_cast<uint64_t>(std::max<int64_t>(st->null_count(), 0));
              null_count_known = true;
            }
          }
        }
        // A null count that was never read says nothing about nulls, so this predicate is skipped
        // and the group stays a candidate as far as it goes. That includes undeclared properties,
        // which have no column to count.
        if (p.kind() == PropertyPredicate::Kind::IsNull && !null_count_known) continue;
        may_match = p.may_match_stats(stats);
      }
      if (may_match) {
        keep.push_back(rg);
      }
    }
    // Otherwise leaves stays unset, which makes for_each_batch read all columns.
    if ((projection || keys_only) && !keep.empty()) {
      // Leaves of the fixed columns and of the requested declared properties.
      std::vector<std::string> wanted{std::string(kNodeIdColumn), std::string(kTombstoneColumn),
                                      std::string(kLsnColumn)};
      if (!keys_only) {
        // Undeclared properties live only in the overflow column, so a projection always brings it
        // along; a scan of keys leaves it out.
        wanted.emplace_back(kOverflowColumn);
        wanted.emplace_back(kSchemaVersionColumn);
      }
      // With keys_only the projection is unset and must not be dereferenced, hence the empty list.
      for (const std::string& name : keys_only ? std::vector<std::string>() : *projection) {
        for (const PropertyDef& d : reader.label.properties) {
          // A requested name that is not declared adds no column here; its value, if there is one,
          // sits in the overflow JSON.
          if (d.name == name) wanted.push_back(node_property_column(name));
        }
      }
      leaves.emplace();
      for (int i = 0; i < schema.num_columns(); ++i) {
        const auto path = schema.Column(i)->path()->ToDotVector();
        if (path.empty()) continue;
        for (const std::string& w : wanted) {
          // Matches the first part of the path, not the leaf name, so that the nested leaf of a
          // vector column is selected with its column. The outer loop keeps the leaves in file
          // order and adds each one once, even if the projection repeats a name.
          if (path.front() == w) {
            leaves->push_back(i);
            break;
          }
        }
      }
    }
  } catch (const std::exception& e) {
    return Err(corrupted(in_memory(), std::string("parquet open: ") + e.what()));
  }
  // Every row group was ruled out, or the file has none, so no column data is touched.
  if (keep.empty()) return RecordBatches{};
  // A scan reads whole columns: they are decoded side by side.
  ZORBEL_ASSIGN_OR_RETURN(auto file, arrow_reader(std::move(pf), in_memory(), 0, true));
  return read_batches(*file, keep, leaves, in_memory());
}

}  // namespace

// Predicates prune whole row groups only. The returned batches can still hold rows that do not
// match, and tombstones too, so the caller has to test each row.
StorageResult<RecordBatches> scan_node_sst(const NodeSstReader& reader,
                                           std::span<const PropertyPredicate> predicates,
                                           const std::optional<std::vector<std::string>>& projection) {
  return scan_columns(reader, predicates, projection, false);
}

// Prunes exactly as scan_node_sst does, so for the same predicates both return rows of the same
// row groups.
StorageResult<RecordBatches> scan_node_sst_keys(const NodeSstReader& reader,
                                                std::span<const PropertyPredicate> predicates) {
  return scan_columns(reader, predicates, std::nullopt, true);
}

// The file-level counterpart of the row group pruning: false means that some predicate cannot
// match a row of this file. A predicate without an entry in stats rules out nothing, and no
// predicates at all give true.
bool node_file_may_match(std::span<const PropertyPredicate> predicates, std::span<const PropertyDef> properties,
                         std::span<const PropertyColumnStats> stats) {
  for (const PropertyPredicate& p : predicates) {
    // The statistics are keyed by column name and predicates by property name, so age is looked up
    // as prop_age. The copy below is renamed back before the predicate sees it.
    const std::string column = node_property_column(p.property());
    const PropertyDef* def = nullptr;
    for (const PropertyDef& d : properties) {
      if (d.name == p.property()) {
        def = &d;
        break;
      }
    }
    for (const PropertyColumnStats& s : stats) {
      if (s.name != column) continue;
      PropertyColumnStats named = s;
      named.name = p.property();
      // Bounds count only for a column the label declares with a type whose
      // statistics order values as rows compare them.
      if (def == nullptr || !stat_bounds_usable(def->data_type)) {
        named.min.reset();
        named.max.reset();
      }
      if (!p.may_match_stats(named)) return false;
    }
  }
  return true;
}

// Searches the batches in order and decodes the first row with the id. A linear scan is enough, as
// a lookup passes one batch at a time. An empty list, or no match, gives absent.
StorageResult<NodeLookupOutcome> decode_node_rows(const RecordBatches& batches,
                                                  std::span<const PropertyDef> properties, const NodeId& id,
                                                  const std::string& label) {
  for (const auto& batch : batches) {
    auto id_column = batch->GetColumnByName(std::string(kNodeIdColumn));
    if (!id_column || id_column->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
      return Err(invariant("node_id column missing"));
    }
    const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*id_column);
    int64_t found = -1;
    for (int64_t i = 0; i < ids.length(); ++i) {
      // Tested before the memcmp, which reads 16 bytes per row and would run past the cells of a
      // narrower column.
      if (ids.byte_width() != 16) return Err(invariant("node_id row length != 16"));
      if (std::memcmp(ids.GetValue(i), id.data(), 16) == 0) {
        found = i;
        break;
      }
    }
    if (found < 0) continue;
    return decode_node_row(*batch, found, properties, id, label);
  }
  return NodeLookupOutcome::absent();
}

// Decodes one row by column name rather than position, which lets older files lack property
// columns. The row number found must lie within the batch, as the tombstone, lsn and version cells
// are read without a bounds check.
StorageResult<NodeLookupOutcome> decode_node_row(const arrow::RecordBatch& batch_ref, int64_t found,
                                                 std::span<const PropertyDef> properties, const NodeId& id,
                                                 const std::string& label) {
  const arrow::RecordBatch* batch = &batch_ref;
  {
    auto tomb_column = batch->GetColumnByName(std::string(kTombstoneColumn));
    if (!tomb_column || tomb_column->type_id() != arrow::Type::BOOL) {
      return Err(invariant("tombstone column missing"));
    }
    auto lsn_column = batch->GetColumnByName(std::string(kLsnColumn));
    if (!lsn_column || lsn_column->type_id() != arrow::Type::UINT64) return Err(invariant("lsn column missing"));
    const uint64_t lsn = static_cast<const arrow::UInt64Array&>(*lsn_column).Value(found);
    // A tombstone is answered before any property is decoded. Only its lsn is returned.
    if (static_cast<const arrow::BooleanArray&>(*tomb_column).Value(found)) {
      return NodeLookupOutcome::tombstone(lsn);
    }

    PropertyMap props;
    for (const PropertyDef& p : properties) {
      const std::string name = node_property_column(p.name);
      auto column = batch->GetColumnByName(name);
      // A file written before the property was declared has no column of
      // it (the layout check allows that); the property reads as absent.
      if (!column) continue;
      ZORBEL_ASSIGN_OR_RETURN(Entry value, decode_column_value(*column, found, p.data_type));
      // A null cell adds no entry, so a property stored as null and one that has no column both
      // read as absent.
      if (value) props.insert_or_assign(p.name, std::move(*value));
    }
    auto overflow = batch->GetColumnByName(std::string(kOverflowColumn));
    if (!overflow || overflow->type_id() != arrow::Type::STRING) {
      return Err(invariant("__overflow_json column missing"));
    }
    // A null cell means the node has no undeclared properties.
    if (!overflow->IsNull(found)) {
      ZORBEL_ASSIGN_OR_RETURN(std::string_view text,
                              cell_view(static_cast<const arrow::StringArray&>(*overflow), found));
      // Merges into the map that already holds the declared properties. Text that does not parse
      // is reported as a JSON error, not as Corrupted.
      auto merged = merge_property_map_json(text, nullptr, props);
      if (!merged.ok()) return Err(StorageError::json(std::move(merged).error()));
    }
    auto versions = batch->GetColumnByName(std::string(kSchemaVersionColumn));
    if (!versions || versions->type_id() != arrow::Type::UINT64) {
      return Err(invariant("__schema_version column missing"));
    }
    const uint64_t schema_version = static_cast<const arrow::UInt64Array&>(*versions).Value(found);
    return NodeLookupOutcome::live(NodeView{label, id, std::move(props), lsn, schema_version});
  }
}

// Turns one cell into a value according to the declared type, which must agree with the Arrow type
// of the column. An empty optional stands for a null cell.
StorageResult<std::optional<PropertyValue>> decode_column_value(const arrow::Array& column, int64_t row,
                                                                const DataType& type) {
  // The typed accessors and cell_view below do no range check of the row number, so it is made
  // once here for all of them.
  if (row < 0 || row >= column.length()) {
    return Err(invariant("row " + std::to_string(row) + " outside a column of " + std::to_string(column.length()) +
                         " rows"));
  }
  // Comes before the type check, so a null cell reads as absent whatever the type of its column.
  if (column.IsNull(row)) return Entry();
  switch (type.kind) {
    case K::Bool: {
      const auto* a = as<arrow::BooleanArray>(column, arrow::Type::BOOL);
      if (!a) return Err(invariant("expected BooleanArray"));
      return Entry(PropertyValue::boolean(a->Value(row)));
    }
    case K::Int32: {
      const auto* a = as<arrow::Int32Array>(column, arrow::Type::INT32);
      if (!a) return Err(invariant("expected Int32Array"));
      // Widened to 64 bits, so the value itself no longer tells an Int32 property from an Int64
      // one.
      return Entry(PropertyValue::i64(a->Value(row)));
    }
    case K::Int64: {
      const auto* a = as<arrow::Int64Array>(column, arrow::Type::INT64);
      if (!a) return Err(invariant("expected Int64Array"));
      return Entry(PropertyValue::i64(a->Value(row)));
    }
    case K::Float32: {
      const auto* a = as<arrow::FloatArray>(column, arrow::Type::FLOAT);
      if (!a) return Err(invariant("expected Float32Array"));
      // Widening to double is exact, but shows the rounding of the stored float: 0.1 written as a
      // 32-bit float reads back as 0.10000000149011612.
      return Entry(PropertyValue::f64(static_cast<double>(a->Value(row))));
    }
    case K::Float64: {
      const auto* a = as<arrow::DoubleArray>(column, arrow::Type::DOUBLE);
      if (!a) return Err(invariant("expected Float64Array"));
      return Entry(PropertyValue::f64(a->Value(row)));
    }
    case K::Utf8: {
      const auto* a = as<arrow::StringArray>(column, arrow::Type::STRING);
      if (!a) return Err(invariant("expected StringArray"));
      ZORBEL_ASSIGN_OR_RETURN(std::string_view v, cell_view(*a, row));
      // Copied, because the view points into the batch, which may be freed before the value is.
      return Entry(PropertyValue::str(std::string(v)));
    }
    case K::LargeUtf8: {
      const auto* a = as<arrow::LargeStringArray>(column, arrow::Type::LARGE_STRING);
      if (!a) return Err(invariant("expected LargeStringArray"));
      ZORBEL_ASSIGN_OR_RETURN(std::string_view v, cell_view(*a, row));
      return Entry(PropertyValue::str(std::string(v)));
    }
    case K::Binary: {
      const auto* a = as<arrow::BinaryArray>(column, arrow::Type::BINARY);
      if (!a) return Err(invariant("expected BinaryArray"));
      ZORBEL_ASSIGN_OR_RETURN(std::string_view v, cell_view(*a, row));
      return Entry(PropertyValue::bytes(PropertyValue::Bytes(v.begin(), v.end())));
    }
    case K::Date32: {
      const auto* a = as<arrow::Date32Array>(column, arrow::Type::DATE32);
      if (!a) return Err(invariant("expected Date32Array"));
      return Entry(PropertyValue::date(a->Value(row)));
    }
    case K::TimestampMicrosUtc: {
      const auto* a = as<arrow::TimestampArray>(column, arrow::Type::TIMESTAMP);
      // The cell is a bare count in the unit of its type, so the unit has to be checked: a
      // millisecond count taken as microseconds would be off by a factor of 1000.
      if (!a || static_cast<const arrow::TimestampType&>(*a->type()).unit() != arrow::TimeUnit::MICRO) {
        return Err(invariant("expected TimestampMicrosecondArray"));
      }
      return Entry(PropertyValue::datetime(a->Value(row)));
    }
    case K::FloatVector: return decode_vector(column, row, type.dim);
    case K::Json: {
      const auto* a = as<arrow::StringArray>(column, arrow::Type::STRING);
      if (!a) return Err(invariant("expected StringArray for Json"));
      ZORBEL_ASSIGN_OR_RETURN(std::string_view text, cell_view(*a, row));
      // JSON properties are stored as text in a string column and parsed here for each cell.
      auto v = decode_property_value_json(text);
      if (!v.ok()) return Err(StorageError::json(std::move(v).error()));
      return Entry(std::move(*v));
    }
  }
  // Reached only when the kind is none of those listed above; the switch has no default, so a new
  // kind needs its own case to be decoded.
  return Entry();
}

// Picks the statistics class by the physical type stored in the file, then requires that the
// declared type fits it. Any disagreement gives no bound, which leaves the range open instead of
// failing the read.
std::optional<StatScalar> stat_scalar_from_parquet(const parquet::Statistics& stats, const DataType& type, bool max) {
  if (!stats.HasMinMax()) return std::nullopt;
  const K k = type.kind;
  switch (stats.physical_type()) {
    case parquet::Type::BOOLEAN: {
      const auto* s = dynamic_cast<const parquet::BoolStatistics*>(&stats);
      if (!s || k != K::Bool) return std::nullopt;
      return StatScalar::boolean(max ? s->max() : s->min());
    }
    case parquet::Type::INT32: {
      const auto* s = dynamic_cast<const parquet::Int32Statistics*>(&stats);
      if (!s) return std::nullopt;
      const int32_t v = max ? s->max() : s->min();
      // Parquet stores both 32-bit integers and dates as INT32, so only the declared type tells
      // which scalar to build. The INT64 case does the same for integers and timestamps.
      if (k == K::Int32) return StatScalar::int32(v);
      if (k == K::Date32) return StatScalar::date32(v);
      return std::nullopt;
    }
    case parquet::Type::INT64: {
      const auto* s = dynamic_cast<const parquet::Int64Statistics*>(&stats);
      if (!s) return std::nullopt;
      const int64_t v = max ? s->max() : s->min();
      if (k == K::Int64) return StatScalar::int64(v);
      if (k == K::TimestampMicrosUtc) return StatScalar::timestamp_micros_utc(v);
      return std::nullopt;
    }
    case parquet::Type::FLOAT: {
      const auto* s = dynamic_cast<const parquet::FloatStatistics*>(&stats);
      if (!s || k != K::Float32) return std::nullopt;
      return StatScalar::float32(max ? s->max() : s->min());
    }
    case parquet::Type::DOUBLE: {
      const auto* s = dynamic_cast<const parquet::DoubleStatistics*>(&stats);
      if (!s || k != K::Float64) return std::nullopt;
      return StatScalar::float64(max ? s->max() : s->min());
    }
    case parquet::Type::BYTE_ARRAY: {
      const auto* s = dynamic_cast<const parquet::ByteArrayStatistics*>(&stats);
      if (!s) return std::nullopt;
      const parquet::ByteArray v = max ? s->max() : s->min();
      // The ByteArray only points into memory owned by the statistics, so the bytes are copied
      // out.
      std::string bytes(reinterpret_cast<const char*>(v.ptr), v.len);
      if (k == K::Utf8 || k == K::LargeUtf8) {
        // A bound that is not valid UTF-8 cannot become a string scalar, so it counts as unknown.
        if (utf8_error(bytes)) return std::nullopt;
        return k == K::Utf8 ? StatScalar::utf8(std::move(bytes)) : StatScalar::large_utf8(std::move(bytes));
      }
      // The bound of a JSON column is passed on as raw bytes, since it is a bound on the stored
      // text and not on the parsed value.
      if (k == K::Binary || k == K::Json) return StatScalar::binary(std::vector<uint8_t>(bytes.begin(), bytes.end()));
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// Starts from an empty map, and on a parse error returns only the error, so a partly filled map
// never reaches the caller.
JsonResult<PropertyMap> decode_property_map_json(std::string_view text) {
  PropertyMap map;
  ZORBEL_TRY(merge_property_map_json(text, nullptr, map));
  return map;
}

// For a name present in both maps the value in from replaces the one in into. The values are moved
// out, so from should not be read afterwards.
void merge_property_map(PropertyMap&& from, PropertyMap& into) {
  for (auto& [name, value] : from) into.insert_or_assign(name, std::move(value));
}

// ---------------------------------------------------------------- ranged reads

namespace {

// Arrow's view of a node file in an object store: every read is one ranged
// get. Reads past the end are clamped, as Arrow expects of files.
class RangeFile final : public arrow::io::RandomAccessFile {
 public:
  // Keeps a reference, not a copy: the range reader must outlive this file and whatever Parquet
  // reader is opened over it.
  explicit RangeFile(const NodeSstRangeReader* reader) : reader_(*reader) {}

  // There is nothing to release, so only the flag changes; the read methods do not consult it.
  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> Tell() const override { return pos_; }
  // A position past the end is accepted here, and the next read then fails with an IOError.
  arrow::Status Seek(int64_t position) override {
    if (position < 0) return arrow::Status::Invalid("negative seek");
    pos_ = position;
    return arrow::Status::OK();
  }
  arrow::Result<int64_t> GetSize() override { return static_cast<int64_t>(reader_.size()); }
  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override {
    ARROW_ASSIGN_OR_RAISE(int64_t n, ReadAt(pos_, nbytes, out));
    // Advances by the bytes actually returned, which near the end of the file can be fewer than
    // nbytes.
    pos_ += n;
    return n;
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override {
    ARROW_ASSIGN_OR_RAISE(auto buf, ReadAt(pos_, nbytes));
    pos_ += buf->size();
    return buf;
  }
  // Built on the buffer overload, at the price of one copy into out. Neither ReadAt touches pos_,
  // so positioned reads leave the cursor alone.
  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, void* out) override {
    ARROW_ASSIGN_OR_RAISE(auto buf, ReadAt(position, nbytes));
    // The buffer of an empty read has a null data pointer, which must not be passed to memcpy.
    if (buf->size() > 0) std::memcpy(out, buf->data(), static_cast<size_t>(buf->size()));
    return buf->size();
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes) override {
    const auto size = static_cast<int64_t>(reader_.size());
    if (position < 0 || nbytes < 0 || position > size) return arrow::Status::IOError("read outside the file");
    // Limits nbytes to what is left before adding, so a huge request cannot overflow the sum. In a
    // file of 100 bytes, reading 20 at 90 gives min(20, 10) = 10 and an end of 100.
    const int64_t end = std::min(size, position + std::min(nbytes, size - position));
    // An empty range, including any read right at the end of the file, costs no request to the
    // store.
    if (end == position) return std::make_shared<arrow::Buffer>(nullptr, 0);
    auto got = reader_.read_range(static_cast<uint64_t>(position), static_cast<uint64_t>(end));
    // Arrow carries its own Status type, so the store's error travels on as text only.
    if (!got.ok()) return arrow::Status::IOError(got.error().to_string());
    return std::make_shared<BytesBuffer>(std::move(*got));
  }

 private:
  const NodeSstRangeReader& reader_;
  int64_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

// Fetches the half-open range from start up to but not including end, as one get. A range that
// does not fit the recorded size fails before the store is asked.
StorageResult<Bytes> NodeSstRangeReader::read_range(uint64_t start, uint64_t end) const {
  // Testing end < start first keeps the unsigned end - start below from wrapping around.
  if (end < start || end > size_) {
    return Err(corrupted(path_.text(), "range " + std::to_string(start) + ".." + std::to_string(end) +
                                           " outside a file of " + std::to_string(size_) + " bytes"));
  }
  auto got = store_->get_range_immutable(path_, start, end - start);
  if (!got.ok()) return Err(StorageError::object_store(std::move(got).error()));
  // The store can return fewer bytes than asked for when the object is shorter than size_ says.
  // Callers index by the requested length, so a short result must not pass.
  if (got->size() != end - start) {
    return Err(corrupted(path_.text(), "object shorter than its descriptor's " + std::to_string(size_) + " bytes"));
  }
  return std::move(*got);
}

// Issues one get per range, one after another, and returns the results in the order given. The
// first failure discards what was fetched before it.
StorageResult<std::vector<Bytes>> NodeSstRangeReader::read_ranges(
    std::span<const std::pair<uint64_t, uint64_t>> ranges) const {
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  for (const auto& [start, end] : ranges) {
    ZORBEL_ASSIGN_OR_RETURN(Bytes b, read_range(start, end));
    out.push_back(std::move(b));
  }
  return out;
}

// Parses the footer on the first successful call and serves metadata_ from then on, so later
// lookups through the same reader do not fetch it again. A failed call caches nothing.
StorageResult<std::shared_ptr<parquet::FileMetaData>> NodeSstRangeReader::load_metadata() {
  if (metadata_) return metadata_;
  const std::string& path = path_.text();
  // The smallest frame is 12 bytes: the leading magic, a 4-byte footer length and the closing
  // magic.
  if (size_ < 12) return Err(corrupted(path, "parquet file of " + std::to_string(size_) + " bytes is too small"));
  // The footer length stands at the end of the file and is not known in advance, so a fixed amount
  // is fetched from there. A footer that fits in it needs no second get.
  const uint64_t first = std::min(size_, kFooterPrefetch);
  ZORBEL_ASSIGN_OR_RETURN(Bytes tail, read_range(size_ - first, size_));
  const uint8_t* end = tail.data() + tail.size();
  // Parquet files with an encrypted footer end in PARE instead and are refused here as well.
  if (std::memcmp(end - 4, "PAR1", 4) != 0) return Err(corrupted(path, "parquet footer magic missing"));
  const uint64_t footer_len = sst::load_u32(end - 8);
  // The footer and its 8 trailing bytes must leave room for the 4-byte leading magic. In a file of
  // 1000 bytes the longest accepted footer is 988 bytes. The 64-bit length keeps the sum from
  // wrapping.
  if (footer_len + 8 > size_ - 4) {
    return Err(corrupted(path, "parquet footer of " + std::to_string(footer_len) + " bytes exceeds the file"));
  }
  std::string footer;
  if (footer_len + 8 <= tail.size()) {
    footer.assign(reinterpret_cast<const char*>(end - 8 - footer_len), footer_len);
  } else {
    // Fetches only the part in front of the tail. For a file of 1000 bytes, a tail of 100 and a
    // footer of 300, that is 692..900, or 208 bytes; the first 92 bytes of the tail complete the
    // 300.
    ZORBEL_ASSIGN_OR_RETURN(Bytes head, read_range(size_ - 8 - footer_len, size_ - tail.size()));
    footer.reserve(footer_len);
    footer.append(head.view());
    footer.append(tail.view().substr(0, tail.size() - 8));
  }
  try {
    std::shared_ptr<parquet::FileMetaData> meta =
        parquet::FileMetaData::Make(footer.data(), static_cast<int64_t>(footer.size()));
    // Checked before it is stored, so cached metadata has always passed the row group limit.
    ZORBEL_TRY(check_row_groups(*meta, path));
    metadata_ = std::move(meta);
  } catch (const std::exception& e) {
    return Err(corrupted(path, std::string("parquet metadata: ") + e.what()));
  }
  return metadata_;
}

// The returned file refers back to this object and must not be used after it is gone.
std::shared_ptr<arrow::io::RandomAccessFile> NodeSstRangeReader::as_arrow_file() const {
  return std::make_shared<RangeFile>(this);
}

// Looks up one id without fetching the whole file: footer first, then the layout check, then only
// the column data of row groups whose id range covers the id.
StorageResult<NodeLookupOutcome> lookup_node_sst_ranged(NodeSstRangeReader& reader,
                                                        std::span<const PropertyDef> properties,
                                                        const NodeId& id, const std::string& label) {
  ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<parquet::FileMetaData> meta, reader.load_metadata());
  const std::string path = reader.path().text();
  // The columns are checked against the label before any is read, as when
  // a whole file is opened: a damaged schema can declare vectors of any
  // size, which the reader would fill for every row.
  std::shared_ptr<arrow::Schema> schema;
  try {
    // The key-value metadata holds the Arrow schema stored by the writer. It restores types that
    // Parquet itself does not tell apart, such as string and large string, which the layout check
    // compares.
    arrow::Status st = parquet::arrow::FromParquetSchema(meta->schema(), parquet::ArrowReaderProperties(),
                                                         meta->key_value_metadata(), &schema);
    if (!st.ok()) return Err(corrupted(path, "parquet open: " + st.ToString()));
  } catch (const std::exception& e) {
    return Err(corrupted(path, std::string("parquet open: ") + e.what()));
  }
  ZORBEL_TRY(check_node_layout(*schema, properties, path));
  // Passing meta on keeps the library from reading the footer a second time through the range
  // file.
  ZORBEL_ASSIGN_OR_RETURN(auto pf, open_parquet(reader.as_arrow_file(), path, meta));
  return lookup_in(std::move(pf), properties, id, label, path);
}

}  // namespace zorbel
