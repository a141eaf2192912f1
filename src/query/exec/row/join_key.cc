/*
 * Matches join rows in two steps: the key texts pick a bucket, then the key values decide. The
 * build side evaluates the left expression of each pair and the probe side the right one, so both
 * need the same pairs in the same order. The table stores positions in `build`, which must stay
 * unchanged while it is probed.
 */
#include "query/exec/row/join_key.h"

#include "query/exec/eval/expr.h"
#include "query/exec/row/project.h"
#include "query/exec/values/compare.h"
#include "query/exec/values/value_key.h"

namespace zorbel::walker {

ExecResult<std::optional<JoinEntry>> join_key(const std::vector<plan::KeyPair>& pairs, bool left_side,
                                              const Row& row, const Params& params) {
  JoinEntry entry;
  entry.key.reserve(pairs.size());
  entry.values.reserve(pairs.size());
  for (const plan::KeyPair& pair : pairs) {
    auto v = evaluate(left_side ? pair.left : pair.right, row, params);
    if (!v.ok()) return Err(ExecError(std::move(v).error()));
    std::optional<std::string> key = equality_key(*v);
    // One such value rules out the whole row, and the remaining pairs are not evaluated.
    if (!key) return std::optional<JoinEntry>();
    entry.key.push_back(std::move(*key));
    entry.values.push_back(std::move(v).value());
  }
  return std::optional<JoinEntry>(std::move(entry));
}

bool keys_equal(const std::vector<RuntimeValue>& a, const std::vector<RuntimeValue>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (!values_equal(a[i], b[i])) return false;
  }
  return true;
}

ExecResult<JoinTable> build_join_table(const std::vector<plan::KeyPair>& pairs, const std::vector<Row>& build,
                                       const Params& params, bool first_only) {
  JoinTable table;
  for (size_t i = 0; i < build.size(); ++i) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<JoinEntry> key, join_key(pairs, true, build[i], params));
    if (!key) continue;
    // Only the texts are moved out here; the values are still needed below.
    JoinBucket& bucket = table[std::move(key->key)];
    // A row with the same texts but unequal values is still added, so a bucket may hold several
    // rows even with `first_only`.
    if (first_only && !bucket.rows.empty() && keys_equal(bucket.values[0], key->values)) continue;
    bucket.rows.push_back(i);
    bucket.values.push_back(std::move(key->values));
  }
  return table;
}

ExecResult<bool> semi_join_matches(const plan::HashSemiJoin& op, const JoinTable& table,
                                   const std::vector<Row>& build, const Row& probe, const Params& params) {
  ZORBEL_ASSIGN_OR_RETURN(std::optional<JoinEntry> key, join_key(op.keys, false, probe, params));
  if (!key) return false;
  auto it = table.find(key->key);
  if (it == table.end()) return false;
  const JoinBucket& bucket = it->second;
  for (size_t b = 0; b < bucket.rows.size(); ++b) {
    if (!keys_equal(bucket.values[b], key->values)) continue;
    if (!op.residual) return true;
    // The residual may read columns of both sides. If it fails, the next row of the bucket is
    // tried, so a table for an operator with a residual has to be built without `first_only`.
    Row joined = merge_rows(build[bucket.rows[b]], probe);
    auto keep = evaluate_predicate(*op.residual, joined, params);
    if (!keep.ok()) return Err(ExecError(std::move(keep).error()));
    if (*keep) return true;
  }
  return false;
}

}  // namespace zorbel::walker
