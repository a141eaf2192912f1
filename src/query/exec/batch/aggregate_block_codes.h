// Codes for grouping a block of rows at a time: the codes of one key's
// cells and of pairs of codes, kept from block to block, numbered in the
// order first met.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "query/exec/batch/aggregate_codes.h"
#include "query/exec/batch/table.h"

namespace zorbel::batch {

// The codes of one key's cells over many blocks: cells share a code exactly
// when slot_codes gives them one. Codes are 0, 1, 2, ... in the order of
// the cells coded, so a cell whose code is one more than any before it
// starts that code. No cell is kept but the bytes of each longer text met.
class KeyCoder {
 public:
  // Codes cells [lo, lo + n) of `c` into `out`; false for cells of mixed
  // kinds (a Value column).
  bool code(const Column& c, std::size_t lo, std::size_t n, uint32_t* out);

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  uint32_t add() { return count_++; }
  uint32_t null_code();
  template <typename IsNull, typename CodeOf>
  void each_cell(const IsNull& is_null, std::size_t lo, std::size_t n, uint32_t* out, CodeOf&& code_of);
  template <typename Same>
  uint32_t hashed(CodeTable& table, std::vector<uint32_t>& global, uint64_t hash, Same&& same);
  uint32_t code_text(std::string_view s);
  void code_ints(const Column& c, std::size_t lo, std::size_t n, uint32_t* out);
  void widen(const Column& c, const NullTest& is_null, std::size_t lo, std::size_t n);

  uint32_t null_ = kNone;
  uint32_t bools_[2] = {kNone, kNone};
  // Integers by value over [base_, base_ + direct_.size()) until
  // `hashed_ints_`, then through `ints_`.
  std::vector<uint32_t> direct_;
  int64_t base_ = 0;
  bool hashed_ints_ = false;
  // Hash tables give local codes; `*_codes_` the code of each.
  CodeTable ints_{16};
  std::vector<uint32_t> int_codes_;
  CodeTable floats_{16};
  std::vector<uint32_t> float_codes_;
  CodeTable short_strs_{16};
  std::vector<uint32_t> short_str_codes_;
  CodeTable strs_{16};
  std::vector<uint32_t> str_codes_;
  // The bytes of the texts of 8 bytes or more met one after another, and
  // where each ends (by local code).
  std::string text_bytes_;
  std::vector<std::size_t> text_ends_;
  uint32_t count_ = 0;
};

// Codes of pairs (a, b) of codes: directly while the codes met fit a small
// table, by hash after.
class PairCoder {
 public:
  // `added` is set when (a, b) gets a new code.
  uint32_t code(uint32_t a, uint32_t b, bool& added) {
    if (a < a_cap_ && b < b_cap_) [[likely]] {
      uint32_t& c = direct_[static_cast<std::size_t>(a) * b_cap_ + b];
      if (c == kNone) [[unlikely]] {
        c = count_++;
        added = true;
      }
      return c;
    }
    return slow_code(a, b, added);
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Codes outside the direct table: it grows, or hashing takes over.
  uint32_t slow_code(uint32_t a, uint32_t b, bool& added);
  void grow(uint32_t a, uint32_t b);

  std::vector<uint32_t> direct_;
  uint32_t a_cap_ = 0, b_cap_ = 0;
  bool hashed_ = false;
  CodeTable table_{16};
  uint32_t count_ = 0;
};

// The group of row `r` whose keys are coded in `codes` (one vector per key,
// two keys or more): the first key's code paired with each next one's in
// turn through `pairs`. `added` is set when the last pair is new.
inline uint32_t chain_code(std::vector<PairCoder>& pairs, const std::vector<std::vector<uint32_t>>& codes,
                           std::size_t r, bool& added) {
  uint32_t g = codes[0][r];
  for (std::size_t k = 1; k < codes.size(); ++k) {
    added = false;
    g = pairs[k - 1].code(g, codes[k][r], added);
  }
  return g;
}

}  // namespace zorbel::batch
