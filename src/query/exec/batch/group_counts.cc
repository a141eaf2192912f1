/*
 * Counts rows, values and distinct values per group, taking the input a part at a time. `of` sets
 * up the state, `add` turns a part's keys into group numbers and its counted values into codes,
 * and `finish` ranks the groups and builds the result table. Group numbers and value codes carry
 * over from part to part, since the coders and node indexes live in the object. An `add` that
 * returns false may have counted some items of its part already, so the counts held are then not
 * to be used.
 */
#include "query/exec/batch/group_counts.h"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "query/exec/batch/aggregate_codes.h"
#include "query/exec/batch/aggregate_groups.h"
#include "query/exec/batch/eval.h"

namespace zorbel::batch {
namespace {

using plan::AggregateKind;

// The column `expr` gives over the rows of `part`: held in place, or
// evaluated into `owned`. Nothing for a node or relationship binding, or
// when the evaluation fails.
const Column* column_of(const Expr& expr, const Table& part, const Params& params, Column& owned) {
  // A bound variable is settled here: get_if gives null for a slot that is not a Column, so it is
  // never evaluated.
  if (const auto* v = expr.as<expr::Variable>()) {
    auto it = part.slots.find(v->name.name);
    if (it != part.slots.end()) return std::get_if<Column>(&it->second);
  }
  if (const Column* c = column_in_place(expr, part)) return c;
  ExecResult<Column> c = evaluate_column(expr, part, params);
  if (!c.ok()) return nullptr;
  // The result points into `owned`, which the caller must keep in place while it reads the column.
  owned = std::move(c).value();
  return &owned;
}

bool counts_rows(const plan::AggregateFunction& f) { return !f.argument || f.argument->is<expr::CountStar>(); }

// The words the bitmaps of one distinct count may take in all (16 MiB)
// before its pairs are kept as words instead.
constexpr std::size_t kBitWords = std::size_t{1} << 21;

}  // namespace

// A pair is one bit of its group's bitmap: code 130 is bit 2 of word 2.
bool GroupCounts::Counted::add_pair(uint32_t g, uint32_t code) {
  if (by_bits) {
    if (g >= bits.size()) bits.resize(static_cast<std::size_t>(g) + 1);
    std::vector<uint64_t>& b = bits[g];
    const std::size_t word = code / 64;
    if (word >= b.size()) {
      // At least doubling keeps repeated growth cheap. `bit_words` sums the words of all groups,
      // so the limit holds for the whole distinct count, not per group.
      const std::size_t grown = std::max(word + 1, b.size() * 2);
      bit_words += grown - b.size();
      if (bit_words <= kBitWords) {
        b.resize(grown, 0);
      } else {
        // Too many groups or values for bitmaps: the pairs met so far
        // become words.
        for (std::size_t h = 0; h < bits.size(); ++h) {
          for (std::size_t w = 0; w < bits[h].size(); ++w) {
            for (uint64_t set = bits[h][w]; set != 0; set &= set - 1) {
              // The group fills the high 32 bits and the code the low 32, so pairs cannot collide:
              // word 2, bit 5 of group 3 becomes group 3, code 133.
              pairs.insert(static_cast<uint64_t>(h) << 32 | (w * 64 + static_cast<unsigned>(std::countr_zero(set))));
            }
          }
        }
        // This frees the vector `b` refers to, so the new pair goes straight into the set and `b`
        // is not touched again.
        bits = {};
        by_bits = false;
        return pairs.insert(static_cast<uint64_t>(g) << 32 | code);
      }
    }
    const uint64_t mask = uint64_t{1} << (code % 64);
    if ((b[word] & mask) != 0) return false;
    b[word] |= mask;
    return true;
  }
  return pairs.insert(static_cast<uint64_t>(g) << 32 | code);
}

std::optional<GroupCounts> GroupCounts::of(const plan::Aggregate& op) {
  for (const plan::AggregateItem& item : op.aggregates) {
    // One aggregate of another kind turns down the whole operator.
    if (item.function.kind != AggregateKind::Count) return std::nullopt;
  }
  GroupCounts out(op);
  const std::size_t width = op.keys.size();
  out.keys_.resize(width);
  out.key_pairs_.resize(width > 1 ? width - 1 : 0);
  out.group_values_.resize(width);
  // Without keys every row is in the one group, which exists over no rows
  // too.
  out.groups_ = width == 0 ? 1 : 0;
  out.counted_.resize(op.aggregates.size());
  return out;
}

bool GroupCounts::value_codes(std::size_t a, const Table& part, const Params& params, std::vector<uint32_t>& codes) {
  const Expr& argument = *op_->aggregates[a].function.argument;
  Counted& counted = counted_[a];
  const std::size_t rows = part.rows;
  codes.resize(rows);
  if (const auto* v = argument.as<expr::Variable>()) {
    auto it = part.slots.find(v->name.name);
    if (it != part.slots.end() && std::holds_alternative<RelSlot>(it->second)) return false;
    if (const NodeSlot* nodes = it != part.slots.end() ? std::get_if<NodeSlot>(&it->second) : nullptr) {
      constexpr std::size_t kAhead = 16;
      for (std::size_t r = 0; r < rows; ++r) {
        if (r + kAhead < rows && !nodes->is_null(r + kAhead)) counted.nodes.prefetch(nodes->ids[r + kAhead]);
        if (nodes->is_null(r)) {
          codes[r] = kNull;
          continue;
        }
        // Getting `next_node` back means the id is new: ids 7, 9, 7 are numbered 0, 1, 0.
        const uint32_t number = counted.nodes.insert(nodes->ids[r], counted.next_node);
        if (number == counted.next_node) ++counted.next_node;
        codes[r] = number;
      }
      return true;
    }
  }
  Column owned;
  const Column* column = column_of(argument, part, params, owned);
  if (column == nullptr || !counted.values.code(*column, 0, rows, codes.data())) return false;
  const NullTest is_null(*column);
  for (std::size_t r = 0; r < rows; ++r) {
    // Whatever code a Null cell was given is replaced, so `add` can skip Nulls by the code alone.
    if (is_null(r)) codes[r] = kNull;
  }
  return true;
}

bool GroupCounts::add(const Table& part, const Params& params) {
  const std::size_t rows = part.rows;
  const std::size_t width = keys_.size();
  std::vector<std::vector<uint32_t>> codes(width, std::vector<uint32_t>(rows));
  // Sized up front, because `key_columns` may point at its elements and growth would move them.
  std::vector<Column> owned(width);
  std::vector<const Column*> key_columns(width);
  for (std::size_t k = 0; k < width; ++k) {
    key_columns[k] = column_of(op_->keys[k].expr, part, params, owned[k]);
    if (key_columns[k] == nullptr || !keys_[k].code(*key_columns[k], 0, rows, codes[k].data())) return false;
  }
  // The group of each row: one key's codes are the groups; several keys'
  // are coded pair by pair, each new group taking its row's key values.
  std::vector<uint32_t> group;
  const uint32_t* group_of = nullptr;
  if (width == 0) {
    group.assign(rows, 0);
    group_of = group.data();
  } else if (width == 1) {
    // Codes are numbered as met: a row whose code is the next one starts
    // that group.
    for (std::size_t r = 0; r < rows; ++r) {
      // With 2 groups so far, codes 0, 2, 1, 3 start groups 2 and 3 at the second and fourth rows.
      if (codes[0][r] != groups_) continue;
      group_values_[0].push_back(key_columns[0]->value(r));
      ++groups_;
    }
    group_of = codes[0].data();
  } else {
    group.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      bool added = false;
      group[r] = chain_code(key_pairs_, codes, r, added);
      if (added) {
        for (std::size_t k = 0; k < width; ++k) group_values_[k].push_back(key_columns[k]->value(r));
        ++groups_;
      }
    }
    group_of = group.data();
  }

  std::vector<uint32_t> values;
  for (std::size_t a = 0; a < counted_.size(); ++a) {
    Counted& counted = counted_[a];
    // Groups first met in this part start at zero, and earlier ones keep their counts.
    counted.counts.resize(groups_, 0);
    const plan::AggregateFunction& f = op_->aggregates[a].function;
    if (counts_rows(f)) {
      for (std::size_t r = 0; r < rows; ++r) ++counted.counts[group_of[r]];
      continue;
    }
    if (!value_codes(a, part, params, values)) return false;
    if (!f.distinct) {
      for (std::size_t r = 0; r < rows; ++r) counted.counts[group_of[r]] += values[r] == kNull ? 0 : 1;
      continue;
    }
    for (std::size_t r = 0; r < rows; ++r) {
      if (values[r] == kNull) continue;
      // Only a pair not met before, in this part or an earlier one, raises the count.
      if (counted.add_pair(group_of[r], values[r])) ++counted.counts[group_of[r]];
    }
  }
  return true;
}

std::optional<Table> GroupCounts::finish() const {
  const std::size_t width = keys_.size();
  std::vector<Slot> key_values(width);
  std::vector<const Slot*> key_slots;
  for (std::size_t k = 0; k < width; ++k) {
    key_values[k] = Column::from_values(group_values_[k]);
    key_slots.push_back(&key_values[k]);
  }
  std::vector<uint32_t> order(groups_);
  for (uint32_t g = 0; g < groups_; ++g) order[g] = g;
  if (width > 0) {
    // Each group is one row of its keys' values, which group_rows ranks.
    Codes ranked = group_rows(key_slots, groups_);
    // Fewer ranks than groups means two groups' keys rank as one, and their counts cannot be laid
    // out a row each.
    if (ranked.count() != groups_) return std::nullopt;
    order = std::move(ranked.first_row);
  }
  Table out;
  out.rows = groups_;
  for (std::size_t k = 0; k < width; ++k) out.slots.insert_or_assign(op_->keys[k].alias, gather_slot(key_values[k], order));
  for (std::size_t a = 0; a < counted_.size(); ++a) {
    std::vector<int64_t> counts(groups_, 0);
    const std::vector<int64_t>& met = counted_[a].counts;
    // `order[i]` is the group shown in row i. The size test gives 0 where nothing was counted, as
    // for the single keyless group when no part was added.
    for (uint32_t i = 0; i < groups_; ++i) counts[i] = order[i] < met.size() ? met[order[i]] : 0;
    out.slots.insert_or_assign(op_->aggregates[a].alias, Column::ints(std::move(counts)));
  }
  return out;
}

}  // namespace zorbel::batch
