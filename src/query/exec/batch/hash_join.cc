#include "query/exec/batch/hash_join.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "core/profile.h"
#include "query/exec/batch/eval.h"
#include "query/exec/row/join_key.h"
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

bool semi_join_supported(const plan::HashSemiJoin& op) { return !op.residual; }

ExecResult<Table> semi_join_table(const plan::HashSemiJoin& op, const Table& build, Table probe,
                                  const Params& params) {
  profile::ProfileSpan span("batch::semi_join_table");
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
