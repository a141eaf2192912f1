#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/saturating.h"
#include "query/exec/batch/distinct_rows.h"

#include "query/exec/batch/eval.h"
#include "query/exec/batch/executor_ops.h"
#include "query/exec/row/order.h"
#include "query/exec/values/compare.h"

namespace zorbel::batch {
namespace {

using CKind = Column::Kind;

// -1, 0 or 1 as the sort-key comparison of two non-null cells of one
// column: numbers numerically (NaN equal to everything), texts by bytes,
// anything else as compare_values orders the values.
int compare_cells(const Column& c, uint32_t a, uint32_t b) {
  switch (c.kind()) {
    case CKind::Int: {
      const int64_t x = c.int_at(a), y = c.int_at(b);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case CKind::Float: {
      const double x = c.float_at(a), y = c.float_at(b);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case CKind::Str: {
      const int k = c.str_at(a).compare(c.str_at(b));
      return k < 0 ? -1 : (k > 0 ? 1 : 0);
    }
    case CKind::Value: {
      const Ordering o = compare_values(c.value_at(a), c.value_at(b));
      return o == Ordering::Less ? -1 : (o == Ordering::Greater ? 1 : 0);
    }
    default: {
      const Ordering o = compare_values(c.value(a), c.value(b));
      return o == Ordering::Less ? -1 : (o == Ordering::Greater ? 1 : 0);
    }
  }
}

// The ORDER BY comparison of rows a and b over the key columns from the
// `from`th on.
int compare_rows(const std::vector<const Column*>& columns, const std::vector<plan::SortKey>& keys, uint32_t a,
                 uint32_t b, std::size_t from = 0) {
  for (std::size_t i = from; i < columns.size(); ++i) {
    const Column& c = *columns[i];
    const bool an = c.is_null(a), bn = c.is_null(b);
    if (an && bn) continue;
    if (an) return 1;
    if (bn) return -1;
    const int k = compare_cells(c, a, b);
    if (k == 0) continue;
    return keys[i].descending ? -k : k;
  }
  return 0;
}

// The first row evaluation of the keys fails on, as the row executor
// reports it: rows in order, each row's keys in order.
ExecError first_key_failure(const Table& input, const std::vector<plan::SortKey>& keys, const Params& params,
                            ExecError fallback) {
  std::vector<Row> rows = input.to_rows();
  ExecStatus s = order_rows(rows, keys, params);
  if (!s.ok()) return std::move(s).error();
  return fallback;
}

}  // namespace

ExecResult<Table> order_table(const Table& input, const std::vector<plan::SortKey>& keys, uint64_t skip,
                              uint64_t limit, const Params& params) {
  const uint64_t bound = saturating_add(skip, limit);
  std::vector<uint32_t> order(input.rows);
  for (std::size_t r = 0; r < input.rows; ++r) order[r] = static_cast<uint32_t>(r);
  if (!keys.empty()) {
    // Keys that read a column as the input holds it read it there.
    std::vector<const Column*> columns;
    std::deque<Column> evaluated;
    for (const plan::SortKey& key : keys) {
      if (const Column* in_place = column_in_place(key.expr, input)) {
        columns.push_back(in_place);
        continue;
      }
      ExecResult<Column> c = evaluate_column(key.expr, input, params);
      if (!c.ok()) return Err(first_key_failure(input, keys, params, std::move(c).error()));
      columns.push_back(&evaluated.emplace_back(std::move(c).value()));
    }
    if (bound < order.size()) {
      // Only the first `bound` rows are wanted: the input position breaks
      // ties, so the partial sort gives the stable sort's first rows.
      const auto end = order.begin() + static_cast<std::ptrdiff_t>(bound);
      const auto by_rows = [&](uint32_t a, uint32_t b) {
        const int c = compare_rows(columns, keys, a, b);
        return c != 0 ? c < 0 : a < b;
      };
      // A first key of integers or floats without nulls is compared in
      // place, as compare_cells compares them (NaN ties), before the rest.
      const Column& first = *columns[0];
      const bool descending = keys[0].descending;
      const auto by_first = [&](const auto* v) {
        return [&, v](uint32_t a, uint32_t b) {
          const auto x = v[a], y = v[b];
          if (x < y) return !descending;
          if (y < x) return descending;
          const int c = compare_rows(columns, keys, a, b, 1);
          return c != 0 ? c < 0 : a < b;
        };
      };
      if (first.nulls().empty() && first.kind() == CKind::Int) {
        std::partial_sort(order.begin(), end, order.end(), by_first(first.int_data()));
      } else if (first.nulls().empty() && first.kind() == CKind::Float) {
        std::partial_sort(order.begin(), end, order.end(), by_first(first.float_data()));
      } else {
        std::partial_sort(order.begin(), end, order.end(), by_rows);
      }
      order.erase(end, order.end());
    } else {
      std::stable_sort(order.begin(), order.end(),
                       [&](uint32_t a, uint32_t b) { return compare_rows(columns, keys, a, b) < 0; });
    }
  }
  if (skip >= order.size() || limit == 0) return input.gather({});
  const std::size_t start = static_cast<std::size_t>(skip);
  const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(limit, order.size() - start));
  if (keys.empty() && start == 0 && take == input.rows) return input;
  return input.gather(std::span<const uint32_t>(order).subspan(start, take));
}

Table distinct_table(const Table& input, bool keep_order) {
  if (input.rows <= 1) return input;
  DistinctRows seen;
  // One table keys its slots alike on every row.
  std::vector<uint32_t> kept = *seen.add(input);
  if (!keep_order) {
    // In the order of the row texts, the first of equal texts first.
    std::vector<std::string> texts;
    texts.reserve(kept.size());
    for (uint32_t r : kept) texts.push_back(row_text(input.row(r)));
    std::vector<uint32_t> order(kept.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return texts[a] < texts[b]; });
    for (uint32_t& i : order) i = kept[i];
    kept = std::move(order);
  }
  if (kept.size() == input.rows && keep_order) return input;
  return input.gather(kept);
}

}  // namespace zorbel::batch
