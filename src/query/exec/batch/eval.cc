/*
 * Evaluates an expression over the rows of a table, giving a column of its values or, for a
 * filter, the indexes of the rows to keep. Both entry points try the kernels first and fall back
 * to evaluating row by row, which also settles which failure is reported. Columns a table already
 * holds can be found without evaluating, and taken out when the caller no longer needs them there.
 */
#include "query/exec/batch/eval.h"

#include <algorithm>
#include <utility>

#include "query/exec/batch/eval_kernels.h"
#include "query/exec/batch/eval_rows.h"
#include "query/exec/eval/expr.h"

namespace zorbel::batch {

EvalResult<Column> evaluate_rows(const Expr& expr, const Table& table, const Params& params) {
  // The variables read are the same on every row, so they are gathered once for all the table.row
  // calls.
  VariableSet read;
  expression_variables(expr, read);
  std::vector<RuntimeValue> cells;
  cells.reserve(table.rows);
  for (std::size_t r = 0; r < table.rows; ++r) {
    // Returns at the first failing row in table order; cells gathered so far are dropped.
    ZORBEL_ASSIGN_OR_RETURN(RuntimeValue v, evaluate(expr, table.row(r, &read), params));
    cells.push_back(std::move(v));
  }
  return Column::from_values(std::move(cells));
}

// Indexes come out ascending, and only an exact true counts: true, Null, false, true gives 0 and
// 3. A column of any kind but Bool or Value keeps no row.
std::vector<uint32_t> true_rows(const Column& column) {
  std::vector<uint32_t> out;
  const std::size_t n = column.size();
  if (column.kind() == Column::Kind::Bool) {
    for (std::size_t r = 0; r < n; ++r) {
      if (!column.is_null(r) && column.bool_at(r)) out.push_back(static_cast<uint32_t>(r));
    }
  } else if (column.kind() == Column::Kind::Value) {
    for (std::size_t r = 0; r < n; ++r) {
      const RuntimeValue& v = column.value_at(r);
      if (v.is(RuntimeValue::Kind::Bool) && v.as_bool()) out.push_back(static_cast<uint32_t>(r));
    }
  }
  return out;
}

ExecResult<Column> evaluate_column(const Expr& expr, const Table& table, const Params& params,
                                   SpareBuffers* spares) {
  if (table.rows > 0) {
    std::optional<Column> fast = evaluate_kernels(expr, table, params, spares);
    if (fast) return std::move(*fast);
  }
  // Row by row: what the kernels do not answer, and the first failure.
  auto column = evaluate_rows(expr, table, params);
  if (!column.ok()) return Err(ExecError(std::move(column).error()));
  return std::move(column).value();
}

const Column* column_in_place(const Expr& expr, const Table& table) {
  if (table.rows == 0) return nullptr;
  if (const auto* v = expr.as<expr::Variable>()) {
    auto it = table.slots.find(v->name.name);
    return it == table.slots.end() ? nullptr : std::get_if<Column>(&it->second);
  }
  const auto* p = expr.as<expr::Property>();
  const auto* v = p ? p->access->object.as<expr::Variable>() : nullptr;
  if (v == nullptr || p->access->key.name == "_id") return nullptr;
  auto it = table.slots.find(v->name.name);
  if (it == table.slots.end()) return nullptr;
  const auto in = [&](const auto& slot) -> const Column* {
    // The property column alone does not carry the slot's `present` list, so such a slot is not
    // answered in place.
    if (!slot.present.empty()) return nullptr;
    auto c = slot.properties.find(p->access->key.name);
    return c == slot.properties.end() ? nullptr : &c->second;
  };
  if (const auto* n = std::get_if<NodeSlot>(&it->second)) return in(*n);
  if (const auto* r = std::get_if<RelSlot>(&it->second)) return in(*r);
  return nullptr;
}

Column* column_in_place(const Expr& expr, Table& table) {
  return const_cast<Column*>(column_in_place(expr, std::as_const(table)));
}

// Result i is empty where exprs[i] is null or has no column in place; the caller must evaluate
// those itself.
std::vector<std::optional<Column>> take_in_place(const std::vector<const Expr*>& exprs, Table& table) {
  std::vector<Column*> at(exprs.size(), nullptr);
  for (std::size_t i = 0; i < exprs.size(); ++i) at[i] = exprs[i] ? column_in_place(*exprs[i], table) : nullptr;
  std::vector<std::optional<Column>> out(exprs.size());
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    if (at[i] == nullptr) continue;
    // A column asked for twice is copied each time, since moving it out first would leave Nulls
    // for the second. For a, b, a: both a's are copies and b is moved.
    if (std::count(at.begin(), at.end(), at[i]) > 1) {
      out[i] = *at[i];
    } else {
      // Nulls of the same length stand in for the moved column, so the slot still matches the
      // table's row count.
      out[i] = std::exchange(*at[i], Column::nulls_of(at[i]->size()));
    }
  }
  return out;
}

ExecResult<std::vector<uint32_t>> evaluate_filter(const Expr& predicate, const Table& table,
                                                  const Params& params) {
  if (table.rows > 0) {
    std::optional<std::vector<uint32_t>> fast = filter_kernels(predicate, table, params);
    if (fast) return std::move(*fast);
  }
  auto keep = evaluate_rows(predicate, table, params);
  if (!keep.ok()) return Err(ExecError(std::move(keep).error()));
  return true_rows(*keep);
}

}  // namespace zorbel::batch
