#include "query/exec/batch/aggregate_codes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "query/exec/values/value_key.h"

namespace zorbel::batch {
namespace {

constexpr uint32_t kNone = UINT32_MAX;

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// A direct table of codes is used while it stays this small against the
// rows (or below a floor), a hash table otherwise.
std::size_t direct_limit(std::size_t rows) { return std::max<std::size_t>(2 * rows, 4096); }

// Gives the Null rows (marked kNone) one code of their own, after the others.
void add_null_code(Codes& out, uint32_t first_null) {
  if (first_null == kNone) return;
  const uint32_t code = out.count();
  out.first_row.push_back(first_null);
  for (uint32_t& c : out.of_row) {
    if (c == kNone) c = code;
  }
}

// Codes through a hash table: `hash(r)` of row r's key, `same(code, first,
// r)` whether row r holds the key of `code` (first held by row `first`);
// `added(code)` is told of each new code.
template <typename IsNull, typename Hash, typename Same, typename Added>
Codes hashed_codes(std::size_t rows, IsNull&& is_null, Hash&& hash, Same&& same, Added&& added) {
  Codes out;
  out.of_row.resize(rows);
  CodeTable table(std::min<std::size_t>(rows, 1024));
  uint32_t first_null = kNone;
  for (std::size_t r = 0; r < rows; ++r) {
    if (is_null(r)) {
      out.of_row[r] = kNone;
      if (first_null == kNone) first_null = static_cast<uint32_t>(r);
      continue;
    }
    const uint32_t code = table.find_or_add(hash(r), [&](uint32_t c) { return same(c, out.first_row[c], r); });
    if (code == out.count()) {
      out.first_row.push_back(static_cast<uint32_t>(r));
      added(code);
    }
    out.of_row[r] = code;
  }
  add_null_code(out, first_null);
  return out;
}

// For keys whose hash is a bijection of the key: equal hashes are equal keys.
constexpr auto kSameHash = [](uint32_t, uint32_t, std::size_t) { return true; };
constexpr auto kNothing = [](uint32_t) {};

// Codes of integers: directly by value when their range is small.
Codes int_codes(const Column& column, std::size_t rows) {
  const auto is_null = [&](std::size_t r) { return column.is_null(r); };
  int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
  for (std::size_t r = 0; r < rows; ++r) {
    if (is_null(r)) continue;
    lo = std::min(lo, column.int_at(r));
    hi = std::max(hi, column.int_at(r));
  }
  const bool direct = lo <= hi && static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) < direct_limit(rows);
  if (!direct) {
    return hashed_codes(
        rows, is_null, [&](std::size_t r) { return mix(static_cast<uint64_t>(column.int_at(r))); }, kSameHash,
        kNothing);
  }
  Codes out;
  out.of_row.resize(rows);
  std::vector<uint32_t> by_value(static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1, kNone);
  uint32_t first_null = kNone;
  for (std::size_t r = 0; r < rows; ++r) {
    if (is_null(r)) {
      out.of_row[r] = kNone;
      if (first_null == kNone) first_null = static_cast<uint32_t>(r);
      continue;
    }
    uint32_t& code = by_value[static_cast<uint64_t>(column.int_at(r)) - static_cast<uint64_t>(lo)];
    if (code == kNone) {
      code = out.count();
      out.first_row.push_back(static_cast<uint32_t>(r));
    }
    out.of_row[r] = code;
  }
  add_null_code(out, first_null);
  return out;
}

// The bits of a float as its key tells floats apart: every NaN alike, -0.0
// apart from 0.0.
uint64_t float_bits(double v) {
  if (std::isnan(v)) return 0x7ff8000000000000ULL;
  return std::bit_cast<uint64_t>(v);
}

Codes column_codes(const Column& column, std::size_t rows) {
  const auto is_null = [&](std::size_t r) { return column.is_null(r); };
  switch (column.kind()) {
    case Column::Kind::Null: {
      Codes out;
      out.of_row.assign(rows, 0);
      if (rows > 0) out.first_row.push_back(0);
      return out;
    }
    case Column::Kind::Int:
    case Column::Kind::Bool: return int_codes(column, rows);
    case Column::Kind::Float:
      return hashed_codes(
          rows, is_null, [&](std::size_t r) { return mix(float_bits(column.float_at(r))); }, kSameHash,
          kNothing);
    case Column::Kind::Str:
      return hashed_codes(
          rows, is_null, [&](std::size_t r) { return mix(std::hash<std::string_view>()(column.str_at(r))); },
          [&](uint32_t, uint32_t first, std::size_t r) { return column.str_at(first) == column.str_at(r); },
          kNothing);
    case Column::Kind::Value: break;
  }
  // Any runtime value: by its key text. Null is a key like any other here.
  std::vector<std::string> keys;
  std::string key;
  return hashed_codes(
      rows, [](std::size_t) { return false; },
      [&](std::size_t r) {
        key.clear();
        append_value_key(key, column.value_at(r));
        return mix(std::hash<std::string_view>()(key));
      },
      [&](uint32_t c, uint32_t, std::size_t) { return keys[c] == key; }, [&](uint32_t) { keys.push_back(key); });
}

}  // namespace

Codes slot_codes(const Slot& slot, std::size_t rows) {
  if (const Column* column = std::get_if<Column>(&slot)) return column_codes(*column, rows);
  if (const NodeSlot* nodes = std::get_if<NodeSlot>(&slot)) {
    return hashed_codes(
        rows, [&](std::size_t r) { return nodes->is_null(r); },
        [&](std::size_t r) { return mix(NodeIdHash()(nodes->ids[r])); },
        [&](uint32_t, uint32_t first, std::size_t r) { return nodes->ids[first] == nodes->ids[r]; }, kNothing);
  }
  const RelSlot& rels = std::get<RelSlot>(slot);
  return hashed_codes(
      rows, [&](std::size_t r) { return rels.is_null(r); },
      [&](std::size_t r) {
        return mix(NodeIdHash()(rels.src[r]) ^ mix(NodeIdHash()(rels.dst[r])) ^
                   std::hash<std::string_view>()(rels.type(r)));
      },
      [&](uint32_t, uint32_t first, std::size_t r) {
        return rels.src[first] == rels.src[r] && rels.dst[first] == rels.dst[r] && rels.type(first) == rels.type(r);
      },
      kNothing);
}

Codes pair_codes(const Codes& a, const Codes& b) {
  const std::size_t rows = a.of_row.size();
  const uint64_t width = b.count();
  if (static_cast<uint64_t>(a.count()) * width <= direct_limit(rows)) {
    Codes out;
    out.of_row.resize(rows);
    std::vector<uint32_t> by_pair(static_cast<uint64_t>(a.count()) * width, kNone);
    for (std::size_t r = 0; r < rows; ++r) {
      uint32_t& code = by_pair[a.of_row[r] * width + b.of_row[r]];
      if (code == kNone) {
        code = out.count();
        out.first_row.push_back(static_cast<uint32_t>(r));
      }
      out.of_row[r] = code;
    }
    return out;
  }
  return hashed_codes(
      rows, [](std::size_t) { return false; },
      [&](std::size_t r) { return mix((static_cast<uint64_t>(a.of_row[r]) << 32) | b.of_row[r]); }, kSameHash,
      kNothing);
}

CodeTable::CodeTable(std::size_t expected) {
  const std::size_t size = std::bit_ceil(std::max<std::size_t>(2 * expected, 16));
  hashes_.resize(size);
  codes_.assign(size, kFree);
  mask_ = size - 1;
}

void CodeTable::grow() {
  std::vector<uint64_t> hashes(hashes_.size() * 2);
  std::vector<uint32_t> codes(codes_.size() * 2, kFree);
  const uint64_t mask = codes.size() - 1;
  for (std::size_t i = 0; i < codes_.size(); ++i) {
    if (codes_[i] == kFree) continue;
    uint64_t at = hashes_[i] & mask;
    while (codes[at] != kFree) at = (at + 1) & mask;
    hashes[at] = hashes_[i];
    codes[at] = codes_[i];
  }
  hashes_ = std::move(hashes);
  codes_ = std::move(codes);
  mask_ = mask;
}

}  // namespace zorbel::batch
