// Keys of the hash joins, shared by the row and factorised executors so that
// both join exactly the rows that `=` in a Filter would keep.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "query/exec/values/errors.h"
#include "query/exec/values/value.h"
#include "query/plan/logical_plan.h"

namespace zorbel::walker {

// The key texts of a join row, one equality_key text per key pair.
using JoinKey = std::vector<std::string>;

struct KeyHash {
  size_t operator()(const JoinKey& key) const {
    size_t h = 0;
    for (const std::string& part : key) h = h * 1000003u ^ std::hash<std::string>()(part);
    return h;
  }
};

// A join row's key texts with its key values. Two rows join when their texts
// match and every pair of values is equal under `=` (1 joins 1.0).
struct JoinEntry {
  JoinKey key;
  std::vector<RuntimeValue> values;
};

// The entry of `row` from the left (build) or right expressions of `pairs`,
// or nothing when a key value equals nothing (Null and the like; such rows
// never join).
ExecResult<std::optional<JoinEntry>> join_key(const std::vector<plan::KeyPair>& pairs, bool left_side,
                                              const Row& row, const Params& params);

// Whether every pair of key values is equal under `=`.
bool keys_equal(const std::vector<RuntimeValue>& a, const std::vector<RuntimeValue>& b);

// The build rows of one join key: their positions and key values.
struct JoinBucket {
  std::vector<size_t> rows;
  std::vector<std::vector<RuntimeValue>> values;
};
using JoinTable = std::unordered_map<JoinKey, JoinBucket, KeyHash>;

// The build side of a hash join: every row of `build` with a key under the
// left expressions of `pairs`, by key, in build order. With `first_only`,
// one row per key value (all a semi-join without residual needs).
ExecResult<JoinTable> build_join_table(const std::vector<plan::KeyPair>& pairs, const std::vector<Row>& build,
                                       const Params& params, bool first_only);

// Whether `probe` matches a row of `table` (built from `build`) under a
// semi-join's keys and residual predicate.
ExecResult<bool> semi_join_matches(const plan::HashSemiJoin& op, const JoinTable& table,
                                   const std::vector<Row>& build, const Row& probe, const Params& params);

}  // namespace zorbel::walker
