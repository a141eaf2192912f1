#include "query/exec/batch/aggregate.h"

#include <optional>
#include <utility>
#include <vector>

#include "query/exec/batch/aggregate_blocks.h"
#include "query/exec/batch/aggregate_codes.h"
#include "query/exec/batch/aggregate_functions.h"
#include "query/exec/batch/aggregate_groups.h"
#include "query/exec/batch/eval.h"
#include "query/exec/row/aggregate.h"

namespace zorbel::batch {
namespace {

// The slot that a plain variable of the table reads, in place.
const Slot* bound_slot(const Expr& expr, const Table& input) {
  const auto* variable = expr.as<expr::Variable>();
  if (variable == nullptr) return nullptr;
  auto it = input.slots.find(variable->name.name);
  return it == input.slots.end() ? nullptr : &it->second;
}

// The slot of `expr` over the input: read in place, or evaluated into
// `owned` (unless it reads a column in place, which the caller takes after).
// Nothing when the evaluation fails.
const Slot* expression_slot(const Expr& expr, const Table& input, const Params& params, Slot& owned) {
  if (const Slot* slot = bound_slot(expr, input)) return slot;
  if (column_in_place(expr, input) != nullptr) return &owned;
  ExecResult<Column> column = evaluate_column(expr, input, params);
  if (!column.ok()) return nullptr;
  owned = std::move(column).value();
  return &owned;
}

// The grouping made by the row executor, as a table. Used when a key or an
// argument fails to evaluate: which failure the row executor reports then
// depends on the order in which it evaluates them (rows, groups, functions).
ExecResult<Table> aggregate_by_rows(const plan::Aggregate& op, const Table& input, const Params& params) {
  ZORBEL_ASSIGN_OR_RETURN(std::vector<Row> rows, aggregate_rows(input.to_rows(), op.keys, op.aggregates, params));
  std::vector<std::string> names;
  for (const plan::NamedExpr& key : op.keys) names.push_back(key.alias);
  for (const plan::AggregateItem& item : op.aggregates) names.push_back(item.alias);
  Table out;
  out.rows = rows.size();
  for (const std::string& name : names) {
    std::vector<RuntimeValue> values;
    values.reserve(rows.size());
    for (const Row& row : rows) values.push_back(row.at(name));
    out.slots.insert_or_assign(name, Column::from_values(std::move(values)));
  }
  return out;
}

ExecStatus check_cancelled(const walker::RunContext& ctx) {
  return ctx.work != nullptr ? ctx.work->check_cancelled() : ExecStatus(Ok());
}

}  // namespace

bool aggregate_supported(const plan::Aggregate&) {
  // Keys and arguments are any expressions evaluate_column answers, and
  // every aggregate function has a column form.
  return true;
}

ExecResult<Table> aggregate_table(const plan::Aggregate& op, Table input, const walker::RunContext& ctx) {
  if (std::optional<ExecResult<Table>> blocks = aggregate_blocks(op, input, ctx)) return std::move(*blocks);
  const std::size_t rows = input.rows;
  std::vector<Slot> owned(op.keys.size() + op.aggregates.size());
  std::vector<const Slot*> keys;
  for (std::size_t k = 0; k < op.keys.size(); ++k) {
    const Slot* slot = expression_slot(op.keys[k].expr, input, ctx.params, owned[k]);
    if (slot == nullptr) return aggregate_by_rows(op, input, ctx.params);
    keys.push_back(slot);
  }
  std::vector<const Slot*> arguments;
  for (std::size_t a = 0; a < op.aggregates.size(); ++a) {
    const std::optional<Expr>& argument = op.aggregates[a].function.argument;
    if (!argument) {
      arguments.push_back(nullptr);
      continue;
    }
    const Slot* slot = expression_slot(*argument, input, ctx.params, owned[op.keys.size() + a]);
    if (slot == nullptr) return aggregate_by_rows(op, input, ctx.params);
    arguments.push_back(slot);
  }
  // The keys and arguments that read a column as the input holds it take
  // it (bound variables are read where they are), once every evaluation
  // has passed.
  std::vector<const Expr*> exprs;
  for (const plan::NamedExpr& key : op.keys) exprs.push_back(bound_slot(key.expr, input) ? nullptr : &key.expr);
  for (const plan::AggregateItem& item : op.aggregates) {
    const std::optional<Expr>& argument = item.function.argument;
    exprs.push_back(argument && !bound_slot(*argument, input) ? &*argument : nullptr);
  }
  std::vector<std::optional<Column>> taken = take_in_place(exprs, input);
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (taken[i]) owned[i] = std::move(*taken[i]);
  }
  ZORBEL_TRY(check_cancelled(ctx));

  // Without keys every row is in the one group, which exists over no rows
  // too.
  Codes groups;
  uint32_t count = 1;
  if (keys.empty()) {
    groups.of_row.assign(rows, 0);
    if (rows > 0) groups.first_row.push_back(0);
  } else {
    groups = group_rows(keys, rows);
    count = groups.count();
  }
  ZORBEL_TRY(check_cancelled(ctx));

  Table out;
  out.rows = count;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    out.slots.insert_or_assign(op.keys[k].alias, gather_slot(*keys[k], groups.first_row));
  }
  // The row executor computes the functions group by group, so the failure
  // it reports is the first group's that fails, and of that group's
  // functions the first that fails.
  uint32_t failed_group = UINT32_MAX;
  std::optional<ExecError> failure;
  for (std::size_t a = 0; a < op.aggregates.size(); ++a) {
    GroupValues values = aggregate_groups(op.aggregates[a].function, arguments[a], groups, count);
    if (values.failure && values.failed_group < failed_group) {
      failed_group = values.failed_group;
      failure = std::move(values.failure);
    }
    out.slots.insert_or_assign(op.aggregates[a].alias, std::move(values.values));
    ZORBEL_TRY(check_cancelled(ctx));
  }
  if (failure) return Err(std::move(*failure));
  return out;
}

}  // namespace zorbel::batch
