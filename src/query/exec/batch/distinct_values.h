// The values whose distinct ones `count(DISTINCT x)` counts, as slots of a
// table: the argument's value as one slot, or a list of items held apart,
// one slot an item, so that no list is built and no key text written.
#pragma once

#include <string>
#include <vector>

#include "query/exec/batch/table.h"
#include "query/exec/values/errors.h"
#include "query/parser/ast.h"

namespace zorbel::batch {

struct DistinctValues {
  // One slot per part of the value, named by `names`.
  Table table;
  std::vector<std::string> names;
  // Whether a row of Null in the one slot is a Null value (not counted);
  // a list is never Null, whatever its items hold.
  bool nullable = true;
};

// The value of `argument` on every row of `part`. A list of items, every
// item but one read as `part` holds it (a variable, a node's id, a
// property a slot holds), is kept item by item: two lists have equal value
// keys exactly when their items' cells do, item by item. Failures are the
// evaluator's, as evaluate_column gives them.
ExecResult<DistinctValues> distinct_values(const Expr& argument, const Table& part, const Params& params);

}  // namespace zorbel::batch
