// The leapfrog intersection of sorted id lists, with galloping seeks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/node_id.h"

namespace zorbel::leapfrog {

// A read-only view of one ascending, duplicate-free id list and a position.
struct LeapfrogCursor {
  const std::vector<NodeId>* ids = nullptr;
  std::size_t pos = 0;

  bool at_end() const { return pos >= ids->size(); }
  const NodeId& key() const { return (*ids)[pos]; }
};

// Moves the cursor forward to the first id not below `target` (or to the
// end): doubling steps from the current position, then a binary search.
void seek(LeapfrogCursor& cursor, const NodeId& target);

// The intersection of several cursors, yielding common ids in ascending
// order: init, then while found() && !at_end(): key(), next().
class LeapfrogJoin {
 public:
  explicit LeapfrogJoin(const std::vector<const std::vector<NodeId>*>& lists);

  bool at_end() const { return at_end_; }
  bool found() const { return found_; }
  const NodeId& key() const { return key_; }
  void next();

 private:
  void search();

  std::vector<LeapfrogCursor> cursors_;
  std::size_t p_ = 0;
  bool at_end_ = false;
  bool found_ = false;
  NodeId key_;
};

// Every id present in all of `lists` (each ascending, without duplicates),
// ascending. No lists: nothing.
std::vector<NodeId> intersect(const std::vector<const std::vector<NodeId>*>& lists);

// The first position at or after `from` in the ascending `ids` whose id is
// not below `target`: doubling steps, then a binary search.
inline std::size_t gallop(std::span<const NodeId> ids, std::size_t from, const NodeId& target) {
  std::size_t low = from;
  std::size_t step = 1;
  while (low + step < ids.size() && ids[low + step] < target) {
    low += step;
    step *= 2;
  }
  const std::size_t high = std::min(low + step, ids.size());
  auto first = ids.begin() + static_cast<std::ptrdiff_t>(low);
  auto last = ids.begin() + static_cast<std::ptrdiff_t>(high);
  return static_cast<std::size_t>(std::lower_bound(first, last, target) - ids.begin());
}

// The ids present in all of `lists` (each ascending, without duplicates),
// ascending, into `out` (cleared first). Returns the number of entries
// visited, a measure of the work done.
uint64_t intersect_spans(const std::vector<std::span<const NodeId>>& lists, std::vector<NodeId>& out);

}  // namespace zorbel::leapfrog
