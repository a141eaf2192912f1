// The row executor: runs a reading logical plan against a snapshot and
// yields every operator's complete output as an owned list of rows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/exec/values/errors.h"
#include "query/exec/row/plan_analysis.h"
#include "query/exec/values/value.h"
#include "query/plan/logical_plan.h"
#include "storage/read/read.h"

namespace zorbel::walker {

// The most memory the rows of one operator may take (as approx_row_bytes
// counts it): its output, and for an expansion its walks in progress too.
// Beyond it the query fails instead of exhausting memory: cross products,
// chains of UNWIND and variable-length walks over cycles grow exponentially
// with the query's size.
inline constexpr std::size_t kMaxOperatorBytes = std::size_t{1} << 31;

// Counts the bytes of the rows an operator builds against a budget.
class RowBudget {
 public:
  RowBudget(std::size_t limit, std::string_view op) : limit_(limit), op_(op) {}
  // Adds `bytes`; fails with "<op> would hold more than N bytes of rows"
  // once the total exceeds the limit.
  ExecStatus add(std::size_t bytes);
  ExecStatus add_row(const Row& row) { return add(approx_row_bytes(row)); }
  void release(std::size_t bytes) { used_ = bytes > used_ ? 0 : used_ - bytes; }
  std::size_t used() const { return used_; }

 private:
  std::size_t limit_;
  std::string_view op_;
  std::size_t used_ = 0;
};

// The most steps one query's walks may take: every edge an expansion
// follows and every walk it extends is a step. Beyond it the query fails
// instead of holding the session for hours: a variable-length pattern over
// a cycle has no end short of its bound. Counts over joins of a few hops on
// graphs of millions of edges take some hundred million steps, and stay
// well inside it.
inline constexpr uint64_t kMaxQuerySteps = 2'000'000'000;

// Counts the steps of one query against a limit, and tells whether the
// caller has asked the query to stop (`cancelled`, set by another thread).
class WorkBudget {
 public:
  explicit WorkBudget(uint64_t limit = kMaxQuerySteps, const std::atomic<bool>* cancelled = nullptr)
      : limit_(limit), cancelled_(cancelled) {}
  // Adds `steps`; fails with "query would take more than N steps ..." once
  // the total exceeds the limit, and with "query cancelled" once the query
  // is cancelled.
  ExecStatus add(uint64_t steps);
  // Fails with "query cancelled" once the query is cancelled.
  ExecStatus check_cancelled() const;
  uint64_t used() const { return used_; }

 private:
  uint64_t limit_;
  const std::atomic<bool>* cancelled_;
  uint64_t used_ = 0;
};

// The deepest operator tree run. The executor recurses once per operator;
// a deeper plan fails instead of exhausting the stack.
inline constexpr std::size_t kMaxPlanDepth = 1000;

// The properties the plan reads of some variables' values, ascending by
// name; of a variable not in the map it may read any.
using PropertyReads = std::map<std::string, std::vector<std::string>, std::less<>>;

// What every operator of one run shares.
struct RunContext {
  const Snapshot& snapshot;
  const Params& params;
  // The current input row of the enclosing SemiApply, AntiSemiApply,
  // PatternList or OptionalApply; read only by Argument.
  const Row* outer = nullptr;
  // The names the plan's expressions read (referenced_variables).
  const VariableSet& referenced;
  // The memory budget of each operator's rows.
  std::size_t operator_bytes = kMaxOperatorBytes;
  // Operators above the one being run.
  std::size_t depth = 0;
  // The steps of the whole query; absent: each top-level run counts its own.
  WorkBudget* work = nullptr;
  // What the plan reads of its variables' properties; absent: everything.
  const PropertyReads* property_reads = nullptr;
};

// Fails when `depth` operators are already above the one to run.
ExecStatus check_plan_depth(std::size_t depth);

// `ctx` for the operators `levels` below the one it was made for.
inline RunContext deeper(const RunContext& ctx, std::size_t levels = 1) {
  RunContext out = ctx;
  out.depth += levels;
  return out;
}

// The properties of `variable` that `ctx` says the plan reads: nothing for
// all of them.
const std::vector<std::string>* properties_read(const RunContext& ctx, const std::string& variable);

// Runs `plan` and everything below it.
ExecResult<std::vector<Row>> execute_operator(const plan::LogicalPlan& plan, const Snapshot& snapshot,
                                              const Params& params, const Row* outer,
                                              const VariableSet& referenced);
ExecResult<std::vector<Row>> execute_operator(const plan::LogicalPlan& plan, const RunContext& ctx);

// The one row of an Argument: the outer row's bindings of its variables.
ExecResult<std::vector<Row>> argument_rows(const plan::Argument& op, const RunContext& ctx);
// The apply operators over the rows of their input: the subplan runs once
// per row, by this executor, with the row as its outer row.
ExecResult<std::vector<Row>> semi_apply_rows(const plan::SemiApply& op, std::vector<Row> input,
                                             const RunContext& ctx);
ExecResult<std::vector<Row>> pattern_list_rows(const plan::PatternList& op, std::vector<Row> input,
                                               const RunContext& ctx);
ExecResult<std::vector<Row>> optional_apply_rows(const plan::OptionalApply& op, std::vector<Row> input,
                                                 const RunContext& ctx);

// UNWIND and the rows a filter keeps over the rows of their input; the
// rows of a UNION of two inputs.
ExecResult<std::vector<Row>> filter_rows(const plan::Filter& op, std::vector<Row> input, const RunContext& ctx);
ExecResult<std::vector<Row>> unwind_rows(const plan::Unwind& op, std::vector<Row> input, const RunContext& ctx);
std::vector<Row> union_rows(const plan::Union& op, std::vector<Row> left, std::vector<Row> right);

// execute_operator with the referenced variables of `plan` itself.
ExecResult<std::vector<Row>> execute_rows(const plan::LogicalPlan& plan, const Snapshot& snapshot,
                                          const Params& params, const Row* outer);

// Runs the input of a LIMIT without ORDER BY, stopping label scans and
// expansions once `bound` rows exist (the result may still exceed it).
ExecResult<std::vector<Row>> execute_limited(const plan::LogicalPlan& plan, const RunContext& ctx,
                                             uint64_t bound);

// Whether an expansion must read its relationships' properties: the query
// reads its relationship variable or its path variable.
bool edge_properties_flag(const plan::Expand& op, const RunContext& ctx);

}  // namespace zorbel::walker
