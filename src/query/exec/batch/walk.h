// Variable-length expansion over tables: the walks of min..max hops from
// each input row's source, made a chunk of rows at a time so that a sink
// (a count, DISTINCT, a LIMIT) holds what it keeps rather than every row.
// The rows, their order, the steps counted against the query's work budget
// and the failures are the row executor's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "query/exec/batch/expand.h"
#include "query/exec/batch/table.h"
#include "query/exec/row/walker.h"
#include "query/plan/logical_plan.h"

namespace zorbel::batch {

// Whether Walks runs `op`: a variable-length expansion (any bounds but
// exactly one hop) to a fresh destination, without a shortest-path mode
// or a path variable.
bool walk_supported(const plan::Expand& op);

// The rows of a variable-length expansion of `input`, in chunks. Per input
// row: the zero-length row (min 0), then the rows of each walk length in
// turn, each length's walks in the order of their edges hop by hop; an
// optional expansion's input row without a walk gives one row with the
// new bindings Null. Walks are followed depth first, one length at a time,
// so what is held is one walk's edges per hop and the chunk being made.
class Walks {
 public:
  // `reads`: what the plan reads of the destination (absent: everything).
  // `input`, `ctx` and `op` must outlive the walks. With `distinct`, for a
  // consumer that keeps only distinct rows: of the rows of one input row
  // that bind the same end, only the first (their steps still counted).
  Walks(const plan::Expand& op, const Table& input, const walker::RunContext& ctx, const BindingReads* reads,
        bool distinct = false);
  ~Walks();
  Walks(const Walks&) = delete;
  Walks& operator=(const Walks&) = delete;

  // The next chunk of rows, at most `rows` of them, ending where the
  // current input row's walks end with `row_end`; nothing once every walk
  // is made (the first call gives a table, empty or not).
  ExecResult<std::optional<Table>> next(std::size_t rows, bool row_end = false);
  // Whether the walks of an input row are part made.
  bool mid_row() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The rows of a chunk that the budget of one operator's rows takes, for
// sinks that hold little of each chunk.
std::size_t walk_chunk_rows(std::size_t operator_bytes);

// Every row of the expansion in one table, held against the byte budget
// of one operator's rows as the row executor's are; with `row_limit`, no
// more chunks once it holds that many rows.
ExecResult<Table> walk_table(const plan::Expand& op, const Table& input, const walker::RunContext& ctx,
                             const BindingReads* reads, std::optional<uint64_t> row_limit);

}  // namespace zorbel::batch
