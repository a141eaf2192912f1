#include "query/exec/batch/executor.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/saturating.h"
#include "query/exec/batch/aggregate.h"
#include "query/exec/batch/aggregate_counted.h"
#include "query/exec/batch/aggregate_codes.h"
#include "query/exec/batch/apply.h"
#include "query/exec/batch/distinct_rows.h"
#include "query/exec/batch/distinct_values.h"
#include "query/exec/batch/edge_aggregate.h"
#include "query/exec/batch/group_counts.h"
#include "query/exec/batch/eval.h"
#include "query/exec/batch/executor_ops.h"
#include "query/exec/batch/expand.h"
#include "query/exec/batch/expand_row_bytes.h"
#include "query/exec/batch/hash_join.h"
#include "query/exec/batch/unwind_collected.h"
#include "query/exec/batch/walk.h"
#include "query/exec/row/count_expand.h"
#include "query/exec/values/compare.h"
#include "query/exec/row/project.h"
#include "query/exec/row/read_keys.h"

namespace zorbel::batch {
namespace {

using namespace plan;
using walker::RunContext;

// The names every row of `plan`'s output binds when it ends in fresh
// projections (through ordering and duplicate removal), else nothing.
std::optional<std::set<std::string>> projected_names(const LogicalPlan& plan) {
  const LogicalPlan* p = &plan;
  while (true) {
    if (const auto* top = p->as<TopN>()) {
      p = &*top->input;
    } else if (const auto* distinct = p->as<Distinct>()) {
      p = &*distinct->input;
    } else {
      break;
    }
  }
  if (const auto* u = p->as<Union>()) {
    auto left = projected_names(*u->left);
    if (!left || left != projected_names(*u->right)) return std::nullopt;
    return left;
  }
  const auto* project = p->as<Project>();
  if (project == nullptr || !project->fresh_row) return std::nullopt;
  std::set<std::string> names;
  for (const NamedExpr& item : project->items) names.insert(item.alias);
  return names;
}

// Whether every operator of `plan` runs here; `in_apply`: below the subplan
// of an apply, whose Argument yields the apply's input.
bool supported(const LogicalPlan& plan, bool in_apply) {
  const auto below = [&](const PlanBox& input) { return supported(*input, in_apply); };
  switch (plan.kind()) {
    case PlanKind::NodeScan:
    case PlanKind::Empty:
    case PlanKind::EdgeTypeCount: return true;
    case PlanKind::Argument: return in_apply;
    // A lookup under every label may bind several nodes per row.
    case PlanKind::NodeById: return plan.as<NodeById>()->label && below(plan.as<NodeById>()->input);
    case PlanKind::NodeByPropertyValue: return below(plan.as<NodeByPropertyValue>()->input);
    case PlanKind::Filter: return below(plan.as<Filter>()->input);
    case PlanKind::Project: return below(plan.as<Project>()->input);
    case PlanKind::Distinct: return below(plan.as<Distinct>()->input);
    case PlanKind::TopN: return below(plan.as<TopN>()->input);
    case PlanKind::Aggregate: {
      const Aggregate& op = *plan.as<Aggregate>();
      return aggregate_supported(op) && below(op.input);
    }
    case PlanKind::Union: {
      // Rows of a side binding other names than the other's stay apart.
      const Union& op = *plan.as<Union>();
      const auto names = projected_names(*op.left);
      return names && names == projected_names(*op.right) && below(op.left) && below(op.right);
    }
    case PlanKind::Unwind: return below(plan.as<Unwind>()->input);
    case PlanKind::Expand: {
      const Expand& op = *plan.as<Expand>();
      return (expand_supported(op) || walk_supported(op)) && below(op.input);
    }
    case PlanKind::OptionalApply: {
      const OptionalApply& op = *plan.as<OptionalApply>();
      return apply_subplan_supported(*op.subplan) && below(op.input) && supported(*op.subplan, true);
    }
    case PlanKind::SemiApply: {
      const SemiApply& op = *plan.as<SemiApply>();
      return apply_subplan_supported(*op.subplan) && below(op.input) && supported(*op.subplan, true);
    }
    case PlanKind::HashSemiJoin: {
      const HashSemiJoin& op = *plan.as<HashSemiJoin>();
      return semi_join_supported(op) && below(op.left) && below(op.right);
    }
    case PlanKind::HashJoin: {
      const HashJoin& op = *plan.as<HashJoin>();
      return below(op.left) && below(op.right);
    }
    default: return false;
  }
}

// What the operators of one run share beyond the row executor's context:
// the table an Argument yields.
struct Run {
  const RunContext& ctx;
  const Table* outer = nullptr;
  // What the plan reads of each binding; absent: everything.
  const BindingReads* reads = nullptr;
  // The bindings that the operators above read of this one's rows;
  // absent: every binding.
  const VariableSet* carried = nullptr;
};

// The bindings an operator's input keeps for it: those it reads (`read`)
// and, unless it makes its rows afresh, those read above it (`above`;
// absent: every binding, and so absent here too). The position an apply
// matches its subplan's rows by is always kept.
std::optional<VariableSet> carried_below(const VariableSet* above, bool fresh, VariableSet read) {
  if (!fresh && above == nullptr) return std::nullopt;
  if (!fresh) read.insert(above->begin(), above->end());
  read.insert(kOuterRowSlot);
  return read;
}

const VariableSet* or_null(const std::optional<VariableSet>& names) { return names ? &*names : nullptr; }

ExecResult<Table> run_operator(const LogicalPlan& plan, const Run& run, std::optional<uint64_t> bound);

ExecResult<Table> run_input(const LogicalPlan& plan, const Run& parent, std::optional<uint64_t> bound = std::nullopt) {
  return run_operator(plan, parent, bound);
}

// The slot of the input that a bare variable names, or nothing.
const Slot* variable_slot(const Expr& expr, const Table& input) {
  const auto* v = expr.as<expr::Variable>();
  if (v == nullptr) return nullptr;
  auto it = input.slots.find(v->name.name);
  return it == input.slots.end() ? nullptr : &it->second;
}

ExecResult<Table> project(const Project& op, const Run& run, std::optional<uint64_t> bound,
                          const VariableSet* carried) {
  VariableSet read;
  for (const NamedExpr& item : op.items) expression_variables(item.expr, read);
  std::optional<VariableSet> above;
  if (carried != nullptr) {
    // The names the items bind are made here, not read of the input.
    above.emplace(*carried);
    for (const NamedExpr& item : op.items) above->erase(item.alias);
  }
  const std::optional<VariableSet> kept = carried_below(or_null(above), op.fresh_row, std::move(read));
  ZORBEL_ASSIGN_OR_RETURN(Table input, run_input(*op.input, Run{run.ctx, run.outer, run.reads, or_null(kept)},
                                                 op.distinct ? std::nullopt : bound));
  std::vector<std::pair<std::string, Slot>> items;
  items.reserve(op.items.size());
  // A fresh row drops the input: the items that read a column as the input
  // holds it take it, once every other item has passed.
  std::vector<const Expr*> in_place(op.items.size(), nullptr);
  for (std::size_t i = 0; i < op.items.size(); ++i) {
    const NamedExpr& item = op.items[i];
    if (const Slot* slot = variable_slot(item.expr, input)) {
      items.emplace_back(item.alias, *slot);
      continue;
    }
    if (op.fresh_row && column_in_place(item.expr, input) != nullptr) {
      in_place[i] = &item.expr;
      items.emplace_back(item.alias, Slot());
      continue;
    }
    ExecResult<Column> column = evaluate_column(item.expr, input, run.ctx.params, run.ctx.snapshot.spare_buffers.get());
    if (!column.ok()) {
      // The row executor reports the first failure in row order, each
      // row's items in order.
      ExecResult<std::vector<Row>> rows = project_rows(input.to_rows(), op.items, op.fresh_row, run.ctx.params);
      if (!rows.ok()) return Err(std::move(rows).error());
      return Err(std::move(column).error());
    }
    items.emplace_back(item.alias, std::move(column).value());
  }
  std::vector<std::optional<Column>> taken = take_in_place(in_place, input);
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (taken[i]) items[i].second = std::move(*taken[i]);
  }
  Table out;
  out.rows = input.rows;
  if (!op.fresh_row) out.slots = std::move(input.slots);
  for (auto& [alias, slot] : items) out.slots.insert_or_assign(alias, std::move(slot));
  if (op.distinct) return distinct_table(out, true);
  return out;
}

ExecResult<Table> top_n(const TopN& op, const Run& run) {
  const uint64_t bound = saturating_add(op.skip, op.limit);
  std::optional<uint64_t> input_bound;
  if (op.keys.empty() && op.limit != kNoLimit) input_bound = bound;
  ZORBEL_ASSIGN_OR_RETURN(Table input, run_input(*op.input, run, input_bound));
  return order_table(input, op.keys, op.skip, op.limit, run.ctx.params);
}

ExecResult<Table> unwind_table(const Unwind& op, const Table& input, const RunContext& ctx) {
  ZORBEL_ASSIGN_OR_RETURN(Column lists, evaluate_column(op.list, input, ctx.params));
  // The budget counts what the output holds: per row the cells it takes
  // from the input (the alias's replaced), its position in the input and
  // its item.
  RowBytes input_bytes;
  for (const auto& [name, slot] : input.slots) {
    if (name != op.alias) input_bytes.add(slot, input.rows);
  }
  walker::RowBudget budget(ctx.operator_bytes, "Unwind");
  std::vector<uint32_t> from;
  std::vector<RuntimeValue> items;
  for (std::size_t r = 0; r < input.rows; ++r) {
    // Each input row may add a whole list of rows.
    if (ctx.work != nullptr) ZORBEL_TRY(ctx.work->check_cancelled());
    if (lists.is_null(r)) continue;
    RuntimeValue v = lists.value(r);
    if (!v.is(RuntimeValue::Kind::List)) {
      return Err(ExecError::runtime("UNWIND requires a list; got " + std::string(v.type_name())));
    }
    const std::size_t base = input_bytes.at(r) + sizeof(uint32_t);
    for (RuntimeValue& item : v.as_list()) {
      ZORBEL_TRY(budget.add(base + approx_value_bytes(item)));
      from.push_back(static_cast<uint32_t>(r));
      items.push_back(std::move(item));
    }
  }
  Table out = input.gather(from);
  out.slots.insert_or_assign(op.alias, Column::from_values(std::move(items)));
  return out;
}

ExecResult<Table> unwind(const Unwind& op, const Run& run) {
  ZORBEL_ASSIGN_OR_RETURN(Table input, run_input(*op.input, run));
  return unwind_table(op, input, run.ctx);
}

// The rows of the UNWIND `op` (run from `parent`, as its consumer runs its
// inputs) where the operators above read only `read_above` of them: lists
// a grouping collects and nothing else reads are unwound without being
// made.
ExecResult<Table> unwind_read(const LogicalPlan& plan, const Run& parent, const VariableSet& read_above) {
  // The grouping's input runs three levels below the UNWIND's consumer.
  constexpr std::size_t kLevels = 3;
  const Unwind& op = *plan.as<Unwind>();
  const Aggregate* grouping = collecting_grouping(op, read_above);
  const RunContext& pctx = parent.ctx;
  if (grouping == nullptr || pctx.depth + kLevels >= walker::kMaxPlanDepth) return run_input(plan, parent);
  const RunContext ctx = walker::deeper(pctx, kLevels);
  ZORBEL_ASSIGN_OR_RETURN(Table input, run_input(*grouping->input, Run{ctx, parent.outer, parent.reads}));
  ZORBEL_ASSIGN_OR_RETURN(std::optional<Table> rows, unwind_collected(op, *grouping, input, pctx));
  if (rows) return std::move(*rows);
  // The lists are made as the grouping makes them, and passed on.
  ZORBEL_ASSIGN_OR_RETURN(Table groups, aggregate_table(*grouping, std::move(input), pctx));
  Table passed;
  passed.rows = groups.rows;
  for (const NamedExpr& item : op.input->as<Project>()->items) {
    passed.slots.insert_or_assign(item.alias, groups.slots.at(item.expr.as<expr::Variable>()->name.name));
  }
  return unwind_table(op, passed, pctx);
}

ExecResult<Table> argument(const Argument& op, const Run& run) {
  if (run.outer == nullptr) {
    return Err(ExecError::runtime(
        "Argument operator requires an outer row from a containing SemiApply / PatternList"));
  }
  Table out;
  out.rows = run.outer->rows;
  for (const std::string& name : op.variables) {
    if (auto it = run.outer->slots.find(name); it != run.outer->slots.end()) out.slots.insert_or_assign(name, it->second);
  }
  // Each row carries its position in the outer table, for the apply to
  // match the subplan's rows to its input.
  if (auto it = run.outer->slots.find(kOuterRowSlot); it != run.outer->slots.end()) {
    out.slots.insert_or_assign(it->first, it->second);
  } else {
    std::vector<int64_t> positions(out.rows);
    for (std::size_t r = 0; r < out.rows; ++r) positions[r] = static_cast<int64_t>(r);
    out.slots.insert_or_assign(kOuterRowSlot, Column::ints(std::move(positions)));
  }
  return out;
}

// What the plan reads of an expansion's bindings: `run`'s, or every
// property of its destination and relationship (held in `every`).
const BindingReads& expansion_reads(const Expand& op, const Run& run, BindingReads& every) {
  if (run.reads != nullptr) return *run.reads;
  every.emplace(op.destination, PropertyReads{});
  if (op.edge_variable) every.emplace(*op.edge_variable, PropertyReads{});
  return every;
}

// Under a LIMIT without ORDER BY (`bound`) the expansion stops taking
// input rows once it has that many rows, as the row executor's does. Its
// rows keep of the input's bindings those in `carried` (absent: all).
ExecResult<Table> expand(const Expand& op, const Run& run, std::optional<uint64_t> bound,
                         const VariableSet* carried) {
  ZORBEL_ASSIGN_OR_RETURN(Table input, run_input(*op.input, run));
  if (walk_supported(op)) return walk_table(op, input, run.ctx, run.reads, bound);
  if (run.reads == nullptr && !bound) return expand_table(op, input, run.ctx);
  BindingReads every;
  const BindingReads& reads = expansion_reads(op, run, every);
  if (!bound) return expand_table(op, input, run.ctx, reads, carried);
  return expand_table(op, input, run.ctx, reads, *bound, carried);
}

// What `predicate` reads of each binding: the properties it reads by name
// (`v.key`), or everything of a binding it reads in another way.
void predicate_reads(const Expr& predicate, BindingReads& out) {
  VariableSet names;
  expression_variables(predicate, names);
  for (const std::string& name : names) {
    std::set<std::string> keys;
    out[name] = property_keys_read(predicate, name, keys) ? PropertyReads{false, std::move(keys)} : PropertyReads{};
  }
}

// `ctx` for an operator whose rows are only counted, never held: its steps
// are charged, its rows not measured against a budget.
RunContext counting_context(const RunContext& ctx) {
  RunContext out = ctx;
  out.operator_bytes = std::numeric_limits<std::size_t>::max();
  return out;
}

// The expansion below a filter, every row made, then filtered.
ExecResult<Table> expanded_then_filtered(const Filter& op, const Expand& e, const Table& input, const Run& run,
                                         const BindingReads& reads, const VariableSet* carried) {
  ZORBEL_ASSIGN_OR_RETURN(Table expanded, expand_table(e, input, run.ctx, reads, carried));
  ZORBEL_ASSIGN_OR_RETURN(std::vector<uint32_t> rows, evaluate_filter(op.predicate, expanded, run.ctx.params));
  if (rows.size() == expanded.rows) return expanded;
  return expanded.gather(rows);
}

// A filter right above an expansion (not optional, to a fresh variable)
// that reads the expansion's input, its relationship and its destination is
// run over the rows the expansion would make, a chunk at a time, and only
// the rows it keeps are made. A filter that reads only the destination is decided once
// per destination reached. When the filter fails on some row, every row is
// made and filtered, so the failure is the row executor's.
//
// With `count`, rows the filter keeps as it goes are only counted there
// (the table is then empty); rows only counted are never held, so no
// budget of held rows refuses them. With `told`, the rows kept are only counted
// per input row, into `told` (the table given back is empty); nothing
// where they would have to be made to be told. The rows made keep of the
// expansion's input the bindings in `carried` (absent: all).
std::optional<ExecResult<Table>> filter_expansion(const Filter& op, const Run& run,
                                                  std::optional<uint64_t>* count = nullptr,
                                                  std::optional<ExpansionCounts>* told = nullptr,
                                                  const VariableSet* carried = nullptr) {
  const Expand* e = op.input->as<Expand>();
  if (e == nullptr || e->optional || e->target_bound || !expand_supported(*e)) return std::nullopt;
  VariableSet read;
  expression_variables(op.predicate, read);
  const bool destination_only = read.size() == 1 && *read.begin() == e->destination;
  if (!destination_only) {
    // Rows are filtered as they are made where the plan's reads are known.
    if (run.reads == nullptr || read.empty()) return std::nullopt;
  }
  ExecResult<Table> input = run_input(*e->input, run);
  if (!input.ok()) return Err(std::move(input).error());
  BindingReads every;
  const BindingReads& reads = expansion_reads(*e, run, every);
  if (!destination_only) {
    for (const std::string& name : read) {
      const bool made_here = name == e->destination || (e->edge_variable && name == *e->edge_variable);
      if (!made_here && !input->slots.contains(name)) {
        if (told != nullptr) return std::nullopt;
        return expanded_then_filtered(op, *e, *input, run, reads, carried);
      }
    }
    RowFilter filter;
    predicate_reads(op.predicate, filter.reads);
    filter.keep = [&](const Table& rows) -> std::optional<std::vector<uint32_t>> {
      ExecResult<std::vector<uint32_t>> kept = evaluate_filter(op.predicate, rows, run.ctx.params);
      if (!kept.ok()) return std::nullopt;
      return std::move(kept).value();
    };
    filter.predicate = &op.predicate;
    filter.params = &run.ctx.params;
    if (count != nullptr) {
      ExecResult<std::optional<uint64_t>> counted =
          count_expanded(*e, *input, counting_context(run.ctx), reads, filter);
      if (!counted.ok()) return Err(std::move(counted).error());
      if (*counted) {
        *count = **counted;
        return Table();
      }
      return expanded_then_filtered(op, *e, *input, run, reads, carried);
    }
    if (told != nullptr) {
      ExecResult<std::optional<ExpansionCounts>> counts =
          count_expanded_rows(*e, *input, run.ctx, &reads, nullptr, &filter);
      if (!counts.ok()) return Err(std::move(counts).error());
      if (!*counts) return std::nullopt;
      *told = std::move(*counts).value();
      return Table();
    }
    ExecResult<std::optional<Table>> filtered = expand_table(*e, *input, run.ctx, reads, filter, carried);
    if (!filtered.ok()) return Err(std::move(filtered).error());
    if (*filtered) return std::move(**filtered);
    return expanded_then_filtered(op, *e, *input, run, reads, carried);
  }
  // Whether every destination was decided: the rows made are then those
  // the filter keeps.
  bool decided = false;
  const DestinationFilter keep = [&](const NodeSlot& destinations) -> std::optional<std::vector<uint8_t>> {
    Table reached;
    reached.rows = destinations.size();
    reached.slots.emplace(e->destination, destinations);
    ExecResult<std::vector<uint32_t>> kept = evaluate_filter(op.predicate, reached, run.ctx.params);
    if (!kept.ok()) return std::nullopt;
    std::vector<uint8_t> mask(destinations.size(), 0);
    for (uint32_t r : *kept) mask[r] = 1;
    decided = true;
    return mask;
  };
  if (told != nullptr || count != nullptr) {
    const walker::WorkBudget steps_before = run.ctx.work != nullptr ? *run.ctx.work : walker::WorkBudget();
    ExecResult<std::optional<ExpansionCounts>> counts =
        count_expanded_rows(*e, *input, count != nullptr ? counting_context(run.ctx) : run.ctx, &reads, &keep, nullptr);
    if (!counts.ok()) return Err(std::move(counts).error());
    if (told != nullptr) {
      if (!decided || !*counts) return std::nullopt;
      *told = std::move(*counts).value();
      return Table();
    }
    if (decided && *counts) {
      uint64_t n = 0;
      for (uint32_t made : (*counts)->rows) n += made;
      *count = n;
      return Table();
    }
    // The rows are made below, their steps charged once.
    if (run.ctx.work != nullptr) *run.ctx.work = steps_before;
  }
  ExecResult<Table> expanded = expand_table(*e, *input, run.ctx, reads, keep, carried);
  if (!expanded.ok() || decided) return expanded;
  ZORBEL_ASSIGN_OR_RETURN(std::vector<uint32_t> rows, evaluate_filter(op.predicate, *expanded, run.ctx.params));
  if (rows.size() == expanded->rows) return expanded;
  return expanded->gather(rows);
}

// The rows of a subplan that expands its Argument's rows, under a filter
// that the expansion decides or not, told per Argument row without being
// made; nothing for any other subplan, or where the rows must be made to be
// told.
ExecResult<std::optional<ExpansionCounts>> count_subplan_rows(const LogicalPlan& sub, const Run& parent) {
  using Told = std::optional<ExpansionCounts>;
  const Filter* filter = sub.as<Filter>();
  const Expand* e = (filter != nullptr ? *filter->input : sub).as<Expand>();
  if (e == nullptr || !expand_supported(*e) || e->input->kind() != PlanKind::Argument) return Told();
  if (parent.ctx.work != nullptr) ZORBEL_TRY(parent.ctx.work->check_cancelled());
  // Each operator runs one level deeper, as when the rows are made.
  const RunContext ctx = walker::deeper(parent.ctx);
  const Run run{ctx, parent.outer, parent.reads};
  if (filter != nullptr) {
    Told told;
    std::optional<ExecResult<Table>> done = filter_expansion(*filter, run, nullptr, &told);
    if (done && !done->ok()) return Err(std::move(*done).error());
    return told;
  }
  ZORBEL_ASSIGN_OR_RETURN(Table input, run_input(*e->input, run));
  return count_expanded_rows(*e, input, ctx, run.reads, nullptr, nullptr);
}

// The one row of an aggregate without keys whose item i is `counts[i]`.
Table count_row(const Aggregate& op, const std::vector<uint64_t>& counts) {
  Table out;
  out.rows = 1;
  for (std::size_t i = 0; i < op.aggregates.size(); ++i) {
    out.slots.insert_or_assign(op.aggregates[i].alias, Column::ints({static_cast<int64_t>(counts[i])}));
  }
  return out;
}

// Counts of rows and of bindings that are not Null over an optional match,
// without its rows: for an aggregate without keys whose every item is
// count(*) or count of a variable. Nothing for any other.
std::optional<ExecResult<Table>> count_optional_apply(const Aggregate& op, const Run& run) {
  const auto* apply = op.input->as<OptionalApply>();
  if (apply == nullptr || !op.keys.empty() || op.aggregates.empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const AggregateItem& item : op.aggregates) {
    const AggregateFunction& f = item.function;
    if (f.kind != AggregateKind::Count || f.distinct) return std::nullopt;
    if (!f.argument) continue;
    const auto* v = f.argument->as<expr::Variable>();
    if (v == nullptr) return std::nullopt;
    names.push_back(v->name.name);
  }
  // The optional match runs one level deeper, as when its rows are made.
  const RunContext ctx = walker::deeper(run.ctx);
  const Run below{ctx, run.outer, run.reads};
  ExecResult<Table> input = run_input(*apply->input, below);
  if (!input.ok()) return Err(std::move(input).error());
  const RunSubplan subplan = [&](const LogicalPlan& sub, const Table& outer) {
    return run_operator(sub, Run{ctx, &outer, run.reads}, std::nullopt);
  };
  const CountSubplan count = [&](const LogicalPlan& sub, const Table& outer) {
    return count_subplan_rows(sub, Run{ctx, &outer, run.reads});
  };
  ExecResult<std::optional<OptionalApplyCounts>> counts =
      optional_apply_counts(*apply, *input, ctx, subplan, count, names);
  if (!counts.ok()) return Err(std::move(counts).error());
  if (!*counts) {
    ZORBEL_ASSIGN_OR_RETURN(Table rows, optional_apply_table(*apply, *input, ctx, subplan));
    return aggregate_table(op, std::move(rows), run.ctx);
  }
  std::vector<uint64_t> told;
  std::size_t n = 0;
  for (const AggregateItem& item : op.aggregates) {
    told.push_back(item.function.argument ? (*counts)->non_null[n++] : (*counts)->rows);
  }
  return count_row(op, told);
}

// count(*) without keys over a hash join: its rows counted as the join
// finds them, without making them. Nothing for any other aggregate or input.
std::optional<ExecResult<Table>> count_hash_join(const Aggregate& op, const Run& run) {
  const auto* join = op.input->as<HashJoin>();
  if (join == nullptr || !op.keys.empty() || op.aggregates.empty()) return std::nullopt;
  for (const AggregateItem& item : op.aggregates) {
    const AggregateFunction& f = item.function;
    if (f.kind != AggregateKind::Count || f.distinct || (f.argument && !f.argument->is<expr::CountStar>())) {
      return std::nullopt;
    }
  }
  // The join runs one level deeper, as when its rows are made.
  const RunContext ctx = walker::deeper(run.ctx);
  const Run below{ctx, run.outer, run.reads};
  ExecResult<Table> build = run_input(*join->left, below);
  if (!build.ok()) return Err(std::move(build).error());
  ExecResult<uint64_t> n = count_joined(*join, *build, [&] { return run_input(*join->right, below); }, ctx.params);
  if (!n.ok()) return Err(std::move(n).error());
  return count_row(op, std::vector<uint64_t>(op.aggregates.size(), *n));
}

// count(*) without keys over a filter right above an expansion: the rows
// the filter keeps, counted as it decides them where it can. Nothing for
// any other aggregate or input.
std::optional<ExecResult<Table>> count_filtered_expansion(const Aggregate& op, const Run& run) {
  const auto* filter = op.input->as<Filter>();
  if (filter == nullptr || !op.keys.empty() || op.aggregates.empty()) return std::nullopt;
  for (const AggregateItem& item : op.aggregates) {
    if (item.function.kind != AggregateKind::Count || item.function.distinct || item.function.argument) {
      return std::nullopt;
    }
  }
  // The filter runs one level deeper, as when its rows are made.
  const RunContext ctx = walker::deeper(run.ctx);
  std::optional<uint64_t> count;
  std::optional<ExecResult<Table>> rows = filter_expansion(*filter, Run{ctx, run.outer, run.reads}, &count);
  if (!rows) return std::nullopt;
  if (!rows->ok()) return std::move(*rows);
  if (ctx.work != nullptr) ZORBEL_TRY(ctx.work->check_cancelled());
  return count_row(op, std::vector<uint64_t>(op.aggregates.size(), count ? *count : (*rows)->rows));
}

std::optional<ExecResult<Table>> aggregate_counted_rows(const Aggregate& op, const Run& run);

// The groups of `op` over its input as it comes, the rows made only where
// they must be.
ExecResult<Table> aggregate_rows(const Aggregate& op, const Run& run) {
  if (std::optional<ExecResult<Table>> counts = aggregate_counted_rows(op, run)) return std::move(*counts);
  if (std::optional<ExecResult<Table>> counts = count_filtered_expansion(op, run)) return std::move(*counts);
  if (std::optional<ExecResult<Table>> counts = count_optional_apply(op, run)) return std::move(*counts);
  if (std::optional<ExecResult<Table>> counts = count_hash_join(op, run)) return std::move(*counts);
  if (op.input->as<Unwind>() != nullptr) {
    // The grouping reads its keys and arguments alone.
    VariableSet read;
    for (const NamedExpr& key : op.keys) expression_variables(key.expr, read);
    for (const AggregateItem& item : op.aggregates) {
      if (item.function.argument) expression_variables(*item.function.argument, read);
    }
    ZORBEL_ASSIGN_OR_RETURN(Table input, unwind_read(*op.input, run, read));
    return aggregate_table(op, std::move(input), run.ctx);
  }
  // The grouping makes its rows afresh of its keys and arguments.
  VariableSet read;
  for (const NamedExpr& key : op.keys) expression_variables(key.expr, read);
  for (const AggregateItem& item : op.aggregates) {
    if (item.function.argument) expression_variables(*item.function.argument, read);
  }
  const std::optional<VariableSet> kept = carried_below(nullptr, true, std::move(read));
  ZORBEL_ASSIGN_OR_RETURN(Table input, run_input(*op.input, Run{run.ctx, run.outer, run.reads, or_null(kept)}));
  return aggregate_table(op, std::move(input), run.ctx);
}

// The scan rows whose rows a sliced aggregate makes at once: 4096 under the
// default budget of an operator's rows, fewer under a smaller one.
std::size_t count_slice_rows(std::size_t operator_bytes) {
  return std::clamp<std::size_t>(operator_bytes >> 19, 1, 4096);
}

// The input of an operator that makes the rows of each input row apart
// from the other rows' (filters, expansions, projections without DISTINCT,
// lookups, UNWIND), else nothing.
PlanBox* rowwise_input(LogicalPlan& at) {
  if (auto* f = at.as<Filter>()) return &f->input;
  if (auto* e = at.as<Expand>()) return &e->input;
  if (auto* p = at.as<Project>(); p != nullptr && !p->distinct) return &p->input;
  if (auto* n = at.as<NodeById>()) return &n->input;
  if (auto* v = at.as<NodeByPropertyValue>()) return &v->input;
  if (auto* u = at.as<Unwind>()) return &u->input;
  return nullptr;
}

// Down from `plan` through such operators, the first for which `stop`
// holds, else the first of any other kind.
template <typename Stop>
LogicalPlan* down_rowwise(LogicalPlan& plan, Stop&& stop) {
  LogicalPlan* at = &plan;
  while (!stop(*at)) {
    PlanBox* input = rowwise_input(*at);
    if (input == nullptr) break;
    at = input->get();
  }
  return at;
}

// The scan at the bottom of `plan` when every operator above it makes the
// rows of each input row apart from the other rows', else nothing.
LogicalPlan* rowwise_scan(LogicalPlan& plan) {
  LogicalPlan* at = down_rowwise(plan, [](const LogicalPlan&) { return false; });
  return at->as<NodeScan>() != nullptr && at != &plan ? at : nullptr;
}

// The variable-length expansion nearest the top of `plan` when every
// operator above it makes the rows of each input row apart from the other
// rows', else nothing.
LogicalPlan* rowwise_walk(LogicalPlan& plan) {
  const auto walks = [](const LogicalPlan& p) {
    const auto* e = p.as<Expand>();
    return e != nullptr && walk_supported(*e);
  };
  LogicalPlan* at = down_rowwise(plan, walks);
  return walks(*at) ? at : nullptr;
}

// Whether the results of `f` over parts of its rows give its result over
// them all.
bool combines(const AggregateFunction& f) {
  switch (f.kind) {
    case AggregateKind::Count: return !f.distinct;
    case AggregateKind::Min:
    case AggregateKind::Max: return true;
    default: return false;
  }
}

// `total` and the result of `f` over the rows after those of `total`:
// counts add up; of two minima the later replaces the earlier only when
// smaller, of two maxima when not smaller, as over the rows themselves.
void combine(const AggregateFunction& f, RuntimeValue& total, RuntimeValue part) {
  if (f.kind == AggregateKind::Count) {
    total = RuntimeValue::integer(total.as_integer() + part.as_integer());
    return;
  }
  if (part.is_null()) return;
  const Ordering o = total.is_null() ? Ordering::Greater : compare_values(total, part);
  const bool replace = f.kind == AggregateKind::Min ? o == Ordering::Greater : o != Ordering::Greater;
  if (total.is_null() || replace) total = std::move(part);
}

// The rows a slice of a scan should make, where its operators tell how
// many they made: enough that each slice's fixed costs (lookups, reads of
// what the slice reaches) stay small, few enough to bound what it holds
// (fewer under a small budget of an operator's rows).
constexpr std::size_t kSliceRowsMade = std::size_t{1} << 18;

// The input rows of the next slice, after one of `rows` rows that made
// `made` rows: as many as are expected to make kSliceRowsMade (fewer under
// a small budget of an operator's rows), never fewer than `first`.
std::size_t next_slice_rows(std::size_t first, std::size_t operator_bytes, std::size_t rows, uint64_t made) {
  const uint64_t per_row = std::max<uint64_t>(1, made / std::max<std::size_t>(1, rows));
  return std::max<std::size_t>(first, std::min(kSliceRowsMade, operator_bytes >> 9) / per_row);
}

// Runs `part` over the rows of `input` a slice of its scan at a time,
// where every operator above the scan makes each scanned node's rows apart
// (rowwise_scan): the scan runs once, its place in `input` is taken by an
// Argument yielding one slice, and part(slice_run) runs what it needs of
// `input` over that. The rows held are one slice's; the steps are those of
// the rows made whole. False (nothing run) for any other input.
//
// part gives the number of rows the slice made, or 0: the next slice then
// takes as many scan rows as are expected to make kSliceRowsMade, never
// fewer than the first slice's; else every slice takes those.
template <typename Part>
ExecResult<bool> over_scan_slices(LogicalPlan& input, const Run& run, Part&& part) {
  LogicalPlan* leaf = rowwise_scan(input);
  if (leaf == nullptr) return false;
  // The scan runs as deep as below the operators over it.
  const RunContext ctx = walker::deeper(run.ctx);
  ZORBEL_ASSIGN_OR_RETURN(Table scanned, run_input(*leaf, Run{ctx, run.outer, run.reads}));
  const std::string alias = leaf->as<NodeScan>()->alias;
  *leaf = LogicalPlan(Argument{{alias}});
  std::vector<uint32_t> rows;
  const std::size_t first_step = count_slice_rows(ctx.operator_bytes);
  std::size_t step = first_step;
  // At least one slice, though the scan found nothing.
  std::size_t from = 0;
  do {
    const std::size_t to = std::min(scanned.rows, from + step);
    // A slice of every row is the scan's table itself, not a copy.
    std::optional<Table> cut;
    if (from > 0 || to < scanned.rows) {
      rows.clear();
      for (std::size_t r = from; r < to; ++r) rows.push_back(static_cast<uint32_t>(r));
      cut = scanned.gather(rows);
    }
    const Table& slice = cut ? *cut : scanned;
    ZORBEL_ASSIGN_OR_RETURN(std::size_t made, part(Run{run.ctx, &slice, run.reads}));
    if (made > 0) step = next_slice_rows(first_step, ctx.operator_bytes, to - from, made);
    from = to;
  } while (from < scanned.rows);
  return true;
}

// Runs `part` over the rows of `input` a chunk of a variable-length
// expansion's rows at a time, where the operators above it make each of
// its rows' rows apart (rowwise_walk): the expansion's input runs once,
// the expansion's place in `input` is taken by an Argument yielding one
// chunk of its rows, and part(chunk_run) runs what it needs of `input`
// over that. What is held is one chunk's rows and what `part` keeps.
// With `distinct` (`part` keeps only distinct rows), rows of one input row
// of the expansion that bind the same end are made once. False (nothing
// run) for any other input.
template <typename Part>
ExecResult<bool> over_walk_chunks(LogicalPlan& input, const Run& run, Part&& part, bool distinct) {
  LogicalPlan* walk = rowwise_walk(input);
  if (walk == nullptr) return false;
  const RunContext ctx = walker::deeper(run.ctx);
  const LogicalPlan walked = walk->clone();
  const Expand& op = *walked.as<Expand>();
  ZORBEL_ASSIGN_OR_RETURN(Table below, run_input(*op.input, Run{ctx, run.outer, run.reads}));
  Walks walks(op, below, ctx, run.reads, distinct);
  const std::size_t rows = walk_chunk_rows(ctx.operator_bytes);
  while (true) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<Table> chunk, walks.next(rows));
    if (!chunk) break;
    std::vector<std::string> names;
    for (const auto& [name, slot] : chunk->slots) names.push_back(name);
    *walk = LogicalPlan(Argument{std::move(names)});
    ZORBEL_TRY(part(Run{run.ctx, &*chunk, run.reads}));
  }
  return true;
}

// Whether the aggregates of `op` give the same with a row repeated as
// without: distinct counts, minima and maxima (the keys group repeats
// together).
bool blind_to_repeats(const Aggregate& op) {
  return std::all_of(op.aggregates.begin(), op.aggregates.end(), [](const AggregateItem& item) {
    const AggregateFunction& f = item.function;
    return (f.kind == AggregateKind::Count && f.distinct && f.argument) || f.kind == AggregateKind::Min ||
           f.kind == AggregateKind::Max;
  });
}

// Runs `part` over the rows of `input` in parts: chunks of a variable-length
// expansion's rows (over_walk_chunks), else slices of its scan
// (over_scan_slices). False (nothing run) where neither applies.
template <typename Part>
ExecResult<bool> over_slices(LogicalPlan& input, const Run& run, Part&& part, bool distinct = false) {
  ZORBEL_ASSIGN_OR_RETURN(bool walked, over_walk_chunks(input, run, part, distinct));
  if (walked) return true;
  return over_scan_slices(input, run, part);
}

// Aggregates without keys that combine over parts of their rows (counts
// without DISTINCT, minima, maxima) over operators that make each scanned
// node's rows apart, a slice of the scan at a time. Nothing for any other
// aggregate or input.
std::optional<ExecResult<Table>> aggregate_in_slices(const Aggregate& op, const Run& run) {
  if (!op.keys.empty() || op.aggregates.empty()) return std::nullopt;
  for (const AggregateItem& item : op.aggregates) {
    if (!combines(item.function)) return std::nullopt;
  }
  Aggregate sliced{PlanBox(op.input->clone()), {}, op.aggregates};
  // Counts of rows or bindings may be told without the rows being made;
  // any other item makes them, and their number sizes the next slice. A
  // slice only counted is sized by the steps it took instead, which bound
  // the rows its operators made (each row made is a step).
  const bool counts_only = counted_expansion(sliced) != nullptr ||
                           std::all_of(op.aggregates.begin(), op.aggregates.end(), [](const AggregateItem& item) {
                             return item.function.kind == AggregateKind::Count &&
                                    (!item.function.argument || item.function.argument->as<expr::Variable>() != nullptr);
                           });
  std::vector<RuntimeValue> totals;
  ExecResult<bool> ran = over_slices(*sliced.input, run, [&](const Run& slice) -> ExecResult<std::size_t> {
    std::size_t made = 0;
    Table part;
    if (counts_only) {
      const uint64_t steps_before = slice.ctx.work != nullptr ? slice.ctx.work->used() : 0;
      ZORBEL_ASSIGN_OR_RETURN(part, aggregate_rows(sliced, slice));
      if (slice.ctx.work != nullptr) made = static_cast<std::size_t>(slice.ctx.work->used() - steps_before);
    } else {
      ZORBEL_ASSIGN_OR_RETURN(Table rows, run_input(*sliced.input, slice));
      made = rows.rows;
      ZORBEL_ASSIGN_OR_RETURN(part, aggregate_table(sliced, std::move(rows), slice.ctx));
    }
    Row row = part.row(0, nullptr);
    for (std::size_t i = 0; i < op.aggregates.size(); ++i) {
      RuntimeValue value = std::move(row.at(op.aggregates[i].alias));
      if (totals.size() == i) {
        totals.push_back(std::move(value));
      } else {
        combine(op.aggregates[i].function, totals[i], std::move(value));
      }
    }
    // Slices grow by the rows made only under a budget that holds a
    // slice's rows whatever their number per scan row; under a smaller
    // one each slice takes as many scan rows as the first.
    return run.ctx.operator_bytes >= (kSliceRowsMade << 9) ? made : std::size_t{0};
  });
  if (!ran.ok()) return Err(std::move(ran).error());
  if (!*ran) return std::nullopt;
  Row out;
  for (std::size_t i = 0; i < totals.size(); ++i) out.insert_or_assign(op.aggregates[i].alias, std::move(totals[i]));
  return table_from_rows({out});
}

// Adds the values of `argument` over the rows of `part` to `seen`; how
// many of them are new and not Null.
ExecResult<int64_t> add_distinct(const Expr& argument, const Table& part, const Params& params, DistinctRows& seen) {
  ZORBEL_ASSIGN_OR_RETURN(DistinctValues values, distinct_values(argument, part, params));
  // The values told apart by their codes first (the same value keys), so
  // the set sees each of them once; lists of items, seldom repeated whole,
  // go to the set as they are.
  const Table firsts =
      values.names.size() > 1
          ? std::move(values.table)
          : values.table.gather(slot_codes(values.table.slots.at(values.names[0]), values.table.rows).first_row);
  std::optional<std::vector<uint32_t>> fresh = seen.add(firsts, &values.names);
  if (!fresh) return Err(ExecError::runtime("values keyed apart"));
  const Slot& slot = firsts.slots.at(values.names[0]);
  int64_t counted = 0;
  for (uint32_t r : *fresh) counted += values.nullable && slot_null(slot, r) ? 0 : 1;
  return counted;
}

// count(DISTINCT ...) without keys, beside aggregates that combine, over
// operators that make each scanned node's rows apart: a slice of the scan
// at a time, each distinct argument's values kept once across the slices
// (and nothing else of the rows). Nothing for any other aggregate or input,
// nor where a slice fails: the rows are then made whole, for the failure
// the row executor reports.
std::optional<ExecResult<Table>> count_distinct_in_slices(const Aggregate& op, const Run& run) {
  if (!op.keys.empty() || op.aggregates.empty()) return std::nullopt;
  const auto counts_distinct = [](const AggregateFunction& f) {
    return f.kind == AggregateKind::Count && f.distinct && f.argument;
  };
  Aggregate combining{PlanBox(LogicalPlan(Empty{})), {}, {}};
  for (const AggregateItem& item : op.aggregates) {
    if (counts_distinct(item.function)) continue;
    if (!combines(item.function)) return std::nullopt;
    combining.aggregates.push_back(item);
  }
  if (combining.aggregates.size() == op.aggregates.size()) return std::nullopt;
  LogicalPlan input = op.input->clone();
  // Per item: the distinct values seen and how many are not Null, or the
  // running result of a combining function.
  const std::size_t n = op.aggregates.size();
  std::vector<DistinctRows> seen(n, DistinctRows(DistinctRows::Same::EqualKeys));
  std::vector<int64_t> counted(n, 0);
  std::vector<std::optional<RuntimeValue>> totals(n);
  ExecResult<bool> ran = over_slices(input, run, [&](const Run& slice) -> ExecResult<std::size_t> {
    ZORBEL_ASSIGN_OR_RETURN(Table part, run_operator(input, slice, std::nullopt));
    const std::size_t made = part.rows;
    for (std::size_t i = 0; i < n; ++i) {
      const AggregateFunction& f = op.aggregates[i].function;
      if (!counts_distinct(f)) continue;
      ZORBEL_ASSIGN_OR_RETURN(int64_t fresh, add_distinct(*f.argument, part, slice.ctx.params, seen[i]));
      counted[i] += fresh;
    }
    if (combining.aggregates.empty()) return made;
    ZORBEL_ASSIGN_OR_RETURN(Table values, aggregate_table(combining, std::move(part), slice.ctx));
    for (std::size_t i = 0, c = 0; i < n; ++i) {
      const AggregateFunction& f = op.aggregates[i].function;
      if (counts_distinct(f)) continue;
      RuntimeValue v = slot_value(values.slots.at(combining.aggregates[c++].alias), 0);
      if (!totals[i]) {
        totals[i] = std::move(v);
      } else {
        combine(f, *totals[i], std::move(v));
      }
    }
    return made;
  }, blind_to_repeats(op));
  if (!ran.ok() || !*ran) return std::nullopt;
  Table out;
  out.rows = 1;
  for (std::size_t i = 0; i < n; ++i) {
    RuntimeValue v = counts_distinct(op.aggregates[i].function) ? RuntimeValue::integer(counted[i])
                                                                : std::move(*totals[i]);
    out.slots.insert_or_assign(op.aggregates[i].alias, Column::from_values({std::move(v)}));
  }
  return out;
}

// Counts, among them a count of distinct values, over operators that make
// each scanned node's rows apart: a slice of the scan at a time, each
// slice's keys and counted values coded as they come, so that what is held
// is the groups and the distinct (group, value) pairs. Nothing for any
// other aggregate or input, nor where a slice cannot be coded or fails: the
// rows are then made whole, for the groups (or the failure) the row
// executor gives.
std::optional<ExecResult<Table>> count_groups_in_slices(const Aggregate& op, const Run& run) {
  if (std::none_of(op.aggregates.begin(), op.aggregates.end(), [](const AggregateItem& item) {
        return item.function.distinct && item.function.argument;
      })) {
    return std::nullopt;
  }
  std::optional<GroupCounts> counts = GroupCounts::of(op);
  if (!counts) return std::nullopt;
  LogicalPlan input = op.input->clone();
  ExecResult<bool> ran = over_slices(input, run, [&](const Run& slice) -> ExecResult<std::size_t> {
    ZORBEL_ASSIGN_OR_RETURN(Table part, run_operator(input, slice, std::nullopt));
    if (!counts->add(part, slice.ctx.params)) return Err(ExecError::runtime("values coded apart"));
    return part.rows;
  }, blind_to_repeats(op));
  if (!ran.ok() || !*ran) return std::nullopt;
  std::optional<Table> out = counts->finish();
  if (!out) return std::nullopt;
  return std::move(*out);
}

// A DISTINCT projection over operators that make each scanned node's rows
// apart: the rows of a slice of the scan at a time are projected and only
// those not seen before kept (appended to `out`, or only counted where
// there is none), so that what is held is the distinct rows. Nothing for
// any other projection or input, nor where a slice fails (as above).
std::optional<uint64_t> distinct_slices(const Project& op, const Run& run, Table* out) {
  if (!op.distinct || !op.fresh_row) return std::nullopt;
  LogicalPlan each(Project{false, true, PlanBox(op.input->clone()), op.items});
  DistinctRows seen;
  ExecResult<bool> ran = over_slices(*each.as<Project>()->input, run, [&](const Run& slice) -> ExecResult<std::size_t> {
    ZORBEL_ASSIGN_OR_RETURN(Table part, run_operator(each, slice, std::nullopt));
    std::optional<std::vector<uint32_t>> fresh = seen.add(part);
    if (!fresh) return Err(ExecError::runtime("rows keyed apart"));
    if (out != nullptr) append_table(*out, fresh->size() == part.rows ? part : part.gather(*fresh));
    return part.rows;
  }, true);
  if (!ran.ok() || !*ran) return std::nullopt;
  return seen.kept();
}

std::optional<ExecResult<Table>> distinct_in_slices(const Project& op, const Run& run) {
  Table out;
  if (!distinct_slices(op, run, &out)) return std::nullopt;
  return out;
}

// count(*) alone, without keys, over such a DISTINCT projection: its rows
// counted as they are told apart, none of them held.
std::optional<ExecResult<Table>> count_distinct_rows(const Aggregate& op, const Run& run) {
  const Project* distinct = op.input->as<Project>();
  if (!op.keys.empty() || op.aggregates.empty() || distinct == nullptr) return std::nullopt;
  for (const AggregateItem& item : op.aggregates) {
    const AggregateFunction& f = item.function;
    if (f.kind != AggregateKind::Count || f.distinct || f.argument) return std::nullopt;
  }
  const std::optional<uint64_t> kept = distinct_slices(*distinct, run, nullptr);
  if (!kept) return std::nullopt;
  Row out;
  for (const AggregateItem& item : op.aggregates) {
    out.insert_or_assign(item.alias, RuntimeValue::integer(static_cast<int64_t>(*kept)));
  }
  return table_from_rows({out});
}

// The nodes of `label` bound to `variable`, holding the properties
// `predicate` reads of them (every one when it reads the node otherwise).
ExecResult<Table> scan_for(const std::string& label, const std::string& variable, const Expr& predicate,
                           const RunContext& ctx) {
  BindingReads reads;
  predicate_reads(predicate, reads);
  NodeScan scan{label, variable, {}, std::nullopt, {}};
  if (auto read = reads.find(variable); read != reads.end() && !read->second.all) {
    scan.fetch.emplace(read->second.names.begin(), read->second.names.end());
  }
  return scan_nodes(scan, ctx, std::nullopt);
}

// The ids of `variable`'s nodes on the rows `rows` of `table`, ascending.
std::vector<NodeId> sorted_ids(const Table& table, const std::string& variable, std::span<const uint32_t> rows) {
  const NodeIds& ids = std::get<NodeSlot>(table.slots.at(variable)).ids;
  std::vector<NodeId> out;
  out.reserve(rows.size());
  for (uint32_t r : rows) out.push_back(ids[r]);
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  return out;
}

// The nodes of a label on which a predicate over one of them is exactly
// true, decided over a scan of the label.
ExecResult<std::optional<std::vector<NodeId>>> kept_nodes(const std::string& label, const std::string& variable,
                                                          const Expr& predicate, const RunContext& ctx) {
  using Out = std::optional<std::vector<NodeId>>;
  ZORBEL_ASSIGN_OR_RETURN(Table nodes, scan_for(label, variable, predicate, ctx));
  ExecResult<std::vector<uint32_t>> rows = evaluate_filter(predicate, nodes, ctx.params);
  if (!rows.ok()) return Out();
  return Out(sorted_ids(nodes, variable, *rows));
}

// Appends to `out` a key that two scalars share exactly when they are the
// same value of the same kind; false for any other value.
bool append_exact_key(std::string& out, const RuntimeValue& value) {
  using K = RuntimeValue::Kind;
  const auto bytes = [&](const auto& word) {
    out.append(reinterpret_cast<const char*>(&word), sizeof word);
  };
  switch (value.kind()) {
    case K::Null: out += 'n'; return true;
    case K::Bool: out += value.as_bool() ? 't' : 'f'; return true;
    case K::Integer: out += 'i'; bytes(value.as_integer()); return true;
    case K::Float: out += 'd'; bytes(value.as_float()); return true;
    case K::String:
      out += 's';
      bytes(value.as_string().size());
      out += value.as_string();
      return true;
    default: return false;
  }
}

// Classes of starts told apart by the properties a predicate reads of them,
// beyond which a chain's walks are left to its expansions.
constexpr std::size_t kMostStartClasses = 256;

// The starts of a label in classes alike in the properties a predicate
// reads of them, each with the ends on which the predicate is exactly true
// for one start of the class, decided over a scan of each label: the
// class's first start beside every end.
ExecResult<std::optional<std::vector<walker::NodeFilters::PairClass>>> kept_pairs(
    const std::string& start_label, const std::string& start, const std::string& end_label, const std::string& end,
    const Expr& predicate, const RunContext& ctx) {
  using Out = std::optional<std::vector<walker::NodeFilters::PairClass>>;
  std::set<std::string> keys;
  if (!property_keys_read(predicate, start, keys) || keys.contains("_id")) return Out();
  ZORBEL_ASSIGN_OR_RETURN(Table starts, scan_for(start_label, start, predicate, ctx));
  ZORBEL_ASSIGN_OR_RETURN(Table ends, scan_for(end_label, end, predicate, ctx));
  const NodeSlot& slot = std::get<NodeSlot>(starts.slots.at(start));
  std::map<std::string, std::vector<uint32_t>> classes;
  std::string key;
  for (uint32_t r = 0; r < starts.rows; ++r) {
    key.clear();
    for (const std::string& name : keys) {
      auto column = slot.properties.find(name);
      if (column == slot.properties.end() || !append_exact_key(key, column->second.value(r))) return Out();
    }
    classes[key].push_back(r);
    if (classes.size() > kMostStartClasses) return Out();
  }
  std::vector<walker::NodeFilters::PairClass> out;
  std::vector<uint32_t> first;
  for (const auto& [_, rows] : classes) {
    first.assign(ends.rows, rows.front());
    Table pairs = starts.gather(first);
    pairs.slots.insert_or_assign(end, ends.slots.at(end));
    ExecResult<std::vector<uint32_t>> kept = evaluate_filter(predicate, pairs, ctx.params);
    if (!kept.ok()) return Out();
    out.push_back({sorted_ids(starts, start, rows), sorted_ids(ends, end, *kept)});
  }
  return Out(std::move(out));
}

// Counts grouped over an expansion, from its input rows and how many rows
// it makes of each; nothing where that cannot be told without the rows.
// The expansion's input has run then: its rows are expanded and grouped.
std::optional<ExecResult<Table>> aggregate_counted_rows(const Aggregate& op, const Run& run) {
  const Expand* e = counted_expansion(op);
  if (e == nullptr) return std::nullopt;
  ExecResult<std::optional<Table>> walked = aggregate_chain_counted(op, run.ctx, run.reads);
  if (!walked.ok()) return Err(std::move(walked).error());
  if (*walked) return std::move(**walked);
  // The expansion runs one level deeper, as when its rows are made.
  const RunContext ctx = walker::deeper(run.ctx);
  const Run below{ctx, run.outer, run.reads};
  // The properties the keys read of a node are read for the groups' nodes
  // only, not carried through the expansions below.
  const std::optional<LateNode> late = late_node(op, run.reads);
  ExecResult<Table> input = run_input(late ? late->input : *e->input, below);
  if (!input.ok()) return Err(std::move(input).error());
  ExecResult<std::optional<ExpansionCounts>> counts =
      count_expanded_rows(*e, *input, counting_context(ctx), run.reads, nullptr, nullptr, false);
  if (!counts.ok()) return Err(std::move(counts).error());
  if (*counts) return aggregate_counted(op, *input, **counts, run.ctx, late ? &*late : nullptr);
  if (late) input = run_input(*e->input, below);
  if (!input.ok()) return Err(std::move(input).error());
  BindingReads every;
  ZORBEL_ASSIGN_OR_RETURN(Table rows, expand_table(*e, *input, ctx, expansion_reads(*e, below, every)));
  return aggregate_table(op, std::move(rows), run.ctx);
}

ExecResult<Table> aggregate(const Aggregate& op, const Run& run) {
  walker::NodeFilters filters;
  filters.nodes = [&](const std::string& label, const std::string& variable, const Expr& predicate) {
    return kept_nodes(label, variable, predicate, run.ctx);
  };
  filters.pairs = [&](const std::string& start_label, const std::string& start, const std::string& end_label,
                      const std::string& end, const Expr& predicate) {
    return kept_pairs(start_label, start, end_label, end, predicate, run.ctx);
  };
  filters.distinct_counts = [&](const std::string& label, const std::string& variable,
                                const std::vector<const Expr*>& values,
                                const std::vector<NodeId>& ids) -> ExecResult<std::optional<std::vector<int64_t>>> {
    using Out = std::optional<std::vector<int64_t>>;
    // The label's nodes with the properties the values read, held to `ids`.
    NodeScan scan{label, variable, {}, std::vector<std::string>{}, {}};
    for (const Expr* value : values) {
      BindingReads reads;
      predicate_reads(*value, reads);
      auto read = reads.find(variable);
      if (read == reads.end()) continue;
      if (read->second.all) {
        scan.fetch.reset();
        break;
      }
      scan.fetch->insert(scan.fetch->end(), read->second.names.begin(), read->second.names.end());
    }
    if (scan.fetch) {
      std::sort(scan.fetch->begin(), scan.fetch->end());
      scan.fetch->erase(std::unique(scan.fetch->begin(), scan.fetch->end()), scan.fetch->end());
    }
    ExecResult<Table> nodes = scan_nodes(scan, run.ctx, std::nullopt);
    if (!nodes.ok()) return Out();
    const NodeIds& scanned = std::get<NodeSlot>(nodes->slots.at(variable)).ids;
    std::vector<uint32_t> rows;
    for (uint32_t r = 0; r < nodes->rows; ++r) {
      if (std::binary_search(ids.begin(), ids.end(), scanned[r])) rows.push_back(r);
    }
    const Table ends = nodes->gather(rows);
    std::vector<int64_t> counts;
    for (const Expr* value : values) {
      DistinctRows seen(DistinctRows::Same::EqualKeys);
      ExecResult<int64_t> counted = add_distinct(*value, ends, run.ctx.params, seen);
      if (!counted.ok()) return Out();
      counts.push_back(*counted);
    }
    return Out(std::move(counts));
  };
  filters.edges = [&](const std::string& edge_type, EdgeDirection direction, const std::string& variable,
                      const Expr& predicate) { return kept_edges(edge_type, direction, variable, predicate, run.ctx); };
  filters.scanned = [&](const NodeScan& scan) -> ExecResult<std::optional<std::vector<NodeId>>> {
    NodeScan ids{scan.label, scan.alias, scan.predicates, std::vector<std::string>{}, {}};
    ExecResult<Table> nodes = scan_nodes(ids, run.ctx, std::nullopt);
    if (!nodes.ok()) return std::optional<std::vector<NodeId>>();
    std::vector<uint32_t> rows(nodes->rows);
    for (uint32_t r = 0; r < rows.size(); ++r) rows[r] = r;
    return std::optional<std::vector<NodeId>>(sorted_ids(*nodes, scan.alias, rows));
  };
  filters.rows = [&](const LogicalPlan& plan, const RunContext& inner,
                     const std::string& name) -> ExecResult<std::vector<Row>> {
    const VariableSet only{name};
    ZORBEL_ASSIGN_OR_RETURN(Table table, run_operator(plan, Run{inner, run.outer, run.reads, &only}, std::nullopt));
    std::vector<Row> rows;
    rows.reserve(table.rows);
    for (std::size_t r = 0; r < table.rows; ++r) rows.push_back(table.row(r, &only));
    return rows;
  };
  ZORBEL_ASSIGN_OR_RETURN(std::optional<std::vector<Row>> counted, walker::count_expansion(op, run.ctx, &filters));
  if (counted) return table_from_rows(*counted);
  if (std::optional<ExecResult<Table>> edges = aggregate_type_edges(op, run.ctx)) return std::move(*edges);
  // Counts without keys take the rows a slice at a time, and count each
  // slice's as below.
  if (std::optional<ExecResult<Table>> parts = aggregate_in_slices(op, run)) return std::move(*parts);
  if (std::optional<ExecResult<Table>> grouped = aggregate_counted_rows(op, run)) return std::move(*grouped);
  if (std::optional<ExecResult<Table>> parts = count_groups_in_slices(op, run)) return std::move(*parts);
  if (std::optional<ExecResult<Table>> parts = count_distinct_in_slices(op, run)) return std::move(*parts);
  if (std::optional<ExecResult<Table>> parts = count_distinct_rows(op, run)) return std::move(*parts);
  return aggregate_rows(op, run);
}

ExecResult<Table> dispatch(const LogicalPlan& plan, const Run& parent, std::optional<uint64_t> bound) {
  const RunContext& pctx = parent.ctx;
  ZORBEL_TRY(walker::check_plan_depth(pctx.depth));
  if (pctx.work != nullptr) ZORBEL_TRY(pctx.work->check_cancelled());
  // Children run one level deeper.
  const RunContext ctx = walker::deeper(pctx);
  const Run run{ctx, parent.outer, parent.reads};
  switch (plan.kind()) {
    case PlanKind::NodeScan: {
      const NodeScan& op = *plan.as<NodeScan>();
      // A scan without a fetch list reads what the run reads of its
      // binding: a list of names, or none when nothing reads it.
      if (!op.fetch && run.reads != nullptr) {
        const auto read = run.reads->find(op.alias);
        if (read == run.reads->end() || !read->second.all) {
          NodeScan named = op;
          named.fetch.emplace();
          if (read != run.reads->end()) named.fetch->assign(read->second.names.begin(), read->second.names.end());
          return scan_nodes(named, ctx, bound);
        }
      }
      return scan_nodes(op, ctx, bound);
    }
    case PlanKind::NodeById: {
      const NodeById& op = *plan.as<NodeById>();
      ZORBEL_ASSIGN_OR_RETURN(Table input, run_input(*op.input, run));
      return nodes_by_id(op, std::move(input), ctx);
    }
    case PlanKind::NodeByPropertyValue: {
      const NodeByPropertyValue& op = *plan.as<NodeByPropertyValue>();
      ZORBEL_ASSIGN_OR_RETURN(Table input, run_input(*op.input, run));
      return nodes_by_property(op, std::move(input), ctx);
    }
    case PlanKind::Expand: return expand(*plan.as<Expand>(), run, bound, parent.carried);
    case PlanKind::Filter: {
      const Filter& op = *plan.as<Filter>();
      VariableSet read;
      expression_variables(op.predicate, read);
      const std::optional<VariableSet> carried = carried_below(parent.carried, false, std::move(read));
      if (std::optional<ExecResult<Table>> pushed = filter_expansion(op, run, nullptr, nullptr, or_null(carried))) {
        return std::move(*pushed);
      }
      ZORBEL_ASSIGN_OR_RETURN(Table input, run_input(*op.input, Run{ctx, run.outer, run.reads, or_null(carried)}));
      ZORBEL_ASSIGN_OR_RETURN(std::vector<uint32_t> kept, evaluate_filter(op.predicate, input, ctx.params));
      if (kept.size() == input.rows) return input;
      return input.gather(kept);
    }
    case PlanKind::Project: {
      const Project& op = *plan.as<Project>();
      if (std::optional<ExecResult<Table>> parts = distinct_in_slices(op, run)) return std::move(*parts);
      return project(op, run, bound, parent.carried);
    }
    case PlanKind::Aggregate: return aggregate(*plan.as<Aggregate>(), run);
    case PlanKind::TopN: return top_n(*plan.as<TopN>(), run);
    case PlanKind::Distinct: {
      ZORBEL_ASSIGN_OR_RETURN(Table input, run_input(*plan.as<Distinct>()->input, run));
      return distinct_table(input, false);
    }
    case PlanKind::Union: {
      const Union& op = *plan.as<Union>();
      ZORBEL_ASSIGN_OR_RETURN(Table left, run_input(*op.left, run));
      ZORBEL_ASSIGN_OR_RETURN(Table right, run_input(*op.right, run));
      append_table(left, right);
      if (!op.all) return distinct_table(left, false);
      return left;
    }
    case PlanKind::Unwind: return unwind(*plan.as<Unwind>(), run);
    case PlanKind::Empty: {
      Table one;
      one.rows = 1;
      return one;
    }
    case PlanKind::Argument: return argument(*plan.as<Argument>(), run);
    case PlanKind::EdgeTypeCount: {
      ZORBEL_ASSIGN_OR_RETURN(std::vector<Row> rows, walker::count_edge_types(*plan.as<EdgeTypeCount>(), ctx));
      return table_from_rows(rows);
    }
    case PlanKind::OptionalApply: {
      const OptionalApply& op = *plan.as<OptionalApply>();
      ZORBEL_ASSIGN_OR_RETURN(Table input, run_input(*op.input, run));
      const RunSubplan subplan = [&](const LogicalPlan& sub, const Table& outer) {
        return run_operator(sub, Run{ctx, &outer, run.reads}, std::nullopt);
      };
      return optional_apply_table(op, input, ctx, subplan);
    }
    case PlanKind::SemiApply: {
      const SemiApply& op = *plan.as<SemiApply>();
      ZORBEL_ASSIGN_OR_RETURN(Table input, run_input(*op.input, run));
      const RunSubplan subplan = [&](const LogicalPlan& sub, const Table& outer) {
        return run_operator(sub, Run{ctx, &outer, run.reads}, std::nullopt);
      };
      const CountSubplan count = [&](const LogicalPlan& sub, const Table& outer) {
        return count_subplan_rows(sub, Run{ctx, &outer, run.reads});
      };
      const std::size_t first = count_slice_rows(ctx.operator_bytes);
      const NextSlice next = [&](std::size_t rows, uint64_t steps) {
        return next_slice_rows(first, ctx.operator_bytes, rows, steps);
      };
      return semi_apply_table(op, input, subplan, count, first, next, ctx.work);
    }
    case PlanKind::HashSemiJoin: {
      // The build side runs first, as in the row executor.
      const HashSemiJoin& op = *plan.as<HashSemiJoin>();
      ZORBEL_ASSIGN_OR_RETURN(Table build, run_input(*op.right, run));
      ZORBEL_ASSIGN_OR_RETURN(Table probe, run_input(*op.left, run));
      return semi_join_table(op, build, std::move(probe), ctx.params);
    }
    case PlanKind::HashJoin: {
      const HashJoin& op = *plan.as<HashJoin>();
      ZORBEL_ASSIGN_OR_RETURN(Table build, run_input(*op.left, run));
      return join_table(op, build, [&] { return run_input(*op.right, run); }, ctx);
    }
    default: break;
  }
  return Err(ExecError::runtime("the batch executor does not run " + std::string(plan.name())));
}

ExecResult<Table> run_operator(const LogicalPlan& plan, const Run& run, std::optional<uint64_t> bound) {
  // A cancelled query drops each operator's rows as soon as they exist.
  ExecResult<Table> out = dispatch(plan, run, bound);
  if (out.ok() && run.ctx.work != nullptr) ZORBEL_TRY(run.ctx.work->check_cancelled());
  return out;
}

}  // namespace

bool batch_supported(const LogicalPlan& plan) {
  if (plan_depth(plan, walker::kMaxPlanDepth + 1) > walker::kMaxPlanDepth) return false;
  return supported(plan, false);
}

namespace {

ExecResult<Table> execute_with(const LogicalPlan& plan, const RunContext& ctx, const BindingReads* reads) {
  if (ctx.work != nullptr) return run_operator(plan, Run{ctx, nullptr, reads}, std::nullopt);
  walker::WorkBudget work;
  RunContext counted = ctx;
  counted.work = &work;
  return run_operator(plan, Run{counted, nullptr, reads}, std::nullopt);
}

}  // namespace

ExecResult<Table> execute_table(const LogicalPlan& plan, const RunContext& ctx) {
  return execute_with(plan, ctx, nullptr);
}

ExecResult<Table> execute_table(const LogicalPlan& plan, const RunContext& ctx, const BindingReads& reads) {
  return execute_with(plan, ctx, &reads);
}

}  // namespace zorbel::batch
