// SstCache: what the read path has fetched or decoded from sorted files,
// keyed by object path, so that later reads of the same file skip the store
// and the decoding. Copies share one set of caches and counters.
//
// It bundles four caches:
//   - objects: whole objects (node and edge files, bloom and unique-index
//     side-cars), 8 shards, each byte-budgeted with least-recently-used
//     eviction; an entry weighs its path plus its bytes;
//   - node_meta: the Parquet footer metadata of node files;
//   - edge_streams: the decoded property streams of edge files;
//   - edge_readers: opened edge files, and those read by ranges;
//   - node_files: the index of node files (footer, schema, id ranges);
//   - node_groups: decoded row groups of node files, or the rows of one
//     of their pages, for point lookups;
//   - node_dictionaries: the decompressed dictionary pages of node-file
//     row groups, which every page read of the row group decodes with;
//   - node_pages, node_key_pages: decompressed pages of node-file
//     columns, from which point lookups read single rows: the dictionary
//     pages and node_id pages, which the lookups of a row group search
//     first, in the second, apart from the value pages they then read;
//   - edge_rows: rows of edge-file property streams too large to keep
//     decoded whole, by chunk of kEdgeRowChunkRows rows, as point reads
//     decoded them;
//   - edge_cursors: where point reads of those streams stopped decoding;
//   - edge_packed: chunks of those streams packed, all those a decode
//     passed, so that a later read of rows behind a cursor unpacks them
//     instead of decoding the stream from its start again;
//   - blooms: decoded bloom side-cars;
//   - scanned: what label scans decoded from node-file row groups, the
//     keys of a group and the cells of each property name apart.
// Pages that lookups leave partly decompressed stay so until a later lookup
// reads further into them.
// Every part is byte-budgeted (the others weighted by an estimate of the
// memory an entry keeps alive), and all of them share the one capacity: an
// insertion that takes the parts together over it evicts, across the parts,
// the entries used least recently (see CacheBudget), those that index files
// (node_meta, edge_readers, node_files, blooms, the key order of edge
// files) only after the others. So the memory
// the cache holds stays within its capacity however many files are read and
// whichever parts they fill; the whole-object cache also keeps each of its
// shards within an eighth of the capacity. Others may keep what they keep
// within the same budget (budget()): a Client's spare result buffers do.
// Sorted-file paths are never reused, so an entry never goes stale.
//
// Twelve counters count, per cache in the order above, hits, misses and
// insertions (an insertion counts whether or not it replaced an entry).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/cache_budget.h"
#include "storage/read/edge_columns.h"
#include "storage/read/lru_cache.h"
#include "storage/read/scanned_columns.h"
#include "storage/sst/bloom.h"
#include "storage/sst/edges/reader.h"
#include "storage/sst/node_column_page.h"
#include "storage/sst/node_groups.h"

namespace parquet {
class FileMetaData;
}  // namespace parquet

namespace zorbel {

// The decoded property streams of one edge file: one (name, stream) pair
// per declared property of the edge type that has a stream in the file, in
// declaration order, and the "__overflow_json" stream when there is one.
struct EdgeStreams {
  std::vector<std::pair<std::string, PropertyTexts>> streams;
  std::optional<PropertyTexts> overflow;
};

class SstCache {
 public:
  static constexpr size_t kObjectShards = 8;
  static constexpr double kHighPriorityRatio = 0.9;

  // A new, empty cache; a capacity of 0 is raised to 1.
  static SstCache create(uint64_t capacity_bytes);

  uint64_t capacity_bytes() const { return state_->budget->capacity(); }
  // Bytes all the parts hold together (at most the capacity once an
  // insertion is done).
  uint64_t held_bytes() const { return state_->budget->used(); }
  // Bytes the parts that hold contents have between them at most: the
  // capacity less what the entries that index files hold (CacheBudget::room).
  // What a read means to keep across queries is sized against this.
  uint64_t room_bytes() const { return state_->budget->room(); }
  // The budget the parts share, for others to keep what they keep within it
  // too.
  const std::shared_ptr<CacheBudget>& budget() const { return state_->budget; }
  // True when both share the same caches.
  bool shares_with(const SstCache& other) const { return state_ == other.state_; }

  std::optional<Bytes> get_bytes(std::string_view path) const;
  // Whether the whole-object cache can keep an object of `size` bytes under
  // `path`: no shard keeps an entry heavier than its capacity, nor the
  // budget one heavier than the room it leaves to contents.
  bool can_keep_object(std::string_view path, uint64_t size) const;
  void insert_bytes(std::string path, Bytes bytes) const;

  std::shared_ptr<parquet::FileMetaData> get_node_meta(std::string_view path) const;
  void insert_node_meta(std::string path, std::shared_ptr<parquet::FileMetaData> meta) const;

  std::shared_ptr<const EdgeStreams> get_edge_streams(std::string_view path) const;
  void insert_edge_streams(std::string path, std::shared_ptr<const EdgeStreams> streams) const;

  // Rows of a stream read in part come in chunks of this many rows: chunk c
  // holds rows [c * kEdgeRowChunkRows, (c + 1) * kEdgeRowChunkRows).
  static constexpr uint64_t kEdgeRowChunkRows = 1024;
  // Chunk `chunk` of the stream `stream` of the edge file at `path`.
  std::shared_ptr<const PropertyRowChunk> get_edge_row_chunk(std::string_view path, std::string_view stream,
                                                             uint64_t chunk) const;
  void insert_edge_row_chunk(std::string_view path, std::string_view stream, uint64_t chunk,
                             std::shared_ptr<const PropertyRowChunk> rows) const;
  // Bytes the row-chunk cache holds.
  uint64_t edge_row_usage_bytes() const { return state_->edge_rows.usage(); }
  // Where point reads of a stream stopped, so that a read of rows further
  // on goes on from there: one cursor per slot, slot s of kEdgeCursorSlots
  // holding one that stands in the s-th part of the stream's rows.
  static constexpr uint64_t kEdgeCursorSlots = 16;
  std::shared_ptr<PropertyStreamCursor> get_edge_cursor(std::string_view path, std::string_view stream,
                                                        uint64_t slot) const;
  // The cursor of the slot, which then holds none.
  std::shared_ptr<PropertyStreamCursor> take_edge_cursor(std::string_view path, std::string_view stream,
                                                         uint64_t slot) const;
  void insert_edge_cursor(std::string_view path, std::string_view stream, uint64_t slot,
                          std::shared_ptr<PropertyStreamCursor> cursor) const;
  // Bytes the cursor cache holds.
  uint64_t edge_cursor_usage_bytes() const { return state_->edge_cursors.usage(); }
  // Chunk `chunk` of the stream `stream` of the edge file at `path`
  // packed (unpack_row_chunk), as reads that passed it packed it.
  std::shared_ptr<const std::string> get_edge_packed_chunk(std::string_view path, std::string_view stream,
                                                           uint64_t chunk) const;
  void insert_edge_packed_chunk(std::string_view path, std::string_view stream, uint64_t chunk,
                                std::shared_ptr<const std::string> packed) const;
  // Bytes the packed-chunk cache holds.
  uint64_t edge_packed_usage_bytes() const { return state_->edge_packed.usage(); }

  // The column of property `name` over every edge of the edge file at
  // `path` (decode_edge_columns).
  std::shared_ptr<const EdgeColumn> get_edge_column(std::string_view path, std::string_view name) const;
  void insert_edge_column(std::string_view path, std::string_view name,
                          std::shared_ptr<const EdgeColumn> column) const;

  std::shared_ptr<const EdgeSstReader> get_edge_reader(std::string_view path) const;
  // Whether the reader cache can keep `reader` under `path`; with
  // `by_ranges`, a reader made by_ranges from it.
  bool can_keep_edge_reader(std::string_view path, const std::shared_ptr<const EdgeSstReader>& reader,
                            bool by_ranges = false) const;
  void insert_edge_reader(std::string path, std::shared_ptr<const EdgeSstReader> reader) const;

  // Edge files too large for the whole-object cache, as read by ranges
  // (EdgeSstReader::by_ranges), weighed like the opened ones (they hold no
  // file bytes) and counted with them.
  std::shared_ptr<const EdgeSstReader> get_edge_ranged_reader(std::string_view path) const;
  void insert_edge_ranged_reader(std::string_view path, std::shared_ptr<const EdgeSstReader> reader) const;

  // Whether the keys and partners of the edge file at `path` ascend
  // strictly (EdgeSstReader::strictly_ordered), kept apart from its opened
  // reader, which the cache may not be able to keep.
  std::optional<bool> get_edge_order(std::string_view path) const;
  void insert_edge_order(std::string path, bool ordered) const;

  std::shared_ptr<const NodeFileIndex> get_node_file(std::string_view path) const;
  void insert_node_file(std::string path, std::shared_ptr<const NodeFileIndex> index) const;

  // Row group `group` of the node file at `path`, or with `page` >= 0 the
  // rows of that node_id page of the row group.
  std::shared_ptr<const NodeGroupRows> get_node_group(std::string_view path, int group, int page = -1) const;
  void insert_node_group(std::string_view path, int group, std::shared_ptr<const NodeGroupRows> rows,
                         int page = -1) const;
  // The id, tombstone and lsn columns alone of row group `group` of the
  // node file at `path` (read_node_group_keys).
  std::shared_ptr<const NodeGroupRows> get_node_group_keys(std::string_view path, int group) const;
  void insert_node_group_keys(std::string_view path, int group, std::shared_ptr<const NodeGroupRows> rows) const;
  // The id column alone of row group `group` (read_node_group_keys with
  // ids_only).
  std::shared_ptr<const NodeGroupRows> get_node_group_ids(std::string_view path, int group) const;
  void insert_node_group_ids(std::string_view path, int group, std::shared_ptr<const NodeGroupRows> rows) const;

  // The dictionary pages of row group `group` of the node file at `path`.
  std::shared_ptr<const NodeDictionaries> get_node_dictionaries(std::string_view path, int group) const;
  void insert_node_dictionaries(std::string_view path, int group,
                                std::shared_ptr<const NodeDictionaries> dictionaries) const;

  // Page `page` of leaf `column` in row group `group` of the node file at
  // `path` (-1: the column's dictionary page), decompressed; `key`: a
  // dictionary or node_id page.
  std::shared_ptr<const NodeColumnPage> get_node_column_page(std::string_view path, int group, int column, int page,
                                                             bool key) const;
  void insert_node_column_page(std::string_view path, int group, int column, int page, bool key,
                               std::shared_ptr<const NodeColumnPage> decoded) const;

  // Decoded bloom side-cars, by the side-car's object path.
  std::shared_ptr<const BloomFilter> get_bloom(std::string_view path) const;
  void insert_bloom(std::string path, std::shared_ptr<const BloomFilter> filter) const;

  // The keys of row group `group` of the node file at `path` as a label
  // scan decoded them, or with `name` the cells of that property.
  std::shared_ptr<const ScannedColumn> get_scanned(std::string_view path, int group,
                                                   const std::string* name = nullptr) const;
  void insert_scanned(std::string_view path, int group, const std::string* name,
                      std::shared_ptr<const ScannedColumn> column) const;
  // Bytes the scanned-column cache holds.
  uint64_t scanned_usage_bytes() const { return state_->scanned.usage(); }

  enum Counter : size_t {
    kObjectHits = 0,
    kObjectMisses = 1,
    kObjectInserts = 2,
    kNodeMetaHits = 3,
    kNodeMetaMisses = 4,
    kNodeMetaInserts = 5,
    kEdgeStreamsHits = 6,
    kEdgeStreamsMisses = 7,
    kEdgeStreamsInserts = 8,
    kEdgeReaderHits = 9,
    kEdgeReaderMisses = 10,
    kEdgeReaderInserts = 11,
  };
  static constexpr size_t kCounterCount = 12;
  uint64_t counter(size_t i) const { return state_->counters[i].load(); }

  // Bytes the whole-object cache holds: the weights of its entries.
  uint64_t usage_bytes() const { return state_->objects.usage(); }
  uint64_t shard_capacity(size_t i) const { return state_->objects.shard_capacity(i); }
  uint64_t shard_usage(size_t i) const { return state_->objects.shard_usage(i); }

  struct Stats {
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t inserts = 0;
    uint64_t usage_bytes = 0;
    friend bool operator==(const Stats&, const Stats&) = default;
  };
  // Counters 0 to 2 and the usage of the whole-object cache.
  Stats stats() const;

 private:
  struct State {
    explicit State(uint64_t capacity);
    // First, so that it outlives every part charged to it.
    std::shared_ptr<CacheBudget> budget;
    ShardedLruCache<Bytes> objects;
    ShardedLruCache<std::shared_ptr<parquet::FileMetaData>> node_meta;
    ShardedLruCache<std::shared_ptr<const EdgeStreams>> edge_streams;
    ShardedLruCache<std::shared_ptr<const EdgeSstReader>> edge_readers;
    ShardedLruCache<std::shared_ptr<const PropertyRowChunk>> edge_rows;
    ShardedLruCache<std::shared_ptr<PropertyStreamCursor>> edge_cursors;
    ShardedLruCache<std::shared_ptr<const std::string>> edge_packed;
    ShardedLruCache<std::shared_ptr<const EdgeColumn>> edge_columns;
    ShardedLruCache<std::shared_ptr<const NodeFileIndex>> node_files;
    ShardedLruCache<std::shared_ptr<const NodeGroupRows>> node_groups;
    ShardedLruCache<std::shared_ptr<const NodeDictionaries>> node_dictionaries;
    ShardedLruCache<std::shared_ptr<const NodeColumnPage>> node_pages;
    ShardedLruCache<std::shared_ptr<const NodeColumnPage>> node_key_pages;
    ShardedLruCache<std::shared_ptr<const BloomFilter>> blooms;
    ShardedLruCache<std::shared_ptr<const ScannedColumn>> scanned;
    ShardedLruCache<uint8_t> edge_orders;
    std::array<std::atomic<uint64_t>, kCounterCount> counters{};
  };
  explicit SstCache(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void count(size_t i) const { state_->counters[i].fetch_add(1); }

  std::shared_ptr<State> state_;
};

}  // namespace zorbel
