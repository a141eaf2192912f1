#include "query/exec/batch/eval.h"

#include <utility>

#include "query/exec/batch/eval_rows.h"
#include "query/exec/eval/expr.h"

namespace zorbel::batch {

EvalResult<Column> evaluate_rows(const Expr& expr, const Table& table, const Params& params) {
  VariableSet read;
  expression_variables(expr, read);
  std::vector<RuntimeValue> cells;
  cells.reserve(table.rows);
  for (std::size_t r = 0; r < table.rows; ++r) {
    ZORBEL_ASSIGN_OR_RETURN(RuntimeValue v, evaluate(expr, table.row(r, &read), params));
    cells.push_back(std::move(v));
  }
  return Column::from_values(std::move(cells));
}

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

ExecResult<Column> evaluate_column(const Expr& expr, const Table& table, const Params& params) {
  auto column = evaluate_rows(expr, table, params);
  if (!column.ok()) return Err(ExecError(std::move(column).error()));
  return std::move(column).value();
}

ExecResult<std::vector<uint32_t>> evaluate_filter(const Expr& predicate, const Table& table,
                                                  const Params& params) {
  ZORBEL_ASSIGN_OR_RETURN(Column keep, evaluate_column(predicate, table, params));
  return true_rows(keep);
}

}  // namespace zorbel::batch
