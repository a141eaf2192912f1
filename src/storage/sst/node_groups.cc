#include "storage/sst/node_groups.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "storage/sst/block_pool.h"
#include "storage/sst/nodes_layout.h"

namespace zorbel {
namespace {

class BytesBuffer final : public arrow::Buffer {
 public:
  explicit BytesBuffer(Bytes b) : arrow::Buffer(b.data(), static_cast<int64_t>(b.size())), bytes_(std::move(b)) {}

 private:
  Bytes bytes_;
};

int id_leaf(const parquet::SchemaDescriptor& schema) {
  for (int i = 0; i < schema.num_columns(); ++i) {
    const parquet::ColumnDescriptor* c = schema.Column(i);
    if (c->path()->ToDotVector().size() == 1 && c->name() == kNodeIdColumn) return i;
  }
  return -1;
}

uint64_t array_weight(const arrow::ArrayData& data) {
  uint64_t w = 64;
  for (const auto& b : data.buffers) {
    if (b) w += static_cast<uint64_t>(b->size());
  }
  for (const auto& c : data.child_data) {
    if (c) w += array_weight(*c);
  }
  return w;
}

// Every column of one row group (or only the key columns), in one batch,
// checked like every batch the node file reader hands out.
StorageResult<std::shared_ptr<const NodeGroupRows>> read_group(std::shared_ptr<arrow::io::RandomAccessFile> source,
                                                               const NodeFileIndex& index, int group,
                                                               const std::string& path, bool keys_only = false,
                                                               const std::vector<std::string>* names = nullptr) {
  auto fail = [&](const std::string& what) { return StorageError::corrupted(path, what); };
  if (group < 0 || group >= static_cast<int>(index.groups.size())) {
    return Err(StorageError::invariant("row group " + std::to_string(group) + " outside the file"));
  }
  std::shared_ptr<arrow::RecordBatch> batch;
  try {
    // Small blocks from the system allocator: row groups are read on
    // short-lived threads, and it serves a new thread's first blocks from
    // memory in use before instead of fresh pages the kernel must clear.
    // Large ones (a text column's values, grown as they are appended) are
    // mapped pages that grow without being copied.
    arrow::MemoryPool* pool = block_memory_pool();
    auto pf = parquet::ParquetFileReader::Open(std::move(source), node_sst_reader_properties(pool), index.meta);
    parquet::ArrowReaderProperties props;
    props.set_use_threads(false);
    props.set_batch_size(kNodeRowGroupRows);
    auto made = parquet::arrow::FileReader::Make(pool, std::move(pf), props);
    if (!made.ok()) return Err(fail("parquet open: " + made.status().ToString()));
    std::unique_ptr<parquet::arrow::FileReader> reader = std::move(*made);
    std::shared_ptr<arrow::Table> table;
    arrow::Status st;
    if (keys_only || names != nullptr) {
      std::vector<int> columns;
      if (keys_only) {
        for (std::string_view name : {kNodeIdColumn, kTombstoneColumn, kLsnColumn}) {
          const int at = index.meta->schema()->ColumnIndex(std::string(name));
          if (at < 0) return Err(fail("parquet read: no column " + std::string(name)));
          columns.push_back(at);
        }
      } else {
        // Every leaf of the named columns, nested ones included.
        const parquet::SchemaDescriptor& schema = *index.meta->schema();
        for (int i = 0; i < schema.num_columns(); ++i) {
          const std::vector<std::string> path = schema.Column(i)->path()->ToDotVector();
          if (!path.empty() && std::find(names->begin(), names->end(), path.front()) != names->end()) {
            columns.push_back(i);
          }
        }
      }
      auto read = reader->ReadRowGroup(group, columns);
      if (read.ok()) {
        table = std::move(*read);
      } else {
        st = read.status();
      }
    } else {
      st = reader->RowGroup(group)->ReadTable(&table);
    }
    if (!st.ok()) return Err(fail("parquet read: " + st.ToString()));
    auto combined = table->CombineChunksToBatch();
    if (!combined.ok()) return Err(fail("parquet read: " + combined.status().ToString()));
    batch = std::move(*combined);
    st = batch->Validate();
    if (!st.ok()) return Err(fail("parquet read: " + st.ToString()));
  } catch (const std::exception& e) {
    return Err(fail(std::string("parquet read: ") + e.what()));
  }
  return node_group_rows(std::move(batch));
}

}  // namespace

std::shared_ptr<const NodeGroupRows> node_group_rows(std::shared_ptr<arrow::RecordBatch> batch) {
  auto rows = std::make_shared<NodeGroupRows>();
  rows->weight = 256;
  for (const auto& column : batch->columns()) rows->weight += array_weight(*column->data());
  auto ids = batch->GetColumnByName(std::string(kNodeIdColumn));
  if (ids && ids->type_id() == arrow::Type::FIXED_SIZE_BINARY &&
      static_cast<const arrow::FixedSizeBinaryArray&>(*ids).byte_width() == NodeId::kSize && ids->null_count() == 0) {
    const auto& a = static_cast<const arrow::FixedSizeBinaryArray&>(*ids);
    rows->sorted = true;
    for (int64_t i = 1; i < a.length() && rows->sorted; ++i) {
      rows->sorted = std::memcmp(a.GetValue(i - 1), a.GetValue(i), NodeId::kSize) < 0;
    }
  }
  rows->batch = std::move(batch);
  return std::shared_ptr<const NodeGroupRows>(std::move(rows));
}

std::vector<int> NodeFileIndex::groups_holding(const NodeId& id) const {
  std::vector<int> out;
  for (size_t g = 0; g < groups.size(); ++g) {
    const Group& x = groups[g];
    if (!x.bounded || (x.min <= id && id <= x.max)) out.push_back(static_cast<int>(g));
  }
  return out;
}

uint64_t NodeFileIndex::weight() const {
  return 1024 + (meta ? 2 * static_cast<uint64_t>(meta->size()) : 0) + 48 * groups.size() +
         (pages ? pages->weight() : 0);
}

StorageResult<std::shared_ptr<const NodeFileIndex>> index_node_file(std::shared_ptr<parquet::FileMetaData> meta,
                                                                    const std::string& path,
                                                                    arrow::io::RandomAccessFile* source,
                                                                    int64_t file_size) {
  auto index = std::make_shared<NodeFileIndex>();
  try {
    const int leaf = id_leaf(*meta->schema());
    if (leaf < 0) return Err(StorageError::invariant("node_id column not in parquet schema"));
    std::shared_ptr<arrow::Schema> schema;
    arrow::Status st = parquet::arrow::FromParquetSchema(meta->schema(), parquet::ArrowReaderProperties(),
                                                         meta->key_value_metadata(), &schema);
    if (!st.ok()) return Err(StorageError::corrupted(path, "parquet open: " + st.ToString()));
    index->schema = std::move(schema);
    for (int rg = 0; rg < meta->num_row_groups(); ++rg) {
      const int64_t rows = meta->RowGroup(rg)->num_rows();
      if (rows < 0 || rows > kNodeRowGroupRows) {
        return Err(StorageError::corrupted(path, "row group " + std::to_string(rg) + " holds " + std::to_string(rows) +
                                                     " rows, at most " + std::to_string(kNodeRowGroupRows) +
                                                     " allowed"));
      }
      NodeFileIndex::Group g;
      auto chunk = meta->RowGroup(rg)->ColumnChunk(leaf);
      std::shared_ptr<parquet::Statistics> stats = chunk->is_stats_set() ? chunk->statistics() : nullptr;
      if (stats && stats->HasMinMax()) {
        const std::string lo = stats->EncodeMin();
        const std::string hi = stats->EncodeMax();
        // Ids compare as 16 bytes; bounds of another width only narrow the
        // search when they are exact ids.
        if (lo.size() == NodeId::kSize && hi.size() == NodeId::kSize) {
          g.bounded = true;
          g.min = NodeId::from_bytes(reinterpret_cast<const uint8_t*>(lo.data()));
          g.max = NodeId::from_bytes(reinterpret_cast<const uint8_t*>(hi.data()));
        }
      }
      index->groups.push_back(g);
    }
  } catch (const std::exception& e) {
    return Err(StorageError::corrupted(path, std::string("parquet open: ") + e.what()));
  }
  if (source) index->pages = load_node_page_index(*source, meta, file_size);
  index->meta = std::move(meta);
  return std::shared_ptr<const NodeFileIndex>(std::move(index));
}

StorageResult<std::shared_ptr<parquet::FileMetaData>> node_file_metadata(const Bytes& bytes) {
  try {
    auto pf = parquet::ParquetFileReader::Open(
        std::make_shared<arrow::io::BufferReader>(std::make_shared<BytesBuffer>(bytes)));
    return pf->metadata();
  } catch (const std::exception& e) {
    return Err(StorageError::corrupted(std::string(kInMemoryPath), std::string("parquet open: ") + e.what()));
  }
}

StorageResult<std::shared_ptr<const NodeFileIndex>> index_node_file_bytes(const Bytes& bytes) {
  ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<parquet::FileMetaData> meta, node_file_metadata(bytes));
  arrow::io::BufferReader source(std::make_shared<BytesBuffer>(bytes));
  return index_node_file(std::move(meta), std::string(kInMemoryPath), &source, static_cast<int64_t>(bytes.size()));
}

StorageResult<std::shared_ptr<const NodeGroupRows>> read_node_group(const Bytes& bytes, const NodeFileIndex& index,
                                                                    int group) {
  return read_group(std::make_shared<arrow::io::BufferReader>(std::make_shared<BytesBuffer>(bytes)), index, group,
                    std::string(kInMemoryPath));
}

StorageResult<std::shared_ptr<const NodeGroupRows>> read_node_group_ranged(const NodeSstRangeReader& reader,
                                                                           const NodeFileIndex& index, int group) {
  return read_group(reader.as_arrow_file(), index, group, reader.path().text());
}

StorageResult<std::shared_ptr<const NodeGroupRows>> read_node_group_columns(const Bytes& bytes,
                                                                            const NodeFileIndex& index, int group,
                                                                            const std::vector<std::string>& names) {
  return read_group(std::make_shared<arrow::io::BufferReader>(std::make_shared<BytesBuffer>(bytes)), index, group,
                    std::string(kInMemoryPath), false, &names);
}

StorageResult<std::shared_ptr<const NodeGroupRows>> read_node_group_columns_ranged(
    const NodeSstRangeReader& reader, const NodeFileIndex& index, int group, const std::vector<std::string>& names) {
  return read_group(reader.as_arrow_file(), index, group, reader.path().text(), false, &names);
}

StorageResult<std::shared_ptr<const NodeGroupRows>> read_node_group_keys(const Bytes& bytes,
                                                                         const NodeFileIndex& index, int group) {
  return read_group(std::make_shared<arrow::io::BufferReader>(std::make_shared<BytesBuffer>(bytes)), index, group,
                    std::string(kInMemoryPath), true);
}

StorageResult<std::shared_ptr<const NodeGroupRows>> read_node_group_keys_ranged(const NodeSstRangeReader& reader,
                                                                                const NodeFileIndex& index,
                                                                                int group) {
  return read_group(reader.as_arrow_file(), index, group, reader.path().text(), true);
}

StorageResult<NodeLookupOutcome> lookup_node_group(const NodeGroupRows& rows, std::span<const PropertyDef> properties,
                                                   const NodeId& id, const std::string& label) {
  if (!rows.sorted) return decode_node_rows({rows.batch}, properties, id, label);
  const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(
      *rows.batch->GetColumnByName(std::string(kNodeIdColumn)));
  int64_t lo = 0;
  int64_t hi = ids.length();
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (std::memcmp(ids.GetValue(mid), id.data(), NodeId::kSize) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == ids.length() || std::memcmp(ids.GetValue(lo), id.data(), NodeId::kSize) != 0) {
    return NodeLookupOutcome::absent();
  }
  return decode_node_row(*rows.batch, lo, properties, id, label);
}

}  // namespace zorbel
