// Counting two-hop walks from degrees alone: the walks a -> b -> c number
// the sum over b of (walks into b) x (walks out of b), and when the edge
// files say how many live edges each node has, and every node at either end
// is known to be there, that sum needs no partner list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "query/exec/values/errors.h"
#include "storage/read/read.h"

namespace zorbel::walker {

// The nodes one position of a walk may be: the live nodes of a label, of
// any label when there is none, or any id at all when unchecked.
struct WalkRole {
  std::optional<std::string> label;
  bool checked = true;
};

struct TwoHops {
  // The start is a scan of its label (of every label in turn when there is
  // none), so an id that is a node of two labels starts two walks.
  WalkRole start;
  std::string first_type;
  EdgeDirection first_way = EdgeDirection::Out;
  WalkRole middle;
  std::string second_type;
  EdgeDirection second_way = EdgeDirection::Out;
  WalkRole end;
};

// The number of walks start -first-> middle -second-> end over live edges
// between live nodes, distinct partners each step, as walking them gives.
// Nothing when the degrees of an edge type cannot be read alone (see
// Snapshot::edge_degrees), when a node with edges of the first step is not
// exactly one started node, when a node reached by the second step is not
// there, when node presence cannot be read, or when the count reaches 2^62.
ExecResult<std::optional<uint64_t>> count_two_hops(const Snapshot& snapshot, const TwoHops& walk);

}  // namespace zorbel::walker
