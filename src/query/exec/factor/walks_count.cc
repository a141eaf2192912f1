// Counting the walks below a bound node: hops along partner lists, checks
// for edges back to bound nodes, and intersections of sorted lists.
#include <algorithm>
#include <span>

#include "query/exec/factor/walks_aggregate.h"
#include "query/exec/factor/leapfrog.h"

namespace zorbel::walker::walks_detail {

// The presence memo is asked before the directory, so a node answered once is not searched for
// again. A memo hit leaves `found` null even for a node that exists, so a caller needing its
// properties has to fetch it itself. False means a recorded error; a missing node is true with
// `exists` false.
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
    // `known_node` is null after a presence memo hit, so the directory is searched here, unless
    // the aggregate takes the node itself and needs no properties.
    ExecResult<const NodeView*> node = known_node;
    const bool itself = is_variable(*op_.aggregates[tracked_items_[t]].function.argument, s.dst_name);
    if (!known_node && !itself) node = s.directory->find(id);
    if (!node.ok()) {
      fail(std::move(node).error());
      return false;
    }
    if (*node == nullptr && !itself) return false;
    Value value;
    if (!value_of_node(s, t, *node, value)) return false;
    memo.insert(n, value);
    out[t] = value;
  }
  return true;
}

// `node` may be null only when the argument is the node itself, since the other branches read
// through it. False leaves no error behind; the caller decides whether to give up.
template <std::size_t N>
bool WalkAggregate<N>::value_of_node(const Step& s, std::size_t t, const NodeView* node, Value& out) const {
  const plan::AggregateItem& item = op_.aggregates[tracked_items_[t]];
  if (is_variable(*item.function.argument, s.dst_name)) {
    // The node itself: never null, and no integer to sum.
    out = Value{};
    out.nonnull = true;
    return item.function.kind != AggregateKind::Sum;
  }
  // Starting from null makes a property the node lacks count as a null value, not as a failure.
  EvalResult<RuntimeValue> v = RuntimeValue::null();
  if (const std::string* key = property_of(*item.function.argument, s.dst_name)) {
    // A property of the node: read without building the node's value.
    auto it = node->properties.find(*key);
    if (it != node->properties.end()) v = runtime_value_from_property(it->second);
  } else {
    Row row;
    row.emplace(s.dst_name, RuntimeValue::node(property_entries(NodeView(*node))));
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

// All of the `sub.rows` walks below pass through this node, so its value counts once for each: -7
// with 3 rows gives nonnull 3, magnitude 21 and sum -21. The fields are assigned, not added to,
// because a tracked aggregate is listed at one step only. A null value leaves them untouched while
// the rows still count.
template <std::size_t N>
void WalkAggregate<N>::apply(const Step& s, const std::array<Value, N>& values, Acc& sub) {
  for (std::size_t t : s.node_tracked) {
    const Value& v = values[t];
    Tracked& tr = sub.tracked[t];
    if (!v.nonnull) continue;
    tr.nonnull = sub.rows;
    // Negated in 128 bits, since the lowest int64 has no positive counterpart in 64. The narrowing
    // casts below depend on the limit test coming first.
    const Wide magnitude = (v.integer < 0 ? Wide(-static_cast<__int128>(v.integer)) : Wide(v.integer)) * sub.rows;
    if (magnitude >= kLimit) {
      stop();
      continue;
    }
    tr.magnitude = static_cast<uint64_t>(magnitude);
    tr.sum = static_cast<int64_t>(static_cast<__int128>(v.integer) * static_cast<__int128>(sub.rows));
  }
}

// Fills the presence memo for a long list with one request, so that the calls to present that
// follow find their answers there. True does not promise that anything was learnt; what is still
// unknown is looked up singly. False means an error was recorded.
template <std::size_t N>
bool WalkAggregate<N>::learn_presence(const Step& s, std::span<const NodeId> ids, std::span<const uint32_t> numbers) {
  // Short lists are looked up one by one, and a directory that holds the
  // nodes' properties looks them up for their values anyway.
  constexpr std::size_t kAtOnce = 64;
  if (ids.size() < kAtOnce || s.directory->complete() || s.directory->with_properties()) return true;
  std::vector<NodeId> unknown;
  std::vector<uint32_t> unknown_numbers;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (s.presence->find(numbers[k])) continue;
    unknown.push_back(ids[k]);
    unknown_numbers.push_back(numbers[k]);
  }
  // The threshold applies again to what the memo lacks: of 100 partners with 50 known, the other
  // 50 are left to single lookups.
  if (unknown.size() < kAtOnce) return true;
  auto there = s.directory->present(unknown);
  if (!there.ok()) {
    fail(std::move(there).error());
    return false;
  }
  if (!*there) return true;
  for (std::size_t k = 0; k < unknown.size(); ++k) s.presence->insert(unknown_numbers[k], (**there)[k] ? 1 : 0);
  return true;
}

// Binds each partner of the source in turn to the step's slot, lets walk count what follows from
// there, weighs in the node's values and adds up the results. An empty result also comes back
// after an error or a stop, so zero rows mean "no walks" only once both have been ruled out.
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
    // The whole list is charged before it is read, partners answered from the memo included.
    visits_ += ids.size();
    if (visits_ > kMaxVisits) stop();
    if (s.directory && !learn_presence(s, ids, numbers)) return {};
    // Memo entries are read in the order of the list, at random places.
    constexpr std::size_t kAhead = 8;
    if (s.keep_reached) {
      // The first eight entries are fetched here and the loop then stays eight ahead: with 20
      // partners, k = 0 asks for entry 8 and k = 11 for entry 19.
      for (std::size_t k = 0; k < std::min(kAhead, ids.size()); ++k) reached.prefetch(numbers[k]);
    }
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (stopped()) return {};
      const uint32_t n = numbers[k];
      if (s.keep_reached && k + kAhead < ids.size()) reached.prefetch(numbers[k + kAhead]);
      if (s.keep_reached) {
        // A remembered result already has the node's values applied, and is empty for a missing
        // node, so a hit skips the lookups as well as the walk.
        if (const Acc* hit = reached.find(n)) {
          add(total, *hit);
          continue;
        }
      }
      Acc sub;
      // Without a directory, every partner is taken to exist.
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
      // After a stop `sub` may be incomplete, and keeping it would pass it off as the node's full
      // count.
      if (s.keep_reached && !stopped()) reached.insert(n, sub);
      add(total, sub);
    }
  }
  return total;
}

// Settles this step and all checks after it at once: a node in every list closes one walk. It
// never calls walk, so it relies on prepare having marked the step only when each later step is a
// single-list check ending at this step's node.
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
      // These lists come as bare ids, while the memos are keyed by number. A known id gets its old
      // number back, a new one the next free number.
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

// Binds nothing; it multiplies the walks below by the number of matching edges. If two of the
// lists hold the destination, m is 2 and each walk counts twice. For a null destination, lists of
// 3 and 4 partners give m = 7. The binary search needs the lists in ascending order.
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
  // Nothing matches, so the steps below need not be walked.
  if (m == 0) return {};
  Acc sub = walk(i + 1);
  scale(sub, m);
  return sub;
}

// The members defined here that other files call, for every number of
// tracked aggregates.
#define ZORBEL_WALK_COUNT_MEMBERS(N)                                                                   \
  template bool WalkAggregate<N>::value_of_node(const Step&, std::size_t, const NodeView*, Value&) const; \
  template WalkAggregate<N>::Acc WalkAggregate<N>::hop(std::size_t);                                      \
  template WalkAggregate<N>::Acc WalkAggregate<N>::intersect(std::size_t);                                \
  template WalkAggregate<N>::Acc WalkAggregate<N>::check(std::size_t);
// The bodies live in this file, so a value of N used elsewhere needs its line here to link.
ZORBEL_WALK_COUNT_MEMBERS(0)
ZORBEL_WALK_COUNT_MEMBERS(1)
ZORBEL_WALK_COUNT_MEMBERS(2)
ZORBEL_WALK_COUNT_MEMBERS(3)
#undef ZORBEL_WALK_COUNT_MEMBERS

}  // namespace zorbel::walker::walks_detail
