#include "storage/read/scanned_columns.h"

namespace zorbel {
namespace {

uint64_t packed_weight(const PackedCells& p) {
  return sizeof(PackedCells) + 4 * p.rows.capacity() + 8 * p.ints.capacity() + 8 * p.floats.capacity() +
         4 * p.ends.capacity() + p.text.capacity() + 4 * p.nulls.capacity();
}

// A value held whole weighs its slot plus about its stored text.
uint64_t values_weight(const std::vector<std::pair<size_t, PropertyValue>>& values) {
  uint64_t w = sizeof(values) + sizeof(std::pair<size_t, PropertyValue>) * values.capacity();
  std::string text;
  for (const auto& cell : values) {
    text.clear();
    encode_property_value_json(cell.second, text);
    w += text.size();
  }
  return w;
}

}  // namespace

uint64_t ScannedColumn::weight() const {
  uint64_t w = sizeof(ScannedColumn);
  for (const Keys& k : keys) {
    w += sizeof(Keys) + NodeId::kSize * k.ids.size() + 8 * k.lsns.capacity() + 8 * k.schema_versions.capacity();
  }
  for (const Cells& c : cells) {
    w += sizeof(Cells);
    if (c.packed) w += packed_weight(*c.packed);
    if (c.values) w += values_weight(*c.values);
  }
  w += sizeof(RowKey) * row_keys.capacity();
  if (names) {
    for (const std::string& name : *names) w += sizeof(std::string) + name.capacity();
  }
  return w;
}

}  // namespace zorbel
