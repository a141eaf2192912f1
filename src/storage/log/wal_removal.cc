#include "storage/log/wal_removal.h"

#include <algorithm>
#include <span>
#include <unordered_set>

#include "storage/log/wal.h"

namespace zorbel {

StorageStatus delete_unlisted_segments(const NamespaceStore& ns, const ListedSegments& listed, uint64_t bound,
                                       const Manifest& current) {
  std::unordered_set<uint64_t> kept;
  for (const WalSegmentDescriptor& d : current.wal_segments) kept.insert(d.seq);
  for (const auto& [location, seq] : listed) {
    if (seq >= bound || kept.contains(seq)) continue;
    auto deleted = ns.store->delete_object(location);
    if (!deleted.ok() && deleted.error().kind != ObjectStoreError::Kind::NotFound) {
      return Err(StorageError::object_store(std::move(deleted).error()));
    }
  }
  return Ok();
}

StorageStatus put_empty_segment(const NamespaceStore& ns, uint64_t seq) {
  ZORBEL_ASSIGN_OR_RETURN(Bytes bytes, encode_wal_segment(std::span<const WalRecord>()));
  auto put = put_wal_segment(ns, seq, std::move(bytes));
  if (!put.ok() && put.error().kind() != StorageError::Kind::Precondition) return Err(std::move(put).error());
  return Ok();
}

}  // namespace zorbel
