/*
 * Estimates the bytes a kept scan entry holds, summed over its key slices, cells, row keys and
 * names.
 */
#include "storage/read/scanned_columns.h"

namespace zorbel {

uint64_t ScannedColumn::weight() const {
  uint64_t w = sizeof(ScannedColumn);
  for (const Keys& k : keys) {
    // Capacity, not size, because a vector's reserved room takes memory even when unused.
    w += sizeof(Keys) + NodeId::kSize * k.ids.size() + 8 * k.lsns.capacity() + 8 * k.schema_versions.capacity();
  }
  for (const Cells& c : cells) {
    w += sizeof(Cells);
    if (c.packed) w += c.packed->weight();
    if (c.values) w += cells_weight(*c.values);
  }
  w += sizeof(RowKey) * row_keys.capacity();
  if (names) {
    for (const std::string& name : *names) w += sizeof(std::string) + name.capacity();
  }
  return w;
}

}  // namespace zorbel
