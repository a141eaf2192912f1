/*
 * Intersects ascending id lists by letting the cursor that is furthest behind jump to the largest
 * current key, round after round, until all keys agree or a list ends. The lists are only pointed
 * to, so they must outlive the join.
 */
#include "query/exec/factor/leapfrog.h"

#include <algorithm>
#include <limits>

namespace zorbel::leapfrog {

namespace {

std::size_t saturating_add(std::size_t a, std::size_t b) {
  // Capped at the maximum, so that an overflowing probe counts as past the end instead of wrapping
  // to a small index.
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

}  // namespace

void seek(LeapfrogCursor& cursor, const NodeId& target) {
  if (cursor.at_end() || !(cursor.key() < target)) return;
  const std::vector<NodeId>& ids = *cursor.ids;
  const std::size_t n = ids.size();
  std::size_t low = cursor.pos;
  std::size_t high = n;
  std::size_t step = 1;
  // Doubles the step until a probe reaches the target or the end; the id at low stays below the
  // target. From position 10 with the answer at 17 it probes 11, 12, 14 and 18, then searches 14
  // up to 18.
  while (true) {
    const std::size_t probe = saturating_add(cursor.pos, step);
    if (probe >= n || !(ids[probe] < target)) {
      high = std::min(probe, n);
      break;
    }
    low = probe;
    step = step > std::numeric_limits<std::size_t>::max() / 2 ? std::numeric_limits<std::size_t>::max() : step * 2;
  }
  auto first = ids.begin() + static_cast<std::ptrdiff_t>(low);
  auto last = ids.begin() + static_cast<std::ptrdiff_t>(high);
  cursor.pos = static_cast<std::size_t>(std::partition_point(first, last, [&](const NodeId& id) { return id < target; }) -
                                        ids.begin());
}

LeapfrogJoin::LeapfrogJoin(const std::vector<const std::vector<NodeId>*>& lists) {
  cursors_.reserve(lists.size());
  for (const std::vector<NodeId>* list : lists) {
    if (list->empty()) {
      at_end_ = true;
      return;
    }
    cursors_.push_back(LeapfrogCursor{list, 0});
  }
  if (cursors_.empty()) {
    at_end_ = true;
    return;
  }
  // Sorting by first key sets up what search() relies on: the cursor before p_ in the ring holds
  // the largest key.
  std::stable_sort(cursors_.begin(), cursors_.end(),
                   [](const LeapfrogCursor& a, const LeapfrogCursor& b) { return a.key() < b.key(); });
  p_ = 0;
  search();
}

void LeapfrogJoin::search() {
  const std::size_t k = cursors_.size();
  while (true) {
    const NodeId x = cursors_[p_].key();
    const NodeId& largest = cursors_[(p_ + k - 1) % k].key();
    // p_ holds the smallest key, so if it equals the largest, all agree. Lists 1 4 7, 2 4 and 4 9
    // meet at 4 after two seeks.
    if (x == largest) {
      found_ = true;
      key_ = x;
      return;
    }
    const NodeId target = largest;
    seek(cursors_[p_], target);
    if (cursors_[p_].at_end()) {
      at_end_ = true;
      found_ = false;
      return;
    }
    p_ = (p_ + 1) % k;
  }
}

void LeapfrogJoin::next() {
  LeapfrogCursor& c = cursors_[p_];
  ++c.pos;
  if (c.at_end()) {
    at_end_ = true;
    found_ = false;
    return;
  }
  // The advanced cursor now holds the largest key, as the others still stand on the match, so its
  // successor takes the turn.
  p_ = (p_ + 1) % cursors_.size();
  search();
}

std::vector<NodeId> intersect(const std::vector<const std::vector<NodeId>*>& lists) {
  std::vector<NodeId> out;
  // A single list is its own intersection; with no lists the join ends at once and the result is
  // empty.
  if (lists.size() == 1) return *lists[0];
  LeapfrogJoin join(lists);
  while (join.found() && !join.at_end()) {
    out.push_back(join.key());
    join.next();
  }
  return out;
}

}  // namespace zorbel::leapfrog
