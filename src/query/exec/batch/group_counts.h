// Counts per group over an aggregate's input taken a part at a time:
// count(*), count(x) and count(DISTINCT x). Keys and counted values are
// coded as they come (texts by their bytes, numbers by value, nodes by id),
// and a distinct count keeps one word per (group, value) pair met, so what
// is held is the groups and the distinct pairs, never the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "query/exec/batch/aggregate_block_codes.h"
#include "query/exec/batch/table.h"
#include "query/exec/batch/word_set.h"
#include "query/exec/row/node_numbers.h"
#include "query/plan/logical_plan.h"

namespace zorbel::batch {

class GroupCounts {
 public:
  // Counts for `op` when every aggregate of it is a count, else nothing.
  static std::optional<GroupCounts> of(const plan::Aggregate& op);

  // Adds the rows of `part`. False when they cannot be coded here (a key
  // that is not a column of one packed kind, a counted relationship or
  // value of mixed kinds, a failing evaluation): the caller then groups the
  // rows made whole, as the row executor would, failure included.
  bool add(const Table& part, const Params& params);

  // The groups as aggregate_table gives them (ascending by key texts),
  // with their counts; nothing when two groups' keys rank alike.
  std::optional<Table> finish() const;

 private:
  explicit GroupCounts(const plan::Aggregate& op) : op_(&op) {}

  // The codes of the counted values of item `a` over the rows of `part`
  // into `codes` (kNull where Null); false when they cannot be coded.
  bool value_codes(std::size_t a, const Table& part, const Params& params, std::vector<uint32_t>& codes);

  static constexpr uint32_t kNull = UINT32_MAX;

  // The counted values of one aggregate item.
  struct Counted {
    // Values of a column by their cells, nodes by their ids (numbered as
    // met; a node's key is its id, whatever label it holds).
    KeyCoder values;
    walker::IdIndex nodes;
    uint32_t next_node = 0;
    // Per distinct count, the (group, value) pairs met: a bit per value
    // code in each group's bitmap while the bitmaps stay small, then a
    // word per pair.
    std::vector<std::vector<uint64_t>> bits;
    std::size_t bit_words = 0;
    bool by_bits = true;
    WordSet pairs;
    std::vector<int64_t> counts;

    // Adds the pair (g, code); whether it is new.
    bool add_pair(uint32_t g, uint32_t code);
  };

  const plan::Aggregate* op_;
  std::vector<KeyCoder> keys_;
  std::vector<PairCoder> key_pairs_;
  // Per key, the value of each group (its first row's).
  std::vector<std::vector<RuntimeValue>> group_values_;
  uint32_t groups_ = 0;
  std::vector<Counted> counted_;
};

}  // namespace zorbel::batch
