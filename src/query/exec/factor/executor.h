// The factorised executor: runs a reading logical plan like the row executor,
// but passes FactorisedResults between operators, so that expansions and
// joins store shared prefixes once. It alone runs MultiwayJoin.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "query/exec/values/errors.h"
#include "query/exec/factor/factor.h"
#include "query/exec/row/plan_analysis.h"
#include "query/exec/values/value.h"
#include "query/exec/row/walker.h"
#include "query/plan/logical_plan.h"
#include "storage/read/read.h"

namespace zorbel::walker {

// Counts what one operator appends to a result: the bytes of its factors and
// row entries against the operator's byte budget (with the row executor's
// error), and the factors against the most a result may index.
class FactorBudget {
 public:
  FactorBudget(std::size_t byte_limit, std::size_t max_factors, std::string_view op)
      : bytes_(byte_limit, op), max_factors_(max_factors), op_(op) {}

  // Charges `factor`, about to be appended to a list now `list_size` long.
  ExecStatus add_factor(const Factor& factor, std::size_t list_size);
  // Charges `count` more entries of a row list.
  ExecStatus add_rows(std::size_t count);
  ExecStatus add_bytes(std::size_t bytes) { return bytes_.add(bytes); }
  // Fails unless a list may grow to `list_size` factors.
  ExecStatus check_count(std::size_t list_size) const;

 private:
  RowBudget bytes_;
  std::size_t max_factors_;
  std::string_view op_;
};

// The plan run: the row executor's context and the factor limit.
struct FactorContext {
  RunContext run;
  std::size_t max_factors = kMaxFactors;
};

// Runs `plan` and everything below it. `outer` is the current row of an
// enclosing correlated subplan (none from the driver); `referenced` the
// names the whole plan's expressions read.
ExecResult<FactorisedResult> execute_factor(const plan::LogicalPlan& plan, const Row* outer,
                                            const Snapshot& snapshot, const Params& params,
                                            const VariableSet& referenced);
ExecResult<FactorisedResult> execute_factor(const plan::LogicalPlan& plan, const FactorContext& ctx);

// Expand and OptionalExpand over a factorised input: one factor per hop
// below the factor it came from. Expansions with a path variable or a
// shortest-path search run through the row executor's expansion.
ExecResult<FactorisedResult> execute_expand_factor(const plan::Expand& op, FactorisedResult input,
                                                   const FactorContext& ctx);

// Grouping with aggregates, as aggregate_rows does it over the rows of `in`.
ExecResult<FactorisedResult> aggregate_factor(const plan::Aggregate& op, const FactorisedResult& in,
                                              const Params& params);

// Runs one input plan of an operator in the factorised executor.
using PlanRunner = std::function<ExecResult<FactorisedResult>(const plan::LogicalPlan&)>;

// The worst-case-optimal join of a MultiwayJoin operator: one row per
// assignment of its variables and combination of matching edges. Nodes
// hold the properties `reads` says the plan reads of them (all: null).
ExecResult<FactorisedResult> execute_multiway_join_factor(const plan::MultiwayJoin& op, const Snapshot& snapshot,
                                                          FactorBudget& budget, const PropertyReads* reads);
// The number of rows the join gives, counted without binding them where the
// plan allows (else bound against `budget` and counted).
ExecResult<uint64_t> count_multiway_join_rows(const plan::MultiwayJoin& op, const Snapshot& snapshot,
                                              FactorBudget& budget, const PropertyReads* reads);

}  // namespace zorbel::walker
