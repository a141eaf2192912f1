// What a label scan decoded from one row group of a node file, kept so that
// later scans of the same group copy it instead of decoding the file again:
// either the group's keys (its live rows' ids, lsns and schema versions,
// slice by slice) or the cells of one property name over the same slices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "storage/read/label_columns.h"

namespace zorbel {

struct ScannedColumn {
  // The keys of one slice of the group.
  struct Keys {
    int64_t rows = 0;  // rows of the slice, tombstones included
    NodeId first;
    NodeId last;
    std::size_t count = 0;  // live rows
    RunIds ids;
    // Empty when the scan that decoded the group read no counters; then
    // `names` is unset too.
    std::vector<uint64_t> lsns;
    std::vector<uint64_t> schema_versions;
  };
  // The cells of the name in one slice: packed, as (row, value) pairs, or
  // none (the slice does not hold the name).
  struct Cells {
    std::shared_ptr<const PackedCells> packed;
    std::optional<std::vector<std::pair<size_t, PropertyValue>>> values;
  };
  std::vector<Keys> keys;
  std::vector<Cells> cells;
  // Keys only: every property name the group holds, when the scan that
  // decoded it kept them all.
  std::optional<std::vector<std::string>> names;
  // The key of every row of a whole file, tombstones included, ascending,
  // for scans that merge versions by id (an entry of its own).
  struct RowKey {
    NodeId id;
    uint64_t lsn = 0;
    bool tombstone = false;
  };
  std::vector<RowKey> row_keys;

  // An estimate of the memory the entry keeps alive.
  uint64_t weight() const;
};

}  // namespace zorbel
