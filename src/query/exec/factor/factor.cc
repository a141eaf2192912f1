/*
 * Converts factorised results to plain rows and back, and combines, slices and sorts them. Reading
 * starts at a leaf and follows parent indices up to a factor that has none. Building appends
 * factors after their parents, so indices already handed out stay valid and every walk upwards
 * ends. Slicing works on leaf positions first and builds rows just for the part asked for.
 */
#include "query/exec/factor/factor.h"

#include <algorithm>

#include "query/exec/row/order.h"

namespace zorbel {

FactorisedResult FactorisedResult::unit() {
  FactorisedResult r;
  r.factors.emplace_back();
  r.leaves.push_back(0);
  return r;
}

Row factor_row(const FactorList& factors, uint32_t leaf) {
  Row row;
  std::optional<uint32_t> at = leaf;
  while (at) {
    const Factor& f = factors[*at];
    // try_emplace leaves a name that is already in the row alone. As the walk goes upwards, that
    // is what lets the binding nearest the leaf win; overwriting would let the root's value
    // replace it.
    for (const FactorBinding& b : f.bindings) row.try_emplace(*b.name, b.value);
    at = f.parent;
  }
  return row;
}

const RuntimeValue* find_on_chain(const FactorList& factors, uint32_t leaf, std::string_view name) {
  std::optional<uint32_t> at = leaf;
  while (at) {
    const Factor& f = factors[*at];
    for (const FactorBinding& b : f.bindings) {
      // The pointer refers into the factor's own bindings, so it is good only while those are
      // alive and unchanged.
      if (*b.name == name) return &b.value;
    }
    at = f.parent;
  }
  return nullptr;
}

std::vector<Row> FactorisedResult::rows(const FactorisedResult& result) {
  std::vector<Row> out;
  out.reserve(result.leaves.size());
  for (uint32_t leaf : result.leaves) out.push_back(factor_row(result.factors, leaf));
  return out;
}

FactorisedResult FactorisedResult::from_rows(std::vector<Row> rows) {
  FactorisedResult r;
  r.factors.reserve(rows.size() + 1);
  r.factors.emplace_back();
  r.leaves.reserve(rows.size());
  for (Row& row : rows) {
    Factor f;
    f.parent = 0;
    f.bindings.reserve(row.size());
    // Each pass takes one entry out of the row, which lets its value be moved and ends the loop.
    // An empty row still gets a factor, without bindings, so the row count holds.
    while (!row.empty()) {
      auto node = row.extract(row.begin());
      f.bindings.push_back(FactorBinding{shared_name(node.key()), std::move(node.mapped())});
    }
    r.leaves.push_back(static_cast<uint32_t>(r.factors.size()));
    r.factors.push_back(std::move(f));
  }
  return r;
}

FactorisedResult FactorisedResult::cross(FactorisedResult left, FactorisedResult right) {
  // With one side empty there are no rows: the left factors stay, but no leaf names them.
  if (left.leaves.empty() || right.leaves.empty()) {
    left.leaves.clear();
    return left;
  }
  std::vector<uint32_t> leaves;
  leaves.reserve(left.leaves.size() * right.leaves.size());
  // Each right row once, its names shared by all of its copies.
  std::vector<std::vector<FactorBinding>> right_rows;
  right_rows.reserve(right.leaves.size());
  for (uint32_t r : right.leaves) {
    std::vector<FactorBinding> bindings;
    for (auto& [name, value] : factor_row(right.factors, r)) {
      bindings.push_back(FactorBinding{shared_name(name), std::move(value)});
    }
    right_rows.push_back(std::move(bindings));
  }
  // Left leaves a, b and right rows x, y give the leaves ax, ay, bx, by, in that order.
  for (uint32_t l : left.leaves) {
    for (const std::vector<FactorBinding>& bindings : right_rows) {
      leaves.push_back(static_cast<uint32_t>(left.factors.size()));
      left.factors.push_back(Factor{bindings, l});
    }
  }
  left.leaves = std::move(leaves);
  return left;
}

std::vector<Row> FactorisedResult::leaf_range_rows(const FactorisedResult& result, uint64_t skip, uint64_t limit) {
  std::vector<Row> out;
  if (skip >= result.leaves.size()) return out;
  // The check above keeps the subtraction from wrapping. Ten leaves with skip 8 and limit 5 give
  // min(5, 2) = 2 rows.
  const uint64_t take = std::min<uint64_t>(limit, result.leaves.size() - skip);
  out.reserve(static_cast<std::size_t>(take));
  for (uint64_t i = 0; i < take; ++i) out.push_back(factor_row(result.factors, result.leaves[skip + i]));
  return out;
}

std::vector<Row> FactorisedResult::sorted_leaf_rows(std::vector<SortEntry> entries, const FactorList& factors,
                                                    uint64_t skip, uint64_t limit) {
  std::vector<Row> out;
  if (skip >= entries.size()) return out;
  const uint64_t take = std::min<uint64_t>(limit, entries.size() - skip);
  out.reserve(static_cast<std::size_t>(take));
  for (uint64_t i = 0; i < take; ++i) out.push_back(factor_row(factors, entries[skip + i].leaf));
  return out;
}

void sort_keyed_leaves(std::vector<SortEntry>& entries, const std::vector<plan::SortKey>& keys) {
  std::stable_sort(entries.begin(), entries.end(), [&](const SortEntry& a, const SortEntry& b) {
    return compare_sort_keys(a.keys, b.keys, keys) < 0;
  });
}

std::size_t approx_factor_bytes(const Factor& factor) {
  std::size_t bytes = sizeof(Factor) + sizeof(uint32_t);
  // The text of a name is not counted, since factors share it.
  for (const FactorBinding& b : factor.bindings) bytes += sizeof(FactorBinding) + approx_value_bytes(b.value);
  return bytes;
}

}  // namespace zorbel
