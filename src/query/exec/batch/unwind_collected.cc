/*
 * Replaces a collecting grouping, the projection over it and the UNWIND of its lists by a
 * regrouping of the grouping's input rows. collecting_grouping matches the plan shape;
 * unwind_collected relies on it and dereferences casts and names unchecked, so it must get the
 * same `op` and the grouping returned for it. It evaluates the collected expression as a column,
 * sorts the rows with a value by group, then gathers keys and values in that order.
 */
#include "query/exec/batch/unwind_collected.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "query/exec/batch/aggregate_codes.h"
#include "query/exec/batch/aggregate_groups.h"
#include "query/exec/batch/eval.h"
#include "query/exec/batch/expand_row_bytes.h"

namespace zorbel::batch {
namespace {

using namespace plan;

// Null unless the expression is a bare variable; the name belongs to `expr` and lives no longer
// than it.
const std::string* variable_name(const Expr& expr) {
  const auto* v = expr.as<expr::Variable>();
  return v == nullptr ? nullptr : &v->name.name;
}

// The key of `grouping` bound as `alias`, or nothing.
const NamedExpr* key_named(const Aggregate& grouping, const std::string& alias) {
  for (const NamedExpr& key : grouping.keys) {
    if (key.alias == alias) return &key;
  }
  return nullptr;
}

}  // namespace

const Aggregate* collecting_grouping(const Unwind& op, const VariableSet& read_above) {
  const std::string* lists = variable_name(op.list);
  // The lists are never built, so they must not be needed by an operator above.
  if (lists == nullptr || *lists == op.alias || read_above.contains(*lists)) return nullptr;
  const Project* passed = op.input->as<Project>();
  if (passed == nullptr || passed->distinct || !passed->fresh_row) return nullptr;
  const Aggregate* grouping = passed->input->as<Aggregate>();
  if (grouping == nullptr || grouping->aggregates.size() != 1) return nullptr;
  const AggregateItem& collect = grouping->aggregates.front();
  const AggregateFunction& f = collect.function;
  // A distinct collect would drop repeated values, which the regrouping keeps.
  if (f.kind != AggregateKind::Collect || f.distinct || !f.argument || variable_name(*f.argument) != nullptr ||
      f.argument->is<expr::CountStar>()) {
    return nullptr;
  }
  for (const NamedExpr& key : grouping->keys) {
    if (variable_name(key.expr) == nullptr || key.alias == collect.alias) return nullptr;
  }
  bool lists_passed = false;
  for (const NamedExpr& item : passed->items) {
    const std::string* from = variable_name(item.expr);
    if (from == nullptr) return nullptr;
    // With key `a` and lists `xs`, the items `a AS b, xs AS ys` match an UNWIND of `ys`. A second
    // item reading `xs` falls to the next branch and is refused, since no key has the alias of the
    // lists.
    if (*from == collect.alias && item.alias == *lists && !lists_passed) {
      lists_passed = true;
    } else if (key_named(*grouping, *from) == nullptr || item.alias == *lists) {
      return nullptr;
    }
  }
  return lists_passed ? grouping : nullptr;
}

ExecResult<std::optional<Table>> unwind_collected(const Unwind& op, const Aggregate& grouping, const Table& input,
                                                  const walker::RunContext& ctx) {
  using Out = std::optional<Table>;
  const Project& passed = *op.input->as<Project>();
  std::vector<const Slot*> keys;
  for (const NamedExpr& key : grouping.keys) {
    auto slot = input.slots.find(*variable_name(key.expr));
    if (slot == input.slots.end()) return Out();
    keys.push_back(&slot->second);
  }
  ExecResult<Column> values = evaluate_column(*grouping.aggregates.front().function.argument, input, ctx.params);
  // A failed evaluation gives an empty result, not an error, so that the grouping can still run as
  // it is.
  if (!values.ok()) return Out();
  const std::size_t rows = input.rows;
  Codes groups;
  if (keys.empty()) {
    // Without keys all rows form group 0. Its first row is set even for an empty input, where no
    // value follows to use it.
    groups.of_row.assign(rows, 0);
    groups.first_row.push_back(0);
  } else {
    groups = group_rows(keys, rows);
  }
  if (ctx.work != nullptr) ZORBEL_TRY(ctx.work->check_cancelled());

  // The rows with a value, group by group (a stable counting sort), and
  // the first row of each one's group, whose keys it binds.
  std::vector<uint32_t> start(groups.count() + 1, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    // Counted one place up, so that the running sum below leaves in start[g] where group g begins.
    // Rows of groups 0, 1, 0, all with values, count to 0, 2, 1 and sum to 0, 2, 3.
    if (!values->is_null(r)) ++start[groups.of_row[r] + 1];
  }
  for (std::size_t g = 0; g < groups.count(); ++g) start[g + 1] += start[g];
  std::vector<uint32_t> order(start.back());
  std::vector<uint32_t> key_row(start.back());
  for (std::size_t r = 0; r < rows; ++r) {
    if (values->is_null(r)) continue;
    const uint32_t g = groups.of_row[r];
    key_row[start[g]] = groups.first_row[g];
    // Moves the group's start to its next free place; going through the rows in ascending order
    // keeps row order within a group. The example above gives order 0, 2, 1 and key rows 0, 0, 1.
    order[start[g]++] = static_cast<uint32_t>(r);
  }

  Table out;
  out.rows = order.size();
  const std::string& lists = *variable_name(op.list);
  for (const NamedExpr& item : passed.items) {
    if (item.alias == lists) continue;
    const NamedExpr& key = *key_named(grouping, *variable_name(item.expr));
    // key_named returns a pointer into grouping.keys, so its offset is also the index into `keys`,
    // filled in the same order.
    const std::size_t k = static_cast<std::size_t>(&key - grouping.keys.data());
    out.slots.insert_or_assign(item.alias, gather_slot(*keys[k], key_row));
  }
  // Set after the keys, so that the unwound value replaces a passed key of the same name.
  out.slots.insert_or_assign(op.alias, values->gather(order));
  // Each row holds its cells and its place in the grouping's input.
  walker::RowBudget budget(ctx.operator_bytes, "Unwind");
  const RowBytes bytes = row_bytes(out);
  for (std::size_t r = 0; r < out.rows; ++r) ZORBEL_TRY(budget.add(bytes.at(r) + sizeof(uint32_t)));
  return Out(std::move(out));
}

}  // namespace zorbel::batch
