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
//
// This header holds what the set-up, walking and grouping files share: the
// walk's state, its inputs and the values it accumulates.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/exec/eval/expr.h"
#include "query/exec/factor/factor.h"
#include "query/exec/factor/degrees.h"
#include "query/exec/factor/executor.h"
#include "query/exec/factor/fold.h"
#include "query/exec/factor/graph.h"
#include "query/exec/values/value.h"

namespace zorbel::walker::walks_detail {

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
  inline Acc walk(std::size_t i);
  Acc hop(std::size_t i);
  Acc intersect(std::size_t i);
  Acc check(std::size_t i);
  // Whether the node numbered `n` is there for `s`'s directory (false and
  // failed on an error); `node` is set to it when it was looked up.
  inline bool present(const Step& s, const NodeId& id, uint32_t n, bool& exists, const NodeView*& node);
  // The value of tracked aggregate `t` for `node`, bound by `s`; false when
  // it needs the general path.
  bool value_of_node(const Step& s, std::size_t t, const NodeView& node, Value& out) const;
  // What the walks know of the scanned nodes from the start: their
  // numbers, that they are there, and their tracked properties, read in
  // scan order. After the scan has seeded the directories.
  void prime(ScanInput& in);
  // `node`: the node of `id` when known, else null.
  inline bool node_values(const Step& s, const NodeId& id, uint32_t n, const NodeView* node, std::array<Value, N>& out);
  inline void apply(const Step& s, const std::array<Value, N>& values, Acc& sub);
  inline void add(Acc& into, const Acc& x);
  inline void scale(Acc& x, uint64_t m);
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
inline const std::string* property_of(const Expr& expr, const std::string& name) {
  const auto* p = expr.as<expr::Property>();
  if (!p) return nullptr;
  const auto* v = p->access->object.as<expr::Variable>();
  if (!v || v->name.name != name) return nullptr;
  return &p->access->key.name;
}

// Folding the walks below a point into a total, and entering a step: small
// and hot, so every file that walks or groups inlines them.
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

}  // namespace zorbel::walker::walks_detail
