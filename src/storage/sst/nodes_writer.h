// write_node_sst: the node file of one label for one flush, built in memory,
// with everything its manifest entry needs (counts, key, lsn and schema
// version ranges, per-property statistics and sketches, the bloom filter).
// The writer checks its input and fails instead of repairing it: property
// names must be valid and node ids strictly ascending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/node_id.h"
#include "core/schema.h"
#include "core/sst_descriptor.h"
#include "storage/sst/bloom.h"
#include "storage/sst/nodes_builder.h"

namespace zorbel {

struct NodeSstSummary {
  // One entry per declared property, named "prop_" + name.
  std::vector<PropertyColumnStats> property_stats;
  uint64_t row_count = 0;  // tombstones included
  uint64_t tombstone_count = 0;
  NodeId min_key;  // the first row's id; zero when there are no rows
  NodeId max_key;  // the last row's id; zero when there are no rows
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  uint64_t schema_version_min = 0;  // tombstones count with 0
  uint64_t schema_version_max = 0;
  // Present only for files of at least kNodeBloomMinFileBytes.
  std::optional<BloomFilter> bloom;
  Bytes file_bytes;
};

// Failures are StorageError::Invariant, except those of the batch builder,
// which pass unchanged. Each row group is built as a batch of its own, of
// `rows_per_group` rows (0: the layout's row-group size; tests use less).
StorageResult<NodeSstSummary> write_node_sst(const LabelDef& label, std::span<const NodeSstRow> rows,
                                             size_t rows_per_group = 0);

// The first 4 bytes of an id as 8 lowercase hex digits, then "…".
std::string short_id_hex(const NodeId& id);

}  // namespace zorbel
