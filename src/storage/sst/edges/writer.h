// write_edge_sst: the edges of one edge type in one direction, sorted by key
// and then partner, into the complete bytes of an edge file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/schema.h"
#include "core/sst_descriptor.h"
#include "storage/sst/bloom.h"
#include "storage/sst/edges/format.h"

namespace zorbel {

struct EdgeSstRecord {
  // One entry per declared property, in declaration order: the tagged JSON
  // text of the edge's value, or nothing.
  std::vector<std::optional<std::string>> declared_values;
  // JSON object text of the undeclared properties, or nothing.
  std::optional<std::string> overflow_json;
  EdgeId key;      // source for forward files, destination for inverse files
  EdgeId partner;  // the other end
  uint64_t lsn = 0;
  bool tombstone = false;
};

// What the writer needs of the edge type's declaration: the labels named in
// the header digests ("_" when the type is not declared) and the declared
// property names in declaration order.
struct EdgeFileShape {
  std::string src_label = "_";
  std::string dst_label = "_";
  std::vector<std::string> properties;

  // The shape of a declared edge type, or of an undeclared one (nullptr).
  static EdgeFileShape of(const EdgeTypeDef* def);
};

// What an edge file's fixed sections count and bound; the footer and the
// file's summary report the same figures.
struct EdgeFileCounts {
  uint64_t key_count = 0;
  uint64_t edge_count = 0;
  uint64_t tombstone_count = 0;
  EdgeId min_key{};
  EdgeId max_key{};
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  DegreeHistogram degree_histogram;  // counts[floor(log2 degree)]
};

struct EdgeSstSummary : EdgeFileCounts {
  // Edge files keep no column statistics: always empty.
  std::vector<PropertyColumnStats> column_stats;
  uint64_t schema_version_min = 0;
  uint64_t schema_version_max = 0;
  bool inverse = false;
  // Only for files of at least kEdgeBloomMinFileBytes.
  std::optional<BloomFilter> bloom;
  Bytes bytes;  // the complete file
};

// One property text of a record, pointing into memory the caller keeps
// alive while the file is written: the JSON bytes, or absent (no data).
struct EdgeText {
  const char* data = nullptr;
  size_t size = 0;

  bool present() const { return data != nullptr; }
  std::string_view view() const { return {data, size}; }
  static EdgeText of(std::string_view s) { return EdgeText{s.data() ? s.data() : "", s.size()}; }
  static EdgeText of(const std::optional<std::string>& s) { return s ? of(std::string_view(*s)) : EdgeText{}; }
};

// The records of one edge file as columns the caller owns. Record j of the
// file is row order[j] of the columns (row j when `order` is empty); with
// `swap_ends` the row is filed under its partner with its key as the other
// end (an inverse file written from forward columns).
struct EdgeFileColumns {
  std::span<const EdgeId> keys;
  std::span<const EdgeId> partners;
  std::span<const uint64_t> lsns;
  std::span<const uint8_t> tombstones;  // nonzero: a tombstone
  // One column per property stream: the overflow JSON first, then each
  // declared property in declaration order.
  std::vector<std::span<const EdgeText>> texts;
  std::span<const size_t> order;
  bool swap_ends = false;

  size_t size() const { return order.empty() ? keys.size() : order.size(); }
  size_t row(size_t j) const { return order.empty() ? j : order[j]; }

  // Columns that view the given ones, rows in their own order.
  static EdgeFileColumns of(std::span<const EdgeId> keys, std::span<const EdgeId> partners,
                            std::span<const uint64_t> lsns, std::span<const uint8_t> tombstones,
                            const std::vector<std::vector<EdgeText>>& texts) {
    EdgeFileColumns c;
    c.keys = keys;
    c.partners = partners;
    c.lsns = lsns;
    c.tombstones = tombstones;
    for (const auto& t : texts) c.texts.push_back(t);
    return c;
  }
};

// The fixed sections of an edge file (keys, offsets, partners, lsns,
// tombstones) with the counts the footer and the manifest take from them.
// The partners and lsns sections stay in the pieces they were built in, in
// order, and are copied once, into the file.
struct EdgeIndexSections : EdgeFileCounts {
  std::string keys;
  std::string offsets;
  std::string starts;  // the EdgeStarts body; empty without keys
  std::vector<std::string> partners;
  std::vector<std::string> lsns;
  std::string tombstones;
  uint8_t offsets_bits = 0;
  bool split_limit_exceeded = false;
  std::optional<BloomFilter> bloom;
};

// The parts of write_edge_sst, which a caller may run side by side: the
// fixed sections, and each property stream's stored body (nothing when no
// record has a value in it). Their failures are those of write_edge_sst.
StorageResult<EdgeIndexSections> build_edge_index_sections(const EdgeFileColumns& columns);
StorageResult<std::optional<std::string>> build_edge_property_stream(const std::string& name,
                                                                     const EdgeFileColumns& columns, size_t stream);
// The fixed sections may also be built in chunks side by side, each a run of
// whole keys: the chunk starts (the first is 0) are found at key changes
// about `target_rows` apart, each chunk built on its own, and the chunks
// joined in file order. `distinct` and the split limit are the file's.
struct EdgeIndexChunk {
  std::string keys;
  std::vector<uint64_t> offsets;  // into the chunk's own partner blocks
  std::vector<uint64_t> starts;   // each key's first edge among the chunk's
  std::string partners;
  std::string lsns;
  bool split_limit_exceeded = false;
  uint64_t key_count = 0;
  uint64_t edge_count = 0;
  uint64_t tombstone_count = 0;
  std::optional<EdgeId> first_key;
  std::optional<EdgeId> last_key;
  uint64_t min_lsn = UINT64_MAX;
  uint64_t max_lsn = 0;
  DegreeHistogram degree_histogram;
};
uint64_t edge_file_distinct_keys(const EdgeFileColumns& columns);
uint64_t edge_split_limit(uint64_t distinct);
std::vector<size_t> edge_index_chunk_starts(const EdgeFileColumns& columns, size_t target_rows);
StorageResult<EdgeIndexChunk> build_edge_index_chunk(const EdgeFileColumns& columns, size_t begin, size_t end,
                                                     uint64_t split_limit);
// Fails with the first fault in file order: a chunk's own, or keys out of
// order across two chunks.
StorageResult<EdgeIndexSections> join_edge_index(const EdgeFileColumns& columns, std::span<const size_t> starts,
                                                 std::vector<StorageResult<EdgeIndexChunk>> chunks,
                                                 uint64_t distinct);

// A property stream is stored as frames (stream_frames.h), one per record
// batch of 1024 rows. It may be encoded in chunks side by side: the batches
// of rows [begin, end) (begin a multiple of the batch), each an IPC message
// compressed as a zstd frame of its own, then joined in row order into the
// stream's stored body.
struct EdgeStreamChunk {
  std::string frames;                // the batches' frames, back to back
  std::vector<uint64_t> frame_ends;  // where each frame ends in `frames`
  std::vector<uint64_t> frame_rows;  // the rows of each frame
  uint64_t decoded = 0;              // the bytes the frames decompress to
  bool has_value = false;            // some row of the chunk has a text
};
inline constexpr size_t kEdgeStreamBatchRows = 1024;
StorageResult<EdgeStreamChunk> encode_edge_stream_chunk(const std::string& name, const EdgeFileColumns& columns,
                                                        size_t stream, size_t begin, size_t end);
// Each chunk's frames are let go once copied into the body, so that the
// chunks and the body are not all held at once.
StorageResult<std::optional<std::string>> join_edge_stream(const std::string& name,
                                                           std::vector<EdgeStreamChunk> chunks);
// The file from its parts; `streams` in the order of `columns.texts`. Each
// part is let go once copied into the file, so that the parts and the file
// are not all held at once.
StorageResult<EdgeSstSummary> assemble_edge_file(std::string_view edge_type, const EdgeFileShape& shape, bool inverse,
                                                 EdgeIndexSections index,
                                                 std::vector<std::optional<std::string>> streams);
// The property stream names of `shape` in stream order.
std::vector<std::string> edge_stream_names(const EdgeFileShape& shape);

// Files below this size get no bloom side-car.
inline constexpr size_t kEdgeBloomMinFileBytes = 262144;

// Fails with StorageError::Invariant on unsorted input, a record with the
// wrong number of declared values, an over-long property name or an Arrow or
// zstd failure.
StorageResult<EdgeSstSummary> write_edge_sst(std::string_view edge_type, const EdgeFileShape& shape,
                                             std::span<const EdgeSstRecord> records, bool inverse);
// `def` is the schema's declaration of the edge type, nullptr when undeclared.
StorageResult<EdgeSstSummary> write_edge_sst(std::string_view edge_type, const EdgeTypeDef* def,
                                             std::span<const EdgeSstRecord> records, bool inverse);
// The inverse file of the forward records `forward`, without copying them:
// the records taken in `order` (positions in `forward` that sort them by
// partner, then key), each filed under its partner with its key as the
// other end. The same bytes as write_edge_sst(..., true) over swapped
// copies in that order, and the same failures; an `order` that is not a
// list of positions of `forward` of its length is StorageError::Invariant.
StorageResult<EdgeSstSummary> write_inverse_edge_sst(std::string_view edge_type, const EdgeTypeDef* def,
                                                     std::span<const EdgeSstRecord> forward,
                                                     std::span<const size_t> order);

}  // namespace zorbel
