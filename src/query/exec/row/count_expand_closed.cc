#include "query/exec/row/count_expand_closed.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/saturating.h"

namespace zorbel::walker {
namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// The node numbers ascending by the length of their list in `lists`, ties
// by number; and each number's place in that order.
void order_by_length(const WalkGraph::Partners& lists, uint32_t n, std::vector<uint32_t>& order,
                     std::vector<uint32_t>& place) {
  std::vector<uint32_t> length(n);
  uint32_t longest = 0;
  for (uint32_t x = 0; x < n; ++x) {
    length[x] = static_cast<uint32_t>(lists.of(x).size());
    longest = std::max(longest, length[x]);
  }
  std::vector<uint32_t> first(static_cast<std::size_t>(longest) + 2, 0);
  for (uint32_t x = 0; x < n; ++x) ++first[length[x] + 1];
  for (std::size_t d = 1; d < first.size(); ++d) first[d] += first[d - 1];
  order.assign(n, 0);
  place.assign(n, 0);
  for (uint32_t x = 0; x < n; ++x) {
    const uint32_t at = first[length[x]]++;
    order[at] = x;
    place[x] = at;
  }
}

// Steps are handed to the budget in batches of about this many.
constexpr uint64_t kStepBatch = 1 << 16;

}  // namespace

ExecResult<ClosedCount> count_closed_pairs(const WalkGraph& graph, std::size_t first, std::size_t second,
                                           std::size_t first_live, std::size_t second_live,
                                           std::span<const uint64_t> starts, WorkBudget* work) {
  const auto n = static_cast<uint32_t>(graph.size());
  const WalkGraph::Partners hop(graph, first), lists(graph, second);
  const WalkGraph::Presence live_b(graph, first_live), live_c(graph, second_live);
  std::vector<uint32_t> order, place;
  order_by_length(lists, n, order, place);
  const auto weight = [&](uint32_t x) -> uint64_t { return x < starts.size() ? starts[x] : 0; };

  // The pairs left for a later node: per node the first, per pair the next
  // and its start.
  std::vector<uint32_t> head(n, kNone), next, left;
  // Per node: one more than the number of the node whose partners it is
  // among, when that node is being taken.
  std::vector<uint32_t> mark(n, 0);
  ClosedCount total;
  uint64_t pending = 0;
  const auto matches = [&](std::span<const uint32_t> scanned, uint32_t stamp) {
    uint64_t found = 0;
    for (uint32_t c : scanned) found += (mark[c] == stamp && live_c.live(c)) ? 1 : 0;
    return found;
  };
  for (uint32_t x : order) {
    const uint64_t w = weight(x);
    if (w == 0 && head[x] == kNone) continue;
    const uint32_t stamp = x + 1;
    const std::span<const uint32_t> own = lists.of(x);
    for (uint32_t c : own) mark[c] = stamp;
    uint64_t steps = 1 + own.size();
    if (w != 0) {
      const std::span<const uint32_t> bs = hop.of(x);
      steps += bs.size();
      uint64_t found = 0;
      for (uint32_t b : bs) {
        if (!live_b.live(b)) continue;
        if (place[b] <= place[x]) {
          const std::span<const uint32_t> theirs = lists.of(b);
          steps += theirs.size();
          found += matches(theirs, stamp);
        } else {
          next.push_back(head[b]);
          left.push_back(x);
          head[b] = static_cast<uint32_t>(left.size() - 1);
        }
      }
      total.walks = saturating_add(total.walks, saturating_mul(w, found));
    }
    for (uint32_t p = head[x]; p != kNone; p = next[p]) {
      const uint32_t a = left[p];
      const std::span<const uint32_t> theirs = lists.of(a);
      steps += 1 + theirs.size();
      total.walks = saturating_add(total.walks, saturating_mul(weight(a), matches(theirs, stamp)));
    }
    total.steps = saturating_add(total.steps, steps);
    pending += steps;
    if (work != nullptr && pending >= kStepBatch) {
      ZORBEL_TRY(work->add(pending));
      pending = 0;
    }
  }
  if (work != nullptr && pending > 0) ZORBEL_TRY(work->add(pending));
  return total;
}

}  // namespace zorbel::walker
