// Aggregation over a trailing run of expansions without a factor per walk.
//
// count(*), count(x) and sum(x) over the walks that a run of expansions adds
// to each input row only need, per input row, the number of walks and the
// sums of the values along them. They are found by walking the partner lists
// of the adjacency: a step whose remaining walks depend only on the node it
// starts from is counted once per node, and a hop followed only by checks
// for edges back to bound nodes is an intersection of sorted partner lists.
// Whatever this cannot reproduce exactly (other aggregates, values that
// are not integers, sums near the 64-bit range, evaluation errors) is left
// to the general path.
#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <system_error>
#include <thread>

#include "core/profile.h"
#include "query/exec/aggregate.h"
#include "query/exec/expand.h"
#include "query/exec/expr.h"
#include "query/exec/factor_degrees.h"
#include "query/exec/factor_executor.h"
#include "query/exec/factor_fold.h"
#include "query/exec/factor_graph.h"
#include "query/exec/graph_reads.h"
#include "query/exec/leapfrog.h"
#include "query/exec/value_key.h"

namespace zorbel::walker {

namespace {

using plan::AggregateKind;
using plan::Expand;
using Kind = RuntimeValue::Kind;
using Wide = unsigned __int128;

// Counts and magnitudes stay below this, so no partial sum in any order
// leaves 64 bits and every product fits.
constexpr Wide kLimit = Wide{1} << 62;
// Partner entries visited before the general path takes over.
constexpr uint64_t kMaxVisits = 500'000'000ull;

struct Tracked {
  uint64_t nonnull = 0;
  int64_t sum = 0;
  uint64_t magnitude = 0;
};

// The walks below one point: how many, and per tracked aggregate the walks
// whose value is not null, the sum of the values and of their magnitudes.
template <std::size_t N>
struct AccOf {
  uint64_t rows = 0;
  std::array<Tracked, N> tracked{};
};

// One tracked value of a node or input row.
struct Value {
  bool nonnull = false;
  int64_t integer = 0;
};

// Values kept per node number.
template <typename V>
class NumberMemo {
 public:
  const V* find(uint32_t n) const { return n < entries_.size() && entries_[n].known ? &entries_[n].value : nullptr; }
  // Asks for the entry of `n` to be brought into the cache.
  void prefetch(uint32_t n) const {
    if (n < entries_.size()) __builtin_prefetch(&entries_[n]);
  }
  void insert(uint32_t n, const V& value) {
    if (n == IdIndex::kAbsent) return;
    if (n >= entries_.size()) entries_.resize(std::max<std::size_t>(std::size_t{n} + 1, entries_.size() * 2));
    Entry& e = entries_[n];
    if (e.known) return;
    e.value = value;
    e.known = true;
  }

 private:
  // The value beside its flag: one cache line holds both.
  struct Entry {
    V value{};
    bool known = false;
  };
  std::vector<Entry> entries_;
};

struct Step {
  const Expand* op = nullptr;
  // A check counts the edges from `src` to the already bound `dst`; a hop
  // binds `dst` to every live partner of `src`.
  bool check = false;
  std::size_t src = 0;
  std::size_t dst = 0;
  std::vector<PartnerIndex*> lists;
  NodeDirectory* directory = nullptr;
  // Whether each node number is a node of the directory, as found.
  NumberMemo<uint8_t>* presence = nullptr;
  // Tracked aggregates whose argument reads only the node this hop binds.
  std::vector<std::size_t> node_tracked;
  std::string dst_name;
  // The walks from this step on depend only on the node the previous hop
  // bound.
  bool memo = false;
  // A hop whose remaining steps are single-list checks into its node.
  bool intersect = false;
  // A hop whose walks on from a reached node depend only on that node: what
  // each reached node adds is kept.
  bool keep_reached = false;
};

struct Slot {
  NodeId id;
  bool null = false;
  // The node's number in the walk's numbering (set for every bound node).
  uint32_t number = IdIndex::kAbsent;
};

// The rows the walks start from: the leaves of a factorised result, or the
// nodes of a label scan.
class WalkInput {
 public:
  virtual ~WalkInput() = default;
  virtual std::size_t size() const = 0;
  // Sets `slot` to the node bound to `name` in row `i` (or to null where
  // `may_be_null`); false when the binding is anything else.
  virtual bool bind(std::size_t i, const std::string& name, bool may_be_null, Slot& slot) const = 0;
  virtual Row row(std::size_t i, const VariableSet& names) const = 0;
  // The walk's number of the node row `i` binds, when the input knows it.
  virtual uint32_t number(std::size_t) const { return IdIndex::kAbsent; }
};

class FactorInput final : public WalkInput {
 public:
  explicit FactorInput(const FactorisedResult& in) : in_(in) {}
  std::size_t size() const override { return in_.leaves.size(); }
  bool bind(std::size_t i, const std::string& name, bool may_be_null, Slot& slot) const override {
    const RuntimeValue* v = find_on_chain(in_.factors, in_.leaves[i], name);
    if (v && v->is(Kind::Node)) {
      slot = Slot{v->as_node().id, false};
      return true;
    }
    if (v && v->is_null() && may_be_null) {
      slot = Slot{NodeId(), true};
      return true;
    }
    return false;
  }
  Row row(std::size_t i, const VariableSet& names) const override {
    return factor_partial_row(in_.factors, in_.leaves[i], names);
  }

 private:
  const FactorisedResult& in_;
};

// Nodes of a scan bound to one name; the node values are built only for
// rows whose keys or arguments read them.
class ScanInput final : public WalkInput {
 public:
  ScanInput(std::string alias, std::vector<NodeView> nodes) : alias_(std::move(alias)), nodes_(std::move(nodes)) {}
  std::size_t size() const override { return nodes_.size(); }
  // Only the alias is ever asked for (see direct_scan).
  bool bind(std::size_t i, const std::string&, bool, Slot& slot) const override {
    slot = Slot{nodes_[i].id, false};
    return true;
  }
  Row row(std::size_t i, const VariableSet& names) const override {
    Row r;
    if (names.count(alias_)) r.emplace(alias_, RuntimeValue::node(property_entries(NodeView(nodes_[i]))));
    return r;
  }
  const std::vector<NodeView>& nodes() const { return nodes_; }
  uint32_t number(std::size_t i) const override { return i < numbers_.size() ? numbers_[i] : IdIndex::kAbsent; }
  void set_numbers(std::vector<uint32_t> numbers) { numbers_ = std::move(numbers); }

 private:
  std::string alias_;
  std::vector<NodeView> nodes_;
  std::vector<uint32_t> numbers_;
};

template <std::size_t N>
class WalkAggregate {
  using Acc = AccOf<N>;

 public:
  WalkAggregate(const plan::Aggregate& op, const FactorContext& ctx) : op_(op), ctx_(ctx) {}

  // False when the plan's shape is not one this runs.
  ExecResult<bool> prepare();
  const plan::LogicalPlan& prefix() const { return *prefix_; }
  // The scan that the prefix is, when its nodes can be read directly.
  const plan::NodeScan* direct_scan() const;
  // The walk as a two-hop count by degrees, when it is one: count(*) only,
  // no key, two hops from the nodes of a scan.
  std::optional<TwoHops> two_hops() const;
  // The rows of an aggregate whose items all count `rows`.
  ExecResult<FactorisedResult> counted(uint64_t rows) const;
  // Reads the prefix scan's nodes and lets the directories that want them
  // answer from them.
  // `values`: whether the groups' key values are wanted.
  ExecResult<std::unique_ptr<ScanInput>> scan_input(bool values);
  // The scan's input with the partner lists taken meanwhile on another
  // thread (on this one when no thread starts).
  ExecResult<std::unique_ptr<ScanInput>> scan_input_loading_lists(bool values);
  ExecResult<std::optional<FactorisedResult>> run(const WalkInput& in);
  // The groups' key nulls and aggregate values, for an aggregate over them.
  ExecResult<std::optional<GroupColumns>> columns(const WalkInput& in);

 private:
  // The groups in the order of their key texts: the accumulated walks, the
  // key values when asked for, and per key the groups whose key is null.
  struct Groups {
    std::vector<Acc> accs;
    std::vector<std::vector<RuntimeValue>> values;
    std::vector<std::size_t> key_nulls;
  };
  ExecResult<std::optional<Groups>> collect(const WalkInput& in, bool with_values);
  // The input slot of the one key when it is a node bound in every input
  // row: groups are then told apart by the node's id (its key text is the
  // id's).
  std::optional<std::size_t> node_key() const;
  // The properties the walks read of the nodes they reach; nothing when
  // they read whole nodes.
  std::optional<std::vector<std::string>> walked_properties() const;
  // The value of aggregate `a` for a group's walks (count or integer sum).
  std::optional<int64_t> integer_of(std::size_t a, const Acc& acc) const;
  RuntimeValue value_of(std::size_t a, const Acc& acc) const;
  std::optional<std::size_t> resolve(const std::string& name);
  ExecResult<std::vector<PartnerIndex*>> lists_of(const Expand& op);
  Acc walk(std::size_t i);
  Acc hop(std::size_t i);
  Acc intersect(std::size_t i);
  Acc check(std::size_t i);
  // Whether the node numbered `n` is there for `s`'s directory (false and
  // failed on an error); `node` is set to it when it was looked up.
  bool present(const Step& s, const NodeId& id, uint32_t n, bool& exists, const NodeView*& node);
  // The value of tracked aggregate `t` for `node`, bound by `s`; false when
  // it needs the general path.
  bool value_of_node(const Step& s, std::size_t t, const NodeView& node, Value& out) const;
  // What the walks know of the scanned nodes from the start: their
  // numbers, that they are there, and their tracked properties, read in
  // scan order. After the scan has seeded the directories.
  void prime(ScanInput& in);
  // `node`: the node of `id` when known, else null.
  bool node_values(const Step& s, const NodeId& id, uint32_t n, const NodeView* node, std::array<Value, N>& out);
  void apply(const Step& s, const std::array<Value, N>& values, Acc& sub);
  void add(Acc& into, const Acc& x);
  void scale(Acc& x, uint64_t m);
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }
  void fail(ExecError e) {
    error_ = std::move(e);
    stopped_ = true;
  }

  const plan::Aggregate& op_;
  const FactorContext& ctx_;
  const plan::LogicalPlan* prefix_ = nullptr;
  std::vector<Step> steps_;
  // Names read from the input rows, by slot (the first slots).
  std::vector<std::string> prefix_names_;
  std::vector<bool> prefix_may_be_null_;
  std::map<std::string, std::size_t> hop_bound_;
  std::vector<std::string> edge_names_;
  std::vector<Slot> slots_;
  // The aggregate position of each tracked aggregate, and whether its
  // argument reads only the input row.
  std::vector<std::size_t> tracked_items_;
  std::vector<bool> tracked_from_input_;
  std::map<std::pair<std::string, EdgeDirection>, std::unique_ptr<PartnerIndex>> indexes_;
  std::map<std::pair<std::optional<std::string>, bool>, std::unique_ptr<NodeDirectory>> directories_;
  std::map<NodeDirectory*, NumberMemo<uint8_t>> presence_;
  // Every node met gets a number, so that what is kept per node is an
  // array entry; the partner lists number their entries once.
  IdIndex numbers_;
  // Per step, the walks from each node already counted.
  using Memo = NumberMemo<Acc>;
  std::vector<Memo> memo_;
  // Per hop that keeps them, what each reached node adds.
  std::vector<Memo> reached_;
  // Per tracked aggregate, the value of each node already evaluated.
  std::vector<NumberMemo<Value>> node_value_memo_;
  uint64_t visits_ = 0;
  bool stopped_ = false;
  std::optional<ExecError> error_;
};

// The key of `expr` when it reads a property of the variable `name`.
const std::string* property_of(const Expr& expr, const std::string& name) {
  const auto* p = expr.as<expr::Property>();
  if (!p) return nullptr;
  const auto* v = p->access->object.as<expr::Variable>();
  if (!v || v->name.name != name) return nullptr;
  return &p->access->key.name;
}

bool simple_hop(const Expand& op) {
  if (op.optional || op.path_variable || op.shortest != plan::ShortestMode::None) return false;
  return !op.length || (op.length->min == 1 && op.length->max == 1);
}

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
        index->number_with(&numbers_);
        it = indexes_.emplace(key, std::move(index)).first;
      }
      out.push_back(it->second.get());
    }
  }
  return out;
}

template <std::size_t N>
ExecResult<bool> WalkAggregate<N>::prepare() {
  for (const plan::AggregateItem& a : op_.aggregates) {
    if (a.function.distinct) return false;
    if (a.function.kind != AggregateKind::Count && a.function.kind != AggregateKind::Sum) return false;
  }
  std::vector<const Expand*> chain;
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
      if (*dst < kHopBase) prefix_may_be_null_[*dst] = true;
    } else {
      s.dst = kHopBase + hop_count++;
      hop_bound_[e->destination] = s.dst;
      s.dst_name = e->destination;
    }
    if (e->edge_variable) edge_names_.push_back(*e->edge_variable);
    steps_.push_back(std::move(s));
  }
  // A name read both as a source and as a possibly null check destination
  // must be a node.
  for (const Step& s : steps_) {
    if (s.src < kHopBase) prefix_may_be_null_[s.src] = false;
  }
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
    const bool hollow = target_lookup_skippable(snapshot, ctx_.run.referenced, *s.op);
    if (hollow) {
      if (!s.node_tracked.empty()) return false;
      continue;
    }
    const bool with_properties = !s.node_tracked.empty();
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
    if (i > 0 && !steps_[i - 1].check) {
      const std::size_t from = steps_[i - 1].dst;
      bool local = true;
      for (std::size_t j = i; j < steps_.size(); ++j) {
        if (steps_[j].src < from || steps_[j].dst < from) local = false;
      }
      s.memo = local;
    }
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
    s.keep_reached = i + 1 == steps_.size() || steps_[i + 1].memo;
    // The step after it is then entered once per node anyway.
    if (i + 1 < steps_.size()) steps_[i + 1].memo = false;
  }
  memo_.resize(steps_.size());
  reached_.resize(steps_.size());
  node_value_memo_.resize(N);
  return true;
}

template <std::size_t N>
void WalkAggregate<N>::add(Acc& into, const Acc& x) {
  into.rows += x.rows;
  if (into.rows >= kLimit) stop();
  for (std::size_t t = 0; t < N; ++t) {
    Tracked& a = into.tracked[t];
    const Tracked& b = x.tracked[t];
    if (__builtin_add_overflow(a.nonnull, b.nonnull, &a.nonnull) || __builtin_add_overflow(a.sum, b.sum, &a.sum) ||
        __builtin_add_overflow(a.magnitude, b.magnitude, &a.magnitude) || a.magnitude >= kLimit) {
      stop();
    }
  }
}

template <std::size_t N>
void WalkAggregate<N>::scale(Acc& x, uint64_t m) {
  if (__builtin_mul_overflow(x.rows, m, &x.rows) || x.rows >= kLimit) stop();
  for (std::size_t t = 0; t < N; ++t) {
    Tracked& a = x.tracked[t];
    if (__builtin_mul_overflow(a.nonnull, m, &a.nonnull) ||
        __builtin_mul_overflow(a.sum, static_cast<int64_t>(m), &a.sum) ||
        __builtin_mul_overflow(a.magnitude, m, &a.magnitude) || a.magnitude >= kLimit) {
      stop();
    }
  }
}

template <std::size_t N>
bool WalkAggregate<N>::present(const Step& s, const NodeId& id, uint32_t n, bool& exists,
                               const NodeView*& found) {
  found = nullptr;
  if (const uint8_t* known = s.presence->find(n)) {
    exists = *known != 0;
    return true;
  }
  auto node = s.directory->find(id);
  if (!node.ok()) {
    fail(std::move(node).error());
    return false;
  }
  found = *node;
  exists = *node != nullptr;
  s.presence->insert(n, exists ? 1 : 0);
  return true;
}

// The tracked values of a node bound by `s`, once per node. False when a
// value needs the general path (an error, or a sum over a non-integer).
template <std::size_t N>
bool WalkAggregate<N>::node_values(const Step& s, const NodeId& id, uint32_t n, const NodeView* known_node,
                                   std::array<Value, N>& out) {
  for (std::size_t t : s.node_tracked) {
    NumberMemo<Value>& memo = node_value_memo_[t];
    if (const Value* known = memo.find(n)) {
      out[t] = *known;
      continue;
    }
    ExecResult<const NodeView*> node = known_node;
    if (!known_node) node = s.directory->find(id);
    if (!node.ok()) {
      fail(std::move(node).error());
      return false;
    }
    if (*node == nullptr) return false;
    Value value;
    if (!value_of_node(s, t, **node, value)) return false;
    memo.insert(n, value);
    out[t] = value;
  }
  return true;
}

template <std::size_t N>
bool WalkAggregate<N>::value_of_node(const Step& s, std::size_t t, const NodeView& node, Value& out) const {
  const plan::AggregateItem& item = op_.aggregates[tracked_items_[t]];
  EvalResult<RuntimeValue> v = RuntimeValue::null();
  if (const std::string* key = property_of(*item.function.argument, s.dst_name)) {
    // A property of the node: read without building the node's value.
    auto it = node.properties.find(*key);
    if (it != node.properties.end()) v = runtime_value_from_property(it->second);
  } else {
    Row row;
    row.emplace(s.dst_name, RuntimeValue::node(property_entries(NodeView(node))));
    v = evaluate(*item.function.argument, row, ctx_.run.params);
  }
  if (!v.ok()) return false;
  out = Value{};
  if (!v->is_null()) {
    out.nonnull = true;
    if (item.function.kind == AggregateKind::Sum) {
      if (!v->is(Kind::Integer)) return false;
      out.integer = v->as_integer();
    }
  }
  return true;
}

template <std::size_t N>
void WalkAggregate<N>::prime(ScanInput& in) {
  std::vector<uint32_t> numbers;
  numbers.reserve(in.nodes().size());
  for (const NodeView& node : in.nodes()) {
    numbers.push_back(numbers_.insert(node.id, static_cast<uint32_t>(numbers_.size())));
  }
  for (auto& [key, directory] : directories_) {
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
        if (value_of_node(*s, t, node, value)) node_value_memo_[t].insert(n, value);
      }
    }
  }
  in.set_numbers(std::move(numbers));
}

template <std::size_t N>
void WalkAggregate<N>::apply(const Step& s, const std::array<Value, N>& values, Acc& sub) {
  for (std::size_t t : s.node_tracked) {
    const Value& v = values[t];
    Tracked& tr = sub.tracked[t];
    if (!v.nonnull) continue;
    tr.nonnull = sub.rows;
    const Wide magnitude = (v.integer < 0 ? Wide(-static_cast<__int128>(v.integer)) : Wide(v.integer)) * sub.rows;
    if (magnitude >= kLimit) {
      stop();
      continue;
    }
    tr.magnitude = static_cast<uint64_t>(magnitude);
    tr.sum = static_cast<int64_t>(static_cast<__int128>(v.integer) * static_cast<__int128>(sub.rows));
  }
}

template <std::size_t N>
typename WalkAggregate<N>::Acc WalkAggregate<N>::walk(std::size_t i) {
  if (i == steps_.size()) {
    Acc a;
    a.rows = 1;
    return a;
  }
  const Step& s = steps_[i];
  uint32_t key = IdIndex::kAbsent;
  if (s.memo) {
    key = slots_[steps_[i - 1].dst].number;
    if (const Acc* hit = memo_[i].find(key)) return *hit;
  }
  Acc total = s.check ? check(i) : s.intersect ? intersect(i) : hop(i);
  if (s.memo && !stopped()) memo_[i].insert(key, total);
  return total;
}

template <std::size_t N>
typename WalkAggregate<N>::Acc WalkAggregate<N>::hop(std::size_t i) {
  const Step& s = steps_[i];
  const Slot from = slots_[s.src];
  Acc total;
  std::array<Value, N> values{};
  Memo& reached = reached_[i];
  for (PartnerIndex* list : s.lists) {
    auto partners = list->numbered(from.id, from.number);
    if (!partners.ok()) {
      fail(std::move(partners).error());
      return {};
    }
    const std::span<const NodeId> ids = partners->ids;
    const std::span<const uint32_t> numbers = partners->numbers;
    visits_ += ids.size();
    if (visits_ > kMaxVisits) stop();
    // Memo entries are read in the order of the list, at random places.
    constexpr std::size_t kAhead = 8;
    if (s.keep_reached) {
      for (std::size_t k = 0; k < std::min(kAhead, ids.size()); ++k) reached.prefetch(numbers[k]);
    }
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (stopped()) return {};
      const uint32_t n = numbers[k];
      if (s.keep_reached && k + kAhead < ids.size()) reached.prefetch(numbers[k + kAhead]);
      if (s.keep_reached) {
        if (const Acc* hit = reached.find(n)) {
          add(total, *hit);
          continue;
        }
      }
      Acc sub;
      bool exists = true;
      if (s.directory) {
        const NodeView* node = nullptr;
        if (!present(s, ids[k], n, exists, node)) return {};
        if (exists && !s.node_tracked.empty() && !node_values(s, ids[k], n, node, values)) {
          stop();
          return {};
        }
      }
      if (exists) {
        slots_[s.dst].id = ids[k];
        slots_[s.dst].number = n;
        sub = walk(i + 1);
        apply(s, values, sub);
      }
      if (s.keep_reached && !stopped()) reached.insert(n, sub);
      add(total, sub);
    }
  }
  return total;
}

template <std::size_t N>
typename WalkAggregate<N>::Acc WalkAggregate<N>::intersect(std::size_t i) {
  const Step& s = steps_[i];
  std::vector<std::span<const NodeId>> lists;
  auto first = s.lists[0]->partners(slots_[s.src].id);
  if (!first.ok()) {
    fail(std::move(first).error());
    return {};
  }
  lists.push_back(*first);
  for (std::size_t j = i + 1; j < steps_.size(); ++j) {
    const Step& c = steps_[j];
    if (slots_[c.src].null) {
      stop();
      return {};
    }
    auto partners = c.lists[0]->partners(slots_[c.src].id);
    if (!partners.ok()) {
      fail(std::move(partners).error());
      return {};
    }
    lists.push_back(*partners);
  }
  std::vector<NodeId> common;
  visits_ += leapfrog::intersect_spans(lists, common);
  if (visits_ > kMaxVisits) stop();
  Acc total;
  std::array<Value, N> values{};
  for (const NodeId& n : common) {
    if (stopped()) return {};
    if (s.directory) {
      const uint32_t number = numbers_.insert(n, static_cast<uint32_t>(numbers_.size()));
      bool exists = false;
      const NodeView* node = nullptr;
      if (!present(s, n, number, exists, node)) return {};
      if (!exists) continue;
      if (!s.node_tracked.empty() && !node_values(s, n, number, node, values)) {
        stop();
        return {};
      }
    }
    Acc sub;
    sub.rows = 1;
    apply(s, values, sub);
    add(total, sub);
  }
  return total;
}

template <std::size_t N>
typename WalkAggregate<N>::Acc WalkAggregate<N>::check(std::size_t i) {
  const Step& s = steps_[i];
  const Slot& from = slots_[s.src];
  const Slot& to = slots_[s.dst];
  uint64_t m = 0;
  for (PartnerIndex* list : s.lists) {
    auto partners = list->partners(from.id);
    if (!partners.ok()) {
      fail(std::move(partners).error());
      return {};
    }
    // A null destination leaves the expansion unconstrained.
    if (to.null) {
      m += partners->size();
    } else if (std::binary_search(partners->begin(), partners->end(), to.id)) {
      m += 1;
    }
  }
  if (m == 0) return {};
  Acc sub = walk(i + 1);
  scale(sub, m);
  return sub;
}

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

template <std::size_t N>
std::optional<TwoHops> WalkAggregate<N>::two_hops() const {
  const plan::NodeScan* scan = direct_scan();
  if (N != 0 || !op_.keys.empty() || !scan || steps_.size() != 2) return std::nullopt;
  const Step& first = steps_[0];
  const Step& second = steps_[1];
  if (first.check || second.check || first.src != 0 || second.src != first.dst) return std::nullopt;
  if (first.lists.size() != 1 || second.lists.size() != 1) return std::nullopt;
  auto role = [](const Step& s) {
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

template <std::size_t N>
ExecResult<FactorisedResult> WalkAggregate<N>::counted(uint64_t rows) const {
  Row row;
  for (const plan::AggregateItem& a : op_.aggregates) {
    if (rows == 0) {
      ZORBEL_ASSIGN_OR_RETURN(RuntimeValue v, aggregate_group({}, a, ctx_.run.params));
      row.insert_or_assign(a.alias, std::move(v));
    } else {
      row.insert_or_assign(a.alias, RuntimeValue::integer(static_cast<int64_t>(rows)));
    }
  }
  std::vector<Row> out;
  out.push_back(std::move(row));
  return FactorisedResult::from_rows(std::move(out));
}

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
  if (read.count(scan.alias) == 0) projection = walked_properties();
  const std::vector<std::string> labels =
      scan.label ? std::vector<std::string>{*scan.label} : graph_reads::all_labels(snapshot);
  std::vector<NodeView> nodes;
  for (const std::string& label : labels) {
    auto found = snapshot.scan_label(label, {}, projection);
    if (!found.ok()) return Err(ExecError(std::move(found).error()));
    if (nodes.empty()) {
      nodes = std::move(found).value();
    } else {
      for (NodeView& n : found.value()) nodes.push_back(std::move(n));
    }
  }
  auto input = std::make_unique<ScanInput>(scan.alias, std::move(nodes));
  for (auto& [key, directory] : directories_) {
    if (directory->label() == scan.label) directory->seed(input->nodes());
  }
  return input;
}

template <std::size_t N>
std::optional<std::vector<std::string>> WalkAggregate<N>::walked_properties() const {
  std::vector<std::string> names;
  for (const Step& s : steps_) {
    for (std::size_t t : s.node_tracked) {
      const std::string* key = property_of(*op_.aggregates[tracked_items_[t]].function.argument, s.dst_name);
      if (!key) return std::nullopt;
      if (std::find(names.begin(), names.end(), *key) == names.end()) names.push_back(*key);
    }
  }
  return names;
}

template <std::size_t N>
std::optional<std::size_t> WalkAggregate<N>::node_key() const {
  if (op_.keys.size() != 1) return std::nullopt;
  const auto* var = op_.keys[0].expr.as<expr::Variable>();
  if (!var) return std::nullopt;
  for (std::size_t i = 0; i < prefix_names_.size(); ++i) {
    if (prefix_names_[i] == var->name.name && !prefix_may_be_null_[i]) return i;
  }
  return std::nullopt;
}

template <std::size_t N>
ExecResult<std::optional<typename WalkAggregate<N>::Groups>> WalkAggregate<N>::collect(const WalkInput& in,
                                                                                        bool with_values) {
  profile::ProfileSpan span("walker::aggregate_walks");
  using Out = std::optional<Groups>;
  const Params& params = ctx_.run.params;
  VariableSet key_vars, input_arg_vars;
  for (const plan::NamedExpr& k : op_.keys) expression_variables(k.expr, key_vars);
  for (std::size_t t = 0; t < tracked_items_.size(); ++t) {
    if (tracked_from_input_[t]) expression_variables(*op_.aggregates[tracked_items_[t]].function.argument, input_arg_vars);
  }
  const bool any_input =
      std::find(tracked_from_input_.begin(), tracked_from_input_.end(), true) != tracked_from_input_.end();
  const std::optional<std::size_t> node_key = this->node_key();
  struct Group {
    std::vector<RuntimeValue> values;
    Acc acc;
  };
  std::map<std::pair<std::string, std::vector<std::string>>, Group> by_text;
  IdIndex by_id;
  struct IdGroup {
    NodeId id;
    std::size_t leaf = 0;
    Acc acc;
  };
  std::vector<IdGroup> id_groups;
  std::vector<std::size_t> key_nulls(op_.keys.size(), 0);
  for (auto& [key, directory] : directories_) ZORBEL_TRY(directory->expect(in.size()));
  // A key that is a bare name read by no other key takes the row's value
  // instead of a copy.
  std::vector<const std::string*> moved_keys(op_.keys.size(), nullptr);
  for (std::size_t i = 0; i < op_.keys.size(); ++i) {
    const auto* var = op_.keys[i].expr.as<expr::Variable>();
    if (!var) continue;
    bool alone = true;
    for (std::size_t j = 0; j < op_.keys.size(); ++j) {
      if (j == i) continue;
      VariableSet others;
      expression_variables(op_.keys[j].expr, others);
      alone = alone && others.count(var->name.name) == 0;
    }
    if (alone) moved_keys[i] = &var->name.name;
  }
  for (std::size_t leaf = 0; leaf < in.size(); ++leaf) {
    for (std::size_t i = 0; i < prefix_names_.size(); ++i) {
      if (!in.bind(leaf, prefix_names_[i], prefix_may_be_null_[i], slots_[i])) return Out();
      if (!slots_[i].null) {
        slots_[i].number = in.number(leaf);
        if (slots_[i].number == IdIndex::kAbsent) {
          slots_[i].number = numbers_.insert(slots_[i].id, static_cast<uint32_t>(numbers_.size()));
        }
      }
    }
    Acc acc = walk(0);
    if (error_) return Err(std::move(*error_));
    if (stopped()) return Out();
    if (acc.rows == 0) continue;
    Acc* into = nullptr;
    std::pair<std::string, std::vector<std::string>> key;
    std::vector<RuntimeValue> values;
    if (node_key) {
      const NodeId& id = slots_[*node_key].id;
      const auto next = static_cast<uint32_t>(id_groups.size());
      const uint32_t at = by_id.insert(id, next);
      if (at == next) id_groups.push_back(IdGroup{id, leaf, Acc{}});
      into = &id_groups[at].acc;
    } else {
      Row key_row = in.row(leaf, key_vars);
      for (std::size_t i = 0; i < op_.keys.size(); ++i) {
        EvalResult<RuntimeValue> v = RuntimeValue::null();
        auto bound = moved_keys[i] ? key_row.find(*moved_keys[i]) : key_row.end();
        if (bound != key_row.end()) {
          v = std::move(bound->second);
        } else {
          v = evaluate(op_.keys[i].expr, key_row, params);
        }
        if (!v.ok()) return Out();
        std::string text = value_key(*v);
        key.first += text;
        key.first += '|';
        key.second.push_back(std::move(text));
        values.push_back(std::move(v).value());
      }
    }
    if (any_input) {
      Row arg_row = in.row(leaf, input_arg_vars);
      for (std::size_t t = 0; t < tracked_items_.size(); ++t) {
        if (!tracked_from_input_[t]) continue;
        const plan::AggregateItem& item = op_.aggregates[tracked_items_[t]];
        auto v = evaluate(*item.function.argument, arg_row, params);
        if (!v.ok()) return Out();
        if (v->is_null()) continue;
        Tracked& tr = acc.tracked[t];
        tr.nonnull = acc.rows;
        if (item.function.kind == AggregateKind::Sum) {
          if (!v->is(Kind::Integer)) return Out();
          const int64_t x = v->as_integer();
          const Wide magnitude = (x < 0 ? Wide(-static_cast<__int128>(x)) : Wide(x)) * acc.rows;
          if (magnitude >= kLimit) return Out();
          tr.magnitude = static_cast<uint64_t>(magnitude);
          tr.sum = static_cast<int64_t>(static_cast<__int128>(x) * static_cast<__int128>(acc.rows));
        }
      }
    }
    if (!node_key) {
      auto [it, inserted] = by_text.try_emplace(std::move(key));
      if (inserted) {
        for (std::size_t i = 0; i < values.size(); ++i) key_nulls[i] += values[i].is_null() ? 1 : 0;
        if (with_values) it->second.values = std::move(values);
      }
      into = &it->second.acc;
    }
    add(*into, acc);
    if (stopped()) return Out();
  }

  Groups out;
  out.key_nulls = std::move(key_nulls);
  if (node_key) {
    // Key texts of node ids ascend as the ids do.
    std::sort(id_groups.begin(), id_groups.end(), [](const IdGroup& a, const IdGroup& b) { return a.id < b.id; });
    out.accs.reserve(id_groups.size());
    for (IdGroup& g : id_groups) {
      out.accs.push_back(g.acc);
      if (!with_values) continue;
      Row r = in.row(g.leaf, key_vars);
      auto it = r.find(prefix_names_[*node_key]);
      if (it == r.end()) return Out();
      std::vector<RuntimeValue> values;
      values.push_back(std::move(it->second));
      out.values.push_back(std::move(values));
    }
    return Out(std::move(out));
  }
  out.accs.reserve(by_text.size());
  for (auto& [key, group] : by_text) {
    out.accs.push_back(group.acc);
    if (with_values) out.values.push_back(std::move(group.values));
  }
  return Out(std::move(out));
}

template <std::size_t N>
ExecResult<std::unique_ptr<ScanInput>> WalkAggregate<N>::scan_input_loading_lists(bool values) {
  // Only the loading thread touches the lists and the numbering until it
  // is joined; the scan reads the snapshot alone.
  auto load_lists = [this]() -> ExecStatus {
    for (auto& [key, index] : indexes_) ZORBEL_TRY(index->load_now());
    return Ok();
  };
  std::optional<ExecStatus> loaded;
  // What the loading thread throws (running out of memory) is thrown again
  // here, as if the lists were taken on this thread.
  std::exception_ptr thrown;
  std::thread loader;
  try {
    loader = std::thread([&] {
      try {
        loaded.emplace(load_lists());
      } catch (...) {
        thrown = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
  }
  std::optional<ExecResult<std::unique_ptr<ScanInput>>> scanned;
  {
    // Joined however the scan ends, a throw included.
    struct Join {
      std::thread& t;
      ~Join() {
        if (t.joinable()) t.join();
      }
    } join{loader};
    scanned.emplace(scan_input(values));
  }
  ExecResult<std::unique_ptr<ScanInput>> in = std::move(*scanned);
  if (thrown) std::rethrow_exception(thrown);
  if (!loaded) loaded.emplace(load_lists());
  if (!in.ok()) return in;
  if (!loaded->ok()) return Err(std::move(*loaded).error());
  prime(**in);
  return in;
}

template <std::size_t N>
ExecResult<std::optional<FactorisedResult>> WalkAggregate<N>::run(const WalkInput& in) {
  ZORBEL_ASSIGN_OR_RETURN(std::optional<Groups> groups, collect(in, true));
  if (!groups) return std::optional<FactorisedResult>();
  const Params& params = ctx_.run.params;
  std::vector<Row> out;
  if (op_.keys.empty() && groups->accs.empty()) {
    Row row;
    for (const plan::AggregateItem& a : op_.aggregates) {
      ZORBEL_ASSIGN_OR_RETURN(RuntimeValue v, aggregate_group({}, a, params));
      row.insert_or_assign(a.alias, std::move(v));
    }
    out.push_back(std::move(row));
    return std::optional<FactorisedResult>(FactorisedResult::from_rows(std::move(out)));
  }
  out.reserve(groups->accs.size());
  for (std::size_t g = 0; g < groups->accs.size(); ++g) {
    Row row;
    for (std::size_t i = 0; i < op_.keys.size(); ++i) {
      row.insert_or_assign(op_.keys[i].alias, std::move(groups->values[g][i]));
    }
    for (std::size_t a = 0; a < op_.aggregates.size(); ++a) {
      row.insert_or_assign(op_.aggregates[a].alias, value_of(a, groups->accs[g]));
    }
    out.push_back(std::move(row));
  }
  return std::optional<FactorisedResult>(FactorisedResult::from_rows(std::move(out)));
}

template <std::size_t N>
std::optional<int64_t> WalkAggregate<N>::integer_of(std::size_t a, const Acc& acc) const {
  const plan::AggregateItem& item = op_.aggregates[a];
  if (!item.function.argument) return static_cast<int64_t>(acc.rows);
  if constexpr (N == 0) {
    return std::nullopt;
  } else {
    const std::size_t t = static_cast<std::size_t>(
        std::find(tracked_items_.begin(), tracked_items_.end(), a) - tracked_items_.begin());
    const Tracked& tr = acc.tracked[t];
    if (item.function.kind == AggregateKind::Count) return static_cast<int64_t>(tr.nonnull);
    if (tr.nonnull == 0) return std::nullopt;
    return tr.sum;
  }
}

template <std::size_t N>
RuntimeValue WalkAggregate<N>::value_of(std::size_t a, const Acc& acc) const {
  const std::optional<int64_t> v = integer_of(a, acc);
  return v ? RuntimeValue::integer(*v) : RuntimeValue::null();
}

template <std::size_t N>
ExecResult<std::optional<GroupColumns>> WalkAggregate<N>::columns(const WalkInput& in) {
  ZORBEL_ASSIGN_OR_RETURN(std::optional<Groups> groups, collect(in, false));
  if (!groups) return std::optional<GroupColumns>();
  GroupColumns out;
  out.groups = groups->accs.size();
  for (std::size_t i = 0; i < op_.keys.size(); ++i) out.nulls[op_.keys[i].alias] = groups->key_nulls[i];
  for (std::size_t a = 0; a < op_.aggregates.size(); ++a) {
    std::vector<std::optional<int64_t>>& column = out.integers[op_.aggregates[a].alias];
    column.reserve(groups->accs.size());
    for (const Acc& acc : groups->accs) column.push_back(integer_of(a, acc));
  }
  return std::optional<GroupColumns>(std::move(out));
}

template <std::size_t N>
ExecResult<std::optional<FactorisedResult>> walk_aggregate(const plan::Aggregate& op, const FactorContext& ctx,
                                                           const PlanRunner& run_input) {
  WalkAggregate<N> walks(op, ctx);
  ZORBEL_ASSIGN_OR_RETURN(bool fits, walks.prepare());
  if (!fits) return std::optional<FactorisedResult>();
  if (auto two = walks.two_hops()) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<uint64_t> rows, count_two_hops(ctx.run.snapshot, *two));
    if (rows) {
      ZORBEL_ASSIGN_OR_RETURN(FactorisedResult out, walks.counted(*rows));
      return std::optional<FactorisedResult>(std::move(out));
    }
  }
  if (walks.direct_scan()) {
    ZORBEL_ASSIGN_OR_RETURN(std::unique_ptr<ScanInput> in, walks.scan_input_loading_lists(true));
    return walks.run(*in);
  }
  ZORBEL_ASSIGN_OR_RETURN(FactorisedResult in, run_input(walks.prefix()));
  return walks.run(FactorInput(in));
}

// The outer aggregate of `shape` folded over the groups of its inner one.
template <std::size_t N>
ExecResult<std::optional<FactorisedResult>> fold_walks(const plan::Aggregate& outer, const FoldShape& shape,
                                                       const FactorContext& ctx, const PlanRunner& run_input) {
  WalkAggregate<N> walks(*shape.inner, ctx);
  ZORBEL_ASSIGN_OR_RETURN(bool fits, walks.prepare());
  if (!fits) return std::optional<FactorisedResult>();
  std::optional<GroupColumns> columns;
  if (walks.direct_scan()) {
    ZORBEL_ASSIGN_OR_RETURN(std::unique_ptr<ScanInput> in, walks.scan_input_loading_lists(false));
    ZORBEL_ASSIGN_OR_RETURN(columns, walks.columns(*in));
  } else {
    ZORBEL_ASSIGN_OR_RETURN(FactorisedResult in, run_input(walks.prefix()));
    ZORBEL_ASSIGN_OR_RETURN(columns, walks.columns(FactorInput(in)));
  }
  if (!columns) return std::optional<FactorisedResult>();
  ZORBEL_ASSIGN_OR_RETURN(std::optional<Row> row, fold_groups(outer, shape, *columns, ctx.run.params));
  if (!row) return std::optional<FactorisedResult>();
  static profile::Event folded("walker::aggregate_walks.folded");
  folded.count();
  std::vector<Row> out;
  out.push_back(std::move(*row));
  return std::optional<FactorisedResult>(FactorisedResult::from_rows(std::move(out)));
}

std::size_t with_argument(const plan::Aggregate& op) {
  std::size_t n = 0;
  for (const plan::AggregateItem& a : op.aggregates) n += a.function.argument ? 1 : 0;
  return n;
}

}  // namespace

ExecResult<std::optional<FactorisedResult>> aggregate_walks(const plan::Aggregate& op, const FactorContext& ctx,
                                                            const PlanRunner& run_input) {
  if (std::optional<FoldShape> shape = fold_shape(op)) {
    std::optional<FactorisedResult> folded;
    switch (with_argument(*shape->inner)) {
      case 0: {
        ZORBEL_ASSIGN_OR_RETURN(folded, fold_walks<0>(op, *shape, ctx, run_input));
        break;
      }
      case 1: {
        ZORBEL_ASSIGN_OR_RETURN(folded, fold_walks<1>(op, *shape, ctx, run_input));
        break;
      }
      case 2: {
        ZORBEL_ASSIGN_OR_RETURN(folded, fold_walks<2>(op, *shape, ctx, run_input));
        break;
      }
      case 3: {
        ZORBEL_ASSIGN_OR_RETURN(folded, fold_walks<3>(op, *shape, ctx, run_input));
        break;
      }
      default: break;
    }
    if (folded) return folded;
  }
  switch (with_argument(op)) {
    case 0: return walk_aggregate<0>(op, ctx, run_input);
    case 1: return walk_aggregate<1>(op, ctx, run_input);
    case 2: return walk_aggregate<2>(op, ctx, run_input);
    case 3: return walk_aggregate<3>(op, ctx, run_input);
    default: return std::optional<FactorisedResult>();
  }
}

}  // namespace zorbel::walker
