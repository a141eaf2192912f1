/*
 * Sets up and starts a reading plan's run on the row, factorised or batch executor. Each run
 * builds its own work budget and context on the stack and derives from the plan which properties
 * each variable needs, so that an executor can leave the rest unread. The switches come from the
 * environment and steer both the optimiser and the caller's choice of executor.
 */
#include "query/driver/read_executor.h"

#include "query/exec/batch/executor.h"
#include "query/exec/factor/executor.h"
#include "query/exec/row/walker.h"
#include "query/optimize/optimizer.h"
#include "query/optimize/plan_walk.h"
#include "query/optimize/required_properties.h"

namespace zorbel::driver {

bool factorised_executor_available() { return true; }

walker::PropertyReads property_reads(const plan::LogicalPlan& plan) {
  plan::RequiredProperties required;
  plan::collect_required_properties(plan, required);
  walker::PropertyReads reads;
  for (auto& [variable, need] : required) {
    // Variables needed whole get no entry, since a plain list of names could not say "all".
    if (!need.all) reads.emplace(variable, std::vector<std::string>(need.names.begin(), need.names.end()));
  }
  return reads;
}

QuerySwitches read_query_switches(bool writes) {
  QuerySwitches s;
  const bool wcoj = plan::env_switch_on("ZORBEL_WCOJ");
  s.factorize = plan::factorize_enabled();
  s.columnar = !plan::env_switch_on("ZORBEL_ROW_RESULTS");
  // Cyclic patterns are joined by intersection unless every read is to run
  // through the row executor. The write path runs no multiway join, and
  // only the factorised executor runs one.
  s.multiway_join = ((wcoj && s.factorize) || s.columnar) && !writes && factorised_executor_available();
  return s;
}

bool runs_factorised(const plan::LogicalPlan& plan, const QuerySwitches& switches) {
  return switches.factorize || plan::holds_any<plan::MultiwayJoin>(plan);
}

ExecResult<std::vector<Row>> execute_read(const plan::LogicalPlan& plan, const Snapshot& snapshot,
                                          const Params& params, const VariableSet& referenced,
                                          bool factorize, std::size_t operator_bytes,
                                          const std::atomic<bool>* cancelled) {
  walker::WorkBudget work(walker::kMaxQuerySteps, cancelled);
  walker::RunContext ctx{snapshot, params, nullptr, referenced, operator_bytes};
  // The context holds plain pointers to work and, below, to reads, so both locals must live until
  // the executor has returned.
  ctx.work = &work;
  const walker::PropertyReads reads = property_reads(plan);
  ctx.property_reads = &reads;
  if (!factorize) return walker::execute_operator(plan, ctx);
  ZORBEL_ASSIGN_OR_RETURN(FactorisedResult result,
                          walker::execute_factor(plan, walker::FactorContext{ctx, kMaxFactors}));
  return FactorisedResult::rows(result);
}

ExecResult<batch::Table> execute_read_table(const plan::LogicalPlan& plan, const Snapshot& snapshot,
                                            const Params& params, const VariableSet& referenced,
                                            std::size_t operator_bytes, const std::atomic<bool>* cancelled) {
  walker::WorkBudget work(walker::kMaxQuerySteps, cancelled);
  walker::RunContext ctx{snapshot, params, nullptr, referenced, operator_bytes};
  ctx.work = &work;
  // Parts of the plan that the row executor runs read what the plan reads.
  const walker::PropertyReads reads = property_reads(plan);
  ctx.property_reads = &reads;
  return batch::execute_table(plan, ctx, plan_binding_reads(plan));
}

batch::BindingReads plan_binding_reads(const plan::LogicalPlan& plan) {
  plan::RequiredProperties needs;
  plan::collect_required_properties(plan, needs);
  batch::BindingReads reads;
  // Unlike in property_reads, variables read whole stay in the map, marked by the flag. The names
  // can be moved out because needs is a local that is about to go.
  for (auto& [name, need] : needs) reads.emplace(name, batch::PropertyReads{need.all, std::move(need.names)});
  return reads;
}

}  // namespace zorbel::driver
