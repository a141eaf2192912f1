// The walks of two single hops of one edge type in one direction from every
// live node of one label, counted over the numbered adjacency image of that
// type and direction, with which nodes are live under each hop's labels and
// each middle node's live destinations kept beside the image for later
// queries of its manifest version. One pass over the starts' partner lists
// sums the destinations of the middle nodes they reach and marks them; one
// pass over the marks adds the second hop's steps. The steps are those of
// the walk over lists taken whole, whether the kept facts were there
// already or not: a step per start and per edge of it read, and a step per
// distinct live middle node reached and per edge of it read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/values/errors.h"
#include "storage/read/read.h"

namespace zorbel::walker {

struct LabelTwoHops {
  std::string start_label;
  std::string edge_type;
  EdgeDirection direction = EdgeDirection::Out;
  // A middle node counts when live under one of `middle_labels`, a
  // destination when live under one of `end_labels`.
  std::vector<std::string> middle_labels;
  std::vector<std::string> end_labels;
};

struct LabelTwoHopCount {
  uint64_t walks = 0;
  uint64_t steps = 0;
};

// Nothing when the image is switched off or holds tombstones, when the
// memtable holds edges of the type or nodes of any label named, when only
// lookups can tell which nodes are live, or when the starts are no more
// than `few_starts` (the caller counts those otherwise).
ExecResult<std::optional<LabelTwoHopCount>> count_two_hops(const Snapshot& snapshot, const LabelTwoHops& hops,
                                                      std::size_t few_starts);

}  // namespace zorbel::walker
