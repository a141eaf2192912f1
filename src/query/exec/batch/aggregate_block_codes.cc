#include "query/exec/batch/aggregate_block_codes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "core/node_id.h"

namespace zorbel::batch {
namespace {

// The most places a table of codes indexed directly by value may have.
constexpr uint64_t kDirectPlaces = uint64_t{1} << 16;

// Hashes that are bijections of their keys: equal hashes are equal keys.
constexpr auto kSameHash = [](uint32_t) { return true; };

// The bits of a float as grouping tells floats apart (as slot_codes does):
// every NaN alike, -0.0 apart from 0.0.
uint64_t float_bits(double v) {
  if (std::isnan(v)) return 0x7ff8000000000000ULL;
  return std::bit_cast<uint64_t>(v);
}

}  // namespace

uint32_t KeyCoder::null_code() {
  if (null_ == kNone) null_ = add();
  return null_;
}

template <typename IsNull, typename CodeOf>
void KeyCoder::each_cell(const IsNull& is_null, std::size_t lo, std::size_t n, uint32_t* out, CodeOf&& code_of) {
  for (std::size_t i = 0; i < n; ++i) out[i] = is_null(lo + i) ? null_code() : code_of(lo + i);
}

// The code of a cell through `table` (local codes, `global` of each).
template <typename Same>
uint32_t KeyCoder::hashed(CodeTable& table, std::vector<uint32_t>& global, uint64_t hash, Same&& same) {
  const uint32_t local = table.find_or_add(hash, same);
  if (local == global.size()) global.push_back(add());
  return global[local];
}

uint32_t KeyCoder::code_text(std::string_view s) {
  // Short texts are told apart by their hashes alone; longer ones by their
  // bytes too.
  if (s.size() <= kWordText) return hashed(short_strs_, short_str_codes_, text_hash(s), kSameHash);
  const auto text = [&](uint32_t local) {
    const std::size_t from = local == 0 ? 0 : text_ends_[local - 1];
    return std::string_view(text_bytes_).substr(from, text_ends_[local] - from);
  };
  const std::size_t met = str_codes_.size();
  const uint32_t code = hashed(strs_, str_codes_, text_hash(s), [&](uint32_t local) { return text(local) == s; });
  if (str_codes_.size() != met) {
    text_bytes_.append(s);
    text_ends_.push_back(text_bytes_.size());
  }
  return code;
}

// Integers: directly by value while the values met span few places,
// through a hash table from the first block that would widen that past
// kDirectPlaces.
void KeyCoder::code_ints(const Column& c, std::size_t lo, std::size_t n, uint32_t* out) {
  const NullTest is_null(c);
  const int64_t* v = c.int_data();
  if (!hashed_ints_) widen(c, is_null, lo, n);
  if (!hashed_ints_ && c.nulls().empty()) {
    for (std::size_t i = 0; i < n; ++i) {
      uint32_t& code = direct_[static_cast<uint64_t>(v[lo + i]) - static_cast<uint64_t>(base_)];
      if (code == kNone) code = add();
      out[i] = code;
    }
    return;
  }
  each_cell(is_null, lo, n, out, [&](std::size_t r) {
    if (!hashed_ints_) {
      uint32_t& code = direct_[static_cast<uint64_t>(v[r]) - static_cast<uint64_t>(base_)];
      if (code == kNone) code = add();
      return code;
    }
    return hashed(ints_, int_codes_, mix64(static_cast<uint64_t>(v[r])), kSameHash);
  });
}

// Makes the direct table cover the block's values, or moves to hashing.
void KeyCoder::widen(const Column& c, const NullTest& is_null, std::size_t lo, std::size_t n) {
  const int64_t* v = c.int_data();
  int64_t min = std::numeric_limits<int64_t>::max(), max = std::numeric_limits<int64_t>::min();
  if (c.nulls().empty()) {
    for (std::size_t r = lo; r < lo + n; ++r) {
      min = std::min(min, v[r]);
      max = std::max(max, v[r]);
    }
  } else {
    for (std::size_t r = lo; r < lo + n; ++r) {
      if (is_null(r)) continue;
      min = std::min(min, v[r]);
      max = std::max(max, v[r]);
    }
  }
  if (min > max) return;  // every cell Null
  if (!direct_.empty()) {
    min = std::min(min, base_);
    max = std::max(max, static_cast<int64_t>(static_cast<uint64_t>(base_) + direct_.size() - 1));
  }
  const uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
  if (span < kDirectPlaces) {
    if (direct_.empty() || min != base_ || span + 1 != direct_.size()) {
      std::vector<uint32_t> wider(span + 1, kNone);
      const uint64_t shift = static_cast<uint64_t>(base_) - static_cast<uint64_t>(min);
      for (std::size_t i = 0; i < direct_.size(); ++i) wider[shift + i] = direct_[i];
      direct_ = std::move(wider);
      base_ = min;
    }
    return;
  }
  // The codes met so far go into the hash table in code order, so that
  // its local codes follow them.
  std::vector<std::pair<uint32_t, int64_t>> met;
  for (std::size_t i = 0; i < direct_.size(); ++i) {
    if (direct_[i] != kNone) met.emplace_back(direct_[i], static_cast<int64_t>(static_cast<uint64_t>(base_) + i));
  }
  std::sort(met.begin(), met.end());
  for (const auto& [code, value] : met) {
    ints_.find_or_add(mix64(static_cast<uint64_t>(value)), kSameHash);
    int_codes_.push_back(code);
  }
  direct_.clear();
  hashed_ints_ = true;
}

bool KeyCoder::code(const Column& c, std::size_t lo, std::size_t n, uint32_t* out) {
  const NullTest is_null(c);
  switch (c.kind()) {
    case Column::Kind::Null:
      std::fill(out, out + n, null_code());
      return true;
    case Column::Kind::Value: return false;
    case Column::Kind::Bool: {
      const int64_t* v = c.int_data();
      const uint8_t* nulls = c.nulls().empty() ? nullptr : c.nulls().data();
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t r = lo + i;
        if (nulls != nullptr && nulls[r] != 0) {
          out[i] = null_code();
          continue;
        }
        uint32_t& code = bools_[v[r] != 0 ? 1 : 0];
        if (code == kNone) code = add();
        out[i] = code;
      }
      return true;
    }
    case Column::Kind::Int: code_ints(c, lo, n, out); return true;
    case Column::Kind::Float:
      each_cell(is_null, lo, n, out, [&, v = c.float_data()](std::size_t r) {
        return hashed(floats_, float_codes_, mix64(float_bits(v[r])), kSameHash);
      });
      return true;
    case Column::Kind::Str:
      each_cell(is_null, lo, n, out, [&](std::size_t r) { return code_text(c.str_at(r)); });
      return true;
  }
  return false;
}

uint32_t PairCoder::slow_code(uint32_t a, uint32_t b, bool& added) {
  if (!hashed_) {
    grow(a, b);
    if (!hashed_) return code(a, b, added);
  }
  const uint32_t c = table_.find_or_add(mix64(static_cast<uint64_t>(a) << 32 | b), kSameHash);
  if (c == count_) {
    ++count_;
    added = true;
  }
  return c;
}

void PairCoder::grow(uint32_t a, uint32_t b) {
  const uint64_t a_cap = std::bit_ceil(std::max<uint64_t>({a_cap_, uint64_t{a} + 1, 4}));
  const uint64_t b_cap = std::bit_ceil(std::max<uint64_t>({b_cap_, uint64_t{b} + 1, 4}));
  // The pairs met so far, in code order.
  std::vector<std::pair<uint32_t, uint64_t>> met;
  for (std::size_t i = 0; i < direct_.size(); ++i) {
    if (direct_[i] != kNone) met.emplace_back(direct_[i], (i / b_cap_) << 32 | (i % b_cap_));
  }
  std::sort(met.begin(), met.end());
  if (a_cap * b_cap <= kDirectPlaces) {
    std::vector<uint32_t> wider(a_cap * b_cap, kNone);
    for (const auto& [c, pair] : met) wider[(pair >> 32) * b_cap + (pair & 0xffffffffU)] = c;
    direct_ = std::move(wider);
    a_cap_ = static_cast<uint32_t>(a_cap);
    b_cap_ = static_cast<uint32_t>(b_cap);
    return;
  }
  for (const auto& [c, pair] : met) table_.find_or_add(mix64(pair), kSameHash);
  direct_.clear();
  a_cap_ = b_cap_ = 0;  // every pair goes to the hash table now
  hashed_ = true;
}

}  // namespace zorbel::batch
