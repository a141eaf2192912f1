/*
 * Sorts rows by evaluated key expressions and removes repeated rows, rewriting the caller's vector
 * in place. Both ways of removing repeats turn each row into text to find candidates and let
 * maps_identical confirm them. One leaves the rows in text order, the other in input order.
 */
#include "query/exec/order.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_map>
#include <utility>

#include "query/exec/compare.h"
#include "query/exec/expr.h"
#include "query/exec/value_key.h"

namespace zorbel {

// A negative result puts `a` first and 0 is a tie. Nulls return before the direction is applied,
// so they come last even under a descending key: null against 5 gives 1 either way.
int compare_sort_keys(const std::vector<RuntimeValue>& a, const std::vector<RuntimeValue>& b,
                      const std::vector<plan::SortKey>& keys) {
  for (size_t i = 0; i < keys.size() && i < a.size() && i < b.size(); ++i) {
    const bool an = a[i].is_null(), bn = b[i].is_null();
    if (an && bn) continue;
    if (an) return 1;
    if (bn) return -1;
    Ordering o = compare_values(a[i], b[i]);
    if (o == Ordering::Incomparable || o == Ordering::Equal) continue;
    int c = o == Ordering::Less ? -1 : 1;
    return keys[i].descending ? -c : c;
  }
  return 0;
}

ExecStatus order_rows(std::vector<Row>& rows, const std::vector<plan::SortKey>& keys,
                      const Params& params) {
  struct Entry {
    std::vector<RuntimeValue> keys;
    Row row;
  };
  std::vector<Entry> entries;
  entries.reserve(rows.size());
  for (Row& row : rows) {
    Entry e;
    e.keys.reserve(keys.size());
    for (const plan::SortKey& key : keys) {
      // Keys are evaluated once per row, before the row is moved, so the sort has no evaluation
      // left that could fail.
      auto v = evaluate(key.expr, row, params);
      if (!v.ok()) {
        // Earlier rows have already moved into `entries`, so an error leaves the caller an empty
        // vector.
        rows.clear();
        return Err(ExecError(std::move(v).error()));
      }
      e.keys.push_back(std::move(v).value());
    }
    e.row = std::move(row);
    entries.push_back(std::move(e));
  }
  rows.clear();
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    return compare_sort_keys(a.keys, b.keys, keys) < 0;
  });
  for (Entry& e : entries) rows.push_back(std::move(e.row));
  return Ok();
}

std::string row_text(const Row& row) {
  std::string out;
  for (const auto& [name, value] : row) {
    out += name;
    out += '=';
    append_value_key(out, value);
    out += ';';
  }
  return out;
}

void distinct_rows(std::vector<Row>& rows) {
  if (rows.size() <= 1) return;
  // Each row's text is built once; the sort compares the stored texts.
  std::vector<std::pair<std::string, Row>> entries;
  entries.reserve(rows.size());
  for (Row& row : rows) {
    std::string text = row_text(row);
    entries.emplace_back(std::move(text), std::move(row));
  }
  rows.clear();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // A row equal to the row kept just before it is dropped. Rows of equal
  // texts are identical unless they hold a NaN, which equals nothing, so one
  // comparison per row finds every duplicate.
  for (size_t i = 0; i < entries.size(); ++i) {
    // The previous entry's row may have been moved out, but its text stays, so the texts come from
    // `entries` and the row from `rows.back()`.
    bool duplicate = i > 0 && !rows.empty() && entries[i].first == entries[i - 1].first &&
                     maps_identical(rows.back(), entries[i].second);
    if (!duplicate) rows.push_back(std::move(entries[i].second));
  }
}

void distinct_rows_keep_order(std::vector<Row>& rows) {
  if (rows.size() <= 1) return;
  // The first kept row of each text; as above, one comparison decides.
  std::unordered_map<std::string, size_t> kept_by_text;
  std::vector<Row> out;
  out.reserve(rows.size());
  for (Row& row : rows) {
    // Maps the text to the index the row takes in `out` if it is kept. For texts A, B, A the third
    // row finds 0 and is compared with `out[0]`.
    auto [it, inserted] = kept_by_text.try_emplace(row_text(row), out.size());
    if (!inserted && maps_identical(out[it->second], row)) continue;
    out.push_back(std::move(row));
  }
  rows = std::move(out);
}

}  // namespace zorbel
