// Taking a namespace's manifest as its writer when a session opens.
#pragma once

#include "storage/log/manifest.h"
#include "storage/store/paths.h"

namespace zorbel {

// Loads the current manifest and claims the next writer epoch, or
// bootstraps a namespace that has never been written. Every contender of
// several opens running at once succeeds: a bootstrap or a claim that
// another open beat is followed by a claim past it.
//
// A namespace is bootstrapped only when it holds nothing but, at most, the
// genesis body of an interrupted bootstrap. A missing pointer over any
// other object (log segments, sorted files, later bodies) is refused with
// Corrupted naming the pointer: the pointer alone says which body is
// current, and opening such a namespace empty would hide its history. A
// pointer whose body is missing is refused with Corrupted naming the body.
StorageResult<EpochClaim> take_writer_manifest(const NamespaceStore& ns);

}  // namespace zorbel
