// Grouping a block of rows at a time: keys and arguments computed from the
// input are evaluated over one block of rows at once, and each block's key
// cells are coded and its values added into their groups before the next
// block is read. No column of the whole input is made for a computed key,
// nor a group number per input row; columns the input holds are read where
// they are.
#pragma once

#include <optional>

#include "query/exec/batch/table.h"
#include "query/exec/row/walker.h"
#include "query/plan/logical_plan.h"

namespace zorbel::batch {

// The groups of `input` under `op` exactly as aggregate_table gives them,
// or nothing when the blocks do not cover `op` over `input`: a node or
// relationship as a key or read as a whole, a key or argument of mixed
// kinds in one block, DISTINCT, min, max, collect, any failure of an
// evaluation or a sum. aggregate_table then runs as it would.
std::optional<ExecResult<Table>> aggregate_blocks(const plan::Aggregate& op, const Table& input,
                                                  const walker::RunContext& ctx);

}  // namespace zorbel::batch
