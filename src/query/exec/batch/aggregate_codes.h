// Dense codes for the values of a slot: rows whose cells have equal value
// keys (value_key) share a code, so grouping and DISTINCT can work on small
// integers instead of key texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "query/exec/batch/table.h"

namespace zorbel::batch {

// Texts this short are keyed by one word: their bytes and their length.
inline constexpr std::size_t kWordText = 7;

// The hash of a text for tables of codes. Of two texts of at most
// kWordText bytes, the hashes are equal only when the texts are, so such
// texts need no comparing of their bytes.
uint64_t text_hash(std::string_view text);

// Maps the 64-bit hashes of keys to the codes 0, 1, 2, ... in the order
// the keys first appear. The table keeps no keys: the caller tells two keys
// with one hash apart.
class CodeTable {
 public:
  explicit CodeTable(std::size_t expected);

  // The code of the key hashing to `hash` for which `same(code)` holds, or
  // a new code (the previous count()) when no such key is there yet.
  template <typename Same>
  uint32_t find_or_add(uint64_t hash, Same&& same) {
    for (uint64_t at = hash & mask_;; at = (at + 1) & mask_) {
      Place& place = places_[at];
      if (place.code == kFree) {
        place.set_hash(hash);
        place.code = count_;
        if (++count_ * 2 > places_.size()) grow();
        return count_ - 1;
      }
      if (place.hash() == hash && same(place.code)) return place.code;
    }
  }
  uint32_t count() const { return count_; }

  // Starts loading the place a key of `hash` is looked up at, for a lookup
  // that follows soon.
  void prefetch(uint64_t hash) const { __builtin_prefetch(&places_[hash & mask_]); }

 private:
  static constexpr uint32_t kFree = UINT32_MAX;
  void grow();

  // A key's hash and code side by side, so that a probe reads one line;
  // the hash in halves, so that a place takes 12 bytes rather than 16.
  struct Place {
    uint32_t hash_lo = 0, hash_hi = 0;
    uint32_t code = kFree;

    uint64_t hash() const { return static_cast<uint64_t>(hash_hi) << 32 | hash_lo; }
    void set_hash(uint64_t h) {
      hash_lo = static_cast<uint32_t>(h);
      hash_hi = static_cast<uint32_t>(h >> 32);
    }
  };
  std::vector<Place> places_;
  uint64_t mask_ = 0;
  uint32_t count_ = 0;
};

// Whether a column's cell is Null, for kernels' loops: the test of
// Column::is_null without a call per cell.
class NullTest {
 public:
  explicit NullTest(const Column& column)
      : column_(column), mask_(column.nulls().empty() ? nullptr : column.nulls().data()) {}
  bool operator()(std::size_t r) const {
    switch (column_.kind()) {
      case Column::Kind::Null: return true;
      case Column::Kind::Value: return column_.value_at(r).is_null();
      default: return mask_ != nullptr && mask_[r] != 0;
    }
  }

 private:
  const Column& column_;
  const uint8_t* mask_;
};

// Whether a slot's cell is Null (an absent node or relationship).
bool slot_null(const Slot& slot, std::size_t r);

// The codes of a slot's cells over a table's rows.
struct Codes {
  std::vector<uint32_t> of_row;
  // Per code, the first row that holds it.
  std::vector<uint32_t> first_row;

  uint32_t count() const { return static_cast<uint32_t>(first_row.size()); }
};

// Rows share a code exactly when the value keys of their cells are equal;
// Null is a value of its own. A node is keyed by its id, a relationship by
// its type and ends.
Codes slot_codes(const Slot& slot, std::size_t rows);

// The codes of the pairs (a, b) of two codings of the same rows.
Codes pair_codes(const Codes& a, const Codes& b);

}  // namespace zorbel::batch
