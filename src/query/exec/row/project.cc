/*
 * Builds new row lists from old ones, by evaluating named expressions per row or by pairing two
 * lists. Both list builders return either the complete result or an error, never part of the rows.
 * The cross product checks its estimated size before merging any pair.
 */
#include "query/exec/row/project.h"

#include "query/exec/eval/expr.h"
#include "query/exec/row/walker.h"

namespace zorbel {

ExecResult<std::vector<Row>> project_rows(const std::vector<Row>& rows,
                                          const std::vector<plan::NamedExpr>& items, bool fresh_row,
                                          const Params& params) {
  std::vector<Row> out;
  out.reserve(rows.size());
  for (const Row& in : rows) {
    Row row = fresh_row ? Row() : in;
    for (const plan::NamedExpr& item : items) {
      // Evaluated against the input row, not the one being built: with x + 1 AS x, x AS y, y still
      // gets the old x.
      auto v = evaluate(item.expr, in, params);
      if (!v.ok()) return Err(ExecError(std::move(v).error()));
      row.insert_or_assign(item.alias, std::move(v).value());
    }
    out.push_back(std::move(row));
  }
  return out;
}

Row merge_rows(const Row& base, const Row& over) {
  Row row = base;
  for (const auto& [name, value] : over) row.insert_or_assign(name, value);
  return row;
}

ExecResult<std::vector<Row>> cross_product_rows(std::vector<Row> left, std::vector<Row> right,
                                                std::size_t byte_limit) {
  std::vector<Row> out;
  if (left.empty() || right.empty()) return out;
  // Every left row is copied |right| times and every right row |left|
  // times; the estimate is taken before anything is built.
  double left_bytes = 0, right_bytes = 0;
  for (const Row& r : left) left_bytes += static_cast<double>(approx_row_bytes(r));
  for (const Row& r : right) right_bytes += static_cast<double>(approx_row_bytes(r));
  // Two left rows of 10 bytes and three right rows of 5 give 20 * 3 + 15 * 2 = 90. Doubles keep
  // large products from wrapping around; a total equal to the limit still passes.
  const double total = left_bytes * static_cast<double>(right.size()) +
                       right_bytes * static_cast<double>(left.size());
  if (total > static_cast<double>(byte_limit)) {
    return Err(ExecError::runtime("CrossProduct would hold more than " + std::to_string(byte_limit) +
                                  " bytes of rows"));
  }
  out.reserve(left.size() * right.size());
  for (const Row& l : left) {
    for (const Row& r : right) out.push_back(merge_rows(l, r));
  }
  return out;
}

}  // namespace zorbel
