// Removing sorted files that no manifest references: the uploads of a flush
// that failed, or whose writer died, before its manifest was committed.
//
// Only files listed before a writer claims its epoch are candidates. A file
// present then that the claimed manifest does not reference was uploaded by
// a flush whose commit had not landed before the claim, and such a commit
// can no longer land (the claim fences its writer); sorted files are never
// dropped from a manifest once listed. A flush of a writer that claims
// later uploads its files after the listing, so they are never candidates.
#pragma once

#include <vector>

#include "core/error.h"
#include "core/manifest.h"
#include "storage/store/paths.h"

namespace zorbel {

// Every object below the namespace's "sst" prefix.
StorageResult<std::vector<ObjectPath>> list_sorted_file_objects(const NamespaceStore& ns);

// Deletes each of `listed` that `current` does not reference as a sorted
// file, a bloom side-car or a unique-index side-car. The first failure stops
// the removal and is returned (what is left goes at a later open).
StorageStatus delete_unreferenced_files(const NamespaceStore& ns, const std::vector<ObjectPath>& listed,
                                        const Manifest& current);

}  // namespace zorbel
