#include "query/exec/batch/hash_join.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "core/profile.h"
#include "query/exec/batch/eval.h"
#include "query/exec/batch/expand_pick.h"
#include "query/exec/batch/expand_row_bytes.h"
#include "query/exec/row/join_key.h"
#include "query/exec/row/node_numbers.h"
#include "query/exec/values/value_key.h"

namespace zorbel::batch {

ExecResult<std::vector<std::optional<RowKey>>> row_keys(const std::vector<plan::KeyPair>& pairs, bool left_side,
                                                        const Table& table, const Params& params) {
  std::vector<Column> columns;
  columns.reserve(pairs.size());
  for (const plan::KeyPair& pair : pairs) {
    ExecResult<Column> column = evaluate_column(left_side ? pair.left : pair.right, table, params);
    if (!column.ok()) {
      // The row executor reports the first row that fails, each row's key
      // pairs in order.
      for (std::size_t r = 0; r < table.rows; ++r) {
        ZORBEL_TRY(walker::join_key(pairs, left_side, table.row(r), params));
      }
      return Err(std::move(column).error());
    }
    columns.push_back(std::move(column).value());
  }
  std::vector<std::optional<RowKey>> out(table.rows);
  for (std::size_t r = 0; r < table.rows; ++r) {
    RowKey key;
    key.values.reserve(columns.size());
    bool joins = true;
    for (const Column& column : columns) {
      RuntimeValue v = column.value(r);
      std::optional<std::string> text = equality_key(v);
      if (!text) {
        joins = false;
        break;
      }
      const uint64_t size = text->size();
      key.text.append(reinterpret_cast<const char*>(&size), sizeof(size));
      key.text.append(*text);
      key.values.push_back(std::move(v));
    }
    if (joins) out[r] = std::move(key);
  }
  return out;
}

namespace {

// The build rows of each key text, with their key values.
struct JoinBuckets {
  struct Bucket {
    std::vector<uint32_t> rows;
    std::vector<std::vector<RuntimeValue>> values;
  };
  std::unordered_map<std::string, Bucket> buckets;
};

ExecResult<JoinBuckets> build_buckets(const plan::HashJoin& op, const Table& build, const Params& params) {
  ZORBEL_ASSIGN_OR_RETURN(std::vector<std::optional<RowKey>> keys, row_keys(op.keys, true, build, params));
  JoinBuckets out;
  out.buckets.reserve(keys.size());
  for (std::size_t r = 0; r < keys.size(); ++r) {
    if (!keys[r]) continue;
    JoinBuckets::Bucket& bucket = out.buckets[std::move(keys[r]->text)];
    bucket.rows.push_back(static_cast<uint32_t>(r));
    bucket.values.push_back(std::move(keys[r]->values));
  }
  return out;
}

// Calls `match(build row, probe row)` for every pair whose keys join, probe
// rows in order and each one's build rows in order.
template <typename Match>
ExecStatus each_match(const plan::HashJoin& op, const JoinBuckets& buckets, const Table& probe, const Params& params,
                      Match match) {
  ZORBEL_ASSIGN_OR_RETURN(std::vector<std::optional<RowKey>> keys, row_keys(op.keys, false, probe, params));
  for (std::size_t r = 0; r < keys.size(); ++r) {
    if (!keys[r]) continue;
    auto it = buckets.buckets.find(keys[r]->text);
    if (it == buckets.buckets.end()) continue;
    const JoinBuckets::Bucket& bucket = it->second;
    for (std::size_t b = 0; b < bucket.rows.size(); ++b) {
      if (walker::keys_equal(bucket.values[b], keys[r]->values)) ZORBEL_TRY(match(bucket.rows[b], r));
    }
  }
  return Ok();
}

// The rows of the pairs (build row, probe row): the build's bindings, then
// the probe's over them.
Table joined_rows(const Table& build, const Table& probe, const std::vector<int64_t>& build_at,
                  const std::vector<int64_t>& probe_at) {
  Table out;
  out.rows = build_at.size();
  for (const auto& [name, slot] : build.slots) {
    if (!probe.slots.count(name)) out.slots.emplace(name, pick_slot(slot, build_at));
  }
  for (const auto& [name, slot] : probe.slots) out.slots.emplace(name, pick_slot(slot, probe_at));
  return out;
}

// The pairs whose keys join, in the order of their rows, and the rows they
// make where the residual is exactly true (all of them without one).
struct Joined {
  std::vector<int64_t> build_at, probe_at;
};

ExecResult<Joined> joined_pairs(const plan::HashJoin& op, const Table& build, const JoinBuckets& buckets,
                                const Table& probe, const Params& params) {
  Joined out;
  ZORBEL_TRY(each_match(op, buckets, probe, params, [&](uint32_t b, std::size_t p) -> ExecStatus {
    out.build_at.push_back(b);
    out.probe_at.push_back(static_cast<int64_t>(p));
    return Ok();
  }));
  if (!op.residual || out.build_at.empty()) return out;
  const Table rows = joined_rows(build, probe, out.build_at, out.probe_at);
  ZORBEL_ASSIGN_OR_RETURN(std::vector<uint32_t> kept, evaluate_filter(*op.residual, rows, params));
  Joined filtered;
  filtered.build_at.reserve(kept.size());
  filtered.probe_at.reserve(kept.size());
  for (uint32_t k : kept) {
    filtered.build_at.push_back(out.build_at[k]);
    filtered.probe_at.push_back(out.probe_at[k]);
  }
  return filtered;
}

}  // namespace

ExecResult<Table> join_table(const plan::HashJoin& op, const Table& build, const RunProbe& run_probe,
                             const walker::RunContext& ctx) {
  profile::ProfileSpan span("batch::join_table");
  ZORBEL_ASSIGN_OR_RETURN(JoinBuckets buckets, build_buckets(op, build, ctx.params));
  ZORBEL_ASSIGN_OR_RETURN(Table probe, run_probe());
  ZORBEL_ASSIGN_OR_RETURN(Joined pairs, joined_pairs(op, build, buckets, probe, ctx.params));
  // Each row holds the cells of the two rows it joins, and its positions.
  const RowBytes build_bytes = row_bytes(build), probe_bytes = row_bytes(probe);
  walker::RowBudget budget(ctx.operator_bytes, "HashJoin");
  for (std::size_t k = 0; k < pairs.build_at.size(); ++k) {
    ZORBEL_TRY(budget.add(build_bytes.at(static_cast<std::size_t>(pairs.build_at[k])) +
                          probe_bytes.at(static_cast<std::size_t>(pairs.probe_at[k])) + 2 * sizeof(int64_t)));
  }
  return joined_rows(build, probe, pairs.build_at, pairs.probe_at);
}

ExecResult<uint64_t> count_joined(const plan::HashJoin& op, const Table& build, const RunProbe& run_probe,
                                  const Params& params) {
  profile::ProfileSpan span("batch::count_joined");
  ZORBEL_ASSIGN_OR_RETURN(JoinBuckets buckets, build_buckets(op, build, params));
  ZORBEL_ASSIGN_OR_RETURN(Table probe, run_probe());
  if (op.residual) {
    ZORBEL_ASSIGN_OR_RETURN(Joined pairs, joined_pairs(op, build, buckets, probe, params));
    return static_cast<uint64_t>(pairs.build_at.size());
  }
  uint64_t n = 0;
  ZORBEL_TRY(each_match(op, buckets, probe, params, [&](uint32_t, std::size_t) -> ExecStatus {
    ++n;
    return Ok();
  }));
  return n;
}

bool semi_join_supported(const plan::HashSemiJoin& op) { return !op.residual; }

namespace {

// The nodes whose ids key the rows of `table` on `key` (`v._id` of a
// binding v held as nodes), else nothing.
const NodeSlot* id_keyed_nodes(const Expr& key, const Table& table) {
  const auto* p = key.as<expr::Property>();
  if (p == nullptr || p->access->key.name != "_id") return nullptr;
  const auto* v = p->access->object.as<expr::Variable>();
  if (v == nullptr) return nullptr;
  auto it = table.slots.find(v->name.name);
  return it == table.slots.end() ? nullptr : std::get_if<NodeSlot>(&it->second);
}

// Whether the nodes of `nodes` (Null rows aside) ascend by id, ties allowed.
bool ascending_nodes(const NodeSlot& nodes) {
  const std::vector<NodeId>& ids = nodes.ids.values();
  const NodeId* last = nullptr;
  for (std::size_t r = 0; r < ids.size(); ++r) {
    if (nodes.is_null(r)) continue;
    if (last != nullptr && ids[r] < *last) return false;
    last = &ids[r];
  }
  return true;
}

// The rows of `probe` whose node, by `probe_nodes`, is among the nodes of
// `build_nodes` (one not Null), or is not when anti, in order: a join on
// the nodes' ids, whose texts are equal exactly when the ids are.
Table semi_join_on_ids(bool anti, const NodeSlot& build_nodes, Table probe, const NodeSlot& probe_nodes) {
  std::vector<uint32_t> kept;
  kept.reserve(probe.rows);
  if (ascending_nodes(build_nodes) && ascending_nodes(probe_nodes)) {
    // Both sides in id order (as scans and expansions of scans give them):
    // one merge, without a hash of the build side.
    const std::vector<NodeId>& built = build_nodes.ids.values();
    const std::vector<NodeId>& probed = probe_nodes.ids.values();
    std::size_t b = 0;
    for (std::size_t r = 0; r < probe.rows; ++r) {
      bool matched = false;
      if (!probe_nodes.is_null(r)) {
        const NodeId& id = probed[r];
        while (b < built.size() && (build_nodes.is_null(b) || built[b] < id)) ++b;
        matched = b < built.size() && built[b] == id;
      }
      if (matched != anti) kept.push_back(static_cast<uint32_t>(r));
    }
  } else {
    walker::IdIndex built;
    for (std::size_t r = 0; r < build_nodes.size(); ++r) {
      if (!build_nodes.is_null(r)) built.insert(build_nodes.ids[r], 0);
    }
    for (std::size_t r = 0; r < probe.rows; ++r) {
      const bool matched = !probe_nodes.is_null(r) && built.find(probe_nodes.ids[r]) != walker::IdIndex::kAbsent;
      if (matched != anti) kept.push_back(static_cast<uint32_t>(r));
    }
  }
  if (kept.size() == probe.rows) return probe;
  return probe.gather(kept);
}

}  // namespace

ExecResult<Table> semi_join_table(const plan::HashSemiJoin& op, const Table& build, Table probe,
                                  const Params& params) {
  profile::ProfileSpan span("batch::semi_join_table");
  if (op.keys.size() == 1) {
    // The build rows are keyed by the pair's left side, as row_keys keys them.
    const NodeSlot* build_nodes = id_keyed_nodes(op.keys[0].left, build);
    const NodeSlot* probe_nodes = id_keyed_nodes(op.keys[0].right, probe);
    if (build_nodes != nullptr && probe_nodes != nullptr) {
      return semi_join_on_ids(op.anti, *build_nodes, std::move(probe), *probe_nodes);
    }
  }
  ZORBEL_ASSIGN_OR_RETURN(std::vector<std::optional<RowKey>> built, row_keys(op.keys, true, build, params));
  // The distinct key values of the build side, per key text.
  std::unordered_map<std::string, std::vector<std::vector<RuntimeValue>>> table;
  table.reserve(built.size());
  for (std::optional<RowKey>& key : built) {
    if (!key) continue;
    auto& values = table[std::move(key->text)];
    if (!values.empty() && walker::keys_equal(values.front(), key->values)) continue;
    values.push_back(std::move(key->values));
  }
  built.clear();
  ZORBEL_ASSIGN_OR_RETURN(std::vector<std::optional<RowKey>> probed, row_keys(op.keys, false, probe, params));
  std::vector<uint32_t> kept;
  kept.reserve(probe.rows);
  for (std::size_t r = 0; r < probe.rows; ++r) {
    bool matched = false;
    if (probed[r]) {
      if (auto it = table.find(probed[r]->text); it != table.end()) {
        for (const std::vector<RuntimeValue>& values : it->second) {
          if (walker::keys_equal(values, probed[r]->values)) {
            matched = true;
            break;
          }
        }
      }
    }
    if (matched != op.anti) kept.push_back(static_cast<uint32_t>(r));
  }
  if (kept.size() == probe.rows) return probe;
  return probe.gather(kept);
}

}  // namespace zorbel::batch
