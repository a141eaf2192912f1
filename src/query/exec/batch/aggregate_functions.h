// One aggregate function over the groups of a table's rows, computed a
// column at a time with the row executor's rules (integer sums exact until
// their total, which fails beyond 64 bits or turns to a float, min and max
// by the value order, DISTINCT by value key).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "query/exec/batch/aggregate_codes.h"
#include "query/exec/batch/table.h"
#include "query/exec/values/errors.h"
#include "query/plan/logical_plan.h"

namespace zorbel::batch {

// A running sum of one group, as the row executor adds its values in row
// order: integers while every value is one, floats from the first float
// on. Integers add up exactly in 128 bits, so their total does not depend
// on the order they come in (nor on how the rows are split into parts).
struct Sum {
  using VKind = RuntimeValue::Kind;
  __int128 isum = 0;
  double fsum = 0;
  int64_t values = 0;
  bool floats = false;
  enum class Fail : uint8_t { None, NotNumeric } fail = Fail::None;
  VKind not_numeric = VKind::Null;

  void add_int(int64_t v) {
    if (floats) {
      fsum += static_cast<double>(v);
    } else {
      isum += v;
    }
  }
  void add_float(double v) {
    if (!floats) {
      floats = true;
      fsum = static_cast<double>(isum);
    }
    fsum += v;
  }
  // Any value but Null.
  void add_value(const RuntimeValue& v) {
    if (v.is(VKind::Integer)) {
      add_int(v.as_integer());
    } else if (v.is(VKind::Float)) {
      add_float(v.as_float());
    } else {
      add_other(v.kind());
    }
  }
  void add_other(VKind kind) {
    fail = Fail::NotNumeric;
    not_numeric = kind;
  }
  // Whether the sum fails: a value that is not a number, or (for sum, not
  // avg, whose result is a float) an integer total beyond 64 bits.
  bool failed(bool avg) const {
    return fail != Fail::None || (!avg && !floats && (isum < INT64_MIN || isum > INT64_MAX));
  }
  ExecError failure() const {
    if (fail == Fail::None) return ExecError::runtime("sum/avg: attempt to add with overflow");
    return ExecError::runtime("sum/avg requires numeric values, got " +
                              std::string(RuntimeValue::kind_type_name(not_numeric)));
  }
  // The value of a sum that has not failed.
  RuntimeValue result(bool avg) const {
    if (values == 0) return RuntimeValue::null();
    if (!avg) return floats ? RuntimeValue::floating(fsum) : RuntimeValue::integer(static_cast<int64_t>(isum));
    const double total = floats ? fsum : static_cast<double>(isum);
    return RuntimeValue::floating(total / static_cast<double>(values));
  }
};

struct GroupValues {
  Column values;  // one cell per group, groups in order
  // The first group, in order, whose value fails, and its failure.
  uint32_t failed_group = UINT32_MAX;
  std::optional<ExecError> failure;
};

// `f` over every group: `groups.of_row` the group of each input row (all
// below `count`), `argument` the argument's cells over the input rows
// (null for count(*)).
GroupValues aggregate_groups(const plan::AggregateFunction& f, const Slot* argument, const Codes& groups,
                             uint32_t count);

}  // namespace zorbel::batch
