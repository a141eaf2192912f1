/*
 * Computes one aggregate function for all groups, with the state of each group held in a vector
 * indexed by its group code. aggregate_groups picks the path: count(*) tallies the codes alone,
 * count only tests cells for null, and the other functions work on a column, built first when the
 * argument is not one already. DISTINCT becomes a per-row mask that the shared row loop applies
 * along with the null test. Rows are visited in ascending order, which decides the order of
 * collected lists, which of equal values wins and which non-number is reported.
 */
#include "query/exec/batch/aggregate_functions.h"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "query/exec/values/compare.h"

namespace zorbel::batch {
namespace {

using plan::AggregateKind;
using VKind = RuntimeValue::Kind;
constexpr uint32_t kNone = UINT32_MAX;

// The rows that hold the first occurrence of their value in their group.
std::vector<uint8_t> first_in_group(const Slot& argument, const Codes& groups) {
  const std::size_t rows = groups.of_row.size();
  // A value may recur in another group, so it is paired with its group before looking for first
  // rows: groups 0,0,1,0 with values 5,5,5,7 keep 1,0,1,1. Null rows may be marked too; each_value
  // drops them.
  const Codes pairs = pair_codes(groups, slot_codes(argument, rows));
  std::vector<uint8_t> keep(rows);
  for (std::size_t r = 0; r < rows; ++r) keep[r] = pairs.first_row[pairs.of_row[r]] == r;
  return keep;
}

// Calls each(r) on every row that holds a value and is kept.
template <typename IsNull, typename Each>
void each_value(std::size_t rows, const std::vector<uint8_t>& keep, IsNull&& is_null, Each&& each) {
  for (std::size_t r = 0; r < rows; ++r) {
    // An empty mask means every row is kept; a filled one needs an entry for each row.
    if ((!keep.empty() && keep[r] == 0) || is_null(r)) continue;
    each(r);
  }
}

GroupValues sums(const Column& column, const std::vector<uint32_t>& group_of, uint32_t count,
                 const std::vector<uint8_t>& keep, bool avg) {
  std::vector<Sum> sums(count);
  const auto add = [&](std::size_t r, auto&& value) {
    Sum& s = sums[group_of[r]];
    // The first non-number freezes its group, so the failure names the earliest such kind in row
    // order, while other groups go on adding.
    if (s.fail != Sum::Fail::None) return;
    ++s.values;
    value(s);
  };
  const NullTest is_null(column);
  const std::size_t rows = group_of.size();
  switch (column.kind()) {
    // Nothing is added, so each sum keeps a count of zero and comes out null, not 0.
    case Column::Kind::Null: break;
    case Column::Kind::Int:
      each_value(rows, keep, is_null,
                 [&](std::size_t r) { add(r, [&](Sum& s) { s.add_int(column.int_at(r)); }); });
      break;
    case Column::Kind::Float:
      each_value(rows, keep, is_null, [&](std::size_t r) { add(r, [&](Sum& s) { s.add_float(column.float_at(r)); }); });
      break;
    case Column::Kind::Bool:
    case Column::Kind::Str: {
      const VKind kind = column.kind() == Column::Kind::Bool ? VKind::Bool : VKind::String;
      each_value(rows, keep, is_null, [&](std::size_t r) { add(r, [&](Sum& s) { s.add_other(kind); }); });
      break;
    }
    case Column::Kind::Value:
      each_value(rows, keep, is_null,
                 [&](std::size_t r) { add(r, [&](Sum& s) { s.add_value(column.value_at(r)); }); });
      break;
  }
  GroupValues out;
  std::vector<RuntimeValue> values;
  values.reserve(count);
  for (uint32_t g = 0; g < count; ++g) {
    // Integer overflow shows only here, as the total is tested and not each step: INT64_MAX, 1, -1
    // sums to INT64_MAX. Testing in group order makes failed_group the lowest failing group, even
    // if another group met its bad value in an earlier row.
    if (sums[g].failed(avg)) {
      out.failed_group = g;
      out.failure = sums[g].failure();
      return out;
    }
    values.push_back(sums[g].result(avg));
  }
  out.values = Column::from_values(std::move(values));
  return out;
}

// min keeps the first of equal values, max the last; max also takes any
// value its best so far does not order before (NaN, mixed kinds).
GroupValues extremes(const Column& column, const std::vector<uint32_t>& group_of, uint32_t count, bool min) {
  std::vector<uint32_t> best(count, kNone);
  const auto scan = [&](auto&& greater) {
    each_value(
        group_of.size(), {}, NullTest(column),
        [&](std::size_t r) {
          uint32_t& b = best[group_of[r]];
          // For cells 2,1,1 min moves to row 1 (2 > 1) and stays there (1 > 1 is false); for 3,3
          // max moves to row 1, because "not greater" replaces.
          if (b == kNone || greater(b, r) == min) b = static_cast<uint32_t>(r);
        });
  };
  // Packed numbers: each group's best cell is held beside its row, so
  // that a row is compared without reading the best row's cell.
  const auto scan_cells = [&](const auto* cells) {
    using Cell = std::remove_cvref_t<decltype(*cells)>;
    std::vector<Cell> held(count);
    const uint32_t* group = group_of.data();
    each_value(group_of.size(), {}, NullTest(column), [&](std::size_t r) {
      const uint32_t g = group[r];
      // The kNone test must come first: held starts at 0, which is no value of the group. Turning
      // the comparison into cells[r] >= held[g] for max would change what NaN does.
      if (best[g] == kNone || (held[g] > cells[r]) == min) {
        best[g] = static_cast<uint32_t>(r);
        held[g] = cells[r];
      }
    });
  };
  switch (column.kind()) {
    case Column::Kind::Null: break;
    case Column::Kind::Int:
    case Column::Kind::Bool: scan_cells(column.int_data()); break;
    case Column::Kind::Float: scan_cells(column.float_data()); break;
    case Column::Kind::Str: scan([&](std::size_t a, std::size_t b) { return column.str_at(a) > column.str_at(b); }); break;
    case Column::Kind::Value:
      scan([&](std::size_t a, std::size_t b) {
        return compare_values(column.value_at(a), column.value_at(b)) == Ordering::Greater;
      });
      break;
  }
  std::vector<RuntimeValue> values;
  values.reserve(count);
  // A group without values gives null; otherwise the cell is read back from the winning row.
  for (uint32_t b : best) values.push_back(b == kNone ? RuntimeValue::null() : column.value(b));
  GroupValues out;
  out.values = Column::from_values(std::move(values));
  return out;
}

GroupValues collects(const Column& column, const std::vector<uint32_t>& group_of, uint32_t count,
                     const std::vector<uint8_t>& keep) {
  // A group without values ends as an empty list, not null.
  std::vector<ValueList> lists(count);
  each_value(
      group_of.size(), keep, NullTest(column),
      [&](std::size_t r) { lists[group_of[r]].push_back(column.value(r)); });
  std::vector<RuntimeValue> values;
  values.reserve(count);
  for (ValueList& list : lists) values.push_back(RuntimeValue::list(std::move(list)));
  GroupValues out;
  out.values = Column::from_values(std::move(values));
  return out;
}

// A node or relationship slot's cells as values.
Column slot_values(const Slot& slot, std::size_t rows) {
  std::vector<RuntimeValue> values;
  values.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) values.push_back(slot_value(slot, r));
  return Column::from_values(std::move(values));
}

}  // namespace

GroupValues aggregate_groups(const plan::AggregateFunction& f, const Slot* argument, const Codes& groups,
                             uint32_t count) {
  const std::vector<uint32_t>& group_of = groups.of_row;
  // The row count is taken from of_row, so it must hold an entry per input row even when all rows
  // form one group.
  const std::size_t rows = group_of.size();
  if (argument == nullptr) {
    // count(*): every row.
    std::vector<int64_t> counts(count, 0);
    for (uint32_t g : group_of) ++counts[g];
    GroupValues out;
    out.values = Column::ints(std::move(counts));
    return out;
  }
  // extremes takes no mask, so the flag is dropped for min and max and the pairing is not
  // computed.
  const bool distinct = f.distinct && f.kind != AggregateKind::Min && f.kind != AggregateKind::Max;
  const std::vector<uint8_t> keep = distinct ? first_in_group(*argument, groups) : std::vector<uint8_t>{};
  if (f.kind == AggregateKind::Count) {
    std::vector<int64_t> counts(count, 0);
    const auto add = [&](std::size_t r) { ++counts[group_of[r]]; };
    if (const Column* column = std::get_if<Column>(argument)) {
      each_value(rows, keep, NullTest(*column), add);
    } else {
      each_value(rows, keep, [&](std::size_t r) { return slot_null(*argument, r); }, add);
    }
    GroupValues out;
    out.values = Column::ints(std::move(counts));
    return out;
  }
  // Declared out here because column may point to it until the switch returns.
  Column materialized;
  const Column* column = std::get_if<Column>(argument);
  if (column == nullptr) {
    materialized = slot_values(*argument, rows);
    column = &materialized;
  }
  switch (f.kind) {
    case AggregateKind::Sum: return sums(*column, group_of, count, keep, false);
    case AggregateKind::Avg: return sums(*column, group_of, count, keep, true);
    case AggregateKind::Min: return extremes(*column, group_of, count, true);
    case AggregateKind::Max: return extremes(*column, group_of, count, false);
    case AggregateKind::Collect: return collects(*column, group_of, count, keep);
    case AggregateKind::Count: break;
  }
  return {};
}

}  // namespace zorbel::batch
