/*
 * Builds a new column, node slot or relationship slot whose row r is the source's row at[r], a
 * negative at[r] giving a row without a value. Indexes may repeat and come in any order. Each part
 * of a slot is picked with the same `at`, which keeps ids, masks and properties aligned row by
 * row. A non-negative index must be below the source's row count, as nothing here checks it.
 */
#include "query/exec/batch/expand_pick.h"

#include <algorithm>
#include <string>
#include <utility>

namespace zorbel::batch {
namespace {

// A negative index leaves the value-initialized element: v = {a, b} with at = {1, -1, 0} gives {b,
// T(), a}.
template <typename T>
std::vector<T> pick(const std::vector<T>& v, const std::vector<int64_t>& at) {
  std::vector<T> out(at.size());
  for (std::size_t r = 0; r < at.size(); ++r) {
    if (at[r] >= 0) out[r] = v[static_cast<std::size_t>(at[r])];
  }
  return out;
}

Column pick_column(const Column& column, const std::vector<int64_t>& at) {
  // Gaps are gathered from row 0 below, which an empty column doesn't have.
  if (column.size() == 0) return Column::nulls_of(at.size());
  std::vector<uint32_t> rows;
  rows.reserve(at.size());
  bool any_null = false;
  for (int64_t i : at) {
    any_null = any_null || i < 0;
    // Row 0 only stands in for a gap until set_null clears it: at = {2, -1, 0} gathers rows {2, 0,
    // 0}, then row 1 becomes null.
    rows.push_back(i < 0 ? 0 : static_cast<uint32_t>(i));
  }
  Column c = column.gather(rows);
  if (any_null) {
    for (std::size_t r = 0; r < at.size(); ++r) {
      if (at[r] < 0) c.set_null(r);
    }
  }
  return c;
}

std::map<std::string, Column, std::less<>> pick_properties(const std::map<std::string, Column, std::less<>>& columns,
                                                           const std::vector<int64_t>& at) {
  std::map<std::string, Column, std::less<>> out;
  for (const auto& [name, column] : columns) out.emplace(name, pick_column(column, at));
  return out;
}

std::map<std::string, std::vector<uint8_t>, std::less<>> pick_stored_nulls(
    const std::map<std::string, std::vector<uint8_t>, std::less<>>& nulls, const std::vector<int64_t>& at) {
  std::map<std::string, std::vector<uint8_t>, std::less<>> out;
  for (const auto& [name, rows] : nulls) {
    std::vector<uint8_t> picked;
    picked.reserve(at.size());
    // A gap is not flagged as a stored null; the present mask tells it apart.
    for (int64_t i : at) picked.push_back(i < 0 ? 0 : rows[static_cast<std::size_t>(i)]);
    out.emplace(name, std::move(picked));
  }
  return out;
}

// The present mask of the picked rows: empty when every row holds a value.
std::vector<uint8_t> presence(const std::vector<uint8_t>& present, const std::vector<int64_t>& at) {
  const bool gaps = std::any_of(at.begin(), at.end(), [](int64_t i) { return i < 0; });
  // An empty source mask means that every source row is present, so without gaps it can stay
  // empty.
  if (!gaps && present.empty()) return {};
  std::vector<uint8_t> out;
  out.reserve(at.size());
  // With an empty source mask, at = {0, -1} gives {1, 0}.
  for (int64_t i : at) out.push_back(i < 0 ? 0 : (present.empty() ? 1 : present[static_cast<std::size_t>(i)]));
  return out;
}

}  // namespace

NodeSlot pick_nodes(const NodeSlot& from, const std::vector<int64_t>& at) {
  NodeSlot out;
  out.ids = pick(from.ids.values(), at);
  // The list keeps at least one entry, even when a source without labels is picked with gaps only.
  out.labels = from.labels.empty() ? std::vector<std::string>{std::string()} : from.labels;
  if (!from.row_labels.empty()) out.row_labels = pick(from.row_labels, at);
  out.present = presence(from.present, at);
  out.properties = pick_properties(from.properties, at);
  out.stored_nulls = pick_stored_nulls(from.stored_nulls, at);
  out.all_properties = from.all_properties;
  return out;
}

RelSlot pick_rels(const RelSlot& from, const std::vector<int64_t>& at) {
  RelSlot out;
  out.src = pick(from.src.values(), at);
  out.dst = pick(from.dst.values(), at);
  out.types = from.types.empty() ? std::vector<std::string>{std::string()} : from.types;
  if (!from.row_types.empty()) out.row_types = pick(from.row_types, at);
  out.present = presence(from.present, at);
  out.properties = pick_properties(from.properties, at);
  out.stored_nulls = pick_stored_nulls(from.stored_nulls, at);
  out.all_properties = from.all_properties;
  return out;
}

Slot pick_slot(const Slot& from, const std::vector<int64_t>& at) {
  if (const Column* c = std::get_if<Column>(&from)) return pick_column(*c, at);
  if (const NodeSlot* n = std::get_if<NodeSlot>(&from)) return pick_nodes(*n, at);
  // The last alternative is taken unchecked by a test: std::get throws if the slot holds another
  // kind.
  return pick_rels(std::get<RelSlot>(from), at);
}

}  // namespace zorbel::batch
