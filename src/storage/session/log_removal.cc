#include <algorithm>
#include <limits>
#include <utility>

#include "storage/log/memtable_snapshot.h"
#include "storage/log/wal.h"
#include "storage/log/wal_removal.h"
#include "storage/session/ingest.h"

namespace zorbel {

StorageStatus WriterSession::remove_unlisted_log() {
  const Manifest& current = manifest_->manifest;
  const uint64_t bound = next_seq_;
  ZORBEL_ASSIGN_OR_RETURN(ListedSegments listed, list_wal_segments(wal_store_));
  const bool removable = std::any_of(listed.begin(), listed.end(), [&](const auto& segment) {
    return segment.second < bound &&
           std::none_of(current.wal_segments.begin(), current.wal_segments.end(),
                        [&](const WalSegmentDescriptor& d) { return d.seq == segment.second; });
  });
  if (removable && bound != std::numeric_limits<uint64_t>::max()) {
    // The empty segment at the bound keeps the highest number present while
    // the ones below it go; the next commit numbers past it.
    ZORBEL_TRY(put_empty_segment(wal_store_, bound));
    next_seq_ = std::max(next_seq_, bound + 1);
    ZORBEL_TRY(delete_unlisted_segments(wal_store_, listed, bound, current));
  }
  if (current.wal_segments.empty()) {
    // An image stands only on a segment the manifest lists (see
    // storage/log/memtable_snapshot.h): this one never will again.
    auto deleted = store_client_->delete_object(memtable_snapshot_key(manifest_store_));
    if (!deleted.ok() && deleted.error().kind != ObjectStoreError::Kind::NotFound) {
      return Err(StorageError::object_store(std::move(deleted).error()));
    }
  }
  return Ok();
}

}  // namespace zorbel
