// The multiway join: binds its variables one at a time in the operator's
// ordering. The first variable's candidates come from a label scan; every
// later one's are the leapfrog intersection of the sorted partner lists of
// its bound neighbours. Each complete assignment becomes one factor, named
// once per combination of matching edges. Nodes are numbered as the
// partner lists are read, so that bound nodes find their lists and
// candidates their values by number.
#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <deque>
#include <queue>

#include "core/profile.h"
#include "query/exec/row/expand.h"
#include "query/exec/factor/executor.h"
#include "query/exec/factor/graph.h"
#include "query/exec/factor/leapfrog.h"
#include "query/exec/row/graph_reads.h"

namespace zorbel::walker {

namespace {

using plan::MultiwayJoin;
using plan::MultiwayRelation;
using plan::MultiwayVar;

constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > kSaturated / a) return kSaturated;
  return a * b;
}

// The edge types of a relation without repeats, first occurrence kept: a
// type listed twice matches the same edges once.
std::vector<std::string> distinct_types(const std::vector<std::string>& types) {
  std::vector<std::string> out;
  for (const std::string& t : types) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

// Ascending union of ascending lists.
std::vector<NodeId> merge_lists(const std::vector<std::span<const NodeId>>& lists) {
  using Head = std::pair<NodeId, size_t>;  // id, list index
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heap;
  std::vector<size_t> pos(lists.size(), 0);
  for (size_t i = 0; i < lists.size(); ++i) {
    if (!lists[i].empty()) heap.emplace(lists[i][0], i);
  }
  std::vector<NodeId> out;
  while (!heap.empty()) {
    const NodeId id = heap.top().first;
    out.push_back(id);
    while (!heap.empty() && heap.top().first == id) {
      const size_t i = heap.top().second;
      heap.pop();
      if (++pos[i] < lists[i].size()) heap.emplace(lists[i][pos[i]], i);
    }
  }
  return out;
}

bool contains(std::span<const NodeId> sorted, const NodeId& id) {
  return std::binary_search(sorted.begin(), sorted.end(), id);
}

// A partner list with the numbers of its ids.
using NumberedList = PartnerIndex::Numbered;

// One relation that links the variable being bound with a bound one.
struct Constraint {
  size_t relation = 0;
  // The bound variable whose partners these are, and which of its
  // bindings (0: none yet).
  size_t partner = 0;
  uint64_t binding = 0;
  // One partner list per edge type, and their union.
  std::vector<std::span<const NodeId>> per_type;
  std::vector<NodeId> merged;
  std::vector<uint32_t> merged_numbers;
  NumberedList list;
};

// A candidate of the variable being bound: its position in the shortest
// list, by which its id and number are read.
struct Candidate {
  const NodeId* id;
  uint32_t number;
};

// The nodes of one partner list marked in an array by number, for lists
// that stay the same while inner levels bind many candidates: a candidate
// is then sought in the list by one look instead of a search.
struct Marks {
  std::vector<uint32_t> stamp;
  uint32_t current = 0;
  // The relation and the binding of the partner variable whose list is
  // marked.
  std::size_t relation = 0;
  uint64_t binding = 0;

  void mark(std::span<const uint32_t> numbers) {
    if (current == std::numeric_limits<uint32_t>::max()) {
      std::fill(stamp.begin(), stamp.end(), 0);
      current = 0;
    }
    ++current;
    for (uint32_t n : numbers) {
      if (n >= stamp.size()) stamp.resize(std::max<std::size_t>(n + 1, stamp.size() * 2), 0);
      stamp[n] = current;
    }
  }
  bool has(uint32_t n) const { return n < stamp.size() && stamp[n] == current; }
};

// The ids in every one of `lists` (each ascending, without duplicates),
// ascending, into `out`: each id of the shortest sought in the others, by
// its mark in a list with `marks` (null: none), else by a gallop.
void intersect(const std::vector<NumberedList>& lists, const std::vector<const Marks*>& marks,
               std::vector<Candidate>& out) {
  out.clear();
  if (lists.empty()) return;
  std::size_t shortest = 0;
  for (std::size_t i = 1; i < lists.size(); ++i) {
    if (lists[i].ids.size() < lists[shortest].ids.size()) shortest = i;
  }
  const NumberedList& base = lists[shortest];
  std::vector<std::size_t> at(lists.size(), 0);
  for (std::size_t k = 0; k < base.ids.size(); ++k) {
    const NodeId& id = base.ids[k];
    bool everywhere = true;
    for (std::size_t i = 0; i < lists.size() && everywhere; ++i) {
      if (i == shortest) continue;
      if (marks[i] != nullptr) {
        everywhere = marks[i]->has(base.numbers[k]);
        continue;
      }
      at[i] = leapfrog::gallop(lists[i].ids, at[i], id);
      if (at[i] == lists[i].ids.size()) return;
      everywhere = lists[i].ids[at[i]] == id;
    }
    if (everywhere) out.push_back(Candidate{&id, base.numbers[k]});
  }
}

class Join {
 public:
  Join(const MultiwayJoin& op, const Snapshot& snapshot, FactorBudget& budget, const PropertyReads* reads)
      : op_(op),
        snapshot_(snapshot),
        budget_(budget),
        bound_ids_(op.vars.size()),
        bound_numbers_(op.vars.size(), IdIndex::kAbsent),
        bound_nodes_(op.vars.size(), nullptr),
        looked_(op.vars.size()),
        reads_(op.vars.size(), nullptr),
        edge_counts_(op.relations.size(), 0),
        constraints_(op.ordering.size()),
        lists_(op.ordering.size()),
        candidates_(op.ordering.size()),
        self_relations_(op.ordering.size()),
        list_marks_(op.ordering.size()),
        marks_(op.ordering.size()),
        depth_of_(op.vars.size(), 0),
        binding_of_(op.vars.size(), 0) {
    for (std::size_t d = 0; d < op.ordering.size(); ++d) depth_of_[static_cast<std::size_t>(op.ordering[d])] = d;
    types_.reserve(op.relations.size());
    for (const MultiwayRelation& r : op.relations) types_.push_back(distinct_types(r.edge_types));
    if (reads != nullptr) {
      for (std::size_t i = 0; i < op.vars.size(); ++i) {
        auto it = reads->find(op.vars[i].name);
        if (it != reads->end()) reads_[i] = &it->second;
      }
    }
    result_.factors.emplace_back();
  }

  ExecStatus level(size_t depth) {
    if (depth == op_.ordering.size()) return emit();
    const auto var = static_cast<size_t>(op_.ordering[depth]);
    const MultiwayVar& v = op_.vars[var];

    std::vector<Constraint>& constraints = constraints_[depth];
    std::size_t used = 0;
    std::vector<size_t>& self_relations = self_relations_[depth];
    self_relations.clear();
    for (size_t r = 0; r < op_.relations.size(); ++r) {
      const MultiwayRelation& rel = op_.relations[r];
      std::optional<size_t> partner;
      int base = 0;
      if (rel.from_idx == var && rel.to_idx == var) {
        self_relations.push_back(r);
        continue;
      }
      if (rel.from_idx == var && bound_ids_[rel.to_idx]) {
        partner = rel.to_idx;
        base = 0;
      } else if (rel.to_idx == var && bound_ids_[rel.from_idx]) {
        partner = rel.from_idx;
        base = 1;
      }
      if (!partner) continue;
      int lookup;
      switch (rel.direction) {
        case RelDirection::Outgoing: lookup = 1 - base; break;
        case RelDirection::Incoming: lookup = base; break;
        default:
          return Err(ExecError::runtime(
              "MultiwayJoin v0: undirected edges (`-[]-`) are not supported; cycle detection pass should "
              "canonicalise to Right or Left"));
      }
      const EdgeDirection direction = lookup == 0 ? EdgeDirection::Out : EdgeDirection::In;
      if (used == constraints.size()) constraints.emplace_back();
      Constraint& c = constraints[used++];
      // The lists of a partner still bound as when they were read stay.
      if (c.binding != 0 && c.binding == binding_of_[*partner] && c.relation == r && c.partner == *partner) continue;
      c.relation = r;
      c.partner = *partner;
      c.binding = binding_of_[*partner];
      c.per_type.clear();
      c.merged.clear();
      c.merged_numbers.clear();
      c.list = NumberedList{};
      for (const std::string& type : types_[r]) {
        ZORBEL_ASSIGN_OR_RETURN(NumberedList partners,
                                numbered_partners_of(type, *bound_ids_[*partner], bound_numbers_[*partner], direction));
        c.per_type.push_back(partners.ids);
        if (types_[r].size() == 1) c.list = partners;
      }
      if (c.per_type.size() > 1) {
        c.merged = merge_lists(c.per_type);
        c.merged_numbers.reserve(c.merged.size());
        for (const NodeId& id : c.merged) c.merged_numbers.push_back(number(id));
        c.list = NumberedList{c.merged, c.merged_numbers};
      }
    }

    if (used == 0) {
      if (depth > 0) {
        return Err(ExecError::runtime("MultiwayJoin: variable `" + v.name + "` at level " + std::to_string(depth) +
                                      " has no edge to a prior variable; planner emitted an unconnected ordering"));
      }
      if (!v.label) return Err(ExecError::runtime("MultiwayJoin v0: outer variable `" + v.name + "` requires a label"));
      // Without predicates, the scan keeps only the properties the plan
      // reads.
      std::optional<std::vector<std::string>> projection;
      if (reads_[var] != nullptr && v.predicates.empty()) projection = *reads_[var];
      auto nodes = snapshot_.scan_label(*v.label, v.predicates, projection);
      if (!nodes.ok()) return Err(ExecError(std::move(nodes).error()));
      for (NodeView& node : nodes.value()) {
        const NodeId id = node.id;
        ZORBEL_ASSIGN_OR_RETURN(bool fits, self_counts(self_relations, id));
        if (!fits) continue;
        const RuntimeValue value = node_value(var, std::move(node));
        bound_ids_[var] = id;
        bound_numbers_[var] = number(id);
        binding_of_[var] = ++bindings_;
        bound_nodes_[var] = &value;
        ZORBEL_TRY(level(depth + 1));
      }
      bound_ids_[var].reset();
      bound_numbers_[var] = IdIndex::kAbsent;
      bound_nodes_[var] = nullptr;
      return Ok();
    }

    std::vector<NumberedList>& lists = lists_[depth];
    lists.clear();
    std::vector<const Marks*>& marks = list_marks_[depth];
    marks.clear();
    if (marks_[depth].size() < used) marks_[depth].resize(used);
    for (std::size_t i = 0; i < used; ++i) {
      const Constraint& c = constraints[i];
      lists.push_back(c.list);
      // A list bound before the level above stays while that level binds
      // each of its candidates: it is marked once per binding.
      Marks& m = marks_[depth][i];
      const bool lasting = used > 1 && depth_of_[c.partner] + 1 < depth;
      if (lasting && (m.binding != binding_of_[c.partner] || m.relation != c.relation)) {
        m.mark(c.list.numbers);
        m.relation = c.relation;
        m.binding = binding_of_[c.partner];
      }
      marks.push_back(lasting ? &m : nullptr);
    }
    std::vector<Candidate>& candidates = candidates_[depth];
    intersect(lists, marks, candidates);
    for (const Candidate& cand : candidates) {
      const NodeId& id = *cand.id;
      ZORBEL_ASSIGN_OR_RETURN(const RuntimeValue* found, candidate(var, id, cand.number));
      if (!found) continue;
      ZORBEL_ASSIGN_OR_RETURN(bool fits, self_counts(self_relations, id));
      if (!fits) continue;
      // An edge is one per (type, source, destination): a relation matches
      // as many edges as it has types whose partner list holds the id.
      for (std::size_t i = 0; i < used; ++i) {
        const Constraint& c = constraints[i];
        uint64_t count = 0;
        if (c.per_type.size() == 1) {
          count = 1;
        } else {
          for (std::span<const NodeId> list : c.per_type) count += contains(list, id) ? 1 : 0;
        }
        edge_counts_[c.relation] = count;
      }
      bound_ids_[var] = id;
      bound_numbers_[var] = cand.number;
      binding_of_[var] = ++bindings_;
      bound_nodes_[var] = found;
      ZORBEL_TRY(level(depth + 1));
    }
    bound_ids_[var].reset();
    bound_numbers_[var] = IdIndex::kAbsent;
    bound_nodes_[var] = nullptr;
    return Ok();
  }

  FactorisedResult take() { return std::move(result_); }

 private:
  // The partner index of a type and direction, opened on first use; each
  // type and direction's lists are read through one index for the whole
  // join, so a node met again is not read again.
  ExecResult<PartnerIndex*> index_of(const std::string& type, EdgeDirection direction) {
    for (const auto& [key, index] : recent_) {
      if (key.first == &type && key.second == direction) return index;
    }
    auto [it, fresh] = partner_lists_.try_emplace(std::make_pair(type, direction));
    if (fresh) {
      ZORBEL_ASSIGN_OR_RETURN(it->second, PartnerIndex::open(snapshot_, type, direction));
      it->second->number_with(&numbers_);
    }
    recent_.emplace_back(std::make_pair(&type, direction), it->second.get());
    return it->second.get();
  }

  // The distinct partners of `id` by live edges of a type, ascending.
  ExecResult<std::span<const NodeId>> partners_of(const std::string& type, const NodeId& id,
                                                  EdgeDirection direction) {
    ZORBEL_ASSIGN_OR_RETURN(PartnerIndex * index, index_of(type, direction));
    return index->partners(id);
  }

  // The same with their numbers; `number` is the number of `id`.
  ExecResult<NumberedList> numbered_partners_of(const std::string& type, const NodeId& id, uint32_t number,
                                                EdgeDirection direction) {
    ZORBEL_ASSIGN_OR_RETURN(PartnerIndex * index, index_of(type, direction));
    return index->numbered(id, number);
  }

  // The number of `id` (an unseen id takes the next one).
  uint32_t number(const NodeId& id) { return numbers_.insert(id, static_cast<uint32_t>(numbers_.size())); }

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

  // The node value of candidate `id` (numbered `number`) of variable `var`
  // when it is a node of the variable's label (of any label without one)
  // that passes its predicates; null otherwise. Each id is looked up once
  // per variable, through a directory that reads the label whole once many
  // were.
  ExecResult<const RuntimeValue*> candidate(std::size_t var, const NodeId& id, uint32_t number) {
    const MultiwayVar& v = op_.vars[var];
    Looked& looked = looked_[var];
    if (number < looked.value_of.size() && looked.value_of[number] != nullptr) {
      const RuntimeValue* known = looked.value_of[number];
      return known == &no_node_ ? nullptr : known;
    }
    if (!looked.directory) looked.directory = directory(v, reads_[var] == nullptr || !reads_[var]->empty());
    ZORBEL_ASSIGN_OR_RETURN(const NodeView* found, looked.directory->find(id));
    if (number >= looked.value_of.size()) {
      looked.value_of.resize(std::max<std::size_t>(number + 1, numbers_.size()), nullptr);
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

  // The edges from `id` to itself of each self relation; false when one has
  // none.
  ExecResult<bool> self_counts(const std::vector<size_t>& relations, const NodeId& id) {
    for (size_t r : relations) {
      const MultiwayRelation& rel = op_.relations[r];
      if (rel.direction != RelDirection::Outgoing && rel.direction != RelDirection::Incoming) {
        return Err(ExecError::runtime("MultiwayJoin v0: undirected edges not supported"));
      }
      uint64_t count = 0;
      for (const std::string& type : types_[r]) {
        ZORBEL_ASSIGN_OR_RETURN(std::span<const NodeId> partners, partners_of(type, id, EdgeDirection::Out));
        count += contains(partners, id) ? 1 : 0;
      }
      edge_counts_[r] = count;
      if (count == 0) return false;
    }
    return true;
  }

  ExecStatus emit() {
    uint64_t m = 1;
    for (uint64_t c : edge_counts_) {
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
    ZORBEL_TRY(budget_.add_factor(f, result_.factors.size()));
    if (m > 1) {
      const double extra = static_cast<double>(m - 1) * static_cast<double>(bytes);
      ZORBEL_TRY(budget_.add_bytes(extra >= static_cast<double>(std::numeric_limits<std::size_t>::max())
                                       ? std::numeric_limits<std::size_t>::max()
                                       : static_cast<std::size_t>(extra)));
    }
    ZORBEL_TRY(budget_.add_rows(static_cast<std::size_t>(std::min<uint64_t>(m, std::numeric_limits<std::size_t>::max()))));
    const auto index = static_cast<uint32_t>(result_.factors.size());
    result_.factors.push_back(std::move(f));
    result_.leaves.insert(result_.leaves.end(), static_cast<std::size_t>(m), index);
    return Ok();
  }

  const MultiwayJoin& op_;
  const Snapshot& snapshot_;
  FactorBudget& budget_;
  std::vector<std::vector<std::string>> types_;
  std::vector<std::optional<NodeId>> bound_ids_;
  std::vector<uint32_t> bound_numbers_;
  // The node values bound, owned by the level that binds them or by
  // `looked_`.
  std::vector<const RuntimeValue*> bound_nodes_;
  // The numbers of the nodes met, shared by every partner index.
  IdIndex numbers_;
  std::map<std::pair<std::string, EdgeDirection>, std::unique_ptr<PartnerIndex>> partner_lists_;
  // The indexes found for a relation's type (by the address of its name
  // in `types_`, which stays put) and direction.
  std::vector<std::pair<std::pair<const std::string*, EdgeDirection>, PartnerIndex*>> recent_;
  // Per variable, the candidates looked up: per number its node value
  // (null: not looked up; `no_node_`: no node of the variable), and the
  // values (which stay put while more are added).
  std::vector<std::unique_ptr<NodeDirectory>> directories_;
  struct Looked {
    NodeDirectory* directory = nullptr;
    std::vector<const RuntimeValue*> value_of;
    std::deque<RuntimeValue> values;
  };
  const RuntimeValue no_node_;
  std::vector<Looked> looked_;
  // Per variable, the properties the plan reads of it (null: any).
  std::vector<const std::vector<std::string>*> reads_;
  std::vector<uint64_t> edge_counts_;
  // Per level, room for its constraints, their lists and its candidates.
  std::vector<std::vector<Constraint>> constraints_;
  std::vector<std::vector<NumberedList>> lists_;
  std::vector<std::vector<Candidate>> candidates_;
  std::vector<std::vector<size_t>> self_relations_;
  std::vector<std::vector<const Marks*>> list_marks_;
  // Per level, the marks of its lists that stay while inner levels run.
  std::vector<std::vector<Marks>> marks_;
  // Per variable, its level and which binding it holds (each binding of
  // any variable takes the next number).
  std::vector<std::size_t> depth_of_;
  std::vector<uint64_t> binding_of_;
  uint64_t bindings_ = 0;
  std::vector<SharedName> names_;
  FactorisedResult result_;
};

}  // namespace

ExecResult<FactorisedResult> execute_multiway_join_factor(const plan::MultiwayJoin& op, const Snapshot& snapshot,
                                                          FactorBudget& budget, const PropertyReads* reads) {
  profile::ProfileSpan span("walker::execute_multiway_join_factor");
  if (op.vars.empty()) return FactorisedResult::unit();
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
  Join join(op, snapshot, budget, reads);
  ZORBEL_TRY(join.level(0));
  return join.take();
}

}  // namespace zorbel::walker
