// Keys of the hash joins, shared by the row and factorised executors so that
// both join exactly the rows that `=` in a Filter would keep.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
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

}  // namespace zorbel::walker
