// WalkAggregate: aggregation over a trailing run of expansions without a
// factor per walk (see walks.h for what it answers).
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
// The template takes the number of tracked aggregates (those with an
// argument), 0 to 3. Its members are defined by role: walks_setup.cc turns
// the plan into steps, walks_count.cc counts the walks below a node,
// walks_group.cc groups them by key and builds the rows; each instantiates
// the members it defines. The small hot members stand below, inlined by all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "query/exec/eval/expr.h"
#include "query/exec/factor/degrees.h"
#include "query/exec/factor/executor.h"
#include "query/exec/factor/fold.h"
#include "query/exec/factor/graph.h"
#include "query/exec/factor/walks_acc.h"
#include "query/exec/factor/walks_input.h"

namespace zorbel::walker::walks_detail {

using plan::AggregateKind;
using plan::Expand;
using Kind = RuntimeValue::Kind;

// One expansion of the run, as the walks take it.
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
  // it needs the general path. `node` may be null when the argument is the
  // node itself.
  bool value_of_node(const Step& s, std::size_t t, const NodeView* node, Value& out) const;
  // Learns in one pass which nodes of a long list are there for `s`'s
  // directory, of those not known yet (false and failed on an error).
  bool learn_presence(const Step& s, std::span<const NodeId> ids, std::span<const uint32_t> numbers);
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

// Whether `expr` is the variable `name` itself.
inline bool is_variable(const Expr& expr, const std::string& name) {
  const auto* v = expr.as<expr::Variable>();
  return v && v->name.name == name;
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
