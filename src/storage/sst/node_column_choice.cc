/*
 * Samples the live rows of one label and picks which properties get a typed column. Each sampled
 * record adds to a tally of value kinds per property name, through a text reader where that works
 * and a full decode otherwise. The most frequent kind of each name then competes for a place by
 * its count, and the result is put in name order.
 */
#include "storage/sst/node_column_choice.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/node_id.h"
#include "core/write_record.h"
#include "storage/sst/record_text.h"

namespace zorbel {
namespace {

// How often each kind a column can hold occurs among one name's values.
struct KindCounts {
  size_t bools = 0;
  size_t ints = 0;
  size_t floats = 0;
  size_t strings = 0;
  size_t bytes = 0;
  std::map<size_t, size_t> vectors;  // by dimension

  // The column type of the most frequent kind and its count (ties: the
  // earlier kind in this order).
  std::pair<std::optional<DataType>, size_t> best() const {
    std::optional<DataType> type;
    size_t most = 0;
    auto consider = [&](size_t n, DataType t) {
      if (n > most) {
        most = n;
        type = t;
      }
    };
    consider(bools, DataType{DataType::Kind::Bool});
    consider(ints, DataType{DataType::Kind::Int64});
    consider(floats, DataType{DataType::Kind::Float64});
    consider(strings, DataType{DataType::Kind::Utf8});
    consider(bytes, DataType{DataType::Kind::Binary});
    // Each dimension competes on its own: five vectors of 3 and four of 8 lose to six strings.
    for (const auto& [dim, n] : vectors) {
      if (dim > 0 && dim <= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        consider(n, DataType::float_vector(static_cast<uint32_t>(dim)));
      }
    }
    return {type, most};
  }
};

using Counts = std::map<std::string, KindCounts, std::less<>>;

KindCounts& counts_of(Counts& counts, std::string_view name) {
  auto it = counts.find(name);
  if (it == counts.end()) it = counts.emplace(std::string(name), KindCounts{}).first;
  return it->second;
}

void count_value(KindCounts& c, const PropertyValue& v) {
  using VK = PropertyValue::Kind;
  switch (v.kind()) {
    case VK::Bool: ++c.bools; break;
    case VK::I64: ++c.ints; break;
    case VK::F64: ++c.floats; break;
    case VK::Str: ++c.strings; break;
    case VK::Bytes: ++c.bytes; break;
    case VK::Vec: ++c.vectors[v.as_vec().size()]; break;
    default: break;  // nulls, dates, lists and maps stay in the overflow
  }
}

}  // namespace

std::vector<PropertyDef> choose_node_columns(std::span<const NodeSstRow> rows) {
  size_t live = 0;
  for (const NodeSstRow& row : rows) live += row.record ? 1 : 0;
  if (live == 0) return {};
  // Rounded up to keep the sample within its limit: 65537 live rows give step 2 and 32769 sampled
  // rows.
  const size_t step = std::max<size_t>(1, (live + kColumnChoiceSampleRows - 1) / kColumnChoiceSampleRows);
  Counts counts;
  RecordTextReader reader;
  std::vector<RecordMemberText> members;
  size_t sampled = 0;
  size_t seen = 0;
  for (const NodeSstRow& row : rows) {
    if (!row.record) continue;
    if (seen++ % step != 0) continue;
    // Counted before decoding, so an unreadable record still raises the bar for every property.
    ++sampled;
    RecordText text;
    if (reader.read(row.record->view(), text, &members)) {
      for (const RecordMemberText& m : members) {
        // A null also makes an entry, but its counts stay zero and best() then gives no type.
        KindCounts& c = counts_of(counts, m.name);
        switch (m.kind) {
          case RecordMemberText::Kind::Null: break;
          case RecordMemberText::Kind::Bool: ++c.bools; break;
          case RecordMemberText::Kind::Int: ++c.ints; break;
          case RecordMemberText::Kind::Float: ++c.floats; break;
          case RecordMemberText::Kind::Str: ++c.strings; break;
        }
      }
      continue;
    }
    // Bytes and vectors are tallied only on this path; the switch above has no case for them.
    auto record = decode_node_write_record(row.record->view());
    if (!record.ok()) continue;
    for (const auto& [name, value] : record->properties) count_value(counts_of(counts, name), value);
  }
  // The qualifying names, the most carried first.
  std::vector<std::pair<size_t, PropertyDef>> chosen;
  for (const auto& [name, c] : counts) {
    auto [type, n] = c.best();
    // Of 100 sampled rows a kind needs 7 values: 6 * 16 = 96 falls short, 112 does not.
    if (!type || n == 0 || n * kColumnChoiceShare < sampled) continue;
    if (!validate_property_name(name).ok()) continue;
    chosen.emplace_back(n, PropertyDef{name, *type, true, false});
  }
  // Equal counts keep the map's name order, so the cut at the maximum does not vary between runs.
  std::stable_sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (chosen.size() > kColumnChoiceMax) chosen.resize(kColumnChoiceMax);
  std::vector<PropertyDef> out;
  out.reserve(chosen.size());
  for (auto& [n, def] : chosen) out.push_back(std::move(def));
  std::sort(out.begin(), out.end(), [](const PropertyDef& a, const PropertyDef& b) { return a.name < b.name; });
  return out;
}

}  // namespace zorbel
