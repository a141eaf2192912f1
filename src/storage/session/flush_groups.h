// Grouping a memtable for a flush: its entries by label and by edge type,
// in key order, walked in key ranges side by side; and the inverse order of
// an edge type's entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "storage/memtable/memtable.h"
#include "storage/session/thread_pool.h"
#include "storage/sst/nodes_builder.h"

namespace zorbel {

// One edge of the inverse file while its order is worked out: the
// partner's 16 bytes as two big-endian numbers, and the position in the
// forward list.
struct InverseSlot {
  uint64_t high = 0;
  uint64_t low = 0;
  size_t position = 0;

  static InverseSlot of(const NodeId& partner, size_t position) {
    const uint8_t* id = partner.data();
    auto half = [id](size_t at) {
      uint64_t v = 0;
      for (size_t i = 0; i < 8; ++i) v = (v << 8) | id[at + i];
      return v;
    };
    return InverseSlot{half(0), half(8), position};
  }
  friend auto operator<=>(const InverseSlot&, const InverseSlot&) = default;
};

// One edge entry of the memtable as the flush reads it, in place.
struct MemEdge {
  const EdgeKey* key;
  const MemValue* value;
};

// The entries of one edge type in key order, in the runs the walk found
// them in, and a slot per entry for ordering the inverse file.
struct EdgeRun {
  size_t offset = 0;  // of the run's first entry in the type's list
  std::vector<MemEdge> entries;
  std::vector<InverseSlot> inverse;  // positions within the run
};
struct EdgeGroup {
  std::vector<EdgeRun> runs;
  size_t size = 0;
};

// Fills `nodes` (one list per label) and `edges` (runs per edge type) from
// `entries`, each group in ascending key order, walking key ranges on
// `pool`. Edge groups point at the entries, which must outlive them.
void group_memtable(const MemtableEntries& entries, ThreadPool& pool,
                    std::map<std::string, std::vector<NodeSstRow>>& nodes, std::map<std::string, EdgeGroup>& edges);

// The inverse file's order from the runs' slots (positions within their
// run): every position in the type's list, in (partner, position) order.
// The runs' slots are released.
std::vector<size_t> inverse_order(std::vector<EdgeRun>& runs, size_t total);

}  // namespace zorbel
