// Removing log segments that no manifest can list any more.
//
// A segment matters only while the current manifest lists it. A flush turns
// the segments it drops into sorted files, and a commit that failed leaves
// one that no manifest ever lists: both can go. What must never happen is
// deleting a segment that a writer opened later wrote under the same
// number. Writers number their segments past the highest one present when
// they open (and past every one they wrote since), so removals keep the
// highest number present from ever going down: every removal first makes
// sure a segment numbered at or above its bound exists, and deletes only
// segments numbered below that bound which it saw present. A segment a
// later writer numbered past that bound is then never among them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/manifest.h"
#include "storage/store/paths.h"

namespace zorbel {

using ListedSegments = std::vector<std::pair<ObjectPath, uint64_t>>;

// Deletes each of `listed` numbered below `bound` that `current` does not
// list, a few at a time side by side (the order of the deletions does not
// matter). The caller guarantees that a segment numbered at or above
// `bound` exists and that no manifest after `current` lists a segment below
// `bound` that `current` does not. A segment already gone is not an error;
// a failure stops the deletions that would follow it on its thread, and the
// failure of the lowest-numbered segment is returned (what is left goes at
// a later removal).
StorageStatus delete_unlisted_segments(const NamespaceStore& ns, const ListedSegments& listed, uint64_t bound,
                                       const Manifest& current);

// Puts an empty segment (no records) create-only as segment `seq`: it holds
// the highest number present in place of the segments deleted below it. A
// segment already there under that number serves as well and is not an
// error.
StorageStatus put_empty_segment(const NamespaceStore& ns, uint64_t seq);

}  // namespace zorbel
