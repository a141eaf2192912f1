// Setting up the walks: the plan's expansions as steps, the partner lists
// and directories they read, and the scanned nodes they start from.
#include <algorithm>
#include <optional>

#include "query/exec/row/expand.h"
#include "query/exec/factor/walks_aggregate.h"
#include "query/exec/row/graph_reads.h"
#include "query/exec/factor/side_threads.h"

namespace zorbel::walker::walks_detail {

namespace {

// Accepts only expansions over exactly one edge, because a step reads one partner list per hop. A
// written length passes if it is 1 to 1.
bool simple_hop(const Expand& op) {
  if (op.optional || op.path_variable || op.shortest != plan::ShortestMode::None) return false;
  return !op.length || (op.length->min == 1 && op.length->max == 1);
}

}  // namespace

// Finds the slot of a node name, taking a name not met before as one the input row binds and
// giving it the next input slot. Edge names have no slot and give nullopt. Names bound by hops
// still carry their provisional numbers here.
template <std::size_t N>
std::optional<std::size_t> WalkAggregate<N>::resolve(const std::string& name) {
  if (std::find(edge_names_.begin(), edge_names_.end(), name) != edge_names_.end()) return std::nullopt;
  if (auto it = hop_bound_.find(name); it != hop_bound_.end()) return it->second;
  for (std::size_t i = 0; i < prefix_names_.size(); ++i) {
    if (prefix_names_[i] == name) return i;
  }
  prefix_names_.push_back(name);
  prefix_may_be_null_.push_back(false);
  return prefix_names_.size() - 1;
}

// Collects one list per distinct edge type and direction: the types A, A, B without a direction
// give A out, A in, B out and B in. The repeated A is dropped, or its edges would count twice.
// indexes_ owns the lists, so steps over the same type and direction share one.
template <std::size_t N>
ExecResult<std::vector<PartnerIndex*>> WalkAggregate<N>::lists_of(const Expand& op) {
  std::vector<std::string> types;
  for (const std::string& t : op.edge_types ? *op.edge_types : graph_reads::all_edge_types(ctx_.run.snapshot)) {
    if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
  }
  std::vector<EdgeDirection> directions;
  if (op.direction != RelDirection::Incoming) directions.push_back(EdgeDirection::Out);
  if (op.direction != RelDirection::Outgoing) directions.push_back(EdgeDirection::In);
  std::vector<PartnerIndex*> out;
  for (const std::string& type : types) {
    for (EdgeDirection d : directions) {
      const auto key = std::make_pair(type, d);
      auto it = indexes_.find(key);
      if (it == indexes_.end()) {
        ZORBEL_ASSIGN_OR_RETURN(std::unique_ptr<PartnerIndex> index,
                                PartnerIndex::open(ctx_.run.snapshot, type, d));
        // All lists draw on one numbering, so a node has the same number whichever list led to it.
        // The memos keyed by number depend on that.
        index->number_with(&numbers_);
        it = indexes_.emplace(key, std::move(index)).first;
      }
      out.push_back(it->second.get());
    }
  }
  return out;
}

// Translates the plan into steps and has to return true before anything is walked. False means the
// plan does not fit this way of counting, and what was set up so far stays behind. The order
// matters: slots are final only after keys and arguments have been resolved, and the memo flags
// compare final slots.
template <std::size_t N>
ExecResult<bool> WalkAggregate<N>::prepare() {
  for (const plan::AggregateItem& a : op_.aggregates) {
    if (a.function.distinct) return false;
    if (a.function.kind != AggregateKind::Count && a.function.kind != AggregateKind::Sum) return false;
  }
  std::vector<const Expand*> chain;
  // The plan is read from its last expansion down to the first operator that is no simple hop;
  // that operator supplies the input rows. Reversing the chain then puts the hop nearest the input
  // first.
  const plan::LogicalPlan* p = &*op_.input;
  while (p->kind() == plan::PlanKind::Expand && simple_hop(*p->as<Expand>())) {
    chain.push_back(p->as<Expand>());
    p = &*chain.back()->input;
  }
  if (chain.empty()) return false;
  prefix_ = p;
  std::reverse(chain.begin(), chain.end());

  // Slots: the input row's names first (numbered as met), then one per hop;
  // hop slots are numbered from kHopBase until every input name is known.
  std::size_t hop_count = 0;
  constexpr std::size_t kHopBase = std::size_t{1} << 40;
  for (const Expand* e : chain) {
    Step s;
    s.op = e;
    s.check = e->target_bound;
    auto src = resolve(e->source);
    if (!src) return false;
    s.src = *src;
    if (s.check) {
      auto dst = resolve(e->destination);
      if (!dst) return false;
      s.dst = *dst;
      // An input name that is only checked against may be null, and check counts that case.
      if (*dst < kHopBase) prefix_may_be_null_[*dst] = true;
    } else {
      s.dst = kHopBase + hop_count++;
      hop_bound_[e->destination] = s.dst;
      s.dst_name = e->destination;
    }
    // Recorded after the step's own ends are resolved; a later step that uses the edge's name as a
    // node makes prepare return false.
    if (e->edge_variable) edge_names_.push_back(*e->edge_variable);
    steps_.push_back(std::move(s));
  }
  // A name read both as a source and as a possibly null check destination
  // must be a node.
  for (const Step& s : steps_) {
    if (s.src < kHopBase) prefix_may_be_null_[s.src] = false;
  }
  // Keys are evaluated from the input row alone, so a key that reads a hop's node or an edge rules
  // the plan out.
  VariableSet key_vars;
  for (const plan::NamedExpr& k : op_.keys) expression_variables(k.expr, key_vars);
  for (const std::string& v : key_vars) {
    if (hop_bound_.count(v) ||
        std::find(edge_names_.begin(), edge_names_.end(), v) != edge_names_.end()) {
      return false;
    }
  }
  for (std::size_t a = 0; a < op_.aggregates.size(); ++a) {
    const plan::AggregateFunction& f = op_.aggregates[a].function;
    if (!f.argument) continue;
    // N has to be at least the number of aggregates with an argument.
    if (tracked_items_.size() == N) return false;
    VariableSet vars;
    expression_variables(*f.argument, vars);
    bool from_input = true;
    for (const std::string& v : vars) {
      if (hop_bound_.count(v) || std::find(edge_names_.begin(), edge_names_.end(), v) != edge_names_.end()) {
        from_input = false;
      }
    }
    const std::size_t t = tracked_items_.size();
    if (!from_input) {
      // A value is applied at the step that binds its node, so the argument may read that one node
      // and nothing else. A sum over `b.x + c.y` with `c` bound by a hop is refused, as is an
      // edge's property.
      if (vars.size() != 1) return false;
      auto it = hop_bound_.find(*vars.begin());
      if (it == hop_bound_.end()) return false;
      for (Step& s : steps_) {
        if (!s.check && s.dst == it->second) s.node_tracked.push_back(t);
      }
    }
    tracked_items_.push_back(a);
    tracked_from_input_.push_back(from_input);
  }
  // Renumber hop slots after the input names.
  const std::size_t base = prefix_names_.size();
  // With two input names, the provisional hop slots kHopBase and kHopBase + 1 become 2 and 3. Slot
  // numbers then follow the order of binding, which the comparisons below rely on.
  auto renumber = [&](std::size_t slot) { return slot >= kHopBase ? base + (slot - kHopBase) : slot; };
  for (Step& s : steps_) {
    s.src = renumber(s.src);
    s.dst = renumber(s.dst);
  }
  slots_.assign(base + hop_count, Slot{});

  const Snapshot& snapshot = ctx_.run.snapshot;
  for (Step& s : steps_) {
    ZORBEL_ASSIGN_OR_RETURN(s.lists, lists_of(*s.op));
    if (s.check) continue;
    // When the target needs no lookup, the step gets no directory and hop accepts every partner.
    // Tracked values would need the node, so both together are refused.
    const bool hollow = target_lookup_skippable(snapshot, ctx_.run.referenced, *s.op);
    if (hollow) {
      if (!s.node_tracked.empty()) return false;
      continue;
    }
    // Counting the node itself reads nothing of it.
    bool with_properties = false;
    for (std::size_t t : s.node_tracked) {
      if (!is_variable(*op_.aggregates[tracked_items_[t]].function.argument, s.dst_name)) with_properties = true;
    }
    // Steps that agree on label and on the need for properties share a directory, and with it the
    // memo of which nodes exist.
    auto key = std::make_pair(s.op->destination_label, with_properties);
    auto it = directories_.find(key);
    if (it == directories_.end()) {
      it = directories_
               .emplace(key, std::make_unique<NodeDirectory>(snapshot, s.op->destination_label, with_properties))
               .first;
    }
    s.directory = it->second.get();
    s.presence = &presence_[s.directory];
  }
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    Step& s = steps_[i];
    // What follows a hop depends on the reached node alone if no later step reads a slot bound
    // before it. For a to b to c, in slots 0, 1 and 2, step 1 reads only 1 and 2 and can be
    // remembered by b. A later check back to a reads slot 0 and prevents that.
    if (i > 0 && !steps_[i - 1].check) {
      const std::size_t from = steps_[i - 1].dst;
      bool local = true;
      for (std::size_t j = i; j < steps_.size(); ++j) {
        if (steps_[j].src < from || steps_[j].dst < from) local = false;
      }
      s.memo = local;
    }
    // Fits a last hop followed only by checks that end at its node. With hops a to b and b to c
    // and a check from a to c, c must be in the lists of both b and a. A check starting at c
    // itself is excluded, since its list is unknown until c is chosen.
    if (!s.check && s.lists.size() == 1 && i + 1 < steps_.size()) {
      bool only_checks = true;
      for (std::size_t j = i + 1; j < steps_.size(); ++j) {
        const Step& c = steps_[j];
        if (!c.check || c.dst != s.dst || c.src >= s.dst || c.lists.size() != 1) only_checks = false;
      }
      s.intersect = only_checks;
    }
  }
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    Step& s = steps_[i];
    if (s.check || s.intersect) continue;
    // Totals are kept per reached node if this is the last step or if the rest depends on that
    // node alone. For two plain hops, both steps qualify and step 1 gives up its own memo.
    s.keep_reached = i + 1 == steps_.size() || steps_[i + 1].memo;
    // The step after it is then entered once per node anyway.
    if (i + 1 < steps_.size()) steps_[i + 1].memo = false;
  }
  memo_.resize(steps_.size());
  reached_.resize(steps_.size());
  // One memo per tracked aggregate, unlike the two above, which have one entry per step.
  node_value_memo_.resize(N);
  return true;
}

// Numbers the scanned nodes and enters what the scan already shows into the memos, which spares
// directory lookups during the walks. direct_scan must not be null, and no other thread may be
// using the numbering.
template <std::size_t N>
void WalkAggregate<N>::prime(ScanInput& in) {
  std::vector<uint32_t> numbers;
  numbers.reserve(in.nodes().size());
  for (const NodeView& node : in.nodes()) {
    numbers.push_back(numbers_.insert(node.id, static_cast<uint32_t>(numbers_.size())));
  }
  for (auto& [key, directory] : directories_) {
    // The scan proves presence only under its own label, so directories of other labels learn
    // nothing from it.
    if (directory->label() != direct_scan()->label) continue;
    NumberMemo<uint8_t>& presence = presence_[directory.get()];
    // The (step, tracked aggregate) pairs reading a property of the nodes
    // this directory finds.
    std::vector<std::pair<const Step*, std::size_t>> reads;
    for (const Step& s : steps_) {
      if (s.directory != directory.get()) continue;
      for (std::size_t t : s.node_tracked) {
        if (property_of(*op_.aggregates[tracked_items_[t]].function.argument, s.dst_name)) reads.emplace_back(&s, t);
      }
    }
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      const NodeView& node = in.nodes()[i];
      const uint32_t n = numbers[i];
      presence.insert(n, 1);
      for (const auto& [s, t] : reads) {
        Value value;
        // A value that needs the general path is found again (and stops
        // the walk) only if a walk reaches its node.
        if (value_of_node(*s, t, &node, value)) node_value_memo_[t].insert(n, value);
      }
    }
  }
  in.set_numbers(std::move(numbers));
}

// Returns the scan if its nodes can serve as input rows directly, and null otherwise. Every input
// name must be the scan's alias, because ScanInput::bind hands out the scanned node without
// looking at the name. Needs prefix_ from prepare.
template <std::size_t N>
const plan::NodeScan* WalkAggregate<N>::direct_scan() const {
  if (prefix_->kind() != plan::PlanKind::NodeScan) return nullptr;
  const plan::NodeScan* scan = prefix_->as<plan::NodeScan>();
  if (!scan->predicates.empty()) return nullptr;
  for (const std::string& name : prefix_names_) {
    if (name != scan->alias) return nullptr;
  }
  return scan;
}

// Describes the plan as two chained hops from a scan, for a pure count without keys or tracked
// values. A check, a second list in either step or a second hop that does not start at the first
// one's node gives nullopt.
template <std::size_t N>
std::optional<TwoHops> WalkAggregate<N>::two_hops() const {
  const plan::NodeScan* scan = direct_scan();
  if (N != 0 || !op_.keys.empty() || !scan || steps_.size() != 2) return std::nullopt;
  const Step& first = steps_[0];
  const Step& second = steps_[1];
  if (first.check || second.check || first.src != 0 || second.src != first.dst) return std::nullopt;
  if (first.lists.size() != 1 || second.lists.size() != 1) return std::nullopt;
  auto role = [](const Step& s) {
    // The flag tells a directory without a label from a step that has no directory; both have an
    // empty label.
    return s.directory ? WalkRole{s.directory->label(), true} : WalkRole{std::nullopt, false};
  };
  TwoHops walk;
  walk.start = WalkRole{scan->label, true};
  walk.first_type = first.lists[0]->edge_type();
  walk.first_way = first.lists[0]->direction();
  walk.middle = role(first);
  walk.second_type = second.lists[0]->edge_type();
  walk.second_way = second.lists[0]->direction();
  walk.end = role(second);
  return walk;
}

// Scans the start nodes and seeds the directories of the same label with them. Without `values`, a
// key that is just the node is grouped by id, so it does not count as reading the node.
template <std::size_t N>
ExecResult<std::unique_ptr<ScanInput>> WalkAggregate<N>::scan_input(bool values) {
  const plan::NodeScan& scan = *direct_scan();
  const Snapshot& snapshot = ctx_.run.snapshot;
  VariableSet read;
  if (values || !node_key()) {
    for (const plan::NamedExpr& k : op_.keys) expression_variables(k.expr, read);
  }
  for (std::size_t t = 0; t < tracked_items_.size(); ++t) {
    if (tracked_from_input_[t]) expression_variables(*op_.aggregates[tracked_items_[t]].function.argument, read);
  }
  // The scanned nodes serve the directories too, so they carry what the
  // walks read of reached nodes.
  std::optional<std::vector<std::string>> projection;
  // If a key or an input argument reads the scanned node, no projection is set, since its value is
  // built from these very nodes.
  if (read.count(scan.alias) == 0) projection = walked_properties();
  const std::vector<std::string> labels =
      scan.label ? std::vector<std::string>{*scan.label} : graph_reads::all_labels(snapshot);
  std::vector<NodeView> nodes;
  for (const std::string& label : labels) {
    auto found = snapshot.scan_label(label, {}, projection);
    if (!found.ok()) return Err(ExecError(std::move(found).error()));
    // The first nodes found are taken over as a whole; those of further labels are appended.
    if (nodes.empty()) {
      nodes = std::move(found).value();
    } else {
      for (NodeView& n : found.value()) nodes.push_back(std::move(n));
    }
  }
  auto input = std::make_unique<ScanInput>(scan.alias, std::move(nodes));
  // Seeded only after the nodes have moved into the input, which is where they stay.
  for (auto& [key, directory] : directories_) {
    if (directory->label() == scan.label) directory->seed(input->nodes());
  }
  return input;
}

// Lists the properties that aggregates read of reached nodes, each once. An empty list means none
// are read, whereas nullopt means some argument is more than a plain property and the nodes are
// needed without a projection.
template <std::size_t N>
std::optional<std::vector<std::string>> WalkAggregate<N>::walked_properties() const {
  std::vector<std::string> names;
  for (const Step& s : steps_) {
    for (std::size_t t : s.node_tracked) {
      const Expr& argument = *op_.aggregates[tracked_items_[t]].function.argument;
      if (is_variable(argument, s.dst_name)) continue;
      const std::string* key = property_of(argument, s.dst_name);
      if (!key) return std::nullopt;
      if (std::find(names.begin(), names.end(), *key) == names.end()) names.push_back(*key);
    }
  }
  return names;
}

// Scans the start nodes while a side thread loads the partner lists, then primes the memos. If
// both fail, the scan's error is the one returned.
template <std::size_t N>
ExecResult<std::unique_ptr<ScanInput>> WalkAggregate<N>::scan_input_loading_lists(bool values) {
  // Only the loading thread touches the lists and the numbering until it
  // is joined; the scan reads the snapshot alone.
  auto load_lists = [this]() -> ExecStatus {
    for (auto& [key, index] : indexes_) ZORBEL_TRY(index->load_now());
    return Ok();
  };
  // Still empty after the join if the side thread did not run the load; the lists are then loaded
  // on this thread below.
  std::optional<ExecStatus> loaded;
  std::optional<ExecResult<std::unique_ptr<ScanInput>>> scanned;
  {
    // Joined however the scan ends, a throw included; what the loading
    // thread throws (running out of memory) is thrown again here, as if the
    // lists were taken on this thread.
    SideThreads loader(1);
    loader.start([&] { loaded.emplace(load_lists()); });
    scanned.emplace(scan_input(values));
    // `loaded` is written by the other thread and may be read only after this.
    loader.finish();
  }
  ExecResult<std::unique_ptr<ScanInput>> in = std::move(*scanned);
  if (!loaded) loaded.emplace(load_lists());
  if (!in.ok()) return in;
  if (!loaded->ok()) return Err(std::move(*loaded).error());
  // Adds to the numbering that the lists use too, so it has to wait for the join.
  prime(**in);
  return in;
}

// The members defined here, for every number of tracked aggregates.
#define ZORBEL_WALK_SETUP_MEMBERS(N)                                                               \
  template std::optional<std::size_t> WalkAggregate<N>::resolve(const std::string&);                 \
  template ExecResult<std::vector<PartnerIndex*>> WalkAggregate<N>::lists_of(const Expand&);          \
  template ExecResult<bool> WalkAggregate<N>::prepare();                                              \
  template void WalkAggregate<N>::prime(ScanInput&);                                                  \
  template const plan::NodeScan* WalkAggregate<N>::direct_scan() const;                               \
  template std::optional<TwoHops> WalkAggregate<N>::two_hops() const;                                 \
  template ExecResult<std::unique_ptr<ScanInput>> WalkAggregate<N>::scan_input(bool);                 \
  template std::optional<std::vector<std::string>> WalkAggregate<N>::walked_properties() const;       \
  template ExecResult<std::unique_ptr<ScanInput>> WalkAggregate<N>::scan_input_loading_lists(bool);
// As in the other files, a further N has to be added here before it can be used elsewhere.
ZORBEL_WALK_SETUP_MEMBERS(0)
ZORBEL_WALK_SETUP_MEMBERS(1)
ZORBEL_WALK_SETUP_MEMBERS(2)
ZORBEL_WALK_SETUP_MEMBERS(3)
#undef ZORBEL_WALK_SETUP_MEMBERS

}  // namespace zorbel::walker::walks_detail
