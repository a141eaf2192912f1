// The plan of a multiway join's levels, fixed by the operator's ordering
// alone: per level, the variable it binds, the relations that link it with
// variables bound before it and the sources of their partner lists, its
// relations to itself, and the failure met on entering it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/plan/logical_plan.h"
#include "storage/read/read.h"

namespace zorbel::walker::multiway_detail {

// A relation that links a level's variable with one bound before it.
struct ConstraintPlan {
  std::size_t relation = 0;
  std::size_t partner = 0;
  // Per distinct edge type, its source in the graph.
  std::vector<std::size_t> sources;
  // Whether the partner is bound two or more levels up, among other
  // constraints: its list then stays while the level above binds.
  bool lasting = false;
};

// A relation from a level's variable to itself.
struct SelfPlan {
  std::size_t relation = 0;
  // Per distinct edge type, the source of its outgoing lists.
  std::vector<std::size_t> sources;
  bool directed = true;
};

// What a level does: fixed by the ordering alone.
struct LevelPlan {
  std::size_t var = 0;
  std::vector<ConstraintPlan> constraints;
  std::vector<SelfPlan> selves;
  // The failure met on entering the level, if any.
  std::optional<std::string> error;
  // The sources of the lists the next level reads of this level's nodes.
  std::vector<std::size_t> next_sources;
};

struct JoinPlan {
  std::vector<LevelPlan> levels;
  // The (edge type, direction) of each source, by its index.
  std::vector<std::pair<std::string, EdgeDirection>> sources;
};

JoinPlan plan_join(const plan::MultiwayJoin& op);

}  // namespace zorbel::walker::multiway_detail
