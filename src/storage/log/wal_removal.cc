#include "storage/log/wal_removal.h"

#include <algorithm>
#include <optional>
#include <span>
#include <unordered_set>

#include "core/parallel_chunks.h"
#include "storage/log/wal.h"

namespace zorbel {

namespace {

// Segments one thread removes at least.
constexpr size_t kSegmentsPerThread = 2;

}  // namespace

StorageStatus delete_unlisted_segments(const NamespaceStore& ns, const ListedSegments& listed, uint64_t bound,
                                       const Manifest& current) {
  std::unordered_set<uint64_t> kept;
  for (const WalSegmentDescriptor& d : current.wal_segments) kept.insert(d.seq);
  std::vector<const ObjectPath*> unlisted;
  for (const auto& [location, seq] : listed) {
    if (seq < bound && !kept.contains(seq)) unlisted.push_back(&location);
  }
  // Removing a large file takes the file system a while, most of it spent
  // apart from the other removals: a few run side by side, each in order.
  std::vector<std::optional<StorageError>> failed(unlisted.size());
  for_each_chunk(unlisted.size(), kSegmentsPerThread, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      auto deleted = ns.store->delete_object(*unlisted[i]);
      if (!deleted.ok() && deleted.error().kind != ObjectStoreError::Kind::NotFound) {
        failed[i] = StorageError::object_store(std::move(deleted).error());
        return;
      }
    }
  });
  for (std::optional<StorageError>& f : failed) {
    if (f) return Err(std::move(*f));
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
