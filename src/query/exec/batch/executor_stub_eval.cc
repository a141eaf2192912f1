// Expressions over tables evaluated row by row, until column kernels exist.
#include "query/exec/batch/eval.h"
#include "query/exec/eval/expr.h"

namespace zorbel::batch {

// Value r of the column comes from row r, so order and length match the table. The first row that
// fails ends the call with its error, and the values gathered before it are dropped.
ExecResult<Column> evaluate_column(const Expr& expr, const Table& table, const Params& params) {
  std::vector<RuntimeValue> values;
  values.reserve(table.rows);
  for (std::size_t r = 0; r < table.rows; ++r) {
    auto v = evaluate(expr, table.row(r), params);
    if (!v.ok()) return Err(ExecError(std::move(v).error()));
    values.push_back(std::move(v).value());
  }
  return Column::from_values(std::move(values));
}

ExecResult<std::vector<uint32_t>> evaluate_filter(const Expr& predicate, const Table& table, const Params& params) {
  std::vector<uint32_t> kept;
  for (std::size_t r = 0; r < table.rows; ++r) {
    auto keep = evaluate_predicate(predicate, table.row(r), params);
    if (!keep.ok()) return Err(ExecError(std::move(keep).error()));
    // Kept row numbers ascend without repeats: if rows 0 and 2 of three pass, the result is {0,
    // 2}.
    if (*keep) kept.push_back(static_cast<uint32_t>(r));
  }
  return kept;
}

}  // namespace zorbel::batch
