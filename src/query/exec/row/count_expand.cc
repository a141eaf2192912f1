#include "query/exec/row/count_expand.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <limits>
#include <span>
#include <string>

#include "core/parallel_chunks.h"
#include "core/profile.h"
#include "core/saturating.h"
#include "query/exec/row/count_expand_closed.h"
#include "query/exec/row/count_chain.h"
#include "query/exec/row/edge_scan.h"
#include "query/exec/row/expand.h"
#include "query/exec/row/graph_reads.h"
#include "query/exec/row/node_numbers.h"
#include "query/exec/row/plan_analysis.h"
#include "query/exec/row/walk_graph.h"
#include "query/exec/row/walk_level.h"
#include "query/plan/binding_scope.h"
#include "query/plan/lower_common.h"

namespace zorbel::walker {
namespace {

using Kind = RuntimeValue::Kind;

// Whether every item counts rows: count(*) or count(<destination>), which is
// never null on a non-optional expansion.
bool counts_rows(const plan::Aggregate& op, const std::string& destination) {
  if (!op.keys.empty() || op.aggregates.empty()) return false;
  for (const plan::AggregateItem& item : op.aggregates) {
    const plan::AggregateFunction& f = item.function;
    if (f.kind != plan::AggregateKind::Count || f.distinct) return false;
    if (!f.argument || f.argument->is<expr::CountStar>()) continue;
    const expr::Variable* v = f.argument->as<expr::Variable>();
    if (v == nullptr || v->name.name != destination) return false;
  }
  return true;
}

// Whether every aggregate of `op` (without keys) is count(DISTINCT d) of
// the chain's destination `d`: the number of distinct nodes the walks end
// at, however many walks end at each.
bool counts_distinct_ends(const plan::Aggregate& op, const std::string& destination) {
  if (!op.keys.empty() || op.aggregates.empty()) return false;
  return std::all_of(op.aggregates.begin(), op.aggregates.end(), [&](const plan::AggregateItem& item) {
    const plan::AggregateFunction& f = item.function;
    const expr::Variable* v = f.argument ? f.argument->as<expr::Variable>() : nullptr;
    return f.kind == plan::AggregateKind::Count && f.distinct && v != nullptr && v->name.name == destination;
  });
}

// Whether `e` tells apart the nodes bound to `name` as the node does: the
// variable itself, or its `_id`.
bool names_node(const Expr& e, const std::string& name) {
  if (const auto* v = e.as<expr::Variable>()) return v->name.name == name;
  const auto* p = e.as<expr::Property>();
  if (p == nullptr || p->access->key.name != "_id") return false;
  const auto* v = p->access->object.as<expr::Variable>();
  return v != nullptr && v->name.name == name;
}

// Whether `items` name the nodes bound to `a` and `b`, one each.
bool names_pair(std::span<const Expr* const> items, const std::string& a, const std::string& b) {
  return items.size() == 2 && ((names_node(*items[0], a) && names_node(*items[1], b)) ||
                               (names_node(*items[0], b) && names_node(*items[1], a)));
}

// The DISTINCT projection under `op` whose rows every aggregate of `op`
// (without keys) counts with count(*), or nothing.
const plan::Project* counted_distinct_rows(const plan::Aggregate& op) {
  const plan::Project* project = op.input->as<plan::Project>();
  if (project == nullptr || !project->distinct || !op.keys.empty() || op.aggregates.empty()) return nullptr;
  for (const plan::AggregateItem& item : op.aggregates) {
    const plan::AggregateFunction& f = item.function;
    if (f.kind != plan::AggregateKind::Count || f.distinct) return nullptr;
    if (f.argument && !f.argument->is<expr::CountStar>()) return nullptr;
  }
  return project;
}

// Whether every aggregate of `op` counts the distinct pairs of the nodes
// bound to `start` and `end` in its input's rows: count(*) over a DISTINCT
// projection of the two (`project`), or count(DISTINCT [start, end]) (each
// item the node or its `_id`, in either order).
bool counts_distinct_pairs(const plan::Aggregate& op, const plan::Project* project, const std::string& start,
                           const std::string& end) {
  if (project != nullptr) {
    std::vector<const Expr*> items;
    for (const plan::NamedExpr& item : project->items) items.push_back(&item.expr);
    return names_pair(items, start, end);
  }
  if (!op.keys.empty() || op.aggregates.empty()) return false;
  return std::all_of(op.aggregates.begin(), op.aggregates.end(), [&](const plan::AggregateItem& item) {
    const plan::AggregateFunction& f = item.function;
    const auto* list = f.argument ? f.argument->as<expr::List>() : nullptr;
    if (f.kind != plan::AggregateKind::Count || !f.distinct || list == nullptr) return false;
    std::vector<const Expr*> items;
    for (const Expr& e : list->items) items.push_back(&e);
    return names_pair(items, start, end);
  });
}

// The arguments when every aggregate of `op` (without keys) is
// count(DISTINCT f(d)) of an expression reading the chain's destination `d`
// alone (not `d` itself); else nothing.
std::optional<std::vector<const Expr*>> distinct_end_values(const plan::Aggregate& op, const std::string& destination) {
  if (!op.keys.empty() || op.aggregates.empty()) return std::nullopt;
  std::vector<const Expr*> values;
  for (const plan::AggregateItem& item : op.aggregates) {
    const plan::AggregateFunction& f = item.function;
    if (f.kind != plan::AggregateKind::Count || !f.distinct || !f.argument || f.argument->is<expr::Variable>()) {
      return std::nullopt;
    }
    VariableSet read;
    expression_variables(*f.argument, read);
    if (read.size() != 1 || !read.contains(destination)) return std::nullopt;
    values.push_back(&*f.argument);
  }
  return values;
}

bool plain_expand(const plan::Expand& op, bool target_bound) {
  return !op.optional && op.target_bound == target_bound && !op.path_variable &&
         op.shortest == plan::ShortestMode::None;
}

}  // namespace

bool single_hop(const plan::Expand& op, bool target_bound) {
  return plain_expand(op, target_bound) && (!op.length || (op.length->min == 1 && op.length->max == 1));
}

namespace {

std::vector<EdgeDirection> directions(RelDirection d) {
  switch (d) {
    case RelDirection::Outgoing: return {EdgeDirection::Out};
    case RelDirection::Incoming: return {EdgeDirection::In};
    case RelDirection::Both: return {EdgeDirection::Out, EdgeDirection::In};
  }
  return {EdgeDirection::Out};
}

// For ascending, distinct `ids`: under how many labels each is a live node.
ExecResult<std::vector<uint32_t>> label_counts(const Snapshot& snapshot, const std::vector<NodeId>& ids) {
  std::vector<uint32_t> counts(ids.size(), 0);
  if (ids.empty()) return counts;
  for (const std::string& label : graph_reads::all_labels(snapshot)) {
    auto here = graph_reads::nodes_present(snapshot, label, ids);
    if (!here.ok()) return Err(ExecError(std::move(here).error()));
    if (here.value()) {
      for (size_t i = 0; i < ids.size(); ++i) counts[i] += (*here.value())[i] ? 1 : 0;
      continue;
    }
    // Only a lookup can tell.
    auto found = graph_reads::lookup_nodes(snapshot, label, ids);
    if (!found.ok()) return Err(ExecError(std::move(found).error()));
    for (size_t i = 0; i < ids.size(); ++i) counts[i] += (*found)[i] ? 1 : 0;
  }
  return counts;
}

// For distinct node numbers of `graph`: under how many labels each is a
// live node.
ExecResult<std::vector<uint32_t>> labels_at(const WalkGraph& graph, const Snapshot& snapshot,
                                            std::span<const uint32_t> numbers) {
  const std::vector<uint32_t> order = graph.id_order(numbers);
  std::vector<NodeId> sorted(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) sorted[k] = graph.id(numbers[order[k]]);
  ZORBEL_ASSIGN_OR_RETURN(std::vector<uint32_t> sorted_counts, label_counts(snapshot, sorted));
  std::vector<uint32_t> counts(numbers.size());
  for (std::size_t k = 0; k < order.size(); ++k) counts[order[k]] = sorted_counts[k];
  return counts;
}

// The walks counted, and the steps taken to count them.
struct Tally {
  uint64_t walks = 0;
  uint64_t steps = 0;
  // The steps went past the step limit and the walks were not all made.
  bool cut = false;

  // Adds `other`'s walks `times` over and its steps once: walks that start
  // at one node go on alike and are made once.
  void add(const Tally& other, uint64_t times = 1) {
    walks = saturating_add(walks, saturating_mul(times, other.walks));
    steps = saturating_add(steps, other.steps);
    cut = cut || other.cut;
  }
};

// What one expansion of a chain follows: its partner lists (each edge type
// in each direction), and the labels one of which a destination must be a
// live node of (every label when the pattern names none, as the expansion's
// lookups ask).
struct Hop {
  std::vector<std::size_t> lists;
  std::size_t labels = 0;
  // The walks it makes take from `min` to `max` steps of the above.
  uint32_t min = 1;
  uint32_t max = 1;
  // A walk of length zero ends where it starts: the node it starts at
  // carries the destination label.
  bool zero_length_ends = true;
  // Its ends are not held to live nodes: the caller weighs each end by the
  // labels holding a live node of it, which is 0 for the others.
  bool weighed_ends = false;

  bool single() const { return min == 1 && max == 1; }
};

Hop make_hop(WalkGraph& graph, const Snapshot& snapshot, const plan::Expand& expand) {
  Hop hop;
  const std::vector<std::string> types = expand.edge_types ? *expand.edge_types : graph_reads::all_edge_types(snapshot);
  for (const std::string& type : types) {
    for (EdgeDirection way : directions(expand.direction)) hop.lists.push_back(graph.list(type, way));
  }
  hop.labels = graph.label_set(expand.destination_label ? std::vector<std::string>{*expand.destination_label}
                                                        : graph_reads::all_labels(snapshot));
  if (expand.length) {
    hop.min = expand.length->min;
    hop.max = expand.length->max;
  }
  return hop;
}

// Whether a chain of `hops` closed by `back` is two single hops of one list
// each, the second reading the closing hop's list: the form whose count
// intersects partner lists.
bool closes_pairs(const std::vector<Hop>& hops, const Hop& back) {
  return hops.size() == 2 && hops[0].single() && hops[1].single() && hops[0].lists.size() == 1 &&
         hops[1].lists.size() == 1 && back.lists.size() == 1 && hops[1].lists[0] == back.lists[0];
}

// Follows one step of `hop` from every node of `from` into `to`: the live
// destinations, each with the walks at it. Each node of `from` is a step
// (however many walks are at it), and so is each of its edges read. False
// when only node lookups can tell which destinations are live.
ExecResult<bool> follow_step(WalkGraph& graph, const Hop& hop, const WalkLevel& from, WalkLevel& to, Tally& tally) {
  to.clear();
  for (std::size_t l : hop.lists) ZORBEL_TRY(graph.expect(l, from.size()));
  for (std::size_t i = 0; i < from.size(); ++i) {
    const uint32_t n = from.nodes()[i];
    const uint64_t walks = from.walks_at(i);
    uint64_t edges = 0;
    for (std::size_t l : hop.lists) {
      ZORBEL_ASSIGN_OR_RETURN(std::span<const uint32_t> partners, graph.partners(l, n));
      edges += partners.size();
      for (uint32_t p : partners) to.add(p, walks);
    }
    tally.steps = saturating_add(tally.steps, 1 + edges);
  }
  if (hop.weighed_ends) return true;
  ZORBEL_ASSIGN_OR_RETURN(bool known, graph.learn(hop.labels, to.nodes()));
  if (!known) return false;
  to.retain([&](uint32_t n) { return graph.live(hop.labels, n); });
  return true;
}

// Follows `hop` from every node of `from` into `to`: the nodes its walks
// end at, each with the walks ending there, over every length it allows (a
// walk of length zero ends where it starts). Once the steps pass the step
// limit the walks stop there, cut. False when only node lookups can tell
// which destinations are live. `ends` is room to gather them in. With
// `distinct` only the nodes reached count, not the walks: each length's
// nodes go on as one walk each.
ExecResult<bool> follow(WalkGraph& graph, const Hop& hop, WalkLevel& from, WalkLevel& to, WalkLevel& ends, Tally& tally,
                        bool distinct) {
  if (hop.single()) return follow_step(graph, hop, from, to, tally);
  ends.clear();
  const auto end_here = [&](const WalkLevel& level) {
    for (std::size_t i = 0; i < level.size(); ++i) ends.add(level.nodes()[i], level.walks_at(i));
  };
  if (hop.min == 0 && hop.zero_length_ends) end_here(from);
  for (uint32_t length = 1; length <= hop.max && !from.empty(); ++length) {
    if (tally.steps > kMaxQuerySteps) {
      tally.cut = true;
      break;
    }
    ZORBEL_ASSIGN_OR_RETURN(bool known, follow_step(graph, hop, from, to, tally));
    if (!known) return false;
    std::swap(from, to);
    if (distinct) from.set_all(1);
    if (length >= hop.min) end_here(from);
  }
  std::swap(to, ends);
  return true;
}

// Calls count(n, walks, tally) for every node n of `from` with the walks at
// it, in chunks on a few threads, each chunk with a tally of its own; adds
// the tallies to `tally`.
template <typename Count>
void count_in_chunks(const WalkLevel& from, Tally& tally, Count&& count) {
  constexpr std::size_t kChunk = 1 << 14;
  const std::size_t chunks = (from.size() + kChunk - 1) / kChunk;
  std::vector<Tally> tallies(chunks);
  for_each_chunk(chunks, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t last = std::min(from.size(), (k + 1) * kChunk);
      for (std::size_t i = k * kChunk; i < last; ++i) count(from.nodes()[i], from.walks_at(i), tallies[k]);
    }
  });
  for (const Tally& here : tallies) tally.add(here);
}

// The walks that one more hop from `from` makes to live destinations,
// counted without placing them, once every list is taken whole and the
// presence of every node is known.
void count_last(const WalkGraph& graph, const Hop& hop, const WalkLevel& from, Tally& tally) {
  const WalkGraph::Presence presence(graph, hop.labels);
  std::vector<WalkGraph::Partners> lists;
  for (std::size_t l : hop.lists) lists.emplace_back(graph, l);
  count_in_chunks(from, tally, [&](uint32_t n, uint64_t walks, Tally& here) {
    uint64_t edges = 0, live = 0;
    for (const WalkGraph::Partners& list : lists) {
      const std::span<const uint32_t> partners = list.of(n);
      edges += partners.size();
      for (uint32_t p : partners) live += presence.live(p) ? 1 : 0;
    }
    here.steps = saturating_add(here.steps, 1 + edges);
    here.walks = saturating_add(here.walks, saturating_mul(walks, live));
  });
}

// One bit per node number: whether the node is live in a label set, packed
// so that the questions of a long run of partners stay in the nearest cache.
class LiveBits {
 public:
  LiveBits(const WalkGraph& graph, std::size_t s) : words_((graph.size() + 63) / 64, 0) {
    const WalkGraph::Presence presence(graph, s);
    for_each_chunk(words_.size(), 1 << 10, [&](std::size_t begin, std::size_t end) {
      for (std::size_t w = begin; w < end; ++w) {
        uint64_t word = 0;
        for (uint32_t bit = 0; bit < 64; ++bit) {
          word |= uint64_t{presence.live(static_cast<uint32_t>(w * 64 + bit))} << bit;
        }
        words_[w] = word;
      }
    });
  }
  bool live(uint32_t n) const { return (words_[n >> 6] >> (n & 63)) & 1; }

 private:
  std::vector<uint64_t> words_;
};

// The walks that two more single hops from `from` make to live
// destinations, counted without placing them, once every list is taken
// whole and the presence of every node is known. Three passes, so that only
// small arrays are read out of order: the nodes the first hop reaches are
// marked; each marked live node, in the order of its number, counts its
// live destinations by the second hop; and each walk at a node of `from`
// adds up the counts of the nodes it reaches. The steps are the two hops':
// a step per node of `from` and per edge of it read, and a step per
// distinct live node reached and per edge of it read.
void count_last_two(const WalkGraph& graph, const Hop& first, const Hop& second, const WalkLevel& from,
                    Tally& tally) {
  const std::size_t size = graph.size();
  const LiveBits live_b(graph, first.labels), live_c(graph, second.labels);
  std::vector<WalkGraph::Partners> firsts, seconds;
  for (std::size_t l : first.lists) firsts.emplace_back(graph, l);
  for (std::size_t l : second.lists) seconds.emplace_back(graph, l);
  // Threads that mark one node at once store the same value.
  std::vector<uint8_t> reached(size, 0);
  count_in_chunks(from, tally, [&](uint32_t n, uint64_t, Tally&) {
    for (const WalkGraph::Partners& list : firsts) {
      for (uint32_t b : list.of(n)) {
        // Read first: a line every thread has marked already stays shared.
        std::atomic_ref<uint8_t> mark(reached[b]);
        if (mark.load(std::memory_order_relaxed) == 0) mark.store(1, std::memory_order_relaxed);
      }
    }
  });
  // Per node: its live destinations by the second hop when it is reached
  // and live, else 0. A node has fewer partners than a list has slots.
  std::vector<uint32_t> ends(size);
  constexpr std::size_t kChunk = 1 << 14;
  const std::size_t chunks = (size + kChunk - 1) / kChunk;
  std::vector<uint64_t> steps(chunks, 0);
  for_each_chunk(chunks, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      uint64_t here = 0;
      const auto last = static_cast<uint32_t>(std::min(size, (k + 1) * kChunk));
      for (auto b = static_cast<uint32_t>(k * kChunk); b < last; ++b) {
        uint32_t live = 0;
        if (reached[b] != 0 && live_b.live(b)) {
          uint64_t edges = 0;
          for (const WalkGraph::Partners& next : seconds) {
            const std::span<const uint32_t> partners = next.of(b);
            edges += partners.size();
            for (uint32_t c : partners) live += live_c.live(c) ? 1 : 0;
          }
          here = saturating_add(here, 1 + edges);
        }
        ends[b] = live;
      }
      steps[k] = here;
    }
  });
  for (uint64_t here : steps) tally.steps = saturating_add(tally.steps, here);
  count_in_chunks(from, tally, [&](uint32_t n, uint64_t at_n, Tally& here) {
    uint64_t edges = 0, walks = 0;
    for (const WalkGraph::Partners& list : firsts) {
      const std::span<const uint32_t> partners = list.of(n);
      edges += partners.size();
      for (uint32_t b : partners) walks += ends[b];
    }
    here.steps = saturating_add(here.steps, 1 + edges);
    here.walks = saturating_add(here.walks, saturating_mul(at_n, walks));
  });
}

// From this many nodes on, a frontier of walks from a few starts goes on
// over every list taken whole rather than over each node's partners.
constexpr std::size_t kWholeFrontier = 2048;

// The walks that the single hops of `rest` make from `from` (nodes of
// `few`), counted in a graph of their own whose lists are taken whole and
// the presence of whose nodes is known: a frontier that reaches much of the
// graph reads each list once instead of each node's partners. The steps are
// those of the hops followed node by node. Nothing when presence can only
// be told by lookups.
ExecResult<std::optional<Tally>> walk_on_whole(const Snapshot& snapshot, std::span<const plan::Expand* const> rest,
                                               const WalkGraph& few, const WalkLevel& from) {
  // Only where each list's image is at hand or worth building for the
  // frontier, as reading the partners of that many nodes would build it.
  if (!adjacency_enabled() || !snapshot.adjacency_cache) return std::optional<Tally>();
  for (const plan::Expand* expand : rest) {
    const std::vector<std::string> types =
        expand->edge_types ? *expand->edge_types : graph_reads::all_edge_types(snapshot);
    for (const std::string& type : types) {
      for (EdgeDirection way : directions(expand->direction)) {
        auto image = snapshot.adjacency_cache->get_for_nodes(snapshot, type, way, from.size());
        if (!image.ok()) return Err(ExecError(std::move(image).error()));
        if (!image.value()) return std::optional<Tally>();
      }
    }
  }
  WalkGraph graph(snapshot);
  std::vector<Hop> hops;
  for (const plan::Expand* expand : rest) hops.push_back(make_hop(graph, snapshot, *expand));
  ZORBEL_ASSIGN_OR_RETURN(bool known, graph.take_whole());
  if (!known) return std::optional<Tally>();
  WalkLevel at(graph.size()), to(graph.size());
  for (std::size_t i = 0; i < from.size(); ++i) at.add(graph.number(few.id(from.nodes()[i])), from.walks_at(i));
  Tally sum;
  for (std::size_t h = 0; h < hops.size(); ++h) {
    Tally walked;
    if (h + 2 == hops.size()) {
      count_last_two(graph, hops[h], hops[h + 1], at, walked);
      at.clear();
      ++h;
    } else if (h + 1 == hops.size()) {
      count_last(graph, hops[h], at, walked);
      at.clear();
    } else {
      ZORBEL_ASSIGN_OR_RETURN(bool learnt, follow_step(graph, hops[h], at, to, walked));
      if (!learnt) return std::optional<Tally>();
      std::swap(at, to);
    }
    sum.add(walked);
  }
  sum.walks = saturating_add(sum.walks, at.total());
  return std::optional<Tally>(sum);
}

// The ids of the nodes a scan without predicates binds, each as often as
// it binds it, read without the nodes; nothing when only the scan can tell.
ExecResult<std::optional<std::vector<NodeId>>> scanned_ids(const plan::LogicalPlan& input, const Snapshot& snapshot) {
  using Out = std::optional<std::vector<NodeId>>;
  if (input.kind() != plan::PlanKind::NodeScan) return Out();
  const plan::NodeScan& scan = *input.as<plan::NodeScan>();
  if (!scan.predicates.empty()) return Out();
  const std::vector<std::string> labels =
      scan.label ? std::vector<std::string>{*scan.label} : graph_reads::all_labels(snapshot);
  std::vector<NodeId> ids;
  for (const std::string& label : labels) {
    auto live = snapshot.live_node_ids(label);
    if (!live.ok()) return Err(ExecError(std::move(live).error()));
    if (!live.value()) return Out();
    if (ids.empty()) {
      ids = std::move(*live.value());
    } else {
      ids.insert(ids.end(), live.value()->begin(), live.value()->end());
    }
  }
  return Out(std::move(ids));
}

// The nodes each filtered node of a chain is held to, by its name: of the
// label the pattern names for it, those on which every conjunct that reads
// it alone is exactly true, ascending; the conjuncts that read the chain's
// start and its end; and, by relationship name, the conjuncts that read the
// relationship of one hop alone. Nothing when a conjunct reads anything
// else or a node without a label, or fails on a node.
using HeldNodes = std::map<std::string, std::vector<NodeId>, std::less<>>;
struct Held {
  HeldNodes nodes;
  std::vector<Expr> pairs;
  std::map<std::string, std::vector<Expr>, std::less<>> edges;
};

ExecResult<std::optional<Held>> hold_nodes(const std::vector<const plan::Expand*>& chain,
                                           const plan::LogicalPlan& start_input, bool closing,
                                           std::vector<Expr> conjuncts, const NodeFilters* filters) {
  using Out = std::optional<Held>;
  Held held;
  if (conjuncts.empty()) return Out(std::move(held));
  std::map<std::string, std::optional<std::string>, std::less<>> labels;
  const plan::Expand& first = *chain.front();
  const plan::NodeScan* scan = start_input.as<plan::NodeScan>();
  if (scan != nullptr && scan->alias == first.source) labels.emplace(first.source, scan->label);
  for (const plan::Expand* expand : chain) {
    if (single_hop(*expand)) labels.emplace(expand->destination, expand->destination_label);
  }
  const auto labelled = [&](const std::string& name) {
    auto label = labels.find(name);
    return label != labels.end() && label->second;
  };
  const std::string& end = chain.back()->destination;
  std::set<std::string, std::less<>> relationships;
  for (const plan::Expand* expand : chain) {
    if (single_hop(*expand) && expand->edge_variable) relationships.insert(*expand->edge_variable);
  }
  for (Expr& c : conjuncts) {
    VariableSet read;
    expression_variables(c, read);
    if (read.size() == 1 && relationships.contains(*read.begin())) {
      held.edges[*read.begin()].push_back(std::move(c));
      continue;
    }
    if (!std::all_of(read.begin(), read.end(), labelled)) return Out();
    if (read.size() == 2 && !closing && read.contains(first.source) && read.contains(end)) {
      held.pairs.push_back(std::move(c));
      continue;
    }
    if (read.size() != 1) return Out();
    const std::string& name = *read.begin();
    ZORBEL_ASSIGN_OR_RETURN(std::optional<std::vector<NodeId>> ids, filters->nodes(*labels.at(name), name, c));
    if (!ids) return Out();
    auto [at, fresh] = held.nodes.try_emplace(name, std::move(*ids));
    if (!fresh) {
      std::vector<NodeId> both;
      std::set_intersection(at->second.begin(), at->second.end(), ids->begin(), ids->end(), std::back_inserter(both));
      at->second = std::move(both);
    }
  }
  return Out(std::move(held));
}

// Whether the chain starts at a scan without predicates of a label whose
// files hold more than a few nodes, and no conjunct reads the start: then
// the scan binds many starts, which a chain count reads as the label's live
// nodes, without the scan's ids.
bool many_plain_starts(const std::vector<const plan::Expand*>& chain, const plan::LogicalPlan& start_input,
                       const std::vector<Expr>& conjuncts, const Snapshot& snapshot) {
  const plan::NodeScan* scan = start_input.as<plan::NodeScan>();
  if (scan == nullptr || !scan->label || !scan->predicates.empty() || scan->alias != chain.front()->source ||
      !snapshot.manifest) {
    return false;
  }
  for (const Expr& c : conjuncts) {
    VariableSet read;
    expression_variables(c, read);
    if (read.contains(chain.front()->source)) return false;
  }
  uint64_t rows = 0;
  for (size_t pos : snapshot.sst_index().lookup(SstKind::Nodes, *scan->label)) rows += snapshot.ssts()[pos].row_count;
  return rows > kFewStarts;
}

// The lists (an edge type in a direction each) whose images a chain count
// of `chain` reads that are worth building while the conjuncts over its
// nodes are decided: none unless one conjunct at least reads one node and
// every one reads one labelled node other than the start or one hop's
// relationship, every hop is single, and the chain has many plain starts
// (many_plain_starts), from each of which the count walks whole lists. The
// lists of a hop whose relationship a conjunct reads are left to that
// filter, which builds the image beside the columns it reads. With each
// list, the label sets whose live nodes the count marks on its image.
ChainLists images_to_build_early(const std::vector<const plan::Expand*>& chain, const plan::LogicalPlan& start_input,
                                 const std::vector<Expr>& conjuncts, const Snapshot& snapshot) {
  if (conjuncts.empty() || !adjacency_enabled() || !snapshot.adjacency_cache ||
      !many_plain_starts(chain, start_input, conjuncts, snapshot)) {
    return ChainLists();
  }
  std::set<std::string, std::less<>> relationships, filtered_relationships, labelled;
  for (const plan::Expand* expand : chain) {
    if (!single_hop(*expand)) return ChainLists();
    if (expand->edge_variable) relationships.insert(*expand->edge_variable);
    if (expand->destination_label) labelled.insert(expand->destination);
  }
  bool node_filter = false;
  for (const Expr& c : conjuncts) {
    VariableSet read;
    expression_variables(c, read);
    if (read.size() != 1) return ChainLists();
    if (relationships.contains(*read.begin())) {
      filtered_relationships.insert(*read.begin());
    } else if (labelled.contains(*read.begin())) {
      node_filter = true;
    } else {
      return ChainLists();
    }
  }
  if (!node_filter) return ChainLists();
  std::vector<ChainHop> hops;
  for (const plan::Expand* expand : chain) {
    hops.push_back(chain_hop(*expand, snapshot));
    if (expand->edge_variable && filtered_relationships.contains(*expand->edge_variable)) hops.back().lists.clear();
  }
  return chain_lists(hops, *start_input.as<plan::NodeScan>()->label);
}

// The start and the hops of `chain`, a chain of single hops from a scan of
// one label without predicates (or with predicates the caller holds its
// nodes to) whose nodes are held to `held`, as
// count_chain takes them; nothing for any other chain.
std::optional<std::pair<ChainStart, std::vector<ChainHop>>> chain_of_scan(
    const std::vector<const plan::Expand*>& chain, const plan::LogicalPlan& start_input, const Snapshot& snapshot,
    const HeldNodes& held, bool predicates_held) {
  const plan::Expand& first = *chain.front();
  if (start_input.kind() != plan::PlanKind::NodeScan) return std::nullopt;
  const plan::NodeScan& scan = *start_input.as<plan::NodeScan>();
  if (!scan.label || (!predicates_held && !scan.predicates.empty()) || scan.alias != first.source) {
    return std::nullopt;
  }
  std::vector<ChainHop> hops;
  for (const plan::Expand* expand : chain) {
    if (!single_hop(*expand)) return std::nullopt;
    ChainHop hop = chain_hop(*expand, snapshot);
    if (auto kept = held.find(expand->destination); kept != held.end()) hop.kept = kept->second;
    hops.push_back(std::move(hop));
  }
  ChainStart start{*scan.label, std::nullopt};
  if (auto kept = held.find(first.source); kept != held.end()) start.kept = kept->second;
  return std::make_pair(std::move(start), std::move(hops));
}

}  // namespace

ChainHop chain_hop(const plan::Expand& expand, const Snapshot& snapshot) {
  ChainHop hop;
  const std::vector<std::string> types = expand.edge_types ? *expand.edge_types : graph_reads::all_edge_types(snapshot);
  for (const std::string& type : types) {
    for (EdgeDirection way : directions(expand.direction)) hop.lists.emplace_back(type, way);
  }
  hop.labels = expand.destination_label ? std::vector<std::string>{*expand.destination_label}
                                        : graph_reads::all_labels(snapshot);
  return hop;
}

ExecResult<std::vector<Row>> count_edge_types(const plan::EdgeTypeCount& op, const RunContext& ctx) {
  using Pairs = std::vector<std::pair<NodeId, NodeId>>;
  // A listed type counts as often as it is listed, unless each edge counts
  // once.
  std::vector<std::string> types = op.edge_types;
  if (op.distinct) {
    std::sort(types.begin(), types.end());
    types.erase(std::unique(types.begin(), types.end()), types.end());
  }
  const auto one_row = [&](uint64_t total) {
    Row row;
    row.emplace(op.alias, RuntimeValue::integer(static_cast<int64_t>(total)));
    std::vector<Row> out;
    out.push_back(std::move(row));
    return out;
  };
  // The types' numbered images tell their rows' counts, when each can.
  uint64_t imaged = 0;
  bool every_type = true;
  for (std::size_t t = 0; every_type && t < types.size(); ++t) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<uint64_t> rows,
                            type_edge_row_count(types[t], op.direction, op.distinct, ctx));
    every_type = rows.has_value();
    imaged += rows.value_or(0);
  }
  if (every_type) return one_row(imaged);
  std::vector<Pairs> edges;
  // Each distinct end numbered as first seen, then looked up once in id
  // order.
  IdIndex seen;
  std::vector<NodeId> ends;
  const auto number = [&](const NodeId& id) {
    const auto next = static_cast<uint32_t>(ends.size());
    if (seen.insert(id, next) == next) ends.push_back(id);
  };
  for (const std::string& type : types) {
    auto pairs = graph_reads::edge_pairs(ctx.snapshot, type);
    if (!pairs.ok()) return Err(ExecError(std::move(pairs).error()));
    for (const auto& [src, dst] : pairs.value()) {
      number(src);
      number(dst);
    }
    edges.push_back(std::move(pairs).value());
  }
  std::vector<uint32_t> order(ends.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return ends[a] < ends[b]; });
  std::vector<NodeId> sorted(ends.size());
  for (std::size_t k = 0; k < order.size(); ++k) sorted[k] = ends[order[k]];
  ZORBEL_ASSIGN_OR_RETURN(std::vector<uint32_t> sorted_labels, label_counts(ctx.snapshot, sorted));
  std::vector<uint32_t> labels(ends.size());  // by number
  for (std::size_t k = 0; k < order.size(); ++k) labels[order[k]] = sorted_labels[k];
  const auto labels_of = [&](const NodeId& id) { return labels[seen.find(id)]; };
  // The scan binds the start once per label that holds it; the expansion
  // reaches a node under the first label that holds it.
  const bool outgoing = op.direction != RelDirection::Incoming;
  uint64_t total = 0;
  for (const Pairs& pairs : edges) {
    for (const auto& [src, dst] : pairs) {
      const uint32_t starts = labels_of(outgoing ? src : dst);
      if (labels_of(outgoing ? dst : src) == 0) continue;
      total += op.distinct ? (starts > 0 ? 1 : 0) : starts;
    }
  }
  return one_row(total);
}

ExecResult<std::optional<std::vector<Row>>> count_expansion(const plan::Aggregate& op, const RunContext& ctx,
                                                           const NodeFilters* filters) {
  using Out = std::optional<std::vector<Row>>;
  const plan::LogicalPlan* below = op.input.get();
  // count(*) over a DISTINCT projection counts the distinct rows of its
  // input, when it projects the chain's start and end.
  const plan::Project* distinct_rows = counted_distinct_rows(op);
  if (distinct_rows != nullptr) below = distinct_rows->input.get();
  // The conjuncts of the filters over the chain, which hold its nodes.
  std::vector<Expr> conjuncts;
  const auto take_filters = [&]() {
    const plan::LogicalPlan* under = below;
    while (under != nullptr && under->kind() == plan::PlanKind::Filter) under = under->as<plan::Filter>()->input.get();
    if (under == nullptr || under->kind() != plan::PlanKind::Expand) return true;
    if (under != below && filters == nullptr) return false;
    for (; below != under; below = below->as<plan::Filter>()->input.get()) {
      for (Expr& c : plan::split_conjuncts(below->as<plan::Filter>()->predicate)) conjuncts.push_back(std::move(c));
    }
    return true;
  };
  if (!take_filters()) return Out();
  // The chain's end bound again by its id under each label holding a live
  // node of it, one row per label (an unlabelled node that a scan bound,
  // reached by the chain run backwards from a lookup): each walk counts
  // once per such label.
  const plan::NodeById* rebound = nullptr;
  if (below != nullptr && conjuncts.empty() && distinct_rows == nullptr) {
    const plan::NodeById* by_id = below->as<plan::NodeById>();
    const expr::Variable* id = by_id != nullptr ? by_id->id.as<expr::Variable>() : nullptr;
    const plan::Expand* reached = id != nullptr ? by_id->input->as<plan::Expand>() : nullptr;
    if (reached != nullptr && !by_id->label && plain_expand(*reached, false) &&
        reached->destination == id->name.name && reached->destination != by_id->alias) {
      rebound = by_id;
      below = by_id->input.get();
    }
  }
  // A last hop from the chain's start to its end, both bound, closes each
  // walk into a cycle.
  const plan::Expand* closing = nullptr;
  if (below != nullptr && below->kind() == plan::PlanKind::Expand && single_hop(*below->as<plan::Expand>(), true)) {
    closing = below->as<plan::Expand>();
    below = closing->input.get();
  }
  // The chain of one-hop expansions under it, from the top: each starts
  // where the one below it ends.
  std::vector<const plan::Expand*> chain;
  while (take_filters() && below != nullptr && below->kind() == plan::PlanKind::Expand) {
    const plan::Expand& expand = *below->as<plan::Expand>();
    if (!plain_expand(expand, false)) break;
    if (!chain.empty() && chain.back()->source != expand.destination) break;
    chain.push_back(&expand);
    below = expand.input.get();
  }
  if (chain.empty() || (filters == nullptr && !conjuncts.empty())) return Out();
  if (rebound != nullptr && (!conjuncts.empty() || closing != nullptr)) return Out();
  const std::string end = chain.front()->destination;
  // The variable a count of the rows' ends names.
  const std::string counted_end = rebound != nullptr ? rebound->alias : end;
  std::reverse(chain.begin(), chain.end());
  const plan::Expand& first = *chain.front();
  // Filters over the scan under the first hop hold its starts alike.
  const plan::LogicalPlan* start_input = first.input.get();
  while (filters != nullptr && start_input->kind() == plan::PlanKind::Filter) {
    for (Expr& c : plan::split_conjuncts(start_input->as<plan::Filter>()->predicate)) conjuncts.push_back(std::move(c));
    start_input = start_input->as<plan::Filter>()->input.get();
  }
  if (closing && (closing->source != first.source || closing->destination != end)) return Out();
  // Distinct ends are the nodes the walks reach, each hop followed from
  // each node reached once.
  // count(DISTINCT f(end)): f over the distinct ends, which need a label.
  std::optional<std::vector<const Expr*>> end_values;
  if (filters != nullptr && filters->distinct_counts && distinct_rows == nullptr && rebound == nullptr &&
      chain.back()->destination_label) {
    end_values = distinct_end_values(op, end);
  }
  const bool distinct_ends =
      rebound == nullptr && distinct_rows == nullptr && (end_values || counts_distinct_ends(op, end));
  // Distinct pairs of a start and an end: per start, the distinct ends its
  // walks reach. A scan of one label binds each start once. The row
  // executor (which gives no filters) makes the rows and tells them apart.
  const bool distinct_pairs =
      rebound == nullptr && filters != nullptr && counts_distinct_pairs(op, distinct_rows, first.source, end);
  if (distinct_pairs) {
    const plan::NodeScan* scan = start_input->as<plan::NodeScan>();
    if (scan == nullptr || scan->alias != first.source || !scan->label || closing) return Out();
  } else if (distinct_rows != nullptr || (!counts_rows(op, counted_end) && !distinct_ends)) {
    return Out();
  }
  // Nodes held by filters are held at every step of a variable-length
  // expansion, where only its last step's ends are filtered: such chains
  // are left to the expansion.
  const bool variable =
      std::any_of(chain.begin(), chain.end(), [](const plan::Expand* e) { return !single_hop(*e); });
  // Filters are decided over whole labels, which costs more than the rows
  // of the expansions take to tell their ends apart.
  if ((distinct_ends || distinct_pairs) && closing) return Out();
  // Filters are decided over whole labels: worth it for the many starts of
  // a scan; fewer starts are left to the expansions, which filter the rows
  // they make.
  // A scan's own predicates hold its nodes, decided over the label too.
  const plan::NodeScan* start_scan = start_input->as<plan::NodeScan>();
  const bool scan_filtered = start_scan != nullptr && !start_scan->predicates.empty() && start_scan->label &&
                             start_scan->alias == first.source && filters != nullptr && filters->scanned && !variable;
  // The starts and the nodes the filters hold, decided while the images a
  // chain count reads are built, each on a thread of its own (the count
  // finds them cached, or meets a failure to build one again).
  std::optional<std::vector<NodeId>> scanned;
  const bool plain_starts = !variable && many_plain_starts(chain, *start_input, conjuncts, ctx.snapshot);
  const auto decide = [&]() -> ExecResult<std::optional<Held>> {
    using Decided = std::optional<Held>;
    if (scan_filtered) {
      ZORBEL_ASSIGN_OR_RETURN(scanned, filters->scanned(*start_scan));
      if (!scanned || scanned->size() <= kFewStarts) return Decided();
    }
    // Many plain starts are read as the count needs them (the expansion
    // reads the scan's ids, should the count not take the chain).
    if (!conjuncts.empty() && !scan_filtered && !plain_starts) {
      if (variable) return Decided();
      ZORBEL_ASSIGN_OR_RETURN(scanned, scanned_ids(*start_input, ctx.snapshot));
      if (!scanned || scanned->size() <= kFewStarts) return Decided();
    }
    return hold_nodes(chain, *start_input, closing != nullptr, std::move(conjuncts), filters);
  };
  ChainLists early;
  if (!closing && rebound == nullptr && filters != nullptr) {
    early = images_to_build_early(chain, *start_input, conjuncts, ctx.snapshot);
  }
  std::optional<ExecResult<std::optional<Held>>> decided;
  if (early.lists.empty()) {
    decided.emplace(decide());
  } else {
    run_both([&] { decided.emplace(decide()); }, [&] { (void)chain_images(ctx.snapshot, early.lists, early.marks); });
  }
  ZORBEL_ASSIGN_OR_RETURN(std::optional<Held> filtered, std::move(*decided));
  if (!filtered) return Out();
  HeldNodes* held = &filtered->nodes;
  using PairClass = NodeFilters::PairClass;
  std::optional<std::vector<PairClass>> classes;
  if (!filtered->pairs.empty()) {
    const Expr both = plan::join_conjuncts(std::move(filtered->pairs));
    ZORBEL_ASSIGN_OR_RETURN(classes, filters->pairs(*start_input->as<plan::NodeScan>()->label, first.source,
                                                    *chain.back()->destination_label, end, both));
    if (!classes || distinct_ends || distinct_pairs) return Out();
  }
  // A walk of length zero binds its start as the destination, which must
  // carry the destination label: known of every start when a scan or lookup of
  // one label binds them or an earlier hop with a destination label reached
  // them; else the walks are left to the expansion.
  std::vector<bool> zero_length_ends(chain.size(), true);
  for (std::size_t h = 0; h < chain.size(); ++h) {
    const plan::Expand& expand = *chain[h];
    if (!expand.length || expand.length->min != 0 || !expand.destination_label) continue;
    std::optional<std::string> start_label;
    if (h > 0) {
      start_label = chain[h - 1]->destination_label;
    } else if (const plan::NodeScan* scan = start_input->as<plan::NodeScan>(); scan && scan->alias == first.source) {
      start_label = scan->label;
    } else if (const plan::NodeById* by_id = start_input->as<plan::NodeById>();
               by_id && by_id->alias == first.source) {
      start_label = by_id->label;
    }
    if (!start_label) return Out();
    zero_length_ends[h] = *start_label == *expand.destination_label;
  }
  const auto answer = [&](uint64_t walks) -> ExecResult<Out> {
    // More walks than a count holds take more steps than any limit allows:
    // the expansion refuses them.
    if (walks > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      if (ctx.work == nullptr) return Out();
      ZORBEL_TRY(ctx.work->add(walks));
    }
    Row out;
    for (const plan::AggregateItem& item : op.aggregates) {
      out.insert_or_assign(item.alias, RuntimeValue::integer(static_cast<int64_t>(walks)));
    }
    std::vector<Row> rows;
    rows.push_back(std::move(out));
    return Out(std::move(rows));
  };
  std::optional<std::pair<ChainStart, std::vector<ChainHop>>> scan_chain;
  if (!closing && !classes && rebound == nullptr) scan_chain = chain_of_scan(chain, *start_input, ctx.snapshot, *held, scan_filtered);
  if (scan_chain && scan_filtered && !scan_chain->first.kept) scan_chain->first.kept = *scanned;
  if (scan_chain && scan_chain->first.kept) {
    // Held starts count as the scan binds them.
    std::optional<std::vector<NodeId>>& kept = scan_chain->first.kept;
    if (scanned) {
      std::vector<NodeId> both;
      std::set_intersection(kept->begin(), kept->end(), scanned->begin(), scanned->end(), std::back_inserter(both));
      kept = std::move(both);
    } else {
      scan_chain.reset();
    }
  }
  // Filters over a hop's relationship hold the edges the chain count
  // follows; nothing else counts walks along kept edges alone.
  const bool edges_held = !filtered->edges.empty();
  if (edges_held) {
    if (!scan_chain || !filters->edges) return Out();
    // Each list's edges are decided on a thread of its own, as each reads
    // its own file; the results are taken in the order of the hops.
    struct Decided {
      std::size_t hop;
      const std::pair<std::string, EdgeDirection>* list;
      std::shared_ptr<const Expr> predicate;
      std::optional<ExecResult<std::optional<std::shared_ptr<const EdgesKept>>>> kept;
    };
    std::vector<Decided> decided;
    for (std::size_t h = 0; h < chain.size(); ++h) {
      if (!chain[h]->edge_variable) continue;
      auto conjuncts_of = filtered->edges.find(*chain[h]->edge_variable);
      if (conjuncts_of == filtered->edges.end()) continue;
      auto predicate = std::make_shared<const Expr>(plan::join_conjuncts(std::move(conjuncts_of->second)));
      for (const auto& list : scan_chain->second[h].lists) decided.push_back(Decided{h, &list, predicate, {}});
    }
    // Lists of one type and direction are decided one after the other, on
    // the image the first one builds.
    std::vector<std::vector<std::size_t>> same_list;
    for (std::size_t i = 0; i < decided.size(); ++i) {
      auto group = std::find_if(same_list.begin(), same_list.end(),
                                [&](const std::vector<std::size_t>& g) { return *decided[g.front()].list == *decided[i].list; });
      if (group == same_list.end()) {
        same_list.push_back({i});
      } else {
        group->push_back(i);
      }
    }
    for_each_chunk(same_list.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t g = begin; g < end; ++g) {
        for (std::size_t i : same_list[g]) {
          Decided& d = decided[i];
          d.kept.emplace(filters->edges(d.list->first, d.list->second, *chain[d.hop]->edge_variable, *d.predicate));
        }
      }
    });
    for (Decided& d : decided) {
      ZORBEL_ASSIGN_OR_RETURN(std::optional<std::shared_ptr<const EdgesKept>> kept, std::move(*d.kept));
      if (!kept) return Out();
      scan_chain->second[d.hop].kept_edges.push_back(std::move(*kept));
    }
  }
  if (scan_chain) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<ChainCount> counted,
                            count_chain(ctx.snapshot, scan_chain->first, scan_chain->second, kFewStarts,
                                        distinct_pairs  ? ChainCounted::DistinctPairs
                                        : distinct_ends ? ChainCounted::DistinctEnds
                                                        : ChainCounted::Walks));
    std::optional<std::vector<int64_t>> values;
    if (counted && end_values) {
      ZORBEL_ASSIGN_OR_RETURN(values, filters->distinct_counts(*chain.back()->destination_label, end, *end_values,
                                                               counted->ends));
      if (!values) return Out();
    }
    if (counted) {
      if (ctx.work != nullptr) {
        ZORBEL_TRY(ctx.work->check_cancelled());
        ZORBEL_TRY(ctx.work->add(counted->steps));
      }
      if (!values) return answer(counted->walks);
      Row out;
      for (std::size_t i = 0; i < op.aggregates.size(); ++i) {
        out.insert_or_assign(op.aggregates[i].alias, RuntimeValue::integer((*values)[i]));
      }
      std::vector<Row> rows;
      rows.push_back(std::move(out));
      return Out(std::move(rows));
    }
  }
  // The values of the ends are told apart over the ends the chain count
  // gives alone, and kept edges are followed by it alone.
  if (end_values || edges_held) return Out();

  std::vector<NodeId> start_ids;
  if (!scanned) {
    ZORBEL_ASSIGN_OR_RETURN(scanned, scanned_ids(*start_input, ctx.snapshot));
  }
  if (scanned) {
    start_ids = std::move(*scanned);
  } else {
    RunContext inner = ctx;
    inner.depth = ctx.depth + chain.size() + (closing ? 1 : 0);
    ZORBEL_ASSIGN_OR_RETURN(std::vector<Row> input, filters != nullptr && filters->rows
                                                        ? filters->rows(*start_input, inner, first.source)
                                                        : execute_operator(*start_input, inner));
    start_ids.reserve(input.size());
    for (const Row& row : input) {
      auto src = row.find(first.source);
      if (src == row.end() || !src->second.is(Kind::Node)) {
        return Err(expand_source_error(first));
      }
      start_ids.push_back(src->second.as_node().id);
    }
  }
  // The ids of a scan of one label without predicates are its live nodes,
  // before any filter holds them.
  const bool scanned_live = scanned && !scan_filtered && start_input->as<plan::NodeScan>()->label;
  if (auto start = held->find(first.source); start != held->end()) {
    std::erase_if(start_ids, [&](const NodeId& id) {
      return !std::binary_search(start->second.begin(), start->second.end(), id);
    });
  }
  WalkGraph graph(ctx.snapshot);
  std::vector<Hop> hops;
  for (const plan::Expand* expand : chain) {
    hops.push_back(make_hop(graph, ctx.snapshot, *expand));
    if (auto to = held->find(expand->destination); to != held->end()) {
      hops.back().labels = graph.kept_set({*expand->destination_label}, std::move(to->second));
    }
  }
  Hop back;
  if (closing) back = make_hop(graph, ctx.snapshot, *closing);
  for (std::size_t h = 0; h < chain.size(); ++h) hops[h].zero_length_ends = zero_length_ends[h];
  // Weighing an end by its labels drops it when none holds it, as the
  // last hop without a label would.
  if (rebound != nullptr && hops.back().single() && !chain.back()->destination_label) {
    hops.back().weighed_ends = true;
  }
  // Many starts reach much of the graph: its lists and the presence of
  // its nodes are read whole, once. Then nothing asks for a lookup later,
  // so steps are counted as they are taken.
  const bool whole = start_ids.size() > kFewStarts;
  if (scanned_live && !held->contains(first.source)) {
    graph.know_live(*start_input->as<plan::NodeScan>()->label, start_ids);
  }
  if (whole) {
    ZORBEL_ASSIGN_OR_RETURN(bool known, graph.take_whole());
    if (!known) return Out();
  } else {
    // A few starts read an image cached already, with what is kept of its
    // nodes, rather than the files.
    graph.adopt_cached();
    if (graph.lists_whole()) {
      static profile::Event cached("walker::count_expansion.cached_image");
      cached.count();
    }
  }
  // Walks at one node go on alike: each hop follows the distinct nodes
  // reached, with the number of walks at each.
  WalkLevel starts(graph.size());
  for (const NodeId& id : start_ids) starts.add(graph.number(id), 1);
  // Walks at a node count once towards distinct ends.
  const auto once = [&](WalkLevel& level) {
    if (distinct_ends) level.set_all(1);
  };
  once(starts);
  graph.forget_live();
  std::vector<NodeId>().swap(start_ids);
  Tally total;
  WalkLevel from(graph.size()), to(graph.size()), ends(graph.size());
  if (closing && whole && closes_pairs(hops, back)) {
    ZORBEL_ASSIGN_OR_RETURN(ClosedCount closed, count_closed_pairs(graph, hops[0].lists[0], back.lists[0],
                                                                   hops[0].labels, hops[1].labels,
                                                                   starts.by_number(graph.size()),
                                                                   ctx.work));
    total.walks = closed.walks;
    total.steps = closed.steps;
  } else if (closing || distinct_pairs) {
    // The walks of each start are closed apart, counted as many times as
    // the start was bound and walked once: its partners by the closing
    // edges are marked, and each node the chain reaches from it is looked
    // up among them. The closing hop takes a step per edge of the start and
    // per node reached. For distinct pairs, each hop is followed from the
    // distinct nodes the start's walks reach: the distinct ends reached
    // make its pairs.
    WalkLevel marks(graph.size());
    for (std::size_t s = 0; s < starts.size(); ++s) {
      const uint32_t start = starts.nodes()[s];
      if (ctx.work != nullptr) ZORBEL_TRY(ctx.work->check_cancelled());
      Tally walked;
      from.clear();
      from.add(start, 1);
      for (const Hop& hop : hops) {
        ZORBEL_ASSIGN_OR_RETURN(bool known, follow(graph, hop, from, to, ends, walked, distinct_pairs));
        if (!known) return Out();
        std::swap(from, to);
      }
      if (distinct_pairs) {
        walked.walks = from.size();
      } else if (!from.empty()) {
        uint64_t edges = 0;
        marks.clear();
        for (std::size_t l : back.lists) {
          ZORBEL_ASSIGN_OR_RETURN(std::span<const uint32_t> partners, graph.partners(l, start));
          edges += partners.size();
          for (uint32_t p : partners) marks.add(p, 1);
        }
        for (std::size_t i = 0; i < from.size(); ++i) {
          if (const uint64_t marked = marks.walks(from.nodes()[i]); marked != 0) {
            walked.walks = saturating_add(walked.walks, saturating_mul(from.walks_at(i), marked));
          }
        }
        walked.steps = saturating_add(walked.steps, saturating_add(edges, from.size()));
      }
      if (whole && ctx.work != nullptr) ZORBEL_TRY(ctx.work->add(walked.steps));
      total.add(walked, distinct_pairs ? 1 : starts.walks_at(s));
    }
  } else {
    // Each hop from the nodes reached, the last one or two only counted
    // once every presence is known; steps are charged to `charge` hop by
    // hop when the lists were taken whole.
    // Walks counted as plain walks, through nodes held by labels alone.
    const bool plain_walks = !distinct_ends && rebound == nullptr && !classes && held->empty();
    const auto walk = [&](const std::vector<Hop>& path, WalkLevel from, WorkBudget* charge) -> ExecResult<std::optional<Tally>> {
      Tally sum;
      for (std::size_t h = 0; h < path.size(); ++h) {
        if (ctx.work != nullptr) ZORBEL_TRY(ctx.work->check_cancelled());
        Tally walked;
        if (whole && !distinct_ends && !rebound && h + 2 == path.size() && path[h].single() && path[h + 1].single()) {
          count_last_two(graph, path[h], path[h + 1], from, walked);
          from.clear();
          ++h;
        } else if (whole && !distinct_ends && !rebound && h + 1 == path.size() && path[h].single()) {
          count_last(graph, path[h], from, walked);
          from.clear();
        } else {
          ZORBEL_ASSIGN_OR_RETURN(bool known, follow(graph, path[h], from, to, ends, walked, distinct_ends));
          if (!known) return std::optional<Tally>();
          std::swap(from, to);
          once(from);
        }
        if (whole && charge != nullptr) ZORBEL_TRY(charge->add(walked.steps));
        sum.add(walked);
        // A few starts whose walks have spread over much of the graph: the
        // hops left are counted over their lists taken whole.
        const bool spread = !whole && !graph.lists_whole() && plain_walks && from.size() >= kWholeFrontier &&
                            h + 1 < path.size() &&
                            std::all_of(path.begin() + static_cast<std::ptrdiff_t>(h) + 1, path.end(),
                                        [](const Hop& hop) { return hop.single(); });
        if (spread) {
          const std::span<const plan::Expand* const> rest(chain.data() + h + 1, chain.size() - h - 1);
          ZORBEL_ASSIGN_OR_RETURN(std::optional<Tally> onward, walk_on_whole(ctx.snapshot, rest, graph, from));
          if (onward) {
            static profile::Event spread_event("walker::count_expansion.whole_frontier");
            spread_event.count();
            sum.add(*onward);
            from.clear();
            break;
          }
        }
      }
      if (rebound != nullptr) {
        static profile::Event weighed("walker::count_expansion.weighed_ends");
        weighed.count();
        ZORBEL_ASSIGN_OR_RETURN(std::vector<uint32_t> labels, labels_at(graph, ctx.snapshot, from.nodes()));
        for (std::size_t i = 0; i < labels.size(); ++i) {
          sum.walks = saturating_add(sum.walks, saturating_mul(from.walks_at(i), labels[i]));
        }
      } else {
        sum.walks = saturating_add(sum.walks, from.total());
      }
      return std::optional<Tally>(sum);
    };
    // The walks are made and charged once without the conjuncts that read
    // both ends; those are then decided per class of starts alike in what
    // they read, each class walked again to the ends kept for it.
    std::optional<WalkLevel> kept_starts;
    if (classes) kept_starts = starts;
    ZORBEL_ASSIGN_OR_RETURN(std::optional<Tally> walked, walk(hops, std::move(starts), ctx.work));
    if (!walked) return Out();
    total = *walked;
    if (classes && !total.cut) {
      total.walks = 0;
      const std::size_t last = hops.back().labels;
      for (PairClass& c : *classes) {
        WalkLevel from_class(graph.size());
        for (uint32_t n : graph.numbers_of(c.starts)) {
          if (const uint64_t walks = kept_starts->walks(n); walks != 0) from_class.add(n, walks);
        }
        if (from_class.empty()) continue;
        hops.back().labels = graph.narrowed(last, std::move(c.ends));
        ZORBEL_ASSIGN_OR_RETURN(std::optional<Tally> part, walk(hops, std::move(from_class), nullptr));
        if (!part) return Out();
        total.walks = saturating_add(total.walks, part->walks);
      }
    }
  }
  // Cut walks leave the step limit behind: charging them fails the query
  // as the expansion would; without a budget to charge, the plan runs as usual.
  if (total.cut && ctx.work == nullptr) return Out();
  if (!whole && ctx.work != nullptr) ZORBEL_TRY(ctx.work->add(total.steps));

  return answer(total.walks);
}

}  // namespace zorbel::walker
