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

// Whether the memtable holds nodes of one of `labels`. The image's facts
// are kept per manifest version, so facts about such labels hold for one
// snapshot alone and are not kept.
bool any_in_memtable(const Snapshot& snapshot, const std::vector<std::string>& labels);

// Which of the image's nodes are live under one of `labels`, kept or
// learnt (and kept unless the memtable holds nodes of one of them);
// null when only lookups can tell.
ExecResult<std::shared_ptr<const NodeSetBits>> live_bits(const Snapshot& snapshot, const CsrAdjacency& image,
                                                         const std::vector<std::string>& labels);

}  // namespace zorbel::walker
