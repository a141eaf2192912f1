// Opening a namespace and rebuilding the writer's state from the store.
// WriterSession::open (declared in ingest.h) is defined here.
#pragma once

#include <cstdint>

#include "core/manifest.h"
#include "storage/log/memtable_snapshot.h"

namespace zorbel {

// True when `header` describes a memtable image that `manifest` still
// stands on: the manifest lists the image's segment with the image's lsn.
bool memtable_snapshot_covers(const Manifest& manifest, const MemtableSnapshotHeader& header);

}  // namespace zorbel
