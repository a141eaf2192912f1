#include "storage/ingest.h"

#include <algorithm>
#include <future>
#include <limits>
#include <set>
#include <utility>

#include "storage/memtable_snapshot.h"

namespace zorbel {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t saturating_inc(uint64_t n) { return n == kMax ? n : n + 1; }

}  // namespace

WriterSession::WriterSession() : io_(std::make_unique<ThreadPool>(1)) {}

WriterSession::~WriterSession() = default;

uint64_t WriterSession::take_lsn() {
  const uint64_t lsn = next_lsn_;
  next_lsn_ = saturating_inc(next_lsn_);
  return lsn;
}

StorageStatus WriterSession::stage(WalEntry entry, MemKey key, uint64_t lsn,
                                   std::optional<Bytes> payload) {
  staged_log_.append(entry, wal_.records);
  pending_.push_back(PendingInsert{std::move(key), lsn, std::move(payload)});
  return Ok();
}

StorageResult<uint64_t> WriterSession::upsert_node(std::string label, const NodeId& id,
                                                   const NodeWriteRecord& record) {
  const uint64_t lsn = take_lsn();
  ZORBEL_ASSIGN_OR_RETURN(Bytes payload, encode_write_record(record));
  MemKey key = MemKey::node(std::move(label), id);
  WalEntry entry{key, WalUpsert{payload}, lsn};
  ZORBEL_TRY(stage(std::move(entry), std::move(key), lsn, std::move(payload)));
  return lsn;
}

StorageResult<uint64_t> WriterSession::upsert_edge(std::string edge_type, const NodeId& src,
                                                   const NodeId& dst,
                                                   const EdgeWriteRecord& record) {
  const uint64_t lsn = take_lsn();
  ZORBEL_ASSIGN_OR_RETURN(Bytes payload, encode_write_record(record));
  MemKey key = MemKey::edge(std::move(edge_type), src, dst);
  WalEntry entry{key, WalUpsert{payload}, lsn};
  ZORBEL_TRY(stage(std::move(entry), std::move(key), lsn, std::move(payload)));
  return lsn;
}

StorageResult<uint64_t> WriterSession::tombstone_node(std::string label, const NodeId& id) {
  const uint64_t lsn = take_lsn();
  MemKey key = MemKey::node(std::move(label), id);
  WalEntry entry{key, WalTombstone{}, lsn};
  ZORBEL_TRY(stage(std::move(entry), std::move(key), lsn, std::nullopt));
  return lsn;
}

StorageResult<uint64_t> WriterSession::tombstone_edge(std::string edge_type, const NodeId& src,
                                                      const NodeId& dst) {
  const uint64_t lsn = take_lsn();
  MemKey key = MemKey::edge(std::move(edge_type), src, dst);
  WalEntry entry{key, WalTombstone{}, lsn};
  ZORBEL_TRY(stage(std::move(entry), std::move(key), lsn, std::nullopt));
  return lsn;
}

Manifest WriterSession::with_wal_segment(uint64_t seq, uint64_t last_lsn) const {
  Manifest next = next_manifest(manifest_->manifest, writer_id_);
  next.wal_segments.push_back(
      WalSegmentDescriptor{seq, wal_segment_key(wal_store_, seq).text(), last_lsn});
  return next;
}

StorageResult<ManifestPointer> WriterSession::write_body(Manifest& next) {
  const WriterIdentity me{writer_id_, epoch_};
  if (manifest_->manifest.epoch > epoch_) {
    return Err(StorageError::fenced(epoch_, manifest_->manifest.epoch));
  }
  // A body that an earlier failed attempt of this batch left at the next
  // version is not part of the namespace while the pointer still names our
  // base; the body goes to the first free version after it.
  return write_manifest_body_past_orphans(manifest_store_, me, *manifest_, next);
}

StorageResult<WriterSession::Installed> WriterSession::install_batch(uint64_t last_lsn) {
  if (retrying_) {
    // An earlier attempt may have written its segment: start past every
    // listed one instead of colliding with it.
    ZORBEL_ASSIGN_OR_RETURN(auto listed, list_wal_segments(wal_store_));
    if (!listed.empty()) {
      wal_.next_seq = std::max(wal_.next_seq, saturating_inc(listed.back().second));
    }
  }
  const uint64_t seq = wal_.next_seq;
  Manifest next = with_wal_segment(seq, last_lsn);
  // The segment and the body are written at the same time; both run to
  // completion before either outcome is looked at.
  std::future<StorageResult<ObjectPath>> segment =
      io_->submit([this] { return write_wal_segment(wal_store_, wal_); });
  StorageResult<ManifestPointer> body = write_body(next);
  StorageResult<ObjectPath> written = segment.get();

  if (!written.ok()) {
    if (written.error().kind() == StorageError::Kind::Precondition) {
      return install_after_segment_race(last_lsn);
    }
    return Err(std::move(written).error());
  }
  if (!body.ok()) return Err(std::move(body).error());
  const WriterIdentity me{writer_id_, epoch_};
  ZORBEL_ASSIGN_OR_RETURN(
      ManifestHandle handle,
      cas_manifest_pointer(manifest_store_, me, *manifest_, std::move(next), std::move(*body)));
  return Installed{std::move(handle), seq};
}

StorageResult<WriterSession::Installed> WriterSession::install_after_segment_race(
    uint64_t last_lsn) {
  // Segment `seq` exists: another writer took the number (or an earlier
  // attempt of this batch wrote it). Move past every listed segment, then
  // write the body naming the new number before the segment itself.
  const uint64_t seq = wal_.next_seq;
  ZORBEL_ASSIGN_OR_RETURN(auto listed, list_wal_segments(wal_store_));
  uint64_t fresh = saturating_inc(seq);
  if (!listed.empty()) fresh = std::max(fresh, saturating_inc(listed.back().second));
  wal_.next_seq = fresh;

  auto attempt = [&]() -> StorageResult<Installed> {
    Manifest next = with_wal_segment(fresh, last_lsn);
    ZORBEL_ASSIGN_OR_RETURN(ManifestPointer pointer, write_body(next));
    ZORBEL_TRY(write_wal_segment(wal_store_, wal_));
    const WriterIdentity me{writer_id_, epoch_};
    ZORBEL_ASSIGN_OR_RETURN(
        ManifestHandle handle,
        cas_manifest_pointer(manifest_store_, me, *manifest_, std::move(next), std::move(pointer)));
    return Installed{std::move(handle), fresh};
  };
  StorageResult<Installed> installed = attempt();
  if (!installed.ok()) wal_.next_seq = seq;
  return installed;
}

StorageResult<std::optional<CommitReceipt>> WriterSession::commit_batch() {
  staged_log_.seal(wal_.records);
  if (wal_.records.empty()) return std::optional<CommitReceipt>();
  const uint64_t last_lsn = wal_.records.back().lsn;
  const uint64_t count = wal_.records.size();

  StorageResult<Installed> attempt = install_batch(last_lsn);
  retrying_ = !attempt.ok();
  if (!attempt.ok()) return Err(std::move(attempt).error());
  Installed installed = std::move(attempt).value();

  for (PendingInsert& p : pending_) memtable_.insert(std::move(p.key), p.lsn, std::move(p.payload));
  release_batch();
  wal_.next_seq = saturating_inc(installed.seq);
  const uint64_t version = installed.handle.manifest.version;
  manifest_ = std::make_shared<const ManifestHandle>(std::move(installed.handle));
  publish_memtable();
  commits_since_snapshot_ = saturating_inc(commits_since_snapshot_);
  if (snapshot_every_ != 0 && commits_since_snapshot_ >= snapshot_every_) {
    write_memtable_snapshot(last_lsn, installed.seq);
  }
  return std::optional<CommitReceipt>(CommitReceipt{installed.seq, last_lsn, count, version});
}

void WriterSession::release_batch() {
  // After a large batch the lists give their memory back; small ones keep
  // it for the next batch.
  constexpr size_t kKeep = 4096;
  if (pending_.capacity() > kKeep) {
    std::vector<PendingInsert>().swap(pending_);
  } else {
    pending_.clear();
  }
  if (wal_.records.capacity() > kKeep) {
    std::vector<WalRecord>().swap(wal_.records);
  } else {
    wal_.records.clear();
  }
}

void WriterSession::write_memtable_snapshot(uint64_t last_lsn, uint64_t wal_seq) {
  Bytes image = encode_memtable_snapshot(last_lsn, wal_seq, memtable_.entries());
  auto put = store_client_->put(memtable_snapshot_key(manifest_store_), std::move(image),
                                PutOptions::overwrite());
  // A failed put only means a longer replay at the next open; the next
  // commit tries again.
  if (put.ok()) commits_since_snapshot_ = 0;
}

void WriterSession::publish_memtable() { published_ = memtable_.entries(); }

void WriterSession::replace_manifest(ManifestHandle handle) {
  manifest_ = std::make_shared<const ManifestHandle>(std::move(handle));
}

Memtable WriterSession::take_memtable() {
  Memtable taken = std::move(memtable_);
  memtable_ = Memtable();
  return taken;
}

std::vector<std::string> WriterSession::all_edge_types() const {
  std::set<std::string> types;
  for (const auto& [name, def] : manifest_->manifest.schema.edge_types) types.insert(name);
  for (const SstDescriptor& sst : manifest_->manifest.ssts) {
    if (sst.kind == SstKind::EdgesFwd || sst.kind == SstKind::EdgesInv) types.insert(sst.scope);
  }
  // Edge keys sort by type first: visit one key per type, then seek past it
  // (the type followed by a NUL byte is the least text above the type).
  const MemtableEntries& entries = memtable_.entries();
  for (auto c = entries.lower_bound(MemKey::edge(std::string(), NodeId(), NodeId())); c.valid();) {
    if (!c.key().is_edge()) break;
    std::string type = c.key().as_edge().edge_type;
    c = entries.lower_bound(MemKey::edge(type + '\0', NodeId(), NodeId()));
    types.insert(std::move(type));
  }
  return {types.begin(), types.end()};
}

Snapshot WriterSession::snapshot() const {
  Snapshot s;
  s.manifest = manifest_;
  s.store = manifest_store_.store;
  s.prefix = manifest_store_.prefix;
  s.namespace_name = manifest_store_.namespace_name;
  s.sst_cache = sst_cache_;
  s.memtable = published_;
  s.adjacency_cache = adjacency_cache_;
  s.node_cache = node_cache_;
  s.unique_index_cache = unique_index_cache_;
  return s;
}

}  // namespace zorbel
