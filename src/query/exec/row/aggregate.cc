/*
 * Splits rows into groups by the texts of their evaluated keys, then folds each group into one
 * output row. Rows are first all moved into an ordered map, and only then are the aggregates
 * computed, each one gathering its argument's values from the group's rows before combining them.
 * The first evaluation or type error ends the whole computation without a partial result.
 */
#include "query/exec/row/aggregate.h"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "query/exec/values/compare.h"
#include "query/exec/eval/expr.h"
#include "query/exec/values/value_key.h"

namespace zorbel {
namespace {

using Kind = RuntimeValue::Kind;
using plan::AggregateKind;

// Rows are held whole because each aggregate evaluates its own argument over them later.
struct Group {
  std::vector<RuntimeValue> values;  // of the grouping keys, from the first row
  std::vector<Row> rows;
};

// The non-null argument values of one aggregate over a group, in row order;
// with `distinct`, only the first value of each key text.
ExecResult<ValueList> collect_values(const std::vector<Row>& rows, const Expr& argument, bool distinct,
                                     const Params& params) {
  ValueList out;
  std::set<std::string> seen;
  for (const Row& row : rows) {
    auto v = evaluate(argument, row, params);
    if (!v.ok()) return Err(ExecError(std::move(v).error()));
    // Nulls are skipped before the distinct check, so they never count: 3, null, 3 yields two
    // values, or one with `distinct`.
    if (v->is_null()) continue;
    if (distinct && !seen.insert(value_key(*v)).second) continue;
    out.push_back(std::move(v).value());
  }
  return out;
}

// The sum of numeric values: Integer while every value is one, Float from
// the first Float on. Integers add up exactly in 128 bits, so the total
// does not depend on their order; an integer sum fails only when its total
// leaves 64 bits, unless `total_to_float` (avg, whose result is a float
// anyway) takes it as a float.
ExecResult<RuntimeValue> numeric_sum(const ValueList& values, bool total_to_float) {
  bool float_mode = false;
  // A running total may leave 64 bits and come back: INT64_MAX, 1, -1 still ends as INT64_MAX.
  __int128 isum = 0;
  double fsum = 0;
  for (const RuntimeValue& v : values) {
    if (v.is(Kind::Integer)) {
      if (float_mode) {
        fsum += static_cast<double>(v.as_integer());
      } else {
        isum += v.as_integer();
      }
    } else if (v.is(Kind::Float)) {
      if (!float_mode) {
        float_mode = true;
        // The integer total so far carries over once: for 1, 2, 0.5 `isum` is 3, `fsum` starts at
        // 3.0 and ends at 3.5.
        fsum = static_cast<double>(isum);
      }
      fsum += v.as_float();
    } else {
      return Err(ExecError::runtime("sum/avg requires numeric values, got " + std::string(v.type_name())));
    }
  }
  if (float_mode) return RuntimeValue::floating(fsum);
  if (isum < INT64_MIN || isum > INT64_MAX) {
    if (total_to_float) return RuntimeValue::floating(static_cast<double>(isum));
    return Err(ExecError::runtime("sum/avg: attempt to add with overflow"));
  }
  return RuntimeValue::integer(static_cast<int64_t>(isum));
}

}  // namespace

ExecResult<RuntimeValue> aggregate_group(const std::vector<Row>& rows, const plan::AggregateItem& item,
                                         const Params& params) {
  const plan::AggregateFunction& f = item.function;
  if (!f.argument) {
    // count(*): every row.
    return RuntimeValue::integer(static_cast<int64_t>(rows.size()));
  }
  // Repeats cannot change a minimum or maximum, so those two skip the cost of building key texts.
  const bool distinct = f.distinct && f.kind != AggregateKind::Min && f.kind != AggregateKind::Max;
  ZORBEL_ASSIGN_OR_RETURN(ValueList values, collect_values(rows, *f.argument, distinct, params));
  switch (f.kind) {
    case AggregateKind::Count: return RuntimeValue::integer(static_cast<int64_t>(values.size()));
    case AggregateKind::Sum:
      if (values.empty()) return RuntimeValue::null();
      return numeric_sum(values, false);
    case AggregateKind::Avg: {
      if (values.empty()) return RuntimeValue::null();
      ZORBEL_ASSIGN_OR_RETURN(RuntimeValue sum, numeric_sum(values, true));
      // The divisor counts only the non-null values. For 1 and 2 the sum is Integer 3, and 3.0 /
      // 2.0 gives 1.5 rather than an integer quotient.
      double total = sum.is(Kind::Integer) ? static_cast<double>(sum.as_integer()) : sum.as_float();
      return RuntimeValue::floating(total / static_cast<double>(values.size()));
    }
    case AggregateKind::Min:
    case AggregateKind::Max: {
      if (values.empty()) return RuntimeValue::null();
      size_t best = 0;
      for (size_t i = 1; i < values.size(); ++i) {
        Ordering o = compare_values(values[best], values[i]);
        // Min replaces only on Greater and so keeps the first of equal values, while Max replaces
        // on everything else and keeps the last. For 2, 5, 5 Min stays at index 0 and Max moves to
        // 1, then 2.
        bool replace = f.kind == AggregateKind::Min ? o == Ordering::Greater : o != Ordering::Greater;
        if (replace) best = i;
      }
      return std::move(values[best]);
    }
    case AggregateKind::Collect: return RuntimeValue::list(std::move(values));
  }
  return RuntimeValue::null();
}

// Appends to `values` in the order of `keys`, so the caller passes an empty vector; after an error
// it may be partly filled.
ExecResult<GroupKey> group_key(const std::vector<plan::NamedExpr>& keys, const Row& row, const Params& params,
                               std::vector<RuntimeValue>& values) {
  GroupKey key;
  values.reserve(keys.size());
  for (const plan::NamedExpr& k : keys) {
    auto v = evaluate(k.expr, row, params);
    if (!v.ok()) return Err(ExecError(std::move(v).error()));
    std::string text = value_key(*v);
    // Joined texts can coincide: "a|" with "b" and "a" with "|b" both give "a||b|". The separate
    // list in `key.second` still tells them apart.
    key.first += text;
    key.first += '|';
    key.second.push_back(std::move(text));
    values.push_back(std::move(v).value());
  }
  return key;
}

ExecResult<Row> empty_aggregate_row(const std::vector<plan::AggregateItem>& aggregates, const Params& params) {
  Row row;
  for (const plan::AggregateItem& a : aggregates) {
    // With no rows no argument is evaluated: count gives 0, collect an empty list, and the others
    // null.
    ZORBEL_ASSIGN_OR_RETURN(RuntimeValue v, aggregate_group({}, a, params));
    row.insert_or_assign(a.alias, std::move(v));
  }
  return row;
}

ExecResult<std::vector<Row>> aggregate_rows(std::vector<Row> rows, const std::vector<plan::NamedExpr>& keys,
                                            const std::vector<plan::AggregateItem>& aggregates,
                                            const Params& params) {
  std::map<GroupKey, Group> groups;
  for (Row& row : rows) {
    std::vector<RuntimeValue> values;
    // The key is built before the row is moved into its group. Without grouping keys every row
    // gets the same empty key, so all land in one group.
    ZORBEL_ASSIGN_OR_RETURN(GroupKey key, group_key(keys, row, params, values));
    auto [it, inserted] = groups.try_emplace(std::move(key));
    if (inserted) it->second.values = std::move(values);
    it->second.rows.push_back(std::move(row));
  }
  std::vector<Row> out;
  // Only the case without keys needs a row made up here; with keys, no rows means no groups and an
  // empty result.
  if (keys.empty() && groups.empty()) {
    ZORBEL_ASSIGN_OR_RETURN(Row row, empty_aggregate_row(aggregates, params));
    out.push_back(std::move(row));
    return out;
  }
  out.reserve(groups.size());
  for (auto& [key, group] : groups) {
    Row row;
    // `group.values` holds one value per key in the same order, so `i` fits both. Aggregates are
    // written afterwards, so one that shares an alias with a key replaces the key's value.
    for (size_t i = 0; i < keys.size(); ++i) row.insert_or_assign(keys[i].alias, std::move(group.values[i]));
    for (const plan::AggregateItem& a : aggregates) {
      ZORBEL_ASSIGN_OR_RETURN(RuntimeValue v, aggregate_group(group.rows, a, params));
      row.insert_or_assign(a.alias, std::move(v));
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace zorbel
