/*
 * Reads node properties stored by label in two forms, plain cells and packed typed arrays, and
 * estimates the memory they hold. names and cells hide the difference, so a caller gets the same
 * row and value pairs from either form.
 */
#include "storage/read/label_columns.h"

#include <iterator>

namespace zorbel {

// `k` counts stored values and is not a row number; row(k) gives the row. Booleans share `ints`,
// where nonzero means true.
PropertyValue PackedCells::value(size_t k) const {
  switch (kind) {
    case Kind::I64: return PropertyValue::i64(ints[k]);
    case Kind::F64: return PropertyValue::f64(floats[k]);
    case Kind::Str: return PropertyValue::str(std::string(str(k)));
    case Kind::Bool: return PropertyValue::boolean(ints[k] != 0);
  }
  return PropertyValue();
}

uint64_t PackedCells::weight() const {
  return sizeof(PackedCells) + 4 * rows.capacity() + 8 * ints.capacity() + 8 * floats.capacity() +
         4 * ends.capacity() + text.capacity() + 4 * nulls.capacity();
}

// Adds the length of each value's JSON text to the cells' own size, as an estimate of what values
// keep outside the cell. The buffer is reused between values.
uint64_t cells_weight(const std::vector<std::pair<size_t, PropertyValue>>& cells) {
  uint64_t w = sizeof(cells) + sizeof(std::pair<size_t, PropertyValue>) * cells.capacity();
  std::string text;
  for (const auto& cell : cells) {
    text.clear();
    encode_property_value_json(cell.second, text);
    w += text.size();
  }
  return w;
}

uint64_t LabelColumns::weight() const {
  uint64_t w = sizeof(LabelColumns) + NodeId::kSize * ids.size() + 8 * lsns.capacity() + 8 * schema_versions.capacity();
  for (const auto& [name, cells] : properties) w += 64 + name.capacity() + cells_weight(cells);
  for (const auto& [name, cells] : packed) w += 64 + name.capacity() + (cells ? cells->weight() : 0);
  return w;
}

// Merges the two sets of names, relying on both being walked in ascending order.
std::vector<std::string> LabelColumns::names() const {
  std::vector<std::string> out;
  out.reserve(properties.size() + packed.size());
  auto a = properties.begin();
  auto b = packed.begin();
  while (a != properties.end() || b != packed.end()) {
    if (b == packed.end() || (a != properties.end() && a->first < b->first)) {
      out.push_back((a++)->first);
    } else {
      out.push_back((b++)->first);
    }
  }
  return out;
}

// Plain cells win over packed ones, and an unknown name gives an empty list.
std::vector<std::pair<size_t, PropertyValue>> LabelColumns::cells(const std::string& name) const {
  if (auto it = properties.find(name); it != properties.end()) return it->second;
  std::vector<std::pair<size_t, PropertyValue>> out;
  if (auto it = packed.find(name); it != packed.end()) {
    const PackedCells& p = *it->second;
    out.reserve(p.size() + p.nulls.size());
    size_t n = 0;
    for (size_t k = 0; k < p.size(); ++k) {
      // Nulls are kept apart from values, so they are merged back by row: values at rows 0, 2 and
      // 5 with nulls at 1 and 3 come out as 0, 1, 2, 3, 5.
      for (; n < p.nulls.size() && p.nulls[n] < p.row(k); ++n) out.emplace_back(p.nulls[n], PropertyValue::null());
      out.emplace_back(p.row(k), p.value(k));
    }
    // Nulls after the last value, or all of them when there are no values.
    for (; n < p.nulls.size(); ++n) out.emplace_back(p.nulls[n], PropertyValue::null());
  }
  return out;
}

}  // namespace zorbel
