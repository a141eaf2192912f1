// The write executor: evaluates the operators from the root down to the
// writing ones itself, runs the writing clauses row by row, and hands
// reading subtrees to the row executor on a snapshot that shows what the
// query staged so far.
#include "query/exec/write/writer.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "query/exec/row/aggregate.h"
#include "query/exec/row/graph_reads.h"
#include "query/exec/values/compare.h"
#include "query/exec/eval/expr.h"
#include "query/exec/eval/functions.h"
#include "query/exec/row/order.h"
#include "query/exec/row/plan_analysis.h"
#include "query/exec/row/project.h"
#include "query/exec/row/walker.h"
#include "query/exec/write/state.h"
#include "query/exec/write/steps.h"

namespace zorbel::writer {

namespace {

using namespace plan;
using Rows = std::vector<Row>;

struct Run {
  WriteState& state;
  const Params& params;
  // The names the whole plan reads: a subtree run by the row executor binds
  // what the operators above it read too.
  const VariableSet& referenced;
  // Set by another thread to stop the query.
  const std::atomic<bool>* cancelled;

  // Fails with "query cancelled" once the query is cancelled.
  ExecStatus check_cancelled() const { return walker::WorkBudget(0, cancelled).check_cancelled(); }
};

ExecResult<Rows> run(const LogicalPlan& plan, Run& r, std::size_t depth);

// Runs a reading subtree in the row executor, which counts its steps
// afresh for each call and stops once the query is cancelled.
ExecResult<Rows> read_rows(const LogicalPlan& plan, const Snapshot& snapshot, const Row* outer, const Run& r) {
  walker::WorkBudget work(walker::kMaxQuerySteps, r.cancelled);
  walker::RunContext ctx{snapshot, r.params, outer, r.referenced};
  ctx.work = &work;
  return walker::execute_operator(plan, ctx);
}

// Whether a reading subtree needs this executor: it writes, or it looks
// nodes up by property, which this executor serves from an index of the
// query instead of a scan per row. Correlated subplans are not entered:
// they never write.
bool needs_writer(const LogicalPlan& plan) {
  switch (plan.kind()) {
    case PlanKind::Create:
    case PlanKind::Merge:
    case PlanKind::Set:
    case PlanKind::Remove:
    case PlanKind::Delete:
    case PlanKind::NodeByPropertyValue: return true;
    case PlanKind::SemiApply: return needs_writer(*plan.as<SemiApply>()->input);
    case PlanKind::PatternList: return needs_writer(*plan.as<PatternList>()->input);
    case PlanKind::OptionalApply: return needs_writer(*plan.as<OptionalApply>()->input);
    default:
      for (const LogicalPlan* child : plan.children()) {
        if (needs_writer(*child)) return true;
      }
      return false;
  }
}

// The slots of the inputs this executor runs for a reading operator: the
// inputs of row-wise operators, never a correlated subplan.
std::vector<PlanBox*> row_inputs(LogicalPlan& plan) {
  switch (plan.kind()) {
    case PlanKind::Expand: return {&plan.as<Expand>()->input};
    case PlanKind::SemiApply: return {&plan.as<SemiApply>()->input};
    case PlanKind::PatternList: return {&plan.as<PatternList>()->input};
    case PlanKind::OptionalApply: return {&plan.as<OptionalApply>()->input};
    case PlanKind::HashJoin: return {&plan.as<HashJoin>()->left, &plan.as<HashJoin>()->right};
    case PlanKind::HashSemiJoin: return {&plan.as<HashSemiJoin>()->left, &plan.as<HashSemiJoin>()->right};
    default: return {};
  }
}

// A reading operator whose input this executor must run: the input runs
// here, and the operator runs in the row executor once per input row, with
// the input replaced by an argument that yields that row.
ExecResult<Rows> run_over_rows(const LogicalPlan& plan, Run& r, std::size_t depth) {
  LogicalPlan copy = plan.clone();
  std::vector<PlanBox*> slots = row_inputs(copy);
  PlanBox* slot = nullptr;
  for (PlanBox* s : slots) {
    if (!needs_writer(**s)) continue;
    if (slot != nullptr) {
      return Err(ExecError::runtime(std::string(plan.name()) + " with writing clauses on both inputs is not supported"));
    }
    slot = s;
  }
  if (slot == nullptr) {
    return Err(ExecError::runtime(std::string(plan.name()) + " cannot run writing clauses below it"));
  }
  ZORBEL_ASSIGN_OR_RETURN(Rows input, run(**slot, r, depth + 1));
  std::set<std::string> names;
  for (const Row& row : input) {
    for (const auto& [name, value] : row) names.insert(name);
  }
  *slot = PlanBox(LogicalPlan(Argument{std::vector<std::string>(names.begin(), names.end())}));
  Rows out;
  const Snapshot snapshot = r.state.current();
  for (const Row& row : input) {
    ZORBEL_ASSIGN_OR_RETURN(Rows part, read_rows(copy, snapshot, &row, r));
    for (Row& p : part) out.push_back(std::move(p));
  }
  return out;
}

ExecResult<Rows> delegate(const LogicalPlan& plan, Run& r, std::size_t depth) {
  if (needs_writer(plan)) return run_over_rows(plan, r, depth);
  const Snapshot snapshot = r.state.current();
  return read_rows(plan, snapshot, nullptr, r);
}

// Reads the nodes of `label` that `id` names on the rows ahead, in one
// batch, when every row names one; the rows then find them read. A row that
// names none, or a read that fails, is left to the rows, which report it in
// their order.
void read_ahead(const std::string& label, const Expr& id, const Rows& rows, Run& r) {
  if (rows.size() < 2) return;
  std::vector<NodeId> ids;
  ids.reserve(rows.size());
  for (const Row& row : rows) {
    auto v = evaluate(id, row, r.params);
    if (!v.ok()) return;
    auto named = node_id_from_value(*v, id.span);
    if (!named.ok()) return;
    ids.push_back(*named);
  }
  ExecStatus read = r.state.prefetch_nodes(label, ids);
  (void)read;
}

ExecResult<Rows> node_by_id(const NodeById& op, Run& r, std::size_t depth) {
  ZORBEL_ASSIGN_OR_RETURN(Rows input, run(*op.input, r, depth + 1));
  if (op.label) read_ahead(*op.label, op.id, input, r);
  Rows out;
  out.reserve(input.size());
  std::vector<std::string> labels;
  if (op.label) labels.push_back(*op.label);
  for (Row& row : input) {
    ZORBEL_ASSIGN_OR_RETURN(RuntimeValue v, evaluate(op.id, row, r.params));
    ZORBEL_ASSIGN_OR_RETURN(NodeId id, node_id_from_value(v, op.id.span));
    if (!op.label) labels = graph_reads::all_labels(r.state.current());
    for (std::size_t k = 0; k < labels.size(); ++k) {
      ZORBEL_ASSIGN_OR_RETURN(std::optional<ValueMap> properties, r.state.node_values(labels[k], id));
      if (!properties) continue;
      Row bound = k + 1 == labels.size() ? std::move(row) : row;
      bound.insert_or_assign(op.alias, RuntimeValue::node(NodeValue{id, labels[k], std::move(*properties)}));
      out.push_back(std::move(bound));
    }
  }
  return out;
}

ExecResult<Rows> node_by_property(const NodeByPropertyValue& op, Run& r, std::size_t depth) {
  ZORBEL_ASSIGN_OR_RETURN(Rows input, run(*op.input, r, depth + 1));
  Rows out;
  out.reserve(input.size());
  for (Row& row : input) {
    ZORBEL_ASSIGN_OR_RETURN(RuntimeValue v, evaluate(op.value, row, r.params));
    ZORBEL_ASSIGN_OR_RETURN(std::vector<NodeView> found,
                            r.state.nodes_by_property(op.label, op.property, v, input.size()));
    for (NodeView& node : found) {
      auto p = node.properties.find(op.property);
      if (p == node.properties.end() || !values_equal(runtime_value_from_property(p->second), v)) continue;
      row.insert_or_assign(op.alias, RuntimeValue::node(property_entries(std::move(node))));
      out.push_back(std::move(row));
      break;
    }
  }
  return out;
}

// Runs the input of `op`, then the row executor's `rows` over its rows:
// operators that read nothing of the store, so that the committed snapshot
// serves as well as one holding what the query staged.
template <typename Op, typename Then>
ExecResult<Rows> over_input(const Op& op, Run& r, std::size_t depth, Then&& rows) {
  ZORBEL_ASSIGN_OR_RETURN(Rows input, run(*op.input, r, depth + 1));
  walker::WorkBudget work(walker::kMaxQuerySteps, r.cancelled);
  walker::RunContext ctx{r.state.committed(), r.params, nullptr, r.referenced};
  ctx.work = &work;
  return rows(op, std::move(input), ctx);
}

using Names = std::set<std::string>;

// The names an operator's projection items bind to a copy of a whole-node
// variable of its input.
void add_copied(const std::vector<NamedExpr>& items, const Names& input, Names& out) {
  for (const NamedExpr& item : items) {
    const auto* v = item.expr.as<expr::Variable>();
    if (v != nullptr && input.count(v->name.name)) out.insert(item.alias);
  }
}

// The variables that every row of `plan` binds, when it binds them to a
// node, to the node's whole record as the query saw it at the read: bound by
// a scan that reads every property or by a lookup by id or property, and not
// rebound by an operator above it. Writes of the query to such a node after
// the read reach the row through refresh_row and the SET and REMOVE steps,
// so those steps can build on the bound copy instead of reading the node
// again. Anything not known to keep the copy whole leaves the set.
Names whole_node_variables(const LogicalPlan& plan) {
  switch (plan.kind()) {
    case PlanKind::NodeScan: {
      const NodeScan& op = *plan.as<NodeScan>();
      if (op.fetch) return {};
      return {op.alias};
    }
    case PlanKind::NodeById: {
      Names out = whole_node_variables(*plan.as<NodeById>()->input);
      out.insert(plan.as<NodeById>()->alias);
      return out;
    }
    case PlanKind::NodeByPropertyValue: {
      Names out = whole_node_variables(*plan.as<NodeByPropertyValue>()->input);
      out.insert(plan.as<NodeByPropertyValue>()->alias);
      return out;
    }
    case PlanKind::Expand: {
      const Expand& op = *plan.as<Expand>();
      Names out = whole_node_variables(*op.input);
      out.erase(op.destination);
      if (op.edge_variable) out.erase(*op.edge_variable);
      if (op.path_variable) out.erase(*op.path_variable);
      return out;
    }
    case PlanKind::Filter: return whole_node_variables(*plan.as<Filter>()->input);
    case PlanKind::TopN: return whole_node_variables(*plan.as<TopN>()->input);
    case PlanKind::Distinct: return whole_node_variables(*plan.as<Distinct>()->input);
    case PlanKind::SemiApply: return whole_node_variables(*plan.as<SemiApply>()->input);
    case PlanKind::HashSemiJoin: return whole_node_variables(*plan.as<HashSemiJoin>()->left);
    case PlanKind::Project: {
      const Project& op = *plan.as<Project>();
      const Names input = whole_node_variables(*op.input);
      Names out;
      if (!op.fresh_row) {
        out = input;
        for (const NamedExpr& item : op.items) out.erase(item.alias);
      }
      add_copied(op.items, input, out);
      return out;
    }
    case PlanKind::Aggregate: {
      const Aggregate& op = *plan.as<Aggregate>();
      Names out;
      add_copied(op.keys, whole_node_variables(*op.input), out);
      return out;
    }
    case PlanKind::Union: {
      const Union& op = *plan.as<Union>();
      const Names left = whole_node_variables(*op.left);
      const Names right = whole_node_variables(*op.right);
      Names out;
      for (const std::string& name : left) {
        if (right.count(name)) out.insert(name);
      }
      return out;
    }
    case PlanKind::Unwind: {
      Names out = whole_node_variables(*plan.as<Unwind>()->input);
      out.erase(plan.as<Unwind>()->alias);
      return out;
    }
    case PlanKind::PatternList: {
      Names out = whole_node_variables(*plan.as<PatternList>()->input);
      out.erase(plan.as<PatternList>()->alias);
      return out;
    }
    case PlanKind::Create:
    case PlanKind::Merge: {
      const bool create = plan.kind() == PlanKind::Create;
      Names out = whole_node_variables(create ? *plan.as<Create>()->input : *plan.as<Merge>()->input);
      for (const CreateItem& item : create ? plan.as<Create>()->items : plan.as<Merge>()->pattern) {
        if (const auto* n = std::get_if<CreateNode>(&item)) {
          out.erase(n->variable);
        } else if (const auto& rel = std::get<CreateRelationship>(item); rel.variable) {
          out.erase(*rel.variable);
        }
      }
      return out;
    }
    case PlanKind::Set: return whole_node_variables(*plan.as<Set>()->input);
    case PlanKind::Remove: return whole_node_variables(*plan.as<Remove>()->input);
    case PlanKind::Delete: return whole_node_variables(*plan.as<Delete>()->input);
    default: return {};
  }
}

// The variables whose stored nodes SET or REMOVE items update.
template <typename Items>
std::vector<std::string> target_variables(const Items& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::visit([&](const auto& x) { out.push_back(x.variable); }, item);
  }
  return out;
}

ExecResult<Rows> create(const Create& op, Run& r, std::size_t depth) {
  ZORBEL_ASSIGN_OR_RETURN(Rows input, run(*op.input, r, depth + 1));
  Rows out;
  out.reserve(input.size());
  for (Row& row : input) {
    ZORBEL_TRY(r.check_cancelled());
    ZORBEL_TRY(r.state.refresh_row(row));
    ZORBEL_ASSIGN_OR_RETURN(Row done, create_step(op.items, std::move(row), r.state, r.params));
    out.push_back(std::move(done));
  }
  return out;
}

ExecResult<Rows> merge(const Merge& op, Run& r, std::size_t depth) {
  ZORBEL_ASSIGN_OR_RETURN(Rows input, run(*op.input, r, depth + 1));
  Rows out;
  out.reserve(input.size());
  for (Row& row : input) {
    ZORBEL_TRY(r.check_cancelled());
    ZORBEL_TRY(r.state.refresh_row(row));
    ZORBEL_ASSIGN_OR_RETURN(Rows done, merge_step(op, std::move(row), r.state, r.params, input.size()));
    for (Row& d : done) out.push_back(std::move(d));
  }
  return out;
}

// The SET or REMOVE items of an operator with, for each, whether its
// variable is bound to whole nodes; and the other variables, whose stored
// nodes are read ahead.
template <typename Items>
std::vector<bool> whole_targets(const Items& items, const LogicalPlan& input, std::vector<std::string>& others) {
  const Names whole = whole_node_variables(input);
  std::vector<bool> out;
  for (const std::string& variable : target_variables(items)) {
    const bool is_whole = whole.count(variable) != 0;
    out.push_back(is_whole);
    if (!is_whole) others.push_back(variable);
  }
  return out;
}

// The variable of a plan whose rows bind that one variable, each to a node
// no other row binds: a label scan, filtered or not.
std::optional<std::string> one_node_per_row(const LogicalPlan& plan) {
  switch (plan.kind()) {
    case PlanKind::NodeScan: return plan.as<NodeScan>()->alias;
    case PlanKind::Filter: return one_node_per_row(*plan.as<Filter>()->input);
    default: return std::nullopt;
  }
}

// Whether the SET items can run for all rows at once (set_distinct_nodes):
// they assign properties of the one variable of rows that each bind another
// node, bound whole, and the query has written nothing before them.
bool set_runs_at_once(const Set& op, const Rows& input, const WriteState& state) {
  constexpr std::size_t kFromRows = 4096;
  if (input.size() < kFromRows || state.any_node_written() || state.any_edge_written()) return false;
  const std::optional<std::string> variable = one_node_per_row(*op.input);
  if (!variable || whole_node_variables(*op.input).count(*variable) == 0) return false;
  return std::all_of(op.items.begin(), op.items.end(), [&](const PlanSetItem& item) {
    const auto* set = std::get_if<SetProperty>(&item);
    return set != nullptr && set->variable == *variable;
  });
}

// The label scan below a plan of filters only, or none; `filters` takes the
// filters' predicates, innermost first.
const NodeScan* filtered_scan(const LogicalPlan& plan, std::vector<const Expr*>& filters) {
  if (plan.kind() == PlanKind::NodeScan) {
    const NodeScan* scan = plan.as<NodeScan>();
    return scan->label && !scan->fetch ? scan : nullptr;
  }
  if (plan.kind() != PlanKind::Filter) return nullptr;
  const NodeScan* scan = filtered_scan(*plan.as<Filter>()->input, filters);
  if (scan != nullptr) filters.push_back(&plan.as<Filter>()->predicate);
  return scan;
}

// A SET at the root of the plan: its rows are not read, as the query has no
// RETURN. Over a label scan, filtered or not, with items that all assign
// properties of its variable, before the query wrote anything, it runs
// without rows (set_scanned_nodes).
bool set_without_rows(const Set& op, std::size_t depth, const WriteState& state, std::vector<const Expr*>& filters,
                      const NodeScan*& scan) {
  if (depth != 0 || state.any_node_written() || state.any_edge_written()) return false;
  scan = filtered_scan(*op.input, filters);
  if (scan == nullptr) return false;
  return std::all_of(op.items.begin(), op.items.end(), [&](const PlanSetItem& item) {
    const auto* set = std::get_if<SetProperty>(&item);
    return set != nullptr && set->variable == scan->alias;
  });
}

ExecResult<Rows> set(const Set& op, Run& r, std::size_t depth) {
  std::vector<const Expr*> filters;
  const NodeScan* scan = nullptr;
  if (set_without_rows(op, depth, r.state, filters, scan)) {
    ZORBEL_TRY(set_scanned_nodes(*scan, *op.input, filters, op.items, r.state, r.params));
    return Rows();
  }
  ZORBEL_ASSIGN_OR_RETURN(Rows input, run(*op.input, r, depth + 1));
  if (set_runs_at_once(op, input, r.state)) {
    const std::string& variable = std::get<SetProperty>(op.items.front()).variable;
    ZORBEL_TRY(set_distinct_nodes(op.items, variable, input, r.state, r.params));
    return input;
  }
  std::vector<std::string> others;
  const std::vector<bool> whole = whole_targets(op.items, *op.input, others);
  ZORBEL_TRY(prefetch_set_targets(input, others, r.state));
  for (Row& row : input) {
    ZORBEL_TRY(r.check_cancelled());
    ZORBEL_TRY(r.state.refresh_row(row));
    for (std::size_t i = 0; i < op.items.size(); ++i) {
      ZORBEL_ASSIGN_OR_RETURN(row, set_step(op.items[i], std::move(row), r.state, r.params, whole[i]));
    }
  }
  return input;
}

ExecResult<Rows> remove(const Remove& op, Run& r, std::size_t depth) {
  ZORBEL_ASSIGN_OR_RETURN(Rows input, run(*op.input, r, depth + 1));
  std::vector<std::string> others;
  const std::vector<bool> whole = whole_targets(op.items, *op.input, others);
  ZORBEL_TRY(prefetch_set_targets(input, others, r.state));
  for (Row& row : input) {
    ZORBEL_TRY(r.check_cancelled());
    ZORBEL_TRY(r.state.refresh_row(row));
    for (std::size_t i = 0; i < op.items.size(); ++i) {
      ZORBEL_ASSIGN_OR_RETURN(row, remove_step(op.items[i], std::move(row), r.state, whole[i]));
    }
  }
  return input;
}

ExecResult<Rows> remove_targets(const Delete& op, Run& r, std::size_t depth) {
  ZORBEL_ASSIGN_OR_RETURN(Rows input, run(*op.input, r, depth + 1));
  for (Row& row : input) {
    ZORBEL_TRY(r.check_cancelled());
    ZORBEL_TRY(r.state.refresh_row(row));
    for (const Expr& target : op.targets) ZORBEL_TRY(delete_step(target, row, op.detach, r.state, r.params));
  }
  return input;
}

ExecResult<Rows> run(const LogicalPlan& plan, Run& r, std::size_t depth) {
  if (depth >= walker::kMaxPlanDepth) {
    return Err(ExecError::runtime("plan is deeper than " + std::to_string(walker::kMaxPlanDepth) + " operators"));
  }
  switch (plan.kind()) {
    case PlanKind::NodeById: return node_by_id(*plan.as<NodeById>(), r, depth);
    case PlanKind::NodeByPropertyValue: return node_by_property(*plan.as<NodeByPropertyValue>(), r, depth);
    case PlanKind::Filter: return over_input(*plan.as<Filter>(), r, depth, walker::filter_rows);
    case PlanKind::Project: {
      const Project& op = *plan.as<Project>();
      ZORBEL_ASSIGN_OR_RETURN(Rows input, run(*op.input, r, depth + 1));
      ZORBEL_ASSIGN_OR_RETURN(Rows out, project_rows(input, op.items, op.fresh_row, r.params));
      if (op.distinct) distinct_rows_keep_order(out);
      return out;
    }
    case PlanKind::Aggregate: {
      const Aggregate& op = *plan.as<Aggregate>();
      ZORBEL_ASSIGN_OR_RETURN(Rows input, run(*op.input, r, depth + 1));
      return aggregate_rows(std::move(input), op.keys, op.aggregates, r.params);
    }
    case PlanKind::TopN: {
      const TopN& op = *plan.as<TopN>();
      ZORBEL_ASSIGN_OR_RETURN(Rows rows, run(*op.input, r, depth + 1));
      return top_n_rows(std::move(rows), op, r.params);
    }
    case PlanKind::Distinct: {
      ZORBEL_ASSIGN_OR_RETURN(Rows rows, run(*plan.as<Distinct>()->input, r, depth + 1));
      distinct_rows(rows);
      return rows;
    }
    case PlanKind::Union: {
      const Union& op = *plan.as<Union>();
      ZORBEL_ASSIGN_OR_RETURN(Rows left, run(*op.left, r, depth + 1));
      ZORBEL_ASSIGN_OR_RETURN(Rows right, run(*op.right, r, depth + 1));
      return walker::union_rows(op, std::move(left), std::move(right));
    }
    case PlanKind::Unwind: return over_input(*plan.as<Unwind>(), r, depth, walker::unwind_rows);
    case PlanKind::CrossProduct: {
      const CrossProduct& op = *plan.as<CrossProduct>();
      ZORBEL_ASSIGN_OR_RETURN(Rows left, run(*op.left, r, depth + 1));
      ZORBEL_ASSIGN_OR_RETURN(Rows right, run(*op.right, r, depth + 1));
      return cross_product_rows(std::move(left), std::move(right), walker::kMaxOperatorBytes);
    }
    case PlanKind::Create: return create(*plan.as<Create>(), r, depth);
    case PlanKind::Merge: return merge(*plan.as<Merge>(), r, depth);
    case PlanKind::Set: return set(*plan.as<Set>(), r, depth);
    case PlanKind::Remove: return remove(*plan.as<Remove>(), r, depth);
    case PlanKind::Delete: return remove_targets(*plan.as<Delete>(), r, depth);
    default: return delegate(plan, r, depth);
  }
}

}  // namespace

ExecResult<std::vector<Row>> execute_write(const LogicalPlan& plan, WriterSession& session, const Params& params,
                                           const std::atomic<bool>* cancelled) {
  VariableSet referenced;
  referenced_variables(plan, referenced);
  WriteState state(session);
  ZORBEL_TRY(state.take_staged_batch());
  Run r{state, params, referenced, cancelled};
  ZORBEL_ASSIGN_OR_RETURN(Rows rows, run(plan, r, 0));
  ZORBEL_TRY(state.check_plain_deletes());
  return rows;
}

}  // namespace zorbel::writer
