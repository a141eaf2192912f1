// Point lookups in node files through what a file's footer and its row
// groups tell once: NodeFileIndex keeps the parsed footer, the file's Arrow
// schema and the node id range of each row group; NodeGroupRows holds one
// row group decoded, where an id is found by binary search. Both are meant
// to be kept (the sorted-file cache does), so that a lookup of a file read
// before touches neither the footer nor the Parquet decoder.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/node_id.h"
#include "core/schema.h"
#include "storage/sst/node_pages.h"
#include "storage/sst/nodes_reader.h"

namespace arrow {
class RecordBatch;
}  // namespace arrow

namespace zorbel {

struct NodeFileIndex {
  struct Group {
    bool bounded = false;  // false: no usable node_id statistics, always read
    NodeId min;
    NodeId max;
    // The tombstone column's statistics say that no row of the group is
    // a tombstone: its flags need not be read.
    bool no_tombstones = false;
  };
  std::shared_ptr<parquet::FileMetaData> meta;
  std::shared_ptr<arrow::Schema> schema;  // as stored in the footer
  std::vector<Group> groups;
  // Where the pages of each row group lie; nullptr when the file has no
  // page index a lookup can use (then whole row groups are read).
  std::shared_ptr<const NodePageIndex> pages;

  // The row groups that may hold `id`, in file order.
  std::vector<int> groups_holding(const NodeId& id) const;
  // check_node_layout of the file's schema against `properties`; a match
  // is remembered, so that reads with the same declared properties do not
  // check again.
  StorageStatus check_layout(std::span<const PropertyDef> properties, const std::string& path) const;
  // An estimate of the memory the index keeps alive.
  uint64_t weight() const;

 private:
  // The declared properties the layout was last found to match; a copy of
  // the index starts without.
  struct Checked {
    Checked() = default;
    Checked(const Checked&) {}
    Checked& operator=(const Checked&) { return *this; }
    std::mutex mu;
    std::optional<std::vector<PropertyDef>> properties;
  };
  mutable Checked checked_;
};

// The index of a node file from its footer, and from its page index when
// `source` (the file, of `file_size` bytes) is given; `path` names the file
// in errors. Fails with "node_id column not in parquet schema" (Invariant)
// when the file has no such column, Corrupted at `path` when the footer
// does not hold an Arrow schema.
StorageResult<std::shared_ptr<const NodeFileIndex>> index_node_file(std::shared_ptr<parquet::FileMetaData> meta,
                                                                    const std::string& path,
                                                                    arrow::io::RandomAccessFile* source = nullptr,
                                                                    int64_t file_size = 0);

// The footer of a node file held whole; Corrupted "<in-memory>" when the
// bytes are no Parquet file.
StorageResult<std::shared_ptr<parquet::FileMetaData>> node_file_metadata(const Bytes& bytes);

// The index of a node file held whole, its page index included.
StorageResult<std::shared_ptr<const NodeFileIndex>> index_node_file_bytes(const Bytes& bytes);

// One row group of a node file, every column decoded into one batch.
struct NodeGroupRows {
  std::shared_ptr<arrow::RecordBatch> batch;
  bool sorted = false;  // ids strictly ascending: binary search applies
  uint64_t weight = 0;  // bytes of the decoded buffers
};

// Decoded rows of a node file, weighed, and checked for ascending ids.
std::shared_ptr<const NodeGroupRows> node_group_rows(std::shared_ptr<arrow::RecordBatch> batch);

// Row group `group` of the file held whole in `bytes`.
StorageResult<std::shared_ptr<const NodeGroupRows>> read_node_group(const Bytes& bytes, const NodeFileIndex& index,
                                                                    int group);
// Row group `group` read by byte ranges.
StorageResult<std::shared_ptr<const NodeGroupRows>> read_node_group_ranged(const NodeSstRangeReader& reader,
                                                                           const NodeFileIndex& index, int group);

// The columns `names` alone of row group `group` (those of them the file
// has), from the file held whole in `bytes`, or by byte ranges. The rows
// count as sorted only when node_id is among them.
StorageResult<std::shared_ptr<const NodeGroupRows>> read_node_group_columns(const Bytes& bytes,
                                                                            const NodeFileIndex& index, int group,
                                                                            const std::vector<std::string>& names);
StorageResult<std::shared_ptr<const NodeGroupRows>> read_node_group_columns_ranged(
    const NodeSstRangeReader& reader, const NodeFileIndex& index, int group, const std::vector<std::string>& names);

// The node_id, tombstone and lsn columns alone of row group `group`, which
// tell which ids it holds live; from the file held whole in `bytes`, or by
// byte ranges. With `ids_only`, the node_id column alone where the pages
// can be read so (else all three).
StorageResult<std::shared_ptr<const NodeGroupRows>> read_node_group_keys(const Bytes& bytes,
                                                                         const NodeFileIndex& index, int group,
                                                                         bool ids_only = false);
StorageResult<std::shared_ptr<const NodeGroupRows>> read_node_group_keys_ranged(const NodeSstRangeReader& reader,
                                                                                const NodeFileIndex& index,
                                                                                int group, bool ids_only = false);

// The row of `id` in a decoded row group (as decode_node_rows decodes it).
StorageResult<NodeLookupOutcome> lookup_node_group(const NodeGroupRows& rows, std::span<const PropertyDef> properties,
                                                   const NodeId& id, const std::string& label);

}  // namespace zorbel
