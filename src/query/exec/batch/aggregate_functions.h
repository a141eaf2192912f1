// One aggregate function over the groups of a table's rows, computed a
// column at a time with the row executor's rules (integer sums that fail
// on overflow or turn to floats, min and max by the value order, DISTINCT
// by value key).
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
// on. For avg, an integer sum that leaves 64 bits turns to floats; `exact`
// holds the float sum of the integers so far for that turn.
struct Sum {
  using VKind = RuntimeValue::Kind;
  int64_t isum = 0;
  double fsum = 0;
  double exact = 0;
  int64_t values = 0;
  bool floats = false;
  enum class Fail : uint8_t { None, Overflow, NotNumeric } fail = Fail::None;
  VKind not_numeric = VKind::Null;

  void add_int(int64_t v, bool to_float) {
    if (floats) {
      fsum += static_cast<double>(v);
      return;
    }
    if (__builtin_add_overflow(isum, v, &isum)) {
      if (!to_float) {
        fail = Fail::Overflow;
        return;
      }
      floats = true;
      fsum = exact + static_cast<double>(v);
      return;
    }
    if (to_float) exact += static_cast<double>(v);
  }
  void add_float(double v) {
    if (!floats) {
      floats = true;
      fsum = static_cast<double>(isum);
    }
    fsum += v;
  }
  // Any value but Null.
  void add_value(const RuntimeValue& v, bool to_float) {
    if (v.is(VKind::Integer)) {
      add_int(v.as_integer(), to_float);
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
  ExecError failure() const {
    if (fail == Fail::Overflow) return ExecError::runtime("sum/avg: attempt to add with overflow");
    return ExecError::runtime("sum/avg requires numeric values, got " +
                              std::string(RuntimeValue::kind_type_name(not_numeric)));
  }
  RuntimeValue result(bool avg) const {
    if (values == 0) return RuntimeValue::null();
    if (!avg) return floats ? RuntimeValue::floating(fsum) : RuntimeValue::integer(isum);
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
