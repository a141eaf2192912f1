// FactorisedResult: a result as a tree of factors. Every factor holds a few
// bindings and names its parent; every row of the result is named by one leaf
// factor, and the row of a leaf is the union of the bindings on the chain from
// it up to the root, the binding nearest the leaf winning. Rows that share a
// prefix share the factors that hold it.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/exec/values/value.h"
#include "query/plan/logical_plan.h"

namespace zorbel {

// A binding name shared by every factor of one operator run.
using SharedName = std::shared_ptr<const std::string>;

inline SharedName shared_name(std::string_view name) { return std::make_shared<const std::string>(name); }

struct FactorBinding {
  SharedName name;
  RuntimeValue value;
};

struct Factor {
  // Distinct names, in the order they were added.
  std::vector<FactorBinding> bindings;
  // Index of the parent factor in the same list (always smaller); absent
  // for the root.
  std::optional<uint32_t> parent;
};

using FactorList = std::vector<Factor>;

// The most factors one result may hold: factor indices are 32-bit.
inline constexpr std::size_t kMaxFactors = std::numeric_limits<uint32_t>::max();

// One entry of a sort by leaves: the evaluated sort keys and the leaf.
struct SortEntry {
  std::vector<RuntimeValue> keys;
  uint32_t leaf = 0;
};

struct FactorisedResult {
  FactorList factors;
  // One entry per row, in row order; an index may occur several times.
  std::vector<uint32_t> leaves;

  // One factor without bindings (the root) and one row naming it.
  static FactorisedResult unit();
  // factor_row of every leaf, in row order.
  static std::vector<Row> rows(const FactorisedResult& result);
  // A flat result: the root and one factor per row below it.
  static FactorisedResult from_rows(std::vector<Row> rows);
  // Every left row combined with every right row, left-major. The left tree
  // is kept; each right row is copied below each left leaf as one factor, so
  // a name bound on both sides takes the right row's value (as in the row
  // executor's cross product).
  static FactorisedResult cross(FactorisedResult left, FactorisedResult right);
  // The rows of the leaves from position `skip` on, at most `limit` of them.
  static std::vector<Row> leaf_range_rows(const FactorisedResult& result, uint64_t skip, uint64_t limit);
  // The rows of the sorted entries from position `skip` on, at most `limit`.
  static std::vector<Row> sorted_leaf_rows(std::vector<SortEntry> entries, const FactorList& factors,
                                           uint64_t skip, uint64_t limit);

  std::size_t row_count() const { return leaves.size(); }
};

// The row of `leaf`: the bindings of its chain, the one nearest the leaf
// winning.
Row factor_row(const FactorList& factors, uint32_t leaf);

// The row of `leaf` restricted to `names` (names bound nowhere on the chain
// are left out).
template <typename Names>
Row factor_partial_row(const FactorList& factors, uint32_t leaf, const Names& names);

// The value bound to `name` nearest `leaf` on its chain, or null when the
// chain does not bind it.
const RuntimeValue* find_on_chain(const FactorList& factors, uint32_t leaf, std::string_view name);

// Stable sort of the entries by their keys with the ORDER BY comparison.
void sort_keyed_leaves(std::vector<SortEntry>& entries, const std::vector<plan::SortKey>& keys);

// Approximate bytes a factor takes, for memory budgets.
std::size_t approx_factor_bytes(const Factor& factor);

template <typename Names>
Row factor_partial_row(const FactorList& factors, uint32_t leaf, const Names& names) {
  Row row;
  for (const auto& name : names) {
    if (const RuntimeValue* v = find_on_chain(factors, leaf, name)) row.emplace(std::string(name), *v);
  }
  return row;
}

}  // namespace zorbel
