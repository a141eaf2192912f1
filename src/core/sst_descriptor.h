// The catalogue entry of one sorted file (a node file, or a forward or inverse
// edge file) with its statistics and side-cars, as the manifest lists it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/node_id.h"
#include "core/result.h"
#include "core/stat_scalar.h"
#include "core/timestamp.h"

namespace zorbel {

enum class SstKind : uint8_t { Nodes = 0, EdgesFwd = 1, EdgesInv = 2 };
const char* sst_kind_name(SstKind k);

struct PropertyColumnStats {
  std::string name;
  uint64_t null_count = 0;
  std::optional<StatScalar> min;
  std::optional<StatScalar> max;
  std::optional<std::vector<uint8_t>> ndv_estimate;  // distinct-count sketch bytes

  friend bool operator==(const PropertyColumnStats&, const PropertyColumnStats&) = default;
};

// Keys per floor(log2 degree), the largest degree and the degree sum of an
// edge file.
struct DegreeHistogram {
  static constexpr size_t kBuckets = 64;
  std::array<uint32_t, kBuckets> counts{};
  uint64_t max_degree = 0;
  uint64_t sum_degree = 0;

  friend bool operator==(const DegreeHistogram&, const DegreeHistogram&) = default;
};

// Statistics of a node file.
struct NodeFileStats {
  uint64_t tombstone_count = 0;
  friend bool operator==(const NodeFileStats&, const NodeFileStats&) = default;
};

// Statistics of a forward or inverse edge file.
struct EdgeFileStats {
  uint64_t key_count = 0;
  uint64_t tombstone_count = 0;
  DegreeHistogram degree_histogram;
  friend bool operator==(const EdgeFileStats&, const EdgeFileStats&) = default;
};

// Statistics that depend on the kind of file: variant Nodes or Edges.
struct KindSpecificStats {
  using Nodes = NodeFileStats;
  using Edges = EdgeFileStats;

  std::variant<Nodes, Edges> value;

  static KindSpecificStats nodes(uint64_t tombstone_count) { return {Nodes{tombstone_count}}; }
  static KindSpecificStats edges(uint64_t key_count, uint64_t tombstone_count, DegreeHistogram h) {
    return {Edges{key_count, tombstone_count, std::move(h)}};
  }

  const Nodes* as_nodes() const { return std::get_if<Nodes>(&value); }
  const Edges* as_edges() const { return std::get_if<Edges>(&value); }

  friend bool operator==(const KindSpecificStats&, const KindSpecificStats&) = default;
};

struct BloomDescriptor {
  std::string path;  // relative to the namespace root
  uint32_t size_bytes = 0;
  uint64_t key_count = 0;
  uint8_t bits_per_key = 0;
  uint32_t block_count = 0;
  uint64_t xxhash3_64 = 0;

  friend bool operator==(const BloomDescriptor&, const BloomDescriptor&) = default;
};

struct UniquePropertyIndexDescriptor {
  std::string property;
  std::string path;  // relative to the namespace root
  uint64_t size_bytes = 0;
  uint64_t entry_count = 0;
  // XXH3-64 of the side-car, when its writer recorded one; written only
  // when present.
  std::optional<uint64_t> xxhash3_64;

  friend bool operator==(const UniquePropertyIndexDescriptor&,
                         const UniquePropertyIndexDescriptor&) = default;
};

struct SstDescriptor {
  NodeId id;
  SstKind kind = SstKind::Nodes;
  std::string scope;  // label or edge type
  uint32_t level = 0;
  std::string path;   // relative to the namespace root
  uint64_t size_bytes = 0;
  uint64_t row_count = 0;
  UtcTimestamp created_at;
  NodeId min_key;     // compared as unsigned big-endian bytes
  NodeId max_key;
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  uint64_t schema_version_min = 0;
  uint64_t schema_version_max = 0;
  std::vector<PropertyColumnStats> property_stats;
  KindSpecificStats kind_specific;
  std::optional<BloomDescriptor> bloom;
  std::vector<UniquePropertyIndexDescriptor> unique_property_indices;
  // XXH3-64 of the whole file, when its writer recorded one; readers check
  // a file fetched whole against it. Written only when present.
  std::optional<uint64_t> xxhash3_64;

  // Appends the compact JSON object of the descriptor.
  void append_json(std::string& out) const;
  void to_json(JsonWriter& w) const;
  // Reads a JSON array of descriptors (the manifest's "ssts").
  static JsonResult<std::vector<SstDescriptor>> from_json(JsonReader& r);
  // Reads one descriptor object.
  static JsonResult<SstDescriptor> read_one(JsonReader& r);

  friend bool operator==(const SstDescriptor&, const SstDescriptor&) = default;
};

// The 24-character padded base64 text of a 16-byte key.
std::string key_to_base64(const NodeId& key);
// Reads a JSON string holding a key as padded base64.
JsonResult<NodeId> key_from_base64(JsonReader& r);

// The JSON forms of the statistic records, as the descriptor holds them.
// A float statistic that is not finite has no JSON number; an optional
// statistic holding one is written as null (unknown).
void append_stat_scalar_json(std::string& out, const StatScalar& v);
JsonResult<StatScalar> read_stat_scalar_json(JsonReader& r);
void append_kind_specific_json(std::string& out, const KindSpecificStats& k);
JsonResult<KindSpecificStats> read_kind_specific_json(JsonReader& r);

}  // namespace zorbel
