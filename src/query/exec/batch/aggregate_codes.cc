#include "query/exec/batch/aggregate_codes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "core/node_id.h"
#include "query/exec/batch/fresh_vector.h"
#include "query/exec/values/value_key.h"

namespace zorbel::batch {
namespace {

constexpr uint32_t kNone = UINT32_MAX;

uint64_t mix(uint64_t x) { return mix64(x); }

// The 4 or 8 bytes at `at` as a number.
template <typename Word>
uint64_t load(const char* at) {
  Word w;
  std::memcpy(&w, at, sizeof w);
  return static_cast<uint64_t>(w);
}

// The word of a text of at most kWordText bytes: its bytes, then its
// length in the top byte. Two texts share it only when they are the same.
// The bytes are loaded a word at a time: two words of 4 bytes from either
// end (bytes both hold are the same), or the first, middle and last byte.
uint64_t text_word(std::string_view text) {
  const std::size_t n = text.size();
  const char* p = text.data();
  uint64_t word = static_cast<uint64_t>(n) << 56;
  if (n >= 4) {
    word |= load<uint32_t>(p) | load<uint32_t>(p + n - 4) << (8 * (n - 4));
  } else if (n > 0) {
    word |= static_cast<uint64_t>(static_cast<uint8_t>(p[0])) |
            static_cast<uint64_t>(static_cast<uint8_t>(p[n / 2])) << (8 * (n / 2)) |
            static_cast<uint64_t>(static_cast<uint8_t>(p[n - 1])) << (8 * (n - 1));
  }
  return word;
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

// Codes row by row: `code_of(r, codes)` is the code of row r's key, the
// next code (codes.count()) for a key not seen yet. Null rows share one
// code, after the others.
template <typename IsNull, typename CodeOf>
Codes coded_rows(std::size_t rows, IsNull&& is_null, CodeOf&& code_of) {
  Codes out;
  out.of_row = fresh_vector<uint32_t>(rows);
  uint32_t first_null = kNone;
  for (std::size_t r = 0; r < rows; ++r) {
    if (is_null(r)) {
      out.of_row[r] = kNone;
      if (first_null == kNone) first_null = static_cast<uint32_t>(r);
      continue;
    }
    const uint32_t code = code_of(r, out);
    if (code == out.count()) out.first_row.push_back(static_cast<uint32_t>(r));
    out.of_row[r] = code;
  }
  add_null_code(out, first_null);
  return out;
}

// Codes through a hash table: `hash(r)` of row r's key, `same(first, r)`
// whether row r holds the key first held by row `first`.
template <typename IsNull, typename Hash, typename Same>
Codes hashed_codes(std::size_t rows, IsNull&& is_null, Hash&& hash, Same&& same) {
  CodeTable table(std::min<std::size_t>(rows, 1024));
  return coded_rows(rows, is_null, [&](std::size_t r, const Codes& codes) {
    return table.find_or_add(hash(r), [&](uint32_t c) { return same(codes.first_row[c], r); });
  });
}

// Codes through a table of `size` places, row r's key at `index(r)`.
template <typename IsNull, typename Index>
Codes direct_codes(std::size_t rows, std::size_t size, IsNull&& is_null, Index&& index) {
  std::vector<uint32_t> by_index(size, kNone);
  return coded_rows(rows, is_null, [&](std::size_t r, const Codes& codes) {
    uint32_t& code = by_index[index(r)];
    if (code == kNone) code = codes.count();
    return code;
  });
}

// For keys whose hash is a bijection of the key: equal hashes are equal keys.
constexpr auto kSameHash = [](uint32_t, std::size_t) { return true; };

// Codes of integers none of which is Null, directly by value (their range
// [lo, hi] is small): the loop of direct_codes over the packed cells.
Codes dense_int_codes(const int64_t* v, std::size_t rows, int64_t lo, int64_t hi) {
  std::vector<uint32_t> by_index(static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1, kNone);
  Codes out;
  out.of_row = fresh_vector<uint32_t>(rows);
  uint32_t count = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    uint32_t& code = by_index[static_cast<uint64_t>(v[r]) - static_cast<uint64_t>(lo)];
    if (code == kNone) {
      code = count++;
      out.first_row.push_back(static_cast<uint32_t>(r));
    }
    out.of_row[r] = code;
  }
  return out;
}

// Codes of integers: directly by value when their range is small.
Codes int_codes(const Column& column, std::size_t rows) {
  if (column.nulls().empty() && rows > 0) {
    const int64_t* v = column.int_data();
    int64_t lo = v[0], hi = v[0];
    for (std::size_t r = 1; r < rows; ++r) {
      lo = std::min(lo, v[r]);
      hi = std::max(hi, v[r]);
    }
    if (static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) < direct_limit(rows)) {
      return dense_int_codes(v, rows, lo, hi);
    }
  }
  const NullTest is_null(column);
  int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
  for (std::size_t r = 0; r < rows; ++r) {
    if (is_null(r)) continue;
    lo = std::min(lo, column.int_at(r));
    hi = std::max(hi, column.int_at(r));
  }
  const bool direct = lo <= hi && static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) < direct_limit(rows);
  if (!direct) {
    return hashed_codes(
        rows, is_null, [&](std::size_t r) { return mix(static_cast<uint64_t>(column.int_at(r))); }, kSameHash);
  }
  return direct_codes(rows, static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1, is_null,
                      [&](std::size_t r) { return static_cast<uint64_t>(column.int_at(r)) - static_cast<uint64_t>(lo); });
}

// The bits of a float as its key tells floats apart: every NaN alike, -0.0
// apart from 0.0.
uint64_t float_bits(double v) {
  if (std::isnan(v)) return 0x7ff8000000000000ULL;
  return std::bit_cast<uint64_t>(v);
}

Codes column_codes(const Column& column, std::size_t rows) {
  const NullTest is_null(column);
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
          rows, is_null, [&](std::size_t r) { return mix(float_bits(column.float_at(r))); }, kSameHash);
    case Column::Kind::Str: {
      const uint32_t* ends = column.str_ends();
      const char* text = column.str_bytes().data();
      const auto text_at = [&](std::size_t r) {
        const uint32_t begin = r == 0 ? 0 : ends[r - 1];
        return std::string_view(text + begin, ends[r] - begin);
      };
      // Texts of one word that share a hash are the same text.
      return hashed_codes(
          rows, is_null, [&](std::size_t r) { return text_hash(text_at(r)); },
          [&](uint32_t first, std::size_t r) {
            const std::string_view a = text_at(first), b = text_at(r);
            return a.size() == b.size() && (a.size() <= kWordText || a == b);
          });
    }
    case Column::Kind::Value: break;
  }
  // Any runtime value: by its key text. Null is a key like any other here.
  std::vector<std::string> keys;
  std::string key;
  CodeTable table(std::min<std::size_t>(rows, 1024));
  return coded_rows(rows, [](std::size_t) { return false; }, [&](std::size_t r, const Codes&) {
    key.clear();
    append_value_key(key, column.value_at(r));
    const uint32_t code = table.find_or_add(mix(std::hash<std::string_view>()(key)),
                                            [&](uint32_t c) { return keys[c] == key; });
    if (code == keys.size()) keys.push_back(key);
    return code;
  });
}

}  // namespace

uint64_t text_hash(std::string_view text) {
  const std::size_t n = text.size();
  if (n <= kWordText) return mix(text_word(text));
  if (n > 16) return mix(std::hash<std::string_view>()(text));
  // Up to 16 bytes: two words from either end, mixed inline.
  return mix(load<uint64_t>(text.data()) ^ mix(load<uint64_t>(text.data() + n - 8) ^ static_cast<uint64_t>(n) << 56));
}

bool slot_null(const Slot& slot, std::size_t r) {
  if (const Column* c = std::get_if<Column>(&slot)) return c->is_null(r);
  if (const NodeSlot* n = std::get_if<NodeSlot>(&slot)) return n->is_null(r);
  return std::get<RelSlot>(slot).is_null(r);
}

Codes slot_codes(const Slot& slot, std::size_t rows) {
  if (const Column* column = std::get_if<Column>(&slot)) return column_codes(*column, rows);
  if (const NodeSlot* nodes = std::get_if<NodeSlot>(&slot)) {
    return hashed_codes(
        rows, [&](std::size_t r) { return nodes->is_null(r); },
        [&](std::size_t r) { return mix(NodeIdHash()(nodes->ids[r])); },
        [&](uint32_t first, std::size_t r) { return nodes->ids[first] == nodes->ids[r]; });
  }
  const RelSlot& rels = std::get<RelSlot>(slot);
  return hashed_codes(
      rows, [&](std::size_t r) { return rels.is_null(r); },
      [&](std::size_t r) {
        return mix(NodeIdHash()(rels.src[r]) ^ mix(NodeIdHash()(rels.dst[r])) ^
                   std::hash<std::string_view>()(rels.type(r)));
      },
      [&](uint32_t first, std::size_t r) {
        return rels.src[first] == rels.src[r] && rels.dst[first] == rels.dst[r] && rels.type(first) == rels.type(r);
      });
}

Codes pair_codes(const Codes& a, const Codes& b) {
  const std::size_t rows = a.of_row.size();
  const uint64_t width = b.count();
  const auto no_nulls = [](std::size_t) { return false; };
  if (static_cast<uint64_t>(a.count()) * width <= direct_limit(rows)) {
    return direct_codes(rows, static_cast<uint64_t>(a.count()) * width, no_nulls,
                        [&](std::size_t r) { return a.of_row[r] * width + b.of_row[r]; });
  }
  return hashed_codes(
      rows, no_nulls, [&](std::size_t r) { return mix((static_cast<uint64_t>(a.of_row[r]) << 32) | b.of_row[r]); },
      kSameHash);
}

CodeTable::CodeTable(std::size_t expected) {
  const std::size_t size = std::bit_ceil(std::max<std::size_t>(2 * expected, 16));
  places_.resize(size);
  mask_ = size - 1;
}

void CodeTable::grow() {
  std::vector<Place> places(places_.size() * 2);
  const uint64_t mask = places.size() - 1;
  for (const Place& place : places_) {
    if (place.code == kFree) continue;
    uint64_t at = place.hash() & mask;
    while (places[at].code != kFree) at = (at + 1) & mask;
    places[at] = place;
  }
  places_ = std::move(places);
  mask_ = mask;
}

}  // namespace zorbel::batch
