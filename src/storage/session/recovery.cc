#include "storage/session/recovery.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/parallel_chunks.h"
#include "core/record_blocks.h"
#include "core/wal_entry.h"
#include "storage/session/ingest.h"
#include "storage/log/manifest.h"
#include "storage/log/wal.h"
#include "storage/log/unreferenced_files.h"
#include "storage/log/wal_removal.h"
#include "storage/log/writer_manifest.h"

namespace zorbel {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// Opens whose claimed manifest lost a segment to a later writer claim again;
// each such loss means another open won meanwhile.
constexpr int kOpenAttempts = 8;

struct Recovered {
  Memtable memtable;
  uint64_t floor = 0;    // lsn of the memtable image; records at or below it are in
  uint64_t max_lsn = 0;  // highest lsn seen
};

// Loads the memtable image when there is one and the manifest still stands
// on it.
StorageStatus load_memtable_snapshot(const NamespaceStore& store, const Manifest& manifest,
                                     Recovered& out) {
  auto got = store.store->get(memtable_snapshot_key(store));
  if (!got.ok()) {
    if (got.error().kind == ObjectStoreError::Kind::NotFound) return Ok();
    return Err(StorageError::object_store(std::move(got).error()));
  }
  auto decoded = decode_memtable_snapshot(got->bytes);
  if (!decoded.ok()) {
    return Err(StorageError::invariant("decoding memtable snapshot: " + decoded.error()));
  }
  if (!decoded->memtable || !memtable_snapshot_covers(manifest, decoded->header)) return Ok();
  out.memtable = std::move(*decoded->memtable);
  out.floor = decoded->header.lsn;
  out.max_lsn = std::max(out.max_lsn, out.floor);
  return Ok();
}

// Records of a segment decoded side by side, in parts of this many.
constexpr size_t kReplayPartRecords = 16384;

// The inserts of one part of a segment's records, or the failure of its
// first record that does not decode.
struct ReplayPart {
  std::vector<PendingInsert> inserts;
  std::optional<StorageError> error;
  uint64_t max_lsn = 0;
};

// Decodes `records`, a run of segment `d`'s, those above `floor`.
// Their values are copied out of the segment into small shared blocks:
// held as slices of it, one entry that the later segments did not replace
// would keep the whole segment.
void decode_replay_part(const WalSegmentDescriptor& d, std::span<const WalRecord> records, uint64_t floor,
                        ReplayPart& out) {
  RecordBlocks blocks;
  out.inserts.reserve(records.size());
  for (const WalRecord& record : records) {
    if (record.lsn <= floor) continue;
    auto entry = decode_wal_entry_view(record.payload.view());
    if (!entry.ok()) {
      out.error = StorageError::invariant("decoding WalEntry: " + entry.error().message);
      return;
    }
    if (entry->lsn != record.lsn) {
      out.error = StorageError::corrupted(
          d.path, "wal segment " + std::to_string(d.seq) + ": WalEntry.lsn=" + std::to_string(entry->lsn) +
                      " differs from WalRecord.lsn=" + std::to_string(record.lsn));
      return;
    }
    std::optional<Bytes> payload;
    if (entry->payload) payload = blocks.keep(*entry->payload);
    out.inserts.push_back(PendingInsert{std::move(entry->key), record.lsn, std::move(payload)});
    out.max_lsn = std::max(out.max_lsn, record.lsn);
  }
}

// Replays the manifest's segments above the floor into the memtable.
StorageStatus replay_wal(const NamespaceStore& wal_store, const Manifest& manifest,
                         Recovered& out) {
  std::vector<WalSegmentDescriptor> segments = manifest.wal_segments;
  std::stable_sort(segments.begin(), segments.end(),
                   [](const auto& a, const auto& b) { return a.seq < b.seq; });
  for (const WalSegmentDescriptor& d : segments) {
    if (d.last_lsn <= out.floor) continue;
    ZORBEL_ASSIGN_OR_RETURN(WalBatch batch, decode_wal_segment(wal_store, d.seq));
    const uint64_t body_last = batch.records.empty() ? 0 : batch.records.back().lsn;
    if (body_last != d.last_lsn) {
      return Err(StorageError::corrupted(
          d.path, "wal segment " + std::to_string(d.seq) + " declared last_lsn=" +
                      std::to_string(d.last_lsn) + " in manifest but body carries last_lsn=" +
                      std::to_string(body_last)));
    }
    // The parts are decoded at once and go into the memtable together, in
    // order, as one insert after the other would leave it; the first record
    // that does not decode fails the replay.
    const std::span<const WalRecord> records(batch.records);
    std::vector<ReplayPart> parts((records.size() + kReplayPartRecords - 1) / kReplayPartRecords);
    for_each_chunk(parts.size(), 1, [&](size_t begin, size_t end) {
      for (size_t p = begin; p < end; ++p) {
        const size_t first = p * kReplayPartRecords;
        decode_replay_part(d, records.subspan(first, std::min(kReplayPartRecords, records.size() - first)),
                           out.floor, parts[p]);
      }
    });
    for (ReplayPart& part : parts) {
      if (part.error) return Err(std::move(*part.error));
    }
    batch = WalBatch();
    size_t count = 0;
    for (const ReplayPart& part : parts) count += part.inserts.size();
    std::vector<PendingInsert> inserts;
    inserts.reserve(count);
    for (ReplayPart& part : parts) {
      out.max_lsn = std::max(out.max_lsn, part.max_lsn);
      std::move(part.inserts.begin(), part.inserts.end(), std::back_inserter(inserts));
      part.inserts = std::vector<PendingInsert>();
    }
    out.memtable.apply(std::span(inserts));
  }
  return Ok();
}

// Whether the pointer has moved past `claimed` (a failed load says no).
bool pointer_moved(const NamespaceStore& store, const ManifestPointer& claimed) {
  auto now = load_manifest(store);
  return now.ok() && now->pointer.version != claimed.version;
}

}  // namespace

bool memtable_snapshot_covers(const Manifest& manifest, const MemtableSnapshotHeader& header) {
  return std::any_of(manifest.wal_segments.begin(), manifest.wal_segments.end(),
                     [&](const WalSegmentDescriptor& d) {
                       return d.seq == header.wal_seq && d.last_lsn == header.lsn;
                     });
}

StorageResult<std::unique_ptr<WriterSession>> WriterSession::open(const NamespaceStore& store) {
  return open(store, SessionSettings::from_process_env());
}

StorageResult<std::unique_ptr<WriterSession>> WriterSession::open(
    const NamespaceStore& store, const SessionSettings& settings) {
  std::unique_ptr<WriterSession> s(new WriterSession());
  s->manifest_store_ = store;
  s->wal_store_ = store;
  s->store_client_ = store.store;

  Recovered recovered;
  StorageResult<ListedSegments> before_claim = ListedSegments();
  StorageResult<std::vector<ObjectPath>> files_before_claim = std::vector<ObjectPath>();
  for (int attempt = 1;; ++attempt) {
    // What was present before the claim bounds what the claimed manifest
    // makes removable (see below).
    before_claim = list_wal_segments(store);
    files_before_claim = list_sorted_file_objects(store);
    ZORBEL_ASSIGN_OR_RETURN(EpochClaim claim, take_writer_manifest(store));
    s->manifest_ = std::make_shared<const ManifestHandle>(std::move(claim.handle));
    s->writer_id_ = claim.writer_id;
    s->epoch_ = claim.epoch;
    recovered = Recovered();
    ZORBEL_TRY(load_memtable_snapshot(store, s->manifest_->manifest, recovered));
    StorageStatus replayed = replay_wal(s->wal_store_, s->manifest_->manifest, recovered);
    if (replayed.ok()) break;
    // A segment the claimed manifest lists is gone: a writer that opened
    // after this claim flushed and removed it. Its manifest holds what the
    // segment held, so claim again past it; otherwise the error stands.
    if (attempt == kOpenAttempts || !replayed.error().is_not_found() ||
        !pointer_moved(store, s->manifest_->pointer)) {
      return Err(std::move(replayed).error());
    }
  }
  const Manifest& manifest = s->manifest_->manifest;

  uint64_t highest = recovered.max_lsn;
  for (const SstDescriptor& sst : manifest.ssts) highest = std::max(highest, sst.max_lsn);
  s->next_lsn_ = highest == kMax ? kMax : highest + 1;

  // The store's listing, not the manifest, decides: numbers of segments that
  // failed commits left behind are not reused.
  ZORBEL_ASSIGN_OR_RETURN(auto listed, list_wal_segments(s->wal_store_));
  s->next_seq_ = listed.empty() ? 1
                     : listed.back().second == kMax ? kMax
                                                    : listed.back().second + 1;

  // Segments present before the claim that the claimed manifest does not
  // list (dropped by a flush whose removal did not run, or left by failed
  // commits) are never listed again. Every one below the highest of them
  // goes: writers that open later number theirs past that one, which stays.
  // A failure here leaves them for a later removal.
  if (before_claim.ok() && !before_claim->empty()) {
    (void)delete_unlisted_segments(s->wal_store_, *before_claim, before_claim->back().second, manifest);
  }
  // Likewise the uploads of flushes that never committed (see
  // storage/log/unreferenced_files.h).
  if (files_before_claim.ok()) (void)delete_unreferenced_files(store, *files_before_claim, manifest);

  if (settings.adjacency) {
    s->adjacency_cache_ = std::make_shared<AdjacencyCache>(settings.adjacency_budget_bytes);
  }
  if (settings.node_cache) {
    s->node_cache_ = std::make_shared<NodeCache>(settings.node_cache_budget_bytes);
  }
  if (settings.sst_cache) s->sst_cache_ = SstCache::create(settings.sst_cache_budget_bytes);
  // Spare result buffers, the layouts of memtable copies and large log
  // buffers are kept within the sorted-file cache's budget; without that
  // cache, none are kept.
  s->kept_budget_ = s->sst_cache_ ? s->sst_cache_->budget() : std::make_shared<CacheBudget>(0);
  s->spare_buffers_ = SpareBuffers::make(s->kept_budget_);
  s->memtable_node_runs_ = std::make_shared<MemtableNodeRuns>(s->kept_budget_);
  s->memtable_ = std::move(recovered.memtable);
  s->publish_memtable();
  s->unique_index_cache_ = std::make_shared<UniquePropertyIndexCache>();
  s->snapshot_every_ = settings.memtable_snapshot_every;
  return s;
}

}  // namespace zorbel
