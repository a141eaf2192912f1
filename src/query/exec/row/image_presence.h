// Which nodes of a numbered adjacency image are live under a set of labels,
// learnt from the node files once per manifest version and kept with the
// image's facts for later queries of that version.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "query/exec/values/errors.h"
#include "storage/read/read.h"

namespace zorbel::walker {

// The kept facts' name for a set of labels.
std::string set_key(const std::vector<std::string>& labels);

// Where facts about the nodes of `image` under `labels` are kept: the
// image's own facts hold for its manifest version, so they take facts about
// labels the memtable holds no node of; facts about the others hold for the
// snapshot's memtable copy alone and go to the adjacency cache's facts of
// that copy. Null when there is no room to keep them.
std::shared_ptr<ImageFacts> facts_for(const Snapshot& snapshot, const CsrAdjacency& image,
                                      const std::vector<std::string>& labels);

// Which of the image's nodes are live under one of `labels`, kept or
// learnt (and kept where facts_for says);
// null when only lookups can tell.
ExecResult<std::shared_ptr<const NodeSetBits>> live_bits(const Snapshot& snapshot, const CsrAdjacency& image,
                                                         const std::vector<std::string>& labels);

}  // namespace zorbel::walker
