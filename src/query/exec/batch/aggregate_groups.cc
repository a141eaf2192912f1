#include "query/exec/batch/aggregate_groups.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/exec/values/value_key.h"

namespace zorbel::batch {
namespace {

// The row executor orders its groups by the joined texts of their keys
// (each key's value key followed by "|"), then by the list of texts. Here
// each key's distinct values are put in the order of their texts followed
// by "|"; as long as no text of a key (but the last) starts with another
// text of that key followed by "|", the joined texts order as the lists of
// those ranks do, and no two groups' joined texts coincide.

// a + "|" < b + "|", bytes compared unsigned.
bool bar_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  const int c = a.substr(0, n).compare(b.substr(0, n));
  if (c != 0) return c < 0;
  if (a.size() < b.size()) return static_cast<unsigned char>('|') <= static_cast<unsigned char>(b[n]);
  if (a.size() > b.size()) return static_cast<unsigned char>(a[n]) < static_cast<unsigned char>('|');
  return false;
}

// Whether `b` starts with `a` followed by "|".
bool bar_prefix(std::string_view a, std::string_view b) {
  return b.size() > a.size() && b.starts_with(a) && b[a.size()] == '|';
}

// A number that orders integers as their texts followed by "|" order: a
// sign ("-" before the digits), then the decimal digits, one per four bits,
// padded with a nibble above every digit (as "|" is).
unsigned __int128 int_text_order(int64_t v) {
  const bool negative = v < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  uint8_t digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<uint8_t>(magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  unsigned __int128 out = negative ? 0 : 1;
  for (int i = n - 1; i >= 0; --i) out = out << 4 | digits[i];
  for (int i = n; i < 20; ++i) out = out << 4 | 0xF;
  return out;
}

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

// One key's codes with the rank of each code in the order of the texts.
struct RankedKey {
  Codes codes;
  std::vector<uint32_t> rank;
  // Some text starts with another text of the key followed by "|".
  bool bar_prefixed = false;
};

// A node binding of no Null rows whose ids never fall (as an expansion of
// scanned nodes binds its sources): its codes are the runs of one id,
// which are in the order of their texts already. Else nothing.
std::optional<RankedKey> rising_node_key(const Slot& slot, std::size_t rows) {
  const NodeSlot* nodes = std::get_if<NodeSlot>(&slot);
  if (nodes == nullptr || !nodes->present.empty() || nodes->ids.size() != rows) return std::nullopt;
  const std::vector<NodeId>& ids = nodes->ids.values();
  if (std::adjacent_find(ids.begin(), ids.end(), std::greater<NodeId>()) != ids.end()) return std::nullopt;
  RankedKey out;
  out.codes.of_row.resize(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    if (r == 0 || ids[r] != ids[r - 1]) out.codes.first_row.push_back(static_cast<uint32_t>(r));
    out.codes.of_row[r] = out.codes.count() - 1;
  }
  out.rank.resize(out.codes.count());
  std::iota(out.rank.begin(), out.rank.end(), 0);
  return out;
}

// The first eight bytes of `text` followed by "|", padded with zero bytes,
// as one number: a text ordering before another (bar_less) never has the
// greater number, so only equal numbers need their texts compared.
uint64_t bar_prefix_number(std::string_view text) {
  uint64_t out = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const unsigned char byte = i < text.size() ? static_cast<unsigned char>(text[i]) : i == text.size() ? '|' : 0;
    out = out << 8 | byte;
  }
  return out;
}

// Sorts `order` (codes) by their first rows' texts followed by "|",
// telling whether some text starts with another text followed by "|".
template <typename Text>
void sort_texts(const Codes& codes, std::vector<uint32_t>& order, Text&& text_of_row, bool& bar_prefixed) {
  struct Keyed {
    uint64_t prefix;
    std::string_view text;
    uint32_t code;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(order.size());
  for (uint32_t c : order) {
    const std::string_view text = text_of_row(codes.first_row[c]);
    keyed.push_back(Keyed{bar_prefix_number(text), text, c});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return bar_less(a.text, b.text);
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    order[i] = keyed[i].code;
    bar_prefixed = bar_prefixed || (i > 0 && bar_prefix(keyed[i - 1].text, keyed[i].text));
  }
}

RankedKey rank_key(const Slot& slot, std::size_t rows) {
  if (std::optional<RankedKey> rising = rising_node_key(slot, rows)) return std::move(*rising);
  RankedKey out;
  out.codes = slot_codes(slot, rows);
  const std::vector<uint32_t>& first = out.codes.first_row;
  // "<null>" orders before every other key text.
  std::vector<uint32_t> order;
  std::vector<uint32_t> nulls;
  for (uint32_t c = 0; c < out.codes.count(); ++c) (slot_null(slot, first[c]) ? nulls : order).push_back(c);

  // Codes by a number that orders as their texts.
  const auto sort_numbers = [&](auto&& number) {
    std::vector<std::pair<unsigned __int128, uint32_t>> keyed;
    keyed.reserve(order.size());
    for (uint32_t c : order) keyed.emplace_back(number(first[c]), c);
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
  };
  const Column* column = std::get_if<Column>(&slot);
  if (const NodeSlot* nodes = std::get_if<NodeSlot>(&slot)) {
    // "n:" and the id's text, all of one length, which order as the ids'
    // bytes.
    sort_numbers([&](uint32_t r) {
      unsigned __int128 out = 0;
      for (uint8_t byte : nodes->ids[r].bytes()) out = out << 8 | byte;
      return out;
    });
  } else if (column != nullptr && column->kind() == Column::Kind::Int) {
    // "i:" and the decimal text, which holds no "|".
    sort_numbers([&](uint32_t r) { return int_text_order(column->int_at(r)); });
  } else if (column != nullptr && column->kind() == Column::Kind::Str) {
    // "s:" and the text.
    sort_texts(out.codes, order, [&](uint32_t r) { return column->str_at(r); }, out.bar_prefixed);
  } else {
    std::vector<std::string> texts(out.codes.count());
    for (uint32_t c : order) texts[c] = key_text(slot, first[c]);
    const Codes& codes = out.codes;
    sort_texts(codes, order, [&](uint32_t r) { return std::string_view(texts[codes.of_row[r]]); }, out.bar_prefixed);
  }
  out.rank.resize(out.codes.count());
  uint32_t next = 0;
  for (uint32_t c : nulls) out.rank[c] = next++;
  for (uint32_t c : order) out.rank[c] = next++;
  return out;
}

// The codes renumbered: code c becomes rank[c].
Codes renumbered(Codes codes, const std::vector<uint32_t>& rank) {
  Codes out;
  out.first_row.resize(codes.count());
  for (uint32_t c = 0; c < codes.count(); ++c) out.first_row[rank[c]] = codes.first_row[c];
  out.of_row = std::move(codes.of_row);
  for (uint32_t& c : out.of_row) c = rank[c];
  return out;
}

// The rank of every group: `less(a, b)` orders groups a and b.
template <typename Less>
std::vector<uint32_t> group_ranks(uint32_t groups, Less&& less) {
  std::vector<uint32_t> order(groups);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), less);
  std::vector<uint32_t> rank(groups);
  for (uint32_t i = 0; i < groups; ++i) rank[order[i]] = i;
  return rank;
}

}  // namespace

Codes group_rows(std::span<const Slot* const> keys, std::size_t rows) {
  if (keys.empty()) return {};
  std::vector<RankedKey> ranked;
  bool bar_prefixed = false;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    ranked.push_back(rank_key(*keys[k], rows));
    bar_prefixed = bar_prefixed || (ranked.back().bar_prefixed && k + 1 < keys.size());
  }
  if (keys.size() == 1) return renumbered(std::move(ranked[0].codes), ranked[0].rank);

  Codes codes = pair_codes(ranked[0].codes, ranked[1].codes);
  for (std::size_t k = 2; k < keys.size(); ++k) codes = pair_codes(codes, ranked[k].codes);
  const uint32_t groups = codes.count();
  const std::size_t width = keys.size();
  if (!bar_prefixed) {
    // Each group's ranks, key by key.
    std::vector<uint32_t> ranks(static_cast<std::size_t>(groups) * width);
    for (uint32_t g = 0; g < groups; ++g) {
      for (std::size_t k = 0; k < width; ++k) {
        const RankedKey& key = ranked[k];
        ranks[g * width + k] = key.rank[key.codes.of_row[codes.first_row[g]]];
      }
    }
    const auto less = [&](uint32_t a, uint32_t b) {
      return std::lexicographical_compare(ranks.begin() + a * width, ranks.begin() + (a + 1) * width,
                                          ranks.begin() + b * width, ranks.begin() + (b + 1) * width);
    };
    return renumbered(std::move(codes), group_ranks(groups, less));
  }
  // Joined texts that may coincide: ordered by the texts themselves.
  std::vector<std::string> joined(groups);
  std::vector<std::vector<std::string>> texts(groups);
  for (uint32_t g = 0; g < groups; ++g) {
    for (const Slot* key : keys) {
      texts[g].push_back(key_text(*key, codes.first_row[g]));
      joined[g] += texts[g].back();
      joined[g] += '|';
    }
  }
  const auto less = [&](uint32_t a, uint32_t b) {
    if (joined[a] != joined[b]) return joined[a] < joined[b];
    return texts[a] < texts[b];
  };
  return renumbered(std::move(codes), group_ranks(groups, less));
}

}  // namespace zorbel::batch
