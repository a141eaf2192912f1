// Reading node files: open a file held in memory and check its columns
// against the label's layout, look one node id up (reading only the row
// groups whose node_id statistics can hold it), scan with row groups pruned
// by property predicates and an optional column projection, and decode rows
// and cells. NodeSstRangeReader reads a node file from the object store by
// byte ranges instead of whole.
//
// Damaged bytes never crash a reader: Parquet failures and structural
// violations are StorageError::Corrupted (path "<in-memory>" for files held
// in memory).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/json.h"
#include "core/node_id.h"
#include "core/property_value.h"
#include "core/schema.h"
#include "core/stat_scalar.h"
#include "storage/store/object_store.h"
#include "storage/sst/views.h"
#include "storage/sst/predicate.h"

namespace arrow {
class Array;
class RecordBatch;
class Schema;
namespace io {
class RandomAccessFile;
}
}  // namespace arrow
namespace parquet {
class FileMetaData;
class Statistics;
}  // namespace parquet

namespace zorbel {

// The path Corrupted errors of files held in memory name.
inline constexpr std::string_view kInMemoryPath = "<in-memory>";

// An opened node file; its fields never change after open_node_sst.
struct NodeSstReader {
  LabelDef label;
  Bytes bytes;
  std::shared_ptr<arrow::Schema> schema;  // as stored in the footer
};

// The row of one id in a node file.
struct NodeLookupOutcome {
  enum class Kind : uint8_t { Absent, Tombstone, Live };
  Kind kind = Kind::Absent;
  uint64_t lsn = 0;
  std::optional<NodeView> view;  // Live only; view->lsn == lsn

  static NodeLookupOutcome absent() { return {}; }
  static NodeLookupOutcome tombstone(uint64_t lsn) { return {Kind::Tombstone, lsn, std::nullopt}; }
  static NodeLookupOutcome live(NodeView v) {
    const uint64_t lsn = v.lsn;
    return {Kind::Live, lsn, std::move(v)};
  }
};

using RecordBatches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// Checks the file's column names and types against the label's layout
// (Corrupted "<in-memory>" with "node SST has {} columns, expected {}" or
// "node SST column mismatch: got {}, want {}") and its row groups.
StorageResult<NodeSstReader> open_node_sst(Bytes bytes, LabelDef label);

// Checks a node file's Arrow schema against the layout of the declared
// properties: the same columns (names and types), or
// the layout of an earlier declaration, whose property columns are a part of
// the declared ones in the same order (a property declared after the file
// was written reads as absent). Corrupted at `path` otherwise.
StorageStatus check_node_layout(const arrow::Schema& schema, std::span<const PropertyDef> properties,
                                const std::string& path);

StorageResult<NodeLookupOutcome> lookup_node_sst(const NodeSstReader& reader,
                                                 std::span<const PropertyDef> properties, const NodeId& id,
                                                 const std::string& label);

// The file's batches in file order, row groups dropped where the predicates'
// statistics prove no row can match. A projection (property names) reads the
// five fixed columns and the requested declared properties; undeclared names
// are ignored. Predicates add no columns.
StorageResult<RecordBatches> scan_node_sst(const NodeSstReader& reader,
                                           std::span<const PropertyPredicate> predicates,
                                           const std::optional<std::vector<std::string>>& projection);
// The node_id, tombstone and lsn columns of the rows scan_node_sst gives
// with the same predicates, in the same order.
StorageResult<RecordBatches> scan_node_sst_keys(const NodeSstReader& reader,
                                                std::span<const PropertyPredicate> predicates);

// Whether a node file may hold a row that satisfies every predicate, judged
// by its descriptor's statistics. Those are named by column ("prop_" + name)
// while predicates name the property; a predicate without statistics of its
// property never prunes, nor do the bounds of a property that `properties`
// (the label's declared properties) does not declare with a type whose
// bounds order values as rows compare them.
bool node_file_may_match(std::span<const PropertyPredicate> predicates, std::span<const PropertyDef> properties,
                         std::span<const PropertyColumnStats> stats);

// The row of `id` among `batches`, decoded against the declared properties.
StorageResult<NodeLookupOutcome> decode_node_rows(const RecordBatches& batches,
                                                  std::span<const PropertyDef> properties, const NodeId& id,
                                                  const std::string& label);

// Row `row` of a node-file batch, decoded (the row's id is `id`). A declared
// property without a column in the batch reads as absent.
StorageResult<NodeLookupOutcome> decode_node_row(const arrow::RecordBatch& batch, int64_t row,
                                                 std::span<const PropertyDef> properties, const NodeId& id,
                                                 const std::string& label);

// One cell of a property column; nothing for a null cell.
StorageResult<std::optional<PropertyValue>> decode_column_value(const arrow::Array& column, int64_t row,
                                                                const DataType& type);

// A row group's minimum (max = false) or maximum of a property column, or
// nothing where the statistics type and the declared type do not pair up.
std::optional<StatScalar> stat_scalar_from_parquet(const parquet::Statistics& stats, const DataType& type,
                                                   bool max);

// A whole text holding one JSON object of tagged values.
JsonResult<PropertyMap> decode_property_map_json(std::string_view text);

// Moves every entry of `from` into `into`, replacing entries of equal name.
void merge_property_map(PropertyMap&& from, PropertyMap& into);

// A node file read by byte ranges from the object store.
class NodeSstRangeReader {
 public:
  // The size the first footer read fetches from the end of the file.
  static constexpr uint64_t kFooterPrefetch = 262144;

  NodeSstRangeReader(std::shared_ptr<ObjectStore> store, ObjectPath path, uint64_t size,
                     std::shared_ptr<parquet::FileMetaData> metadata = nullptr)
      : store_(std::move(store)), path_(std::move(path)), size_(size), metadata_(std::move(metadata)) {}

  const ObjectPath& path() const { return path_; }
  uint64_t size() const { return size_; }

  // The bytes [start, end) of the file.
  StorageResult<Bytes> read_range(uint64_t start, uint64_t end) const;
  // One buffer per range, in order.
  StorageResult<std::vector<Bytes>> read_ranges(std::span<const std::pair<uint64_t, uint64_t>> ranges) const;
  // The footer metadata: the cached one without any request, otherwise read
  // from the file's tail (one request of kFooterPrefetch bytes, more only
  // when the footer is larger) and kept. A damaged footer is Corrupted at
  // the object path.
  StorageResult<std::shared_ptr<parquet::FileMetaData>> load_metadata();

  // The file as Arrow sees a random-access file; each read is a ranged get.
  std::shared_ptr<arrow::io::RandomAccessFile> as_arrow_file() const;

 private:
  std::shared_ptr<ObjectStore> store_;
  ObjectPath path_;
  uint64_t size_;
  std::shared_ptr<parquet::FileMetaData> metadata_;
};

// lookup_node_sst over ranged reads: the footer from load_metadata, then only
// the row groups whose node_id statistics can hold the id.
StorageResult<NodeLookupOutcome> lookup_node_sst_ranged(NodeSstRangeReader& reader,
                                                        std::span<const PropertyDef> properties,
                                                        const NodeId& id, const std::string& label);

}  // namespace zorbel
