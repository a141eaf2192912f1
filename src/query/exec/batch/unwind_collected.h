// UNWIND of the lists a grouping collects, without making the lists: a
// group's list unwinds to the values of the group's rows that are not
// Null, in row order, the groups in the order they are first met. The
// rows are those of the grouping's input, regrouped.
#pragma once

#include <optional>

#include "query/exec/batch/table.h"
#include "query/exec/row/walker.h"
#include "query/plan/logical_plan.h"

namespace zorbel::batch {

// The grouping whose lists `op` unwinds, when nothing above `op` reads the
// lists (`read_above`: the names the operators above read): `op` unwinds
// a binding that a fresh projection passes from a grouping by bound
// variables whose one aggregate collects an expression (not a bare
// binding), the projection passing the keys and the lists once. Else
// nothing.
const plan::Aggregate* collecting_grouping(const plan::Unwind& op, const VariableSet& read_above);

// The rows `op` makes of the lists that `grouping` (from
// collecting_grouping) collects over `input`, its input rows: they bind
// the projection's names but the lists', and `op`'s alias. Their bytes
// count against the budget of UNWIND's rows. Nothing when a key or the
// collected value cannot be read by column (the grouping then runs as it
// is).
ExecResult<std::optional<Table>> unwind_collected(const plan::Unwind& op, const plan::Aggregate& grouping,
                                                  const Table& input, const walker::RunContext& ctx);

}  // namespace zorbel::batch
