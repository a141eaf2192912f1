#include "query/exec/row/join_key.h"

#include "query/exec/eval/expr.h"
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

}  // namespace zorbel::walker
