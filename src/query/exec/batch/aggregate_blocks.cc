#include "query/exec/batch/aggregate_blocks.h"

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "query/exec/batch/aggregate_block_codes.h"
#include "query/exec/batch/aggregate_codes.h"
#include "query/exec/batch/aggregate_functions.h"
#include "query/exec/batch/aggregate_groups.h"
#include "query/exec/batch/eval.h"
#include "query/exec/row/plan_analysis.h"
#include "query/exec/row/read_keys.h"

namespace zorbel::batch {
namespace {

using plan::AggregateKind;

// Rows per block: a block's computed columns and codes stay in the cache.
constexpr std::size_t kBlockRows = 16384;

// What the computed keys and arguments read of the input: bound columns,
// and per node binding the properties (never the node itself, so a block
// holds no ids).
struct BlockReads {
  std::set<std::string> columns;
  std::map<std::string, std::set<std::string>> properties;
};

// Whether `e` reads the input only as BlockReads can hold it: a node
// binding only through `v.key` (not `_id`), every other name a bound
// column, and no part that binds names of its own (comprehensions,
// patterns).
bool block_readable(const Expr& e, const Table& input, BlockReads& reads) {
  std::set<std::string> keys;
  // No binding has the empty name: this only looks for the forms not looked into.
  if (!property_keys_read(e, std::string(), keys)) return false;
  VariableSet names;
  expression_variables(e, names);
  for (const std::string& name : names) {
    auto it = input.slots.find(name);
    if (it == input.slots.end() || std::holds_alternative<RelSlot>(it->second)) return false;
    if (std::holds_alternative<Column>(it->second)) {
      reads.columns.insert(name);
      continue;
    }
    keys.clear();
    if (!property_keys_read(e, name, keys) || keys.contains("_id")) return false;
    reads.properties[name].insert(keys.begin(), keys.end());
  }
  return true;
}

// Cells [lo, lo + n) of a per-row vector (empty stays empty).
template <typename T>
std::vector<T> slice(const std::vector<T>& v, std::size_t lo, std::size_t n) {
  if (v.empty()) return {};
  return std::vector<T>(v.begin() + static_cast<std::ptrdiff_t>(lo), v.begin() + static_cast<std::ptrdiff_t>(lo + n));
}

// Cells [lo, lo + n) of a column, packed cells copied as they lie.
Column slice_column(const Column& c, std::size_t lo, std::size_t n, std::span<const uint32_t> rows) {
  Column out;
  switch (c.kind()) {
    case Column::Kind::Int: out = Column::ints(std::vector<int64_t>(c.int_data() + lo, c.int_data() + lo + n)); break;
    case Column::Kind::Bool: out = Column::bools(std::vector<int64_t>(c.int_data() + lo, c.int_data() + lo + n)); break;
    case Column::Kind::Float:
      out = Column::floats(std::vector<double>(c.float_data() + lo, c.float_data() + lo + n));
      break;
    default: return c.gather(rows);
  }
  if (!c.nulls().empty()) {
    const uint8_t* nulls = c.nulls().data() + lo;
    for (std::size_t i = 0; i < n; ++i) {
      if (nulls[i] != 0) out.set_null(i);
    }
  }
  return out;
}

// The block of input rows `rows` (consecutive, from `rows[0]`) as a table
// holding what `reads` names. Node bindings get blank ids: nothing the
// reads allow looks at them.
Table block_table(const Table& input, const BlockReads& reads, std::span<const uint32_t> rows,
                  const std::shared_ptr<const std::vector<NodeId>>& blank) {
  const std::size_t lo = rows[0], n = rows.size();
  Table t;
  t.rows = n;
  for (const std::string& name : reads.columns) {
    t.slots.emplace(name, slice_column(std::get<Column>(input.slots.find(name)->second), lo, n, rows));
  }
  for (const auto& [name, keys] : reads.properties) {
    const NodeSlot& node = std::get<NodeSlot>(input.slots.find(name)->second);
    NodeSlot b;
    b.ids = NodeIds(blank);
    b.labels = node.labels;
    b.row_labels = slice(node.row_labels, lo, n);
    b.present = slice(node.present, lo, n);
    b.all_properties = node.all_properties;
    for (const std::string& key : keys) {
      if (auto c = node.properties.find(key); c != node.properties.end()) {
        b.properties.emplace(key, slice_column(c->second, lo, n, rows));
      }
      if (auto s = node.stored_nulls.find(key); s != node.stored_nulls.end()) {
        b.stored_nulls.emplace(key, slice(s->second, lo, n));
      }
    }
    t.slots.emplace(name, std::move(b));
  }
  return t;
}

// One key or argument: a column the input holds, read in place, or an
// expression evaluated per block.
struct Source {
  const Column* in_place = nullptr;
  const Expr* computed = nullptr;
};

// The source of `expr`, or nothing when the blocks do not cover it.
std::optional<Source> source_of(const Expr& expr, const Table& input, BlockReads& reads) {
  if (const Column* c = column_in_place(expr, input)) return Source{c, nullptr};
  if (!block_readable(expr, input, reads)) return std::nullopt;
  return Source{nullptr, &expr};
}

// The running values of one aggregate over the groups.
struct Running {
  AggregateKind kind = AggregateKind::Count;
  std::optional<Source> argument;  // absent for count(*)
  std::vector<int64_t> counts;
  std::vector<Sum> sums;
};

// Adds the block's cells [lo, lo + n) of `c` (groups `group`) into `run`;
// false when a sum fails (the whole-input path then reports it).
bool add_block(Running& run, const Column* c, std::size_t lo, std::size_t n, const uint32_t* group) {
  if (!run.argument) {
    for (std::size_t i = 0; i < n; ++i) ++run.counts[group[i]];
    return true;
  }
  const NullTest is_null(*c);
  if (run.kind == AggregateKind::Count) {
    if (c->kind() != Column::Kind::Value && c->kind() != Column::Kind::Null && c->nulls().empty()) {
      for (std::size_t i = 0; i < n; ++i) ++run.counts[group[i]];
      return true;
    }
    for (std::size_t i = 0; i < n; ++i) run.counts[group[i]] += is_null(lo + i) ? 0 : 1;
    return true;
  }
  const bool avg = run.kind == AggregateKind::Avg;
  bool ok = true;
  const auto each = [&](auto&& add) {
    const auto one = [&](std::size_t i) {
      Sum& s = run.sums[group[i]];
      ++s.values;
      add(s, lo + i);
      ok &= s.fail == Sum::Fail::None;
    };
    if (c->kind() != Column::Kind::Value && c->nulls().empty()) {
      for (std::size_t i = 0; i < n; ++i) one(i);
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!is_null(lo + i)) one(i);
    }
  };
  switch (c->kind()) {
    case Column::Kind::Null: break;
    case Column::Kind::Int: {
      const int64_t* v = c->int_data();
      each([&](Sum& s, std::size_t r) { s.add_int(v[r], avg); });
      break;
    }
    case Column::Kind::Float: {
      const double* v = c->float_data();
      each([&](Sum& s, std::size_t r) { s.add_float(v[r]); });
      break;
    }
    case Column::Kind::Bool:
    case Column::Kind::Str: return false;
    case Column::Kind::Value: each([&](Sum& s, std::size_t r) { s.add_value(c->value_at(r), avg); }); break;
  }
  return ok;
}

// Whether the blocks cover aggregate `item`.
bool covered(const plan::AggregateItem& item) {
  const plan::AggregateFunction& f = item.function;
  if (f.distinct && f.argument) return false;
  return f.kind == AggregateKind::Count || f.kind == AggregateKind::Sum || f.kind == AggregateKind::Avg;
}

}  // namespace

std::optional<ExecResult<Table>> aggregate_blocks(const plan::Aggregate& op, const Table& input,
                                                  const walker::RunContext& ctx) {
  const std::size_t rows = input.rows;
  if (rows <= kBlockRows) return std::nullopt;
  BlockReads reads;
  std::vector<Source> keys;
  for (const plan::NamedExpr& key : op.keys) {
    std::optional<Source> s = source_of(key.expr, input, reads);
    if (!s) return std::nullopt;
    keys.push_back(*s);
  }
  std::vector<Running> runs(op.aggregates.size());
  for (std::size_t a = 0; a < op.aggregates.size(); ++a) {
    const plan::AggregateItem& item = op.aggregates[a];
    if (!covered(item)) return std::nullopt;
    runs[a].kind = item.function.kind;
    if (item.function.argument) {
      runs[a].argument = source_of(*item.function.argument, input, reads);
      if (!runs[a].argument) return std::nullopt;
    }
  }

  const std::size_t width = keys.size();
  std::vector<KeyCoder> coders(width);
  std::vector<PairCoder> pairs(width > 1 ? width - 1 : 0);
  // Per key, its value on each group's first row.
  std::vector<std::vector<RuntimeValue>> group_values(width);
  uint32_t groups = width == 0 ? 1 : 0;

  std::vector<uint32_t> block_rows(kBlockRows);
  std::vector<std::vector<uint32_t>> codes(width, std::vector<uint32_t>(kBlockRows));
  std::vector<uint32_t> group(kBlockRows, 0);
  std::map<std::size_t, std::shared_ptr<const std::vector<NodeId>>> blanks;
  const bool any_computed = !reads.columns.empty() || !reads.properties.empty();

  for (std::size_t lo = 0; lo < rows; lo += kBlockRows) {
    const std::size_t n = std::min(kBlockRows, rows - lo);
    std::iota(block_rows.begin(), block_rows.begin() + static_cast<std::ptrdiff_t>(n), static_cast<uint32_t>(lo));
    Table block;
    if (any_computed) {
      auto& blank = blanks[n];
      if (!blank) blank = std::make_shared<const std::vector<NodeId>>(n);
      block = block_table(input, reads, std::span<const uint32_t>(block_rows.data(), n), blank);
    }
    // The cells of a source over the block: (column, first cell).
    const auto cells = [&](const Source& s, Column& owned) -> std::optional<std::pair<const Column*, std::size_t>> {
      if (s.in_place != nullptr) return std::pair{s.in_place, lo};
      ExecResult<Column> c = evaluate_column(*s.computed, block, ctx.params);
      if (!c.ok()) return std::nullopt;
      owned = std::move(c).value();
      return std::pair{static_cast<const Column*>(&owned), std::size_t{0}};
    };
    std::vector<Column> owned_keys(width);
    std::vector<std::pair<const Column*, std::size_t>> key_cells(width);
    for (std::size_t k = 0; k < width; ++k) {
      auto at = cells(keys[k], owned_keys[k]);
      if (!at || !coders[k].code(*at->first, at->second, n, codes[k].data())) return std::nullopt;
      key_cells[k] = *at;
    }
    // Block row i starts a group.
    const auto add_group = [&](std::size_t i) {
      for (std::size_t k = 0; k < width; ++k) group_values[k].push_back(key_cells[k].first->value(key_cells[k].second + i));
      ++groups;
    };
    if (width == 1) {
      // The first cell of each code starts its group.
      const std::vector<RuntimeValue>& values = coders[0].values();
      group_values[0].insert(group_values[0].end(), values.begin() + groups, values.end());
      groups = static_cast<uint32_t>(values.size());
    } else if (width == 2) {
      const uint32_t* a = codes[0].data();
      const uint32_t* b = codes[1].data();
      for (std::size_t i = 0; i < n; ++i) {
        bool added = false;
        group[i] = pairs[0].code(a[i], b[i], added);
        if (added) add_group(i);
      }
    } else if (width > 2) {
      for (std::size_t i = 0; i < n; ++i) {
        uint32_t g = codes[0][i];
        bool added = false;
        for (std::size_t k = 1; k < width; ++k) {
          added = false;
          g = pairs[k - 1].code(g, codes[k][i], added);
        }
        group[i] = g;
        if (added) add_group(i);
      }
    }
    for (Running& run : runs) {
      run.counts.resize(groups, 0);
      run.sums.resize(groups);
      Column owned;
      std::optional<std::pair<const Column*, std::size_t>> at{std::pair<const Column*, std::size_t>{nullptr, lo}};
      if (run.argument) at = cells(*run.argument, owned);
      // One key's codes are the groups.
      const uint32_t* group_of = width == 1 ? codes[0].data() : group.data();
      if (!at || !add_block(run, at->first, at->second, n, group_of)) return std::nullopt;
    }
    if (ctx.work != nullptr && (lo / kBlockRows) % 16 == 15) {
      if (ExecStatus s = ctx.work->check_cancelled(); !s.ok()) return ExecResult<Table>(Err(std::move(s).error()));
    }
  }

  // The groups in the order of their key texts: each group is one row of
  // its keys' values, which group_rows ranks.
  std::vector<Slot> key_values(width);
  std::vector<const Slot*> key_slots;
  for (std::size_t k = 0; k < width; ++k) {
    key_values[k] = Column::from_values(std::move(group_values[k]));
    key_slots.push_back(&key_values[k]);
  }
  std::vector<uint32_t> order(groups);
  std::iota(order.begin(), order.end(), 0);
  if (width > 0) {
    Codes ranked = group_rows(key_slots, groups);
    // Every group holds other key values than the others.
    if (ranked.count() != groups) return std::nullopt;
    order = std::move(ranked.first_row);
  }

  Table out;
  out.rows = groups;
  for (std::size_t k = 0; k < width; ++k) out.slots.insert_or_assign(op.keys[k].alias, gather_slot(key_values[k], order));
  for (std::size_t a = 0; a < runs.size(); ++a) {
    const Running& run = runs[a];
    Column values;
    if (run.kind == AggregateKind::Count) {
      std::vector<int64_t> counts(groups);
      for (uint32_t i = 0; i < groups; ++i) counts[i] = run.counts[order[i]];
      values = Column::ints(std::move(counts));
    } else {
      std::vector<RuntimeValue> sums;
      sums.reserve(groups);
      for (uint32_t g : order) sums.push_back(run.sums[g].result(run.kind == AggregateKind::Avg));
      values = Column::from_values(std::move(sums));
    }
    out.slots.insert_or_assign(op.aggregates[a].alias, std::move(values));
  }
  return ExecResult<Table>(std::move(out));
}

}  // namespace zorbel::batch
