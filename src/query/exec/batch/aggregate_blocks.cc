#include "query/exec/batch/aggregate_blocks.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "core/parallel_chunks.h"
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
// Blocks a part of the input takes at least, so that a thread pays off.
constexpr std::size_t kBlocksPerPart = 4;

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

// Adds the block's cells [lo, lo + n) of `c` (groups `group`, all 0 when
// `one_group`) into `run`; false when a sum fails (the whole-input path
// then reports it).
bool add_block(Running& run, const Column* c, std::size_t lo, std::size_t n, const uint32_t* group, bool one_group) {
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
      if (one_group && !run.sums[0].floats) {
        // One group's integers add up exactly in any order.
        __int128 total = 0;
        int64_t values = 0;
        if (c->nulls().empty()) {
          for (std::size_t i = 0; i < n; ++i) total += v[lo + i];
          values = static_cast<int64_t>(n);
        } else {
          const uint8_t* nulls = c->nulls().data();
          for (std::size_t i = 0; i < n; ++i) {
            const bool here = nulls[lo + i] == 0;
            total += here ? v[lo + i] : 0;
            values += here ? 1 : 0;
          }
        }
        run.sums[0].isum += total;
        run.sums[0].values += values;
        break;
      }
      each([&](Sum& s, std::size_t r) { s.add_int(v[r]); });
      break;
    }
    case Column::Kind::Float: {
      const double* v = c->float_data();
      each([&](Sum& s, std::size_t r) { s.add_float(v[r]); });
      break;
    }
    case Column::Kind::Bool:
    case Column::Kind::Str: return false;
    case Column::Kind::Value: each([&](Sum& s, std::size_t r) { s.add_value(c->value_at(r)); }); break;
  }
  return ok;
}

// Whether the blocks cover aggregate `item`.
bool covered(const plan::AggregateItem& item) {
  const plan::AggregateFunction& f = item.function;
  if (f.distinct && f.argument) return false;
  return f.kind == AggregateKind::Count || f.kind == AggregateKind::Sum || f.kind == AggregateKind::Avg;
}

// What every part reads: the input, its keys' and arguments' sources.
struct PartInputs {
  const Table& input;
  const BlockReads& reads;
  const std::vector<Source>& keys;
  const std::vector<Running>& runs;  // kinds and arguments
  const walker::RunContext& ctx;
};

// The groups of a run of blocks, numbered in the order first met there,
// with each group's key values (its first row's) and running values.
struct Part {
  std::vector<std::vector<RuntimeValue>> group_values;  // per key
  uint32_t groups = 0;
  std::vector<Running> runs;
  // The blocks do not cover the rows (or a sum failed).
  bool uncovered = false;
  std::optional<ExecError> cancelled;
};

// Groups input rows [from, to) (whole blocks but the input's last) into
// `part`.
void group_part(const PartInputs& in, std::size_t from, std::size_t to, Part& part) {
  const std::size_t width = in.keys.size();
  std::vector<KeyCoder> coders(width);
  std::vector<PairCoder> pairs(width > 1 ? width - 1 : 0);
  part.group_values.assign(width, {});
  part.groups = width == 0 ? 1 : 0;
  part.runs = in.runs;

  std::vector<uint32_t> block_rows(kBlockRows);
  std::vector<std::vector<uint32_t>> codes(width, std::vector<uint32_t>(kBlockRows));
  std::vector<uint32_t> group(kBlockRows, 0);
  std::map<std::size_t, std::shared_ptr<const std::vector<NodeId>>> blanks;
  const bool any_computed = !in.reads.columns.empty() || !in.reads.properties.empty();
  std::vector<std::vector<RuntimeValue>>& group_values = part.group_values;
  uint32_t& groups = part.groups;

  for (std::size_t lo = from; lo < to; lo += kBlockRows) {
    const std::size_t n = std::min(kBlockRows, to - lo);
    std::iota(block_rows.begin(), block_rows.begin() + static_cast<std::ptrdiff_t>(n), static_cast<uint32_t>(lo));
    Table block;
    if (any_computed) {
      auto& blank = blanks[n];
      if (!blank) blank = std::make_shared<const std::vector<NodeId>>(n);
      block = block_table(in.input, in.reads, std::span<const uint32_t>(block_rows.data(), n), blank);
    }
    // The cells of a source over the block: (column, first cell).
    const auto cells = [&](const Source& s, Column& owned) -> std::optional<std::pair<const Column*, std::size_t>> {
      if (s.in_place != nullptr) return std::pair{s.in_place, lo};
      ExecResult<Column> c = evaluate_column(*s.computed, block, in.ctx.params);
      if (!c.ok()) return std::nullopt;
      owned = std::move(c).value();
      return std::pair{static_cast<const Column*>(&owned), std::size_t{0}};
    };
    std::vector<Column> owned_keys(width);
    std::vector<std::pair<const Column*, std::size_t>> key_cells(width);
    for (std::size_t k = 0; k < width; ++k) {
      auto at = cells(in.keys[k], owned_keys[k]);
      if (!at || !coders[k].code(*at->first, at->second, n, codes[k].data())) {
        part.uncovered = true;
        return;
      }
      key_cells[k] = *at;
    }
    // Block row i starts a group.
    const auto add_group = [&](std::size_t i) {
      for (std::size_t k = 0; k < width; ++k) group_values[k].push_back(key_cells[k].first->value(key_cells[k].second + i));
      ++groups;
    };
    if (width == 1) {
      // Codes are numbered as met: the first cell of each code starts its
      // group.
      for (std::size_t i = 0; i < n; ++i) {
        if (codes[0][i] == groups) add_group(i);
      }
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
        bool added = false;
        group[i] = chain_code(pairs, codes, i, added);
        if (added) add_group(i);
      }
    }
    for (Running& run : part.runs) {
      run.counts.resize(groups, 0);
      run.sums.resize(groups);
      Column owned;
      std::optional<std::pair<const Column*, std::size_t>> at{std::pair<const Column*, std::size_t>{nullptr, lo}};
      if (run.argument) at = cells(*run.argument, owned);
      // One key's codes are the groups.
      const uint32_t* group_of = width == 1 ? codes[0].data() : group.data();
      if (!at || !add_block(run, at->first, at->second, n, group_of, width == 0)) {
        part.uncovered = true;
        return;
      }
    }
    if (in.ctx.work != nullptr) {
      if (ExecStatus s = in.ctx.work->check_cancelled(); !s.ok()) {
        part.cancelled = std::move(s).error();
        return;
      }
    }
  }
  for (Running& run : part.runs) {
    run.counts.resize(groups, 0);
    run.sums.resize(groups);
  }
}

// Whether the parts' sums add up to what one pass over the rows in order
// gives: integers only, whose exact totals add up in any order. Float sums
// depend on the order of their terms, so those take the one pass.
bool parts_add_up(const std::vector<Part>& parts, std::size_t a) {
  if (parts[0].runs[a].kind == AggregateKind::Count) return true;
  for (const Part& part : parts) {
    for (const Sum& s : part.runs[a].sums) {
      if (s.floats) return false;
    }
  }
  return true;
}

// The parts' groups as one, numbered in key text order (as group_rows
// numbers them): groups of equal key values across parts are one group,
// its key values the first part's (its first row's), its counts and sums
// added up. Nothing when a part holds two groups that group_rows takes for
// one.
std::optional<Part> merge_parts(std::vector<Part>& parts, std::size_t width) {
  std::vector<Slot> key_values(width);
  std::vector<const Slot*> key_slots;
  std::size_t total = 0;
  for (const Part& part : parts) total += part.groups;
  for (std::size_t k = 0; k < width; ++k) {
    std::vector<RuntimeValue> values;
    values.reserve(total);
    for (Part& part : parts) {
      std::move(part.group_values[k].begin(), part.group_values[k].end(), std::back_inserter(values));
    }
    key_values[k] = Column::from_values(std::move(values));
    key_slots.push_back(&key_values[k]);
  }
  Codes merged;
  if (width == 0) {
    // Every part holds the one group.
    merged.of_row.assign(total, 0);
    merged.first_row.push_back(0);
  } else {
    merged = group_rows(key_slots, total);
  }
  Part out;
  out.groups = merged.count();
  out.group_values.resize(width);
  for (std::size_t k = 0; k < width; ++k) {
    Slot first = gather_slot(key_values[k], merged.first_row);
    const Column& c = std::get<Column>(first);
    out.group_values[k].reserve(out.groups);
    for (uint32_t g = 0; g < out.groups; ++g) out.group_values[k].push_back(c.value(g));
  }
  out.runs = parts[0].runs;
  for (Running& run : out.runs) {
    run.counts.assign(out.groups, 0);
    run.sums.assign(out.groups, Sum{});
  }
  std::size_t at = 0;
  std::vector<uint8_t> seen(out.groups, 0);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const Part& part = parts[p];
    for (uint32_t g = 0; g < part.groups; ++g) {
      const uint32_t to = merged.of_row[at + g];
      if (seen[to] == p + 1) return std::nullopt;
      seen[to] = static_cast<uint8_t>(p + 1);
      for (std::size_t a = 0; a < out.runs.size(); ++a) {
        Running& run = out.runs[a];
        const Running& from = part.runs[a];
        run.counts[to] += from.counts[g];
        const Sum& s = from.sums[g];
        Sum& into = run.sums[to];
        into.isum += s.isum;
        into.values += s.values;
      }
    }
    at += part.groups;
  }
  return out;
}

// Parts of the input's blocks for threads. Keys and arguments that read
// columns in place cost too little per row for threads to pay off while
// they wait for a processor on a busy machine; computed ones do from a few
// blocks per part.
std::size_t part_count(std::size_t blocks, bool computed) {
  if (!computed) return 1;
  return std::max<std::size_t>(1, std::min(chunk_threads(), blocks / kBlocksPerPart));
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
  const PartInputs in{input, reads, keys, runs, ctx};

  // Parts of whole blocks group on threads of their own, and are merged
  // when their sums add up to the one pass's; else the one pass runs.
  const std::size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  std::vector<Part> parts(part_count(blocks, !reads.columns.empty() || !reads.properties.empty()));
  const std::size_t step = (blocks + parts.size() - 1) / parts.size() * kBlockRows;
  for_each_chunk(parts.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) group_part(in, std::min(rows, p * step), std::min(rows, (p + 1) * step), parts[p]);
  });
  for (Part& part : parts) {
    if (part.cancelled) return ExecResult<Table>(Err(std::move(*part.cancelled)));
  }
  for (const Part& part : parts) {
    if (part.uncovered) return std::nullopt;
  }
  // Merged parts' groups are in key text order already; one pass's are
  // ranked below.
  Part whole;
  bool ranked = false;
  bool add_up = true;
  for (std::size_t a = 0; a < runs.size() && parts.size() > 1; ++a) add_up = add_up && parts_add_up(parts, a);
  if (parts.size() == 1) {
    whole = std::move(parts[0]);
  } else if (add_up) {
    std::optional<Part> merged = merge_parts(parts, width);
    if (!merged) return std::nullopt;
    whole = std::move(*merged);
    ranked = true;
  } else {
    group_part(in, 0, rows, whole);
    if (whole.cancelled) return ExecResult<Table>(Err(std::move(*whole.cancelled)));
    if (whole.uncovered) return std::nullopt;
  }
  const uint32_t groups = whole.groups;

  std::vector<Slot> key_values(width);
  std::vector<const Slot*> key_slots;
  for (std::size_t k = 0; k < width; ++k) {
    key_values[k] = Column::from_values(std::move(whole.group_values[k]));
    key_slots.push_back(&key_values[k]);
  }
  std::vector<uint32_t> order(groups);
  std::iota(order.begin(), order.end(), 0);
  if (width > 0 && !ranked) {
    // Each group is one row of its keys' values, which group_rows ranks.
    Codes codes = group_rows(key_slots, groups);
    // Every group holds other key values than the others.
    if (codes.count() != groups) return std::nullopt;
    order = std::move(codes.first_row);
  }

  Table out;
  out.rows = groups;
  for (std::size_t k = 0; k < width; ++k) out.slots.insert_or_assign(op.keys[k].alias, gather_slot(key_values[k], order));
  for (std::size_t a = 0; a < whole.runs.size(); ++a) {
    const Running& run = whole.runs[a];
    Column values;
    if (run.kind == AggregateKind::Count) {
      std::vector<int64_t> counts(groups);
      for (uint32_t i = 0; i < groups; ++i) counts[i] = run.counts[order[i]];
      values = Column::ints(std::move(counts));
    } else {
      const bool avg = run.kind == AggregateKind::Avg;
      std::vector<RuntimeValue> sums;
      sums.reserve(groups);
      for (uint32_t g : order) {
        // The whole-input path reports the failure the row executor would.
        if (run.sums[g].failed(avg)) return std::nullopt;
        sums.push_back(run.sums[g].result(avg));
      }
      values = Column::from_values(std::move(sums));
    }
    out.slots.insert_or_assign(op.aggregates[a].alias, std::move(values));
  }
  return ExecResult<Table>(std::move(out));
}

}  // namespace zorbel::batch
