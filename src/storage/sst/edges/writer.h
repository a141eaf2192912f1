// write_edge_sst: the edges of one edge type in one direction, sorted by key
// and then partner, into the complete bytes of an edge file.
#pragma once

#include <array>
#include <cstdint>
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

struct EdgeSstSummary {
  // Edge files keep no column statistics: always empty.
  std::vector<PropertyColumnStats> column_stats;
  uint64_t key_count = 0;
  uint64_t edge_count = 0;
  uint64_t tombstone_count = 0;
  EdgeId min_key{};
  EdgeId max_key{};
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  DegreeHistogram degree_histogram;  // counts[floor(log2 degree)]
  uint64_t schema_version_min = 0;
  uint64_t schema_version_max = 0;
  bool inverse = false;
  // Only for files of at least kEdgeBloomMinFileBytes.
  std::optional<BloomFilter> bloom;
  Bytes bytes;  // the complete file
};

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
