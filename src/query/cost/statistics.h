// The statistics catalogue: the planner's whole knowledge of the data, built
// from one manifest (its schema and the statistics its sorted files carry).
// Per label a node count and per-property statistics, per edge type an edge
// count and degree figures, and the node and edge totals. Built once per
// query and read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/manifest.h"
#include "core/stat_scalar.h"
#include "storage/sst/hll.h"

namespace zorbel::plan {

struct PropertyStats {
  std::optional<uint64_t> ndv;  // estimated distinct values; absent when unknown
  std::optional<StatScalar> min;
  std::optional<StatScalar> max;
  uint64_t null_count = 0;
  uint64_t non_null_count = 0;  // the label's node count minus null_count, floored at 0
  bool unique = false;          // declared unique; false for undeclared properties

  friend bool operator==(const PropertyStats&, const PropertyStats&) = default;
};

struct LabelStats {
  std::string name;
  uint64_t node_count = 0;
  std::map<std::string, PropertyStats> properties;

  friend bool operator==(const LabelStats&, const LabelStats&) = default;
};

struct EdgeTypeStats {
  std::string name;
  std::optional<std::string> src_label;  // declared; absent for undeclared types
  std::optional<std::string> dst_label;
  uint64_t edge_count = 0;
  double avg_out_degree = 0.0;
  uint64_t max_out_degree = 0;
  double avg_in_degree = 0.0;
  uint64_t max_in_degree = 0;

  friend bool operator==(const EdgeTypeStats&, const EdgeTypeStats&) = default;
};

struct StatisticsCatalog {
  std::map<std::string, LabelStats> labels;
  std::map<std::string, EdgeTypeStats> edge_types;
  uint64_t total_nodes = 0;
  uint64_t total_edges = 0;

  // Never fails: bad or missing sketches only leave a distinct count absent,
  // and counts saturate instead of overflowing.
  static StatisticsCatalog from_manifest(const Manifest& manifest);

  friend bool operator==(const StatisticsCatalog&, const StatisticsCatalog&) = default;
};

// Folds `other` into `target` register by register (the larger byte wins).
// Fails, changing nothing, when the precisions differ.
Status<StorageError> merge_sketch(HllSketch& target, const HllSketch& other);

// The catalogue's distinct-count estimate of a sketch: the raw HyperLogLog
// estimate with the small-range (linear counting) correction, rounded half
// away from zero; NaN and negative values give 0.
uint64_t sketch_distinct_count(const HllSketch& sketch);

}  // namespace zorbel::plan
