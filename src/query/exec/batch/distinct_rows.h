// The rows DISTINCT keeps, told apart over tables a chunk at a time: each
// row is keyed by the typed bytes of its cells (integers, floats, ids and
// texts as their own bytes, no value built), and only the keys of the rows
// kept so far are held. Rows are the same as DISTINCT finds them
// (identical: equal cells slot by slot, floats by their bits, a row holding
// a NaN equal to no other), or as the DISTINCT of an aggregate does (equal
// value keys: every NaN alike, nodes by id whatever they hold).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "query/exec/batch/aggregate_codes.h"
#include "query/exec/batch/table.h"

namespace zorbel::batch {

class DistinctRows {
 public:
  enum class Same : uint8_t { Identical, EqualKeys };
  explicit DistinctRows(Same same = Same::Identical) : same_(same) {}

  // The rows of `chunk` (over its slots, or only `names` when given) that
  // are not the same as a row kept before, first of each in order; they are
  // kept. Nothing when a slot of `chunk` holds nodes or relationships where
  // an earlier chunk held other values (or the other way round), which
  // keys could not tell apart.
  std::optional<std::vector<uint32_t>> add(const Table& chunk, const std::vector<std::string>* names = nullptr);

  // How many rows are kept.
  uint64_t kept() const { return table_.count(); }

 private:
  Same same_;
  // Slot variants seen, by slot position: 0 none yet, else index + 1.
  std::vector<uint8_t> variants_;
  CodeTable table_{1024};
  // The key bytes of code c: keys_[starts_[c], starts_[c + 1]).
  std::string keys_;
  std::vector<uint64_t> starts_{0};
  // The rows kept whose cells' keys do not tell every cell apart (values
  // of other kinds than the packed ones), for the test of identity.
  std::unordered_map<uint32_t, Row> checked_;
};

}  // namespace zorbel::batch
