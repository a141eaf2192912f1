// An aggregate without keys over the groups of another aggregate, folded
// straight from the groups' integer values: `WITH a, count(*) AS k RETURN
// count(a), max(k), sum(k)` needs per group only whether each key is null
// and the inner counts and sums, never a row per group.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/values/errors.h"
#include "query/exec/values/value.h"
#include "query/plan/logical_plan.h"

namespace zorbel::walker {

// The shape folded: an outer aggregate without keys whose input is the inner
// aggregate, directly or through a projection that only renames.
struct FoldShape {
  const plan::Aggregate* inner = nullptr;
  // Per outer aggregate, the inner output it reads (empty for count(*)).
  std::vector<std::string> sources;
};

// The shape of `outer`, when every outer aggregate is count, sum, min or max
// (not DISTINCT) of a bare name the inner aggregate outputs, and the inner
// aggregate has keys.
std::optional<FoldShape> fold_shape(const plan::Aggregate& outer);

// The inner groups, by output name: integer-or-null columns (counts and
// sums), and the number of null values of the other columns (keys).
struct GroupColumns {
  std::size_t groups = 0;
  std::map<std::string, std::vector<std::optional<int64_t>>> integers;
  std::map<std::string, std::size_t> nulls;
};

// The one row of the outer aggregate. Nothing when a column it reads is not
// held or a sum's total leaves 64 bits (the general path then gives the
// answer or the error).
ExecResult<std::optional<Row>> fold_groups(const plan::Aggregate& outer, const FoldShape& shape,
                                           const GroupColumns& columns, const Params& params);

}  // namespace zorbel::walker
