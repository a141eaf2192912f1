/*
 * Turns a multiway join's variable ordering into one plan per level, in a pass over the ordering
 * and a second one that looks a level ahead. A relation between two variables lands at the level
 * that binds its second endpoint, since only then is there a bound partner whose list can be read.
 * Lists are named by index into one table of type and direction pairs, shared by the levels. A
 * failure is stored in its level and planning goes on, so the caller learns of it from the plan.
 */
#include "query/exec/factor/multiway_plan.h"

#include <algorithm>

namespace zorbel::walker::multiway_detail {

namespace {

using plan::MultiwayRelation;
using plan::MultiwayVar;

// The edge types of a relation without repeats, first occurrence kept: a
// type listed twice matches the same edges once.
std::vector<std::string> distinct_types(const std::vector<std::string>& types) {
  std::vector<std::string> out;
  for (const std::string& t : types) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

}  // namespace

JoinPlan plan_join(const plan::MultiwayJoin& op) {
  JoinPlan out;
  std::vector<std::vector<std::string>> types;
  for (const plan::MultiwayRelation& r : op.relations) types.push_back(distinct_types(r.edge_types));
  // Relations that share a type and direction get the same index. Entries are only appended, so
  // indexes handed out earlier stay valid.
  const auto source = [&](const std::string& type, EdgeDirection direction) {
    for (std::size_t s = 0; s < out.sources.size(); ++s) {
      if (out.sources[s].first == type && out.sources[s].second == direction) return s;
    }
    out.sources.emplace_back(type, direction);
    return out.sources.size() - 1;
  };
  std::vector<bool> bound(op.vars.size(), false);
  std::vector<std::size_t> depth_of(op.vars.size(), 0);
  for (std::size_t d = 0; d < op.ordering.size(); ++d) {
    LevelPlan level;
    level.var = static_cast<std::size_t>(op.ordering[d]);
    const MultiwayVar& v = op.vars[level.var];
    for (std::size_t r = 0; r < op.relations.size() && !level.error; ++r) {
      const MultiwayRelation& rel = op.relations[r];
      if (rel.from_idx == level.var && rel.to_idx == level.var) {
        // A self relation needs no bound partner and does not count as a constraint, so it cannot
        // connect a level by itself. Outgoing lists suffice for either direction, because a loop
        // edge leaves and enters the same node.
        SelfPlan self{r, {}, rel.direction == RelDirection::Outgoing || rel.direction == RelDirection::Incoming};
        for (const std::string& type : types[r]) self.sources.push_back(source(type, EdgeDirection::Out));
        level.selves.push_back(std::move(self));
        continue;
      }
      std::optional<std::size_t> partner;
      int base = 0;
      if (rel.from_idx == level.var && bound[rel.to_idx]) {
        partner = rel.to_idx;
        base = 0;
      } else if (rel.to_idx == level.var && bound[rel.from_idx]) {
        partner = rel.from_idx;
        base = 1;
      }
      if (!partner) continue;
      // For an outgoing relation a to b with a bound first, base is 1 and lookup 0: a's outgoing
      // list. With b bound first, base is 0 and lookup 1: b's incoming list.
      int lookup = 0;
      switch (rel.direction) {
        case RelDirection::Outgoing: lookup = 1 - base; break;
        case RelDirection::Incoming: lookup = base; break;
        default:
          level.error =
              "MultiwayJoin v0: undirected edges (`-[]-`) are not supported; cycle detection pass should "
              "canonicalise to Right or Left";
          continue;
      }
      const EdgeDirection direction = lookup == 0 ? EdgeDirection::Out : EdgeDirection::In;
      ConstraintPlan c{r, *partner, {}, false};
      for (const std::string& type : types[r]) c.sources.push_back(source(type, direction));
      // A partner at depth 0 lasts for level 2 (1 < 2) but not for level 1, where each new partner
      // node brings another list.
      c.lasting = depth_of[*partner] + 1 < d;
      level.constraints.push_back(std::move(c));
    }
    if (!level.error && level.constraints.empty()) {
      if (d > 0) {
        level.error = "MultiwayJoin: variable `" + v.name + "` at level " + std::to_string(d) +
                      " has no edge to a prior variable; planner emitted an unconnected ordering";
      } else if (!v.label) {
        level.error = "MultiwayJoin v0: outer variable `" + v.name + "` requires a label";
      }
    }
    // A list is marked only when another list is there to test by it.
    if (level.constraints.size() < 2) {
      for (ConstraintPlan& c : level.constraints) c.lasting = false;
    }
    // Set only after the relations are scanned: one whose other end is still unbound was skipped
    // above and is picked up when that end's level comes.
    bound[level.var] = true;
    depth_of[level.var] = d;
    out.levels.push_back(std::move(level));
  }
  // Writing d + 1 < size avoids the unsigned wrap of size - 1 when there are no levels.
  for (std::size_t d = 0; d + 1 < out.levels.size(); ++d) {
    for (const ConstraintPlan& c : out.levels[d + 1].constraints) {
      if (c.partner == out.levels[d].var) {
        out.levels[d].next_sources.insert(out.levels[d].next_sources.end(), c.sources.begin(), c.sources.end());
      }
    }
  }
  return out;
}

}  // namespace zorbel::walker::multiway_detail
