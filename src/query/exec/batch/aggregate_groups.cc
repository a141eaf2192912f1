#include "query/exec/batch/aggregate_groups.h"

#include <algorithm>
#include <string>
#include <vector>

#include "query/exec/values/value_key.h"

namespace zorbel::batch {
namespace {

// The value key of a slot's cell (a node's without building the node).
std::string key_text(const Slot& slot, std::size_t r) {
  if (const NodeSlot* nodes = std::get_if<NodeSlot>(&slot)) {
    if (nodes->is_null(r)) return value_key(RuntimeValue::null());
    std::string out = "n:";
    nodes->ids[r].append_to(out);
    return out;
  }
  return value_key(slot_value(slot, r));
}

// A group's place in the order: the texts of its keys, each followed by
// "|", then the list of texts (so that coinciding texts keep their order).
struct Ranked {
  std::string joined;
  std::vector<std::string> texts;
  uint32_t group = 0;
};

}  // namespace

Codes group_rows(std::span<const Slot* const> keys, std::size_t rows) {
  if (keys.empty()) return {};
  Codes codes = slot_codes(*keys[0], rows);
  for (std::size_t k = 1; k < keys.size(); ++k) codes = pair_codes(codes, slot_codes(*keys[k], rows));

  std::vector<Ranked> ranked(codes.count());
  for (uint32_t g = 0; g < codes.count(); ++g) {
    Ranked& entry = ranked[g];
    entry.group = g;
    entry.texts.reserve(keys.size());
    for (const Slot* key : keys) {
      entry.texts.push_back(key_text(*key, codes.first_row[g]));
      entry.joined += entry.texts.back();
      entry.joined += '|';
    }
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.joined != b.joined) return a.joined < b.joined;
    return a.texts < b.texts;
  });

  std::vector<uint32_t> rank(ranked.size());
  Codes out;
  out.first_row.reserve(ranked.size());
  for (uint32_t i = 0; i < ranked.size(); ++i) {
    rank[ranked[i].group] = i;
    out.first_row.push_back(codes.first_row[ranked[i].group]);
  }
  out.of_row = std::move(codes.of_row);
  for (uint32_t& g : out.of_row) g = rank[g];
  return out;
}

}  // namespace zorbel::batch
