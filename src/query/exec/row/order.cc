#include "query/exec/row/order.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/saturating.h"
#include "query/exec/values/compare.h"
#include "query/exec/eval/expr.h"
#include "query/exec/values/value_key.h"

namespace zorbel {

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
  return order_rows_limited(rows, keys, params, rows.size());
}

ExecStatus order_rows_limited(std::vector<Row>& rows, const std::vector<plan::SortKey>& keys,
                              const Params& params, uint64_t bound) {
  struct Entry {
    std::vector<RuntimeValue> keys;
    Row row;
    size_t position = 0;
  };
  std::vector<Entry> entries;
  entries.reserve(rows.size());
  for (Row& row : rows) {
    Entry e;
    e.keys.reserve(keys.size());
    for (const plan::SortKey& key : keys) {
      auto v = evaluate(key.expr, row, params);
      if (!v.ok()) {
        rows.clear();
        return Err(ExecError(std::move(v).error()));
      }
      e.keys.push_back(std::move(v).value());
    }
    e.row = std::move(row);
    e.position = entries.size();
    entries.push_back(std::move(e));
  }
  rows.clear();
  if (bound < entries.size()) {
    // Only the first `bound` rows are wanted: a partial sort, with the input
    // position breaking ties, gives exactly the stable sort's first rows.
    const auto end = entries.begin() + static_cast<std::ptrdiff_t>(bound);
    std::partial_sort(entries.begin(), end, entries.end(), [&](const Entry& a, const Entry& b) {
      const int c = compare_sort_keys(a.keys, b.keys, keys);
      return c != 0 ? c < 0 : a.position < b.position;
    });
    entries.erase(end, entries.end());
  } else {
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
      return compare_sort_keys(a.keys, b.keys, keys) < 0;
    });
  }
  for (Entry& e : entries) rows.push_back(std::move(e.row));
  return Ok();
}

ExecResult<std::vector<Row>> top_n_rows(std::vector<Row> rows, const plan::TopN& op, const Params& params) {
  // Rows past skip + limit are never returned: only the first ones are put
  // in order.
  if (!op.keys.empty()) ZORBEL_TRY(order_rows_limited(rows, op.keys, params, saturating_add(op.skip, op.limit)));
  if (op.skip >= rows.size() || op.limit == 0) return std::vector<Row>();
  const size_t start = static_cast<size_t>(op.skip);
  const size_t take = static_cast<size_t>(std::min<uint64_t>(op.limit, rows.size() - start));
  std::vector<Row> out;
  out.reserve(take);
  for (size_t i = start; i < start + take; ++i) out.push_back(std::move(rows[i]));
  return out;
}

bool map_holds_nan(const ValueMap& m) {
  for (const auto& [name, value] : m) {
    if (holds_nan(value)) return true;
  }
  return false;
}

namespace {

bool list_holds_nan(const ValueList& items) {
  for (const RuntimeValue& item : items) {
    if (holds_nan(item)) return true;
  }
  return false;
}

// A text with the separators of a row text ('=' and ';') and the escape
// character itself escaped, so that a row text is never ambiguous.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\' || c == '=' || c == ';') out += '\\';
    out += c;
  }
}

// Whether `row` is identical to one of the rows of `kept` at `positions`. A
// row holding a NaN never is, and is not compared: runs of such rows would
// make the comparisons quadratic.
bool kept_already(const std::vector<Row>& kept, const std::vector<size_t>& positions, const Row& row) {
  if (map_holds_nan(row)) return false;
  for (size_t i : positions) {
    if (maps_identical(kept[i], row)) return true;
  }
  return false;
}

}  // namespace

bool holds_nan(const RuntimeValue& v) {
  using K = RuntimeValue::Kind;
  switch (v.kind()) {
    case K::Float: return std::isnan(v.as_float());
    case K::Vector:
      for (float f : v.as_vector()) {
        if (std::isnan(f)) return true;
      }
      return false;
    case K::List: return list_holds_nan(v.as_list());
    case K::Path: return list_holds_nan(v.as_path());
    case K::Map: return map_holds_nan(v.as_map());
    case K::Node: return map_holds_nan(v.as_node().properties);
    case K::Rel: return map_holds_nan(v.as_rel().properties);
    default: return false;
  }
}

std::string row_text(const Row& row) {
  std::string out;
  std::string key;
  for (const auto& [name, value] : row) {
    append_escaped(out, name);
    out += '=';
    key.clear();
    append_value_key(key, value);
    append_escaped(out, key);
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
  // Identical rows have equal texts, so they meet in one run of equal texts;
  // a row is dropped when it is identical to a row kept from its run. (Rows
  // of one text differ only where the text cannot see: a NaN, or the
  // properties of nodes and relationships.)
  std::vector<size_t> run;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i == 0 || entries[i].first != entries[i - 1].first) run.clear();
    const Row& row = entries[i].second;
    if (kept_already(rows, run, row)) continue;
    if (!map_holds_nan(row)) run.push_back(rows.size());
    rows.push_back(std::move(entries[i].second));
  }
}

void distinct_rows_keep_order(std::vector<Row>& rows) {
  if (rows.size() <= 1) return;
  // The kept rows of each text, in input order.
  std::unordered_map<std::string, std::vector<size_t>> kept_by_text;
  std::vector<Row> out;
  out.reserve(rows.size());
  for (Row& row : rows) {
    std::vector<size_t>& kept = kept_by_text[row_text(row)];
    if (kept_already(out, kept, row)) continue;
    if (!map_holds_nan(row)) kept.push_back(out.size());
    out.push_back(std::move(row));
  }
  rows = std::move(out);
}

}  // namespace zorbel
