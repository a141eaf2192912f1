/*
 * Replaces a cyclic chain of expansions over a labelled scan by one join over all its variables.
 * The walk goes down the plan until a chain matches; the match collects the hops, numbers the
 * variables from the scan upwards, then asks for a cycle and for an ordering that reaches every
 * variable. If a test fails, the expansions stay and the search goes on below. Relations and
 * orderings name variables by registration index, so the numbering must be complete before either
 * is built.
 */
#include "query/optimize/multiway_join.h"

#include <algorithm>
#include <set>
#include <utility>

#include "query/optimize/plan_walk.h"

namespace zorbel::plan::multiway_join {

namespace {

// One hop, copied out of its Expand so that the plan stays untouched if the match fails later.
struct Step {
  std::string source;
  std::string destination;
  std::vector<std::string> edge_types;
  std::optional<std::string> destination_label;
  RelDirection direction;
};

// A relation is built from edge types, two ends and one direction, so an expansion that binds an
// edge or path, has a length, is optional or runs both ways cannot be expressed as one.
bool is_plain(const Expand& e) {
  return !e.length && e.edge_types && !e.edge_variable && !e.optional && e.shortest == ShortestMode::None &&
         !e.path_variable && e.direction != RelDirection::Both;
}

std::optional<MultiwayJoin> match_chain(const Expand& top) {
  std::vector<Step> steps;  // topmost first
  const LogicalPlan* below = nullptr;
  for (const Expand* e = &top; e != nullptr;) {
    if (!is_plain(*e)) return std::nullopt;
    std::vector<std::string> types;
    // Drops repeated types and keeps the first order: KNOWS, LIKES, KNOWS gives KNOWS, LIKES.
    for (const std::string& t : *e->edge_types) {
      if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
    }
    steps.push_back(Step{e->source, e->destination, std::move(types), e->destination_label, e->direction});
    below = e->input.get();
    e = below->as<Expand>();
  }
  const NodeScan* scan = below->as<NodeScan>();
  if (scan == nullptr || !scan->label) return std::nullopt;

  Registry reg;
  register_variable(scan->alias, scan->label, reg);
  // Runs upwards from the scan, since a hop's source must be registered before the hop. Every
  // variable ends up labelled: the scan has a label, and a destination without one passes only if
  // its name already has it.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (reg.positions.count(it->source) == 0) return std::nullopt;
    if (!it->destination_label && reg.labels.count(it->destination) == 0) return std::nullopt;
    if (!register_variable(it->destination, it->destination_label, reg)) return std::nullopt;
  }

  MultiwayJoin out;
  out.factorize_required = true;
  for (const Step& s : steps) {
    out.relations.push_back(
        MultiwayRelation{s.edge_types, reg.positions.at(s.source), reg.positions.at(s.destination), s.direction});
  }
  if (!has_cycle(reg.names.size(), out.relations)) return std::nullopt;
  for (const std::string& name : reg.names) {
    MultiwayVar v;
    v.name = name;
    if (auto l = reg.labels.find(name); l != reg.labels.end()) v.label = l->second;
    // A Filter between two hops fails the match, so the scan's own predicates are the only ones to
    // carry over.
    if (name == scan->alias) v.predicates = scan->predicates;
    out.vars.push_back(std::move(v));
  }
  out.ordering = variable_ordering(out.vars, out.relations, scan->alias);
  // A variable no relation reaches cannot be bound by intersection: the
  // expansions (and hash joins) stay.
  if (out.ordering.size() != out.vars.size()) return std::nullopt;
  return out;
}

}  // namespace

bool register_variable(const std::string& name, const std::optional<std::string>& label, Registry& registry) {
  if (registry.positions.count(name) == 0) {
    registry.positions.emplace(name, registry.names.size());
    registry.names.push_back(name);
    if (label) registry.labels[name] = *label;
    return true;
  }
  if (!label) return true;
  auto it = registry.labels.find(name);
  if (it == registry.labels.end()) {
    registry.labels.emplace(name, *label);
    return true;
  }
  return it->second == *label;
}

uint64_t find_root(std::vector<uint64_t>& parent, uint64_t i) {
  uint64_t root = i;
  while (parent[root] != root) root = parent[root];
  while (parent[i] != root) {
    const uint64_t next = parent[i];
    parent[i] = root;
    i = next;
  }
  return root;
}

bool has_cycle(size_t n, const std::vector<MultiwayRelation>& relations) {
  std::vector<uint64_t> parent(n);
  for (size_t i = 0; i < n; ++i) parent[i] = i;
  std::set<std::pair<uint64_t, uint64_t>> pairs;
  for (const MultiwayRelation& r : relations) {
    if (r.from_idx >= n || r.to_idx >= n) continue;
    const uint64_t lo = std::min(r.from_idx, r.to_idx);
    const uint64_t hi = std::max(r.from_idx, r.to_idx);
    if (!pairs.emplace(lo, hi).second) return true;
    // Ends already in one set close a cycle: after (0,1) and (1,2), the relation (2,0) finds root
    // 2 on both sides.
    const uint64_t a = find_root(parent, r.from_idx);
    const uint64_t b = find_root(parent, r.to_idx);
    if (a == b) return true;
    parent[a] = b;
  }
  return false;
}

std::vector<uint64_t> variable_ordering(const std::vector<MultiwayVar>& vars,
                                        const std::vector<MultiwayRelation>& relations,
                                        const std::string& alias) {
  std::vector<uint64_t> degree(vars.size(), 0);
  for (const MultiwayRelation& r : relations) {
    if (r.from_idx < degree.size()) ++degree[r.from_idx];
    if (r.to_idx < degree.size()) ++degree[r.to_idx];
  }
  // Stays 0 when no variable is named `alias`.
  uint64_t head = 0;
  for (size_t i = 0; i < vars.size(); ++i) {
    if (vars[i].name == alias) {
      head = i;
      break;
    }
  }
  // Each later variable must share a relation with one placed before it:
  // of those, the one of highest degree, then by name.
  std::vector<bool> placed(vars.size(), false);
  std::vector<uint64_t> ordering;
  if (vars.empty()) return ordering;
  ordering.push_back(head);
  placed[head] = true;
  while (ordering.size() < vars.size()) {
    std::optional<uint64_t> best;
    for (uint64_t i = 0; i < vars.size(); ++i) {
      if (placed[i]) continue;
      bool linked = false;
      for (const MultiwayRelation& r : relations) {
        if ((r.from_idx == i && r.to_idx < vars.size() && placed[r.to_idx]) ||
            (r.to_idx == i && r.from_idx < vars.size() && placed[r.from_idx])) {
          linked = true;
          break;
        }
      }
      if (!linked) continue;
      // In a triangle a, b, c started from a, both b and c have degree 2, so the name decides and
      // the ordering is a, b, c.
      if (!best || degree[i] > degree[*best] || (degree[i] == degree[*best] && vars[i].name < vars[*best].name)) {
        best = i;
      }
    }
    if (!best) break;  // not connected: the ordering stays short
    ordering.push_back(*best);
    placed[*best] = true;
  }
  return ordering;
}

LogicalPlan rewrite(LogicalPlan plan) {
  if (const Expand* e = plan.as<Expand>()) {
    // A chain that fails as a whole may still match from a lower hop, for instance beneath an
    // optional expansion.
    if (auto joined = match_chain(*e)) return LogicalPlan(std::move(*joined));
  }
  return rewrite_inputs(std::move(plan), Subplans::kNone, rewrite);
}

}  // namespace zorbel::plan::multiway_join
