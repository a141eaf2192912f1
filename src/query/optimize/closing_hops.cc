#include "query/optimize/closing_hops.h"

#include <map>
#include <string>
#include <utility>

#include "query/optimize/plan_walk.h"

namespace zorbel::plan {

namespace {

// The nodes that the chain of scans, lookups, expansions and filters at
// `plan` binds, each with its height above the chain's bottom: a lower
// one is bound first. Empty when the chain does not end in a scan or
// lookup.
std::map<std::string, std::size_t> chain_nodes(const LogicalPlan& plan) {
  std::vector<const std::string*> bound;  // top first
  const LogicalPlan* at = &plan;
  while (true) {
    if (const Filter* f = at->as<Filter>()) {
      at = f->input.get();
    } else if (const Expand* e = at->as<Expand>()) {
      if (e->optional || e->shortest != ShortestMode::None) return {};
      if (!e->target_bound) bound.push_back(&e->destination);
      at = e->input.get();
    } else if (const NodeScan* s = at->as<NodeScan>()) {
      bound.push_back(&s->alias);
      break;
    } else if (const NodeById* n = at->as<NodeById>()) {
      bound.push_back(&n->alias);
      break;
    } else {
      return {};
    }
  }
  std::map<std::string, std::size_t> heights;
  for (std::size_t h = 0; h < bound.size(); ++h) heights.emplace(*bound[bound.size() - 1 - h], h);
  return heights;
}

bool turnable(const Expand& e) {
  return e.target_bound && !e.optional && !e.length && e.shortest == ShortestMode::None && !e.path_variable &&
         !e.destination_label && e.direction != RelDirection::Both && e.source != e.destination;
}

}  // namespace

LogicalPlan orient_closing_hops(LogicalPlan plan) {
  plan = rewrite_inputs(std::move(plan), Subplans::kAll, orient_closing_hops);
  Expand* e = plan.as<Expand>();
  if (e == nullptr || !turnable(*e)) return plan;
  const std::map<std::string, std::size_t> heights = chain_nodes(*e->input);
  const auto source = heights.find(e->source);
  const auto destination = heights.find(e->destination);
  if (source == heights.end() || destination == heights.end() || destination->second >= source->second) {
    return plan;
  }
  std::swap(e->source, e->destination);
  e->direction = e->direction == RelDirection::Outgoing ? RelDirection::Incoming : RelDirection::Outgoing;
  return plan;
}

}  // namespace zorbel::plan
