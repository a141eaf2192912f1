// The multiway join: binds its variables one at a time in the operator's
// ordering. The first variable's candidates come from a label scan; every
// later one's are the intersection of the partner lists of its bound
// neighbours. Each complete assignment becomes one factor, named once per
// combination of matching edges.
//
// Nodes go by their numbers in a JoinGraph, and partner lists are ascending
// arrays of numbers: they are intersected by a merge or a gallop, and a
// list that stays while inner levels bind many candidates is marked once in
// a bitset and tested by number. A plan that only counts the rows makes
// none: the last level counts its candidates, and over a graph read whole
// the first variable's candidates are shared out between a few threads.
#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "core/parallel_chunks.h"

#include "core/profile.h"
#include "core/saturating.h"
#include "query/exec/factor/executor.h"
#include "query/exec/factor/graph.h"
#include "query/exec/factor/join_graph.h"
#include "query/exec/factor/leapfrog.h"
#include "query/exec/factor/multiway_plan.h"
#include "query/exec/factor/number_marks.h"
#include "query/exec/row/expand.h"
#include "query/exec/row/graph_reads.h"

namespace zorbel::walker {

namespace {

using multiway_detail::Bits;
using multiway_detail::ConstraintPlan;
using multiway_detail::LevelPlan;
using multiway_detail::Marks;
using multiway_detail::SelfPlan;
using plan::MultiwayJoin;
using plan::MultiwayRelation;
using plan::MultiwayVar;

bool contains(std::span<const uint32_t> sorted, uint32_t n) { return std::binary_search(sorted.begin(), sorted.end(), n); }

// The state of one run over the levels: one per thread.
struct Walk {
  struct Constraint {
    // The binding of the partner its list was read for (0: none).
    uint64_t binding = 0;
    std::span<const uint32_t> list;
    std::vector<std::span<const uint32_t>> per_type;
    std::vector<uint32_t> merged;
  };
  struct Level {
    std::vector<Constraint> constraints;
    std::vector<Marks> marks;
    std::vector<std::span<const uint32_t>> lists;
    std::vector<const Bits*> list_marks;
    std::vector<std::size_t> order;
    std::vector<const Bits*> tests;
    std::vector<uint32_t> candidates, scratch;
    // The product of the edge counts of the relations fixed above.
    uint64_t multiplicity = 1;
  };

  Walk(std::size_t vars, std::size_t relations, const std::vector<LevelPlan>& plans)
      : bound(vars, IdIndex::kAbsent), binding_of(vars, 0), edge_counts(relations, 0), levels(plans.size()) {
    for (std::size_t d = 0; d < plans.size(); ++d) {
      levels[d].constraints.resize(plans[d].constraints.size());
      levels[d].marks.resize(plans[d].constraints.size());
    }
  }

  void bind(std::size_t var, uint32_t number) {
    bound[var] = number;
    binding_of[var] = ++bindings;
  }

  std::vector<uint32_t> bound;
  std::vector<uint64_t> binding_of;
  uint64_t bindings = 0;
  std::vector<uint64_t> edge_counts;
  std::vector<Level> levels;
  // Rows counted, when only counting.
  uint64_t count = 0;
};

// The union of ascending lists, ascending, into `out`.
void merge_lists(const std::vector<std::span<const uint32_t>>& lists, std::vector<uint32_t>& out) {
  out.clear();
  for (std::span<const uint32_t> list : lists) out.insert(out.end(), list.begin(), list.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

class Join {
 public:
  Join(const MultiwayJoin& op, const Snapshot& snapshot, FactorBudget* budget, const PropertyReads* reads)
      : op_(op),
        snapshot_(snapshot),
        budget_(budget),
        bound_nodes_(op.vars.size(), nullptr),
        looked_(op.vars.size()),
        reads_(op.vars.size(), nullptr),
        admitted_(op.vars.size()) {
    if (reads != nullptr) {
      for (std::size_t i = 0; i < op.vars.size(); ++i) {
        auto it = reads->find(op.vars[i].name);
        if (it != reads->end()) reads_[i] = &it->second;
      }
    }
    multiway_detail::JoinPlan planned = multiway_detail::plan_join(op);
    levels_ = std::move(planned.levels);
    sources_ = std::move(planned.sources);
    result_.factors.emplace_back();
  }

  // Whether the rows can be counted without binding them: a plan that
  // binds each variable once and meets no failure on the way.
  bool countable() const {
    std::vector<bool> seen(op_.vars.size(), false);
    for (uint64_t v : op_.ordering) {
      if (seen[v]) return false;
      seen[v] = true;
    }
    for (const LevelPlan& level : levels_) {
      if (level.error) return false;
      for (const SelfPlan& self : level.selves) {
        if (!self.directed) return false;
      }
    }
    return !levels_.empty() && op_.vars[levels_[0].var].label.has_value();
  }

  // The rows of a countable plan.
  ExecResult<uint64_t> count() {
    static profile::Event counted("walker::MultiwayJoin.counted");
    counted.count();
    const LevelPlan& first = levels_[0];
    const MultiwayVar& v = op_.vars[first.var];
    ZORBEL_ASSIGN_OR_RETURN(std::vector<NodeId> ids, label_ids(*v.label, v.predicates));
    if (ids.empty()) return uint64_t{0};
    ZORBEL_TRY(open_graph());
    ZORBEL_TRY(learn_admitted(first.var, ids));
    // Over a graph read whole, with every variable's nodes known, nothing is
    // read while counting. A plan with a relation but only one variable
    // still counts only nodes with edges.
    const bool related = levels_.size() > 1 || !first.selves.empty();
    if (graph_->complete() && every_admission_known() && related) return count_in_parallel(ids);
    Walk walk = new_walk();
    for (const NodeId& id : ids) {
      ZORBEL_TRY(start(walk, graph_->number(id)));
    }
    return walk.count;
  }

  // Binds every row; the rows are in the result.
  ExecStatus bind_rows() {
    Walk walk = new_walk();
    return level(walk, 0);
  }

  FactorisedResult take() { return std::move(result_); }

 private:
  ExecStatus open_graph() {
    if (graph_) return Ok();
    ZORBEL_ASSIGN_OR_RETURN(graph_, JoinGraph::open(snapshot_, sources_));
    return Ok();
  }

  Walk new_walk() const { return Walk(op_.vars.size(), op_.relations.size(), levels_); }

  // ---- admission: which numbers are nodes of a variable

  // The live nodes of `label` that pass `predicates`, ascending by id,
  // without their properties.
  ExecResult<std::vector<NodeId>> label_ids(const std::string& label, const std::vector<PropertyPredicate>& predicates) {
    std::vector<NodeId> out;
    if (predicates.empty()) {
      auto live = snapshot_.live_node_ids(label);
      if (!live.ok()) return Err(ExecError(std::move(live).error()));
      if (live.value()) return std::move(*live.value());
    }
    // The scan tests its predicates on the properties it keeps.
    std::vector<std::string> kept;
    for (const PropertyPredicate& p : predicates) kept.push_back(p.property());
    auto nodes = snapshot_.scan_label(label, predicates, kept);
    if (!nodes.ok()) return Err(ExecError(std::move(nodes).error()));
    out.reserve(nodes->size());
    for (const NodeView& n : *nodes) out.push_back(n.id);
    return out;
  }

  // Marks, of the numbers below the graph's ordered ones, those that are
  // nodes of each variable, where reading the label's ids tells: a labelled
  // variable, or one without a label or predicates (a node of any label).
  // The nodes of variable `known` are `ids`.
  ExecStatus learn_admitted(std::size_t known, const std::vector<NodeId>& ids) {
    const std::span<const NodeId> ordered = graph_->ordered_ids();
    for (std::size_t var = 0; var < op_.vars.size(); ++var) {
      const MultiwayVar& v = op_.vars[var];
      if (!v.label && !v.predicates.empty()) continue;
      // Variables alike share one set.
      bool shared = false;
      for (std::size_t other = 0; other < var && !shared; ++other) {
        const MultiwayVar& o = op_.vars[other];
        if (admitted_[other].known && o.label == v.label && o.predicates == v.predicates) {
          admitted_[var].bits = admitted_[other].bits;
          admitted_[var].known = true;
          shared = true;
        }
      }
      if (shared) continue;
      const std::vector<std::string> labels = graph_reads::label_or_all(snapshot_, v.label);
      Admitted& a = admitted_[var];
      a.bits = std::make_shared<Bits>();
      a.bits->reserve(ordered.size());
      const auto mark = [&](const std::vector<NodeId>& nodes) {
        for (const NodeId& id : nodes) {
          const uint32_t n = graph_->find(id);
          if (n < ordered.size()) a.bits->set(n);
        }
      };
      if (var == known) {
        mark(ids);
      } else {
        for (const std::string& label : labels) {
          ZORBEL_ASSIGN_OR_RETURN(std::vector<NodeId> nodes, label_ids(label, v.predicates));
          mark(nodes);
        }
      }
      a.known = true;
    }
    return Ok();
  }

  bool every_admission_known() const {
    for (const Admitted& a : admitted_) {
      if (!a.known) return false;
    }
    return true;
  }

  // Whether node `number` is a node of variable `var` that passes its
  // predicates.
  ExecResult<bool> admitted(std::size_t var, uint32_t number) {
    const Admitted& a = admitted_[var];
    if (a.known && number < graph_->ordered()) return a.bits->test(number);
    Looked& looked = looked_[var];
    if (number < looked.state.size() && looked.state[number] != kUnknown) return looked.state[number] == kNode;
    const MultiwayVar& v = op_.vars[var];
    if (!looked.directory) looked.directory = directory(v, false);
    ZORBEL_ASSIGN_OR_RETURN(const NodeView* found, looked.directory->find(graph_->id(number)));
    const bool node = found != nullptr && passes(v, *found);
    if (number >= looked.state.size()) looked.state.resize(std::max<std::size_t>(number + 1, graph_->size()), kUnknown);
    looked.state[number] = node ? kNode : kNoNode;
    return node;
  }

  // ---- counting

  // Counts the rows from each of `ids` (the first variable's nodes) on a few
  // threads, each taking the next few starts in turn.
  ExecResult<uint64_t> count_in_parallel(const std::vector<NodeId>& ids) {
    static profile::Event shared("walker::MultiwayJoin.counted_on_threads");
    shared.count();
    std::vector<uint32_t> starts;
    starts.reserve(ids.size());
    for (const NodeId& id : ids) {
      const uint32_t n = graph_->find(id);
      // A node the images do not hold has no edges.
      if (n < graph_->ordered()) starts.push_back(n);
    }
    constexpr std::size_t kStartsPerTake = 64;
    const std::size_t takes = (starts.size() + kStartsPerTake - 1) / kStartsPerTake;
    std::atomic<std::size_t> next{0};
    const std::size_t threads = std::min(chunk_threads(), std::max<std::size_t>(1, takes));
    std::vector<uint64_t> counts(threads, 0);
    // The failure of the earliest take that failed.
    std::vector<std::optional<std::pair<std::size_t, ExecError>>> failures(threads);
    for_each_chunk(threads, 1, [&](std::size_t from, std::size_t to) {
      for (std::size_t t = from; t < to; ++t) {
        Walk walk = new_walk();
        // A thread stops at its first failure: its later takes come after.
        bool failed = false;
        for (std::size_t take = next.fetch_add(1); take < takes && !failed; take = next.fetch_add(1)) {
          const std::size_t end = std::min(starts.size(), (take + 1) * kStartsPerTake);
          for (std::size_t i = take * kStartsPerTake; i < end && !failed; ++i) {
            ask_ahead(starts, i);
            ExecStatus done = start(walk, starts[i]);
            if (!done.ok()) {
              failures[t].emplace(take, std::move(done).error());
              failed = true;
            }
          }
        }
        counts[t] = walk.count;
      }
    });
    std::optional<std::pair<std::size_t, ExecError>>* first = nullptr;
    for (auto& f : failures) {
      if (f && (!first || f->first < (*first)->first)) first = &f;
    }
    if (first) return Err(std::move((*first)->second));
    uint64_t total = 0;
    for (uint64_t c : counts) total = saturating_add(total, c);
    return total;
  }

  // Asks for the lists that the next two levels read from the starts after
  // `starts[i]` to be brought into the cache: the starts' own lists a few
  // starts ahead, and where the lists of the next start's candidates begin.
  void ask_ahead(std::span<const uint32_t> starts, std::size_t i) const {
    constexpr std::size_t kBeginAhead = 8, kListAhead = 4, kCandidatesAhead = 8;
    const std::vector<std::size_t>& first = levels_[0].next_sources;
    for (std::size_t s : first) {
      if (i + kBeginAhead < starts.size()) graph_->prefetch_begin(s, starts[i + kBeginAhead]);
      if (i + kListAhead < starts.size()) graph_->prefetch_list(s, starts[i + kListAhead]);
    }
    if (i + 1 >= starts.size() || levels_.size() < 2) return;
    for (std::size_t s : first) {
      const std::span<const uint32_t> next = graph_->read_partners(s, starts[i + 1]);
      for (std::size_t k = 0; k < next.size() && k < kCandidatesAhead; ++k) {
        for (std::size_t t : levels_[1].next_sources) graph_->prefetch_begin(t, next[k]);
      }
    }
  }

  // Counts the rows from node `number` of the first variable.
  ExecStatus start(Walk& walk, uint32_t number) {
    const LevelPlan& plan = levels_[0];
    ZORBEL_ASSIGN_OR_RETURN(uint64_t self, self_counts(walk, plan, number));
    if (self == 0) return Ok();
    walk.bind(plan.var, number);
    walk.levels[0].multiplicity = 1;
    if (levels_.size() == 1) {
      walk.count = saturating_add(walk.count, self);
      return Ok();
    }
    walk.levels[1].multiplicity = self;
    return level(walk, 1);
  }

  // ---- levels

  // Reads the partner lists of level `d` into `lvl.lists`, and marks those
  // that stay.
  ExecStatus read_lists(Walk& walk, std::size_t d) {
    const LevelPlan& plan = levels_[d];
    Walk::Level& lvl = walk.levels[d];
    lvl.lists.clear();
    lvl.list_marks.clear();
    for (std::size_t i = 0; i < plan.constraints.size(); ++i) {
      const ConstraintPlan& cp = plan.constraints[i];
      Walk::Constraint& c = lvl.constraints[i];
      const uint64_t binding = walk.binding_of[cp.partner];
      // The list of a partner still bound as when it was read stays.
      if (c.binding != binding) {
        c.binding = binding;
        const uint32_t partner = walk.bound[cp.partner];
        if (cp.sources.size() == 1) {
          ZORBEL_ASSIGN_OR_RETURN(c.list, graph_->partners(cp.sources[0], partner));
        } else {
          c.per_type.clear();
          for (std::size_t s : cp.sources) {
            ZORBEL_ASSIGN_OR_RETURN(std::span<const uint32_t> list, graph_->partners(s, partner));
            c.per_type.push_back(list);
          }
          merge_lists(c.per_type, c.merged);
          c.list = c.merged;
        }
      }
      Marks& m = lvl.marks[i];
      if (cp.lasting && m.binding != binding) {
        m.mark(c.list, graph_->size());
        m.binding = binding;
      }
      lvl.lists.push_back(c.list);
      lvl.list_marks.push_back(cp.lasting ? &m.bits : nullptr);
    }
    return Ok();
  }

  // The numbers in every unmarked list of the level read, and in the marked
  // ones not yet tested: `lvl.tests` names the marks the numbers must still
  // pass. The list walked through is the shortest unmarked one, unless a
  // marked one is so much shorter that seeking its numbers in the others
  // costs less.
  static std::span<const uint32_t> intersect_unmarked(Walk::Level& lvl) {
    lvl.tests.clear();
    std::size_t shortest = 0;
    std::optional<std::size_t> unmarked;
    for (std::size_t i = 0; i < lvl.lists.size(); ++i) {
      if (lvl.lists[i].size() < lvl.lists[shortest].size()) shortest = i;
      if (lvl.list_marks[i] == nullptr && (!unmarked || lvl.lists[i].size() < lvl.lists[*unmarked].size())) {
        unmarked = i;
      }
    }
    std::size_t driver = shortest;
    if (unmarked && lvl.lists[*unmarked].size() / leapfrog::kGallopRatio <= lvl.lists[shortest].size()) {
      driver = *unmarked;
    }
    std::span<const uint32_t> current = lvl.lists[driver];
    // The other unmarked lists, shortest first, each intersected in; the
    // marked ones tested afterwards.
    lvl.order.clear();
    for (std::size_t i = 0; i < lvl.lists.size(); ++i) {
      if (i == driver) continue;
      if (lvl.list_marks[i] == nullptr) {
        lvl.order.push_back(i);
      } else {
        lvl.tests.push_back(lvl.list_marks[i]);
      }
    }
    std::sort(lvl.order.begin(), lvl.order.end(),
              [&](std::size_t x, std::size_t y) { return lvl.lists[x].size() < lvl.lists[y].size(); });
    for (std::size_t i : lvl.order) {
      if (current.empty()) break;
      lvl.scratch.clear();
      leapfrog::intersect_two(current, lvl.lists[i], lvl.scratch);
      lvl.candidates.swap(lvl.scratch);
      current = lvl.candidates;
    }
    return current;
  }

  // The candidates of level `d`: the numbers in every partner list.
  ExecResult<std::span<const uint32_t>> candidates(Walk& walk, std::size_t d) {
    ZORBEL_TRY(read_lists(walk, d));
    Walk::Level& lvl = walk.levels[d];
    if (lvl.lists.size() == 1) return lvl.lists[0];
    const std::span<const uint32_t> current = intersect_unmarked(lvl);
    if (lvl.tests.empty()) return current;
    // Filtered into whichever buffer `current` is not.
    const bool in_candidates = current.data() == lvl.candidates.data();
    std::vector<uint32_t>& out = in_candidates ? lvl.scratch : lvl.candidates;
    out.clear();
    for (uint32_t n : current) {
      bool in = true;
      for (const Bits* t : lvl.tests) in = in && t->test(n);
      if (in) out.push_back(n);
    }
    if (in_candidates) lvl.candidates.swap(lvl.scratch);
    return std::span<const uint32_t>(lvl.candidates);
  }

  // The number of candidates of level `d` among `nodes`.
  ExecResult<uint64_t> count_candidates(Walk& walk, std::size_t d, const Bits& nodes) {
    ZORBEL_TRY(read_lists(walk, d));
    Walk::Level& lvl = walk.levels[d];
    lvl.tests.clear();
    const std::span<const uint32_t> current = lvl.lists.size() == 1 ? lvl.lists[0] : intersect_unmarked(lvl);
    uint64_t n = 0;
    if (lvl.tests.empty()) {
      for (uint32_t c : current) n += nodes.test(c) ? 1 : 0;
    } else if (lvl.tests.size() == 1) {
      const Bits& t = *lvl.tests[0];
      for (uint32_t c : current) n += (t.test(c) && nodes.test(c)) ? 1 : 0;
    } else {
      for (uint32_t c : current) {
        bool in = nodes.test(c);
        for (const Bits* t : lvl.tests) in = in && t->test(c);
        n += in ? 1 : 0;
      }
    }
    return n;
  }

  ExecStatus level(Walk& walk, std::size_t d) {
    if (d == levels_.size()) return emit(walk);
    const LevelPlan& plan = levels_[d];
    if (plan.error) return Err(ExecError::runtime(*plan.error));
    if (plan.constraints.empty()) return outer_level(walk);
    const bool counting = budget_ == nullptr;
    const bool last = d + 1 == levels_.size();
    Walk::Level& lvl = walk.levels[d];
    if (counting && last && simple(plan) && admitted_[plan.var].known && graph_->complete()) {
      ZORBEL_ASSIGN_OR_RETURN(uint64_t n, count_candidates(walk, d, *admitted_[plan.var].bits));
      walk.count = saturating_add(walk.count, saturating_mul(lvl.multiplicity, n));
      return Ok();
    }
    ZORBEL_ASSIGN_OR_RETURN(std::span<const uint32_t> found, candidates(walk, d));
    if (!counting && !found.empty() && found.back() >= graph_->ordered()) {
      // Numbers met outside the images do not ascend by id: the candidates
      // are put in id order.
      if (found.data() != lvl.candidates.data()) {
        lvl.scratch.assign(found.begin(), found.end());
        lvl.candidates.swap(lvl.scratch);
      }
      std::sort(lvl.candidates.begin(), lvl.candidates.end(),
                [&](uint32_t a, uint32_t b) { return graph_->id(a) < graph_->id(b); });
      found = lvl.candidates;
    }
    // The lists the next level reads of each candidate are asked for a few
    // candidates ahead.
    const bool ahead = graph_->complete() && !plan.next_sources.empty();
    constexpr std::size_t kBeginAhead = 6, kListAhead = 3;
    for (std::size_t k = 0; k < found.size(); ++k) {
      const uint32_t number = found[k];
      if (ahead) {
        for (std::size_t s : plan.next_sources) {
          if (k + kBeginAhead < found.size()) graph_->prefetch_begin(s, found[k + kBeginAhead]);
          if (k + kListAhead < found.size()) graph_->prefetch_list(s, found[k + kListAhead]);
        }
      }
      const RuntimeValue* value = nullptr;
      if (counting) {
        ZORBEL_ASSIGN_OR_RETURN(bool node, admitted(plan.var, number));
        if (!node) continue;
      } else {
        ZORBEL_ASSIGN_OR_RETURN(value, candidate(plan.var, number));
        if (!value) continue;
      }
      ZORBEL_ASSIGN_OR_RETURN(uint64_t m, self_counts(walk, plan, number));
      if (m == 0) continue;
      // An edge is one per (type, source, destination): a relation matches
      // as many edges as it has types whose partner list holds the number.
      for (std::size_t i = 0; i < plan.constraints.size(); ++i) {
        const Walk::Constraint& c = lvl.constraints[i];
        uint64_t count = 1;
        if (plan.constraints[i].sources.size() > 1) {
          count = 0;
          for (std::span<const uint32_t> list : c.per_type) count += contains(list, number) ? 1 : 0;
        }
        walk.edge_counts[plan.constraints[i].relation] = count;
        m = saturating_mul(m, count);
      }
      m = saturating_mul(m, lvl.multiplicity);
      if (counting && last) {
        walk.count = saturating_add(walk.count, m);
        continue;
      }
      walk.bind(plan.var, number);
      if (!counting) bound_nodes_[plan.var] = value;
      if (!last) walk.levels[d + 1].multiplicity = m;
      ZORBEL_TRY(level(walk, d + 1));
    }
    walk.bound[plan.var] = IdIndex::kAbsent;
    if (!counting) bound_nodes_[plan.var] = nullptr;
    return Ok();
  }

  // Whether each candidate of a level is one row: one edge type per
  // relation, no relation to itself.
  static bool simple(const LevelPlan& plan) {
    if (!plan.selves.empty()) return false;
    for (const ConstraintPlan& c : plan.constraints) {
      if (c.sources.size() != 1) return false;
    }
    return true;
  }

  // The first level, binding rows: the label's nodes from a scan, with the
  // properties the plan reads when it has no predicates (the scan tests its
  // predicates on the properties it keeps).
  ExecStatus outer_level(Walk& walk) {
    const LevelPlan& plan = levels_[0];
    const std::size_t var = plan.var;
    const MultiwayVar& v = op_.vars[var];
    std::optional<std::vector<std::string>> projection;
    if (reads_[var] != nullptr && v.predicates.empty()) projection = *reads_[var];
    auto nodes = snapshot_.scan_label(*v.label, v.predicates, projection);
    if (!nodes.ok()) return Err(ExecError(std::move(nodes).error()));
    if (!nodes->empty()) ZORBEL_TRY(open_graph());
    for (NodeView& node : nodes.value()) {
      const uint32_t number = graph_->number(node.id);
      ZORBEL_ASSIGN_OR_RETURN(uint64_t self, self_counts(walk, plan, number));
      if (self == 0) continue;
      const RuntimeValue value = node_value(var, std::move(node));
      walk.bind(var, number);
      bound_nodes_[var] = &value;
      ZORBEL_TRY(level(walk, 1));
    }
    walk.bound[var] = IdIndex::kAbsent;
    bound_nodes_[var] = nullptr;
    return Ok();
  }

  // The edges from node `number` to itself of each self relation of the
  // level, multiplied (each recorded as its relation's count); 0 when one
  // has none.
  ExecResult<uint64_t> self_counts(Walk& walk, const LevelPlan& plan, uint32_t number) {
    uint64_t m = 1;
    for (const SelfPlan& self : plan.selves) {
      if (!self.directed) return Err(ExecError::runtime("MultiwayJoin v0: undirected edges not supported"));
      uint64_t count = 0;
      for (std::size_t s : self.sources) {
        ZORBEL_ASSIGN_OR_RETURN(std::span<const uint32_t> partners, graph_->partners(s, number));
        count += contains(partners, number) ? 1 : 0;
      }
      walk.edge_counts[self.relation] = count;
      if (count == 0) return uint64_t{0};
      m = saturating_mul(m, count);
    }
    return m;
  }

  // ---- binding rows

  // The value of `node` bound to variable `var`: with the properties the
  // plan reads of it.
  RuntimeValue node_value(std::size_t var, NodeView node) const {
    if (const std::vector<std::string>* reads = reads_[var]) {
      PropertyMap kept;
      for (const std::string& name : *reads) {
        auto entry = node.properties.extract(name);
        if (!entry.empty()) kept.insert(std::move(entry));
      }
      node.properties = std::move(kept);
    }
    return RuntimeValue::node(property_entries(std::move(node)));
  }
  // The same for a node held elsewhere, copying only what it keeps.
  RuntimeValue node_value(std::size_t var, const NodeView* node) const {
    const std::vector<std::string>* reads = reads_[var];
    if (reads == nullptr) return node_value(var, NodeView(*node));
    NodeView kept{node->label, node->id, {}, node->lsn, node->schema_version};
    for (const std::string& name : *reads) {
      auto it = node->properties.find(name);
      if (it != node->properties.end()) kept.properties.insert(*it);
    }
    return RuntimeValue::node(property_entries(std::move(kept)));
  }

  // The node value of node `number` for variable `var` when it is a node of
  // the variable's label (of any label without one) that passes its
  // predicates; null otherwise. Each number is looked up once per variable,
  // through a directory that reads the label whole once many were.
  ExecResult<const RuntimeValue*> candidate(std::size_t var, uint32_t number) {
    const MultiwayVar& v = op_.vars[var];
    Looked& looked = looked_[var];
    if (number < looked.value_of.size() && looked.value_of[number] != nullptr) {
      const RuntimeValue* known = looked.value_of[number];
      return known == &no_node_ ? nullptr : known;
    }
    if (!looked.directory) looked.directory = directory(v, reads_[var] == nullptr || !reads_[var]->empty());
    ZORBEL_ASSIGN_OR_RETURN(const NodeView* found, looked.directory->find(graph_->id(number)));
    if (number >= looked.value_of.size()) {
      looked.value_of.resize(std::max<std::size_t>(number + 1, graph_->size()), nullptr);
    }
    if (found == nullptr || !passes(v, *found)) {
      looked.value_of[number] = &no_node_;
      return nullptr;
    }
    const RuntimeValue* value = &looked.values.emplace_back(node_value(var, found));
    looked.value_of[number] = value;
    return value;
  }

  // The directory of the nodes of `v`'s label (of every label without
  // one), with their properties when `properties` or `v`'s predicates need
  // them; shared by variables that ask alike.
  NodeDirectory* directory(const MultiwayVar& v, bool properties) {
    properties = properties || !v.predicates.empty();
    for (const std::unique_ptr<NodeDirectory>& d : directories_) {
      if (d->label() == v.label && d->with_properties() == properties) return d.get();
    }
    directories_.push_back(std::make_unique<NodeDirectory>(snapshot_, v.label, properties));
    return directories_.back().get();
  }

  // Whether a candidate with no properties, or with properties, passes the
  // variable's predicates.
  static bool passes(const MultiwayVar& v, const NodeView& node) {
    if (node.properties.empty()) {
      for (const PropertyPredicate& p : v.predicates) {
        if (p.kind() != PropertyPredicate::Kind::IsNull) return false;
      }
      return true;
    }
    for (const PropertyPredicate& p : v.predicates) {
      auto it = node.properties.find(p.property());
      const PropertyValue* value = it == node.properties.end() ? nullptr : &it->second;
      if (!p.matches(value)) return false;
    }
    return true;
  }

  ExecStatus emit(const Walk& walk) {
    uint64_t m = 1;
    for (uint64_t c : walk.edge_counts) {
      m = saturating_mul(m, c);
      if (m == 0) return Ok();
    }
    std::vector<FactorBinding> bindings;
    bindings.reserve(op_.vars.size());
    for (size_t i = 0; i < op_.vars.size(); ++i) {
      if (!bound_nodes_[i]) {
        return Err(ExecError::runtime("MultiwayJoin: variable `" + op_.vars[i].name +
                                      "` not materialised at leaf level"));
      }
      if (names_.size() <= i) names_.push_back(shared_name(op_.vars[i].name));
      bindings.push_back(FactorBinding{names_[i], *bound_nodes_[i]});
    }
    Factor f{std::move(bindings), 0u};
    // Every repeat of the row is charged as a row of its own, so a huge
    // multiplicity fails on the budget instead of exhausting memory.
    const std::size_t bytes = approx_factor_bytes(f);
    ZORBEL_TRY(budget_->add_factor(f, result_.factors.size()));
    if (m > 1) {
      const double extra = static_cast<double>(m - 1) * static_cast<double>(bytes);
      ZORBEL_TRY(budget_->add_bytes(extra >= static_cast<double>(std::numeric_limits<std::size_t>::max())
                                        ? std::numeric_limits<std::size_t>::max()
                                        : static_cast<std::size_t>(extra)));
    }
    ZORBEL_TRY(
        budget_->add_rows(static_cast<std::size_t>(std::min<uint64_t>(m, std::numeric_limits<std::size_t>::max()))));
    const auto index = static_cast<uint32_t>(result_.factors.size());
    result_.factors.push_back(std::move(f));
    result_.leaves.insert(result_.leaves.end(), static_cast<std::size_t>(m), index);
    return Ok();
  }

  const MultiwayJoin& op_;
  const Snapshot& snapshot_;
  // The budget of the rows bound; null when only counting.
  FactorBudget* budget_;
  std::vector<LevelPlan> levels_;
  std::vector<std::pair<std::string, EdgeDirection>> sources_;
  std::unique_ptr<JoinGraph> graph_;
  // The node values bound, owned by the level that binds them or by
  // `looked_`.
  std::vector<const RuntimeValue*> bound_nodes_;
  // Per variable, the candidates looked up: per number its node value
  // (null: not looked up; `no_node_`: no node of the variable), and the
  // values (which stay put while more are added); when counting, per
  // number whether it is a node of the variable.
  static constexpr uint8_t kUnknown = 0;
  static constexpr uint8_t kNoNode = 1;
  static constexpr uint8_t kNode = 2;
  std::vector<std::unique_ptr<NodeDirectory>> directories_;
  struct Looked {
    NodeDirectory* directory = nullptr;
    std::vector<const RuntimeValue*> value_of;
    std::deque<RuntimeValue> values;
    std::vector<uint8_t> state;
  };
  const RuntimeValue no_node_;
  std::vector<Looked> looked_;
  // Per variable, the properties the plan reads of it (null: any).
  std::vector<const std::vector<std::string>*> reads_;
  // Per variable, when counting: the numbers below the graph's ordered ones
  // that are its nodes, when known in bulk.
  struct Admitted {
    bool known = false;
    std::shared_ptr<Bits> bits;
  };
  std::vector<Admitted> admitted_;
  std::vector<SharedName> names_;
  FactorisedResult result_;
};

// The checks made before a join runs.
ExecStatus check_join(const plan::MultiwayJoin& op) {
  if (op.ordering.size() != op.vars.size()) {
    return Err(ExecError::runtime("MultiwayJoin: ordering length " + std::to_string(op.ordering.size()) +
                                  " does not match vars length " + std::to_string(op.vars.size())));
  }
  for (uint64_t i : op.ordering) {
    if (i >= op.vars.size()) return Err(ExecError::runtime("MultiwayJoin: ordering names no variable"));
  }
  for (const MultiwayRelation& r : op.relations) {
    if (r.from_idx >= op.vars.size() || r.to_idx >= op.vars.size()) {
      return Err(ExecError::runtime("MultiwayJoin: relation names no variable"));
    }
  }
  return Ok();
}

}  // namespace

ExecResult<FactorisedResult> execute_multiway_join_factor(const plan::MultiwayJoin& op, const Snapshot& snapshot,
                                                          FactorBudget& budget, const PropertyReads* reads) {
  profile::ProfileSpan span("walker::execute_multiway_join_factor");
  if (op.vars.empty()) return FactorisedResult::unit();
  ZORBEL_TRY(check_join(op));
  Join join(op, snapshot, &budget, reads);
  ZORBEL_TRY(join.bind_rows());
  return join.take();
}

ExecResult<uint64_t> count_multiway_join_rows(const plan::MultiwayJoin& op, const Snapshot& snapshot,
                                              FactorBudget& budget, const PropertyReads* reads) {
  profile::ProfileSpan span("walker::count_multiway_join_rows");
  if (op.vars.empty()) return uint64_t{1};
  ZORBEL_TRY(check_join(op));
  Join counting(op, snapshot, nullptr, reads);
  if (counting.countable()) return counting.count();
  Join join(op, snapshot, &budget, reads);
  ZORBEL_TRY(join.bind_rows());
  return static_cast<uint64_t>(join.take().leaves.size());
}

}  // namespace zorbel::walker
