#include "storage/session/ingest.h"

#include <algorithm>
#include <future>
#include <limits>
#include <set>
#include <utility>

#include "core/free_memory.h"
#include "core/touch_pages.h"
#include "storage/log/memtable_snapshot.h"

namespace zorbel {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t saturating_inc(uint64_t n) { return n == kMax ? n : n + 1; }

}  // namespace

// A commit keeps three workers busy (its segment write, the bytes of its
// manifest pointer and its memtable update); the fourth lets them start at
// once while a flushed memtable is still being freed.
WriterSession::WriterSession() : io_(std::make_unique<ThreadPool>(4)) {}

WriterSession::~WriterSession() {
  {
    std::lock_guard<std::mutex> lock(update_mu_);
    if (update_.valid()) update_.wait();
  }
  refund_kept_log();
}

void WriterSession::finish_memtable_update() const {
  std::lock_guard<std::mutex> lock(update_mu_);
  if (update_.valid()) update_.get();
}

uint64_t WriterSession::take_lsn() {
  const uint64_t lsn = next_lsn_;
  next_lsn_ = saturating_inc(next_lsn_);
  return lsn;
}

StorageStatus WriterSession::stage(WalEntry entry, MemKey key, uint64_t lsn,
                                   std::optional<Bytes> payload) {
  staged_log_.append(entry);
  key.share_name(staged_names_.intern_name(key.name()));
  pending_.push_back(PendingInsert{std::move(key), lsn, std::move(payload)});
  return Ok();
}

void WriterSession::stage_parts(MemKey key, uint64_t lsn, std::optional<Bytes> payload) {
  // What stage() does with the WalEntry of these parts, without building it.
  staged_log_.append(key, payload ? &*payload : nullptr, lsn);
  pending_.push_back(PendingInsert{std::move(key), lsn, std::move(payload)});
}

template <typename Record>
StorageResult<Bytes> WriterSession::encode_record(const Record& record) {
  ZORBEL_TRY(encode_write_record_into(record, record_scratch_));
  return Bytes::copy_of(record_scratch_);
}

StorageResult<uint64_t> WriterSession::upsert_node(std::string label, const NodeId& id,
                                                   const NodeWriteRecord& record) {
  const uint64_t lsn = take_lsn();
  ZORBEL_ASSIGN_OR_RETURN(Bytes payload, encode_record(record));
  stage_parts(MemKey::node(staged_names_.intern(label), id), lsn, std::move(payload));
  return lsn;
}

StorageResult<uint64_t> WriterSession::upsert_edge(std::string edge_type, const NodeId& src,
                                                   const NodeId& dst,
                                                   const EdgeWriteRecord& record) {
  const uint64_t lsn = take_lsn();
  ZORBEL_ASSIGN_OR_RETURN(Bytes payload, encode_record(record));
  stage_parts(MemKey::edge(staged_names_.intern(edge_type), src, dst), lsn, std::move(payload));
  return lsn;
}

uint64_t WriterSession::upsert_node_encoded(std::string label, const NodeId& id, Bytes payload) {
  const uint64_t lsn = take_lsn();
  stage_parts(MemKey::node(staged_names_.intern(label), id), lsn, std::move(payload));
  return lsn;
}

uint64_t WriterSession::upsert_edge_encoded(std::string edge_type, const NodeId& src, const NodeId& dst,
                                            Bytes payload) {
  const uint64_t lsn = take_lsn();
  stage_parts(MemKey::edge(staged_names_.intern(edge_type), src, dst), lsn, std::move(payload));
  return lsn;
}

void WriterSession::reserve_staged(size_t count) {
  if (pending_.capacity() - pending_.size() >= count) return;
  pending_.reserve(std::max(pending_.size() + count, 2 * pending_.capacity()));
  // Much new room is first written on a few threads (see touch_pages).
  const size_t room = (pending_.capacity() - pending_.size()) * sizeof(PendingInsert);
  if (room >= kTouchPagesFrom) touch_pages(pending_.data() + pending_.size(), room);
}

void WriterSession::upsert_nodes_encoded(const std::string& label, std::span<const NodeId> ids,
                                         std::span<const Bytes> payloads, std::vector<uint64_t>& lsns) {
  const size_t first = pending_.size();
  const Name& name = staged_names_.intern(label);
  reserve_staged(ids.size());
  lsns.reserve(lsns.size() + ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint64_t lsn = take_lsn();
    lsns.push_back(lsn);
    pending_.push_back(PendingInsert{MemKey::node(name, ids[i]), lsn, payloads[i]});
  }
  staged_log_.append_many(std::span<const PendingInsert>(pending_).subspan(first));
}

StorageResult<uint64_t> WriterSession::tombstone_node(std::string label, const NodeId& id) {
  const uint64_t lsn = take_lsn();
  stage_parts(MemKey::node(staged_names_.intern(label), id), lsn, std::nullopt);
  return lsn;
}

StorageResult<uint64_t> WriterSession::tombstone_edge(std::string edge_type, const NodeId& src,
                                                      const NodeId& dst) {
  const uint64_t lsn = take_lsn();
  stage_parts(MemKey::edge(staged_names_.intern(edge_type), src, dst), lsn, std::nullopt);
  return lsn;
}

WriterSession::StageMark WriterSession::stage_mark() const {
  return StageMark{pending_.size(), staged_log_.mark()};
}

void WriterSession::drop_staged_after(const StageMark& mark) {
  if (mark.inserts < pending_.size()) {
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(mark.inserts), pending_.end());
    staged_log_.truncate(mark.log);
  }
  // Room made for a batch that is dropped whole is not kept for the next
  // one when it is large.
  if (pending_.empty()) empty_inserts(pending_);
}

Manifest WriterSession::with_wal_segment(uint64_t seq, uint64_t last_lsn) const {
  Manifest next = next_manifest(manifest_->manifest, writer_id_);
  next.wal_segments.push_back(
      WalSegmentDescriptor{seq, wal_segment_key(wal_store_, seq).text(), last_lsn});
  return next;
}

std::string WriterSession::rest_with_segment(const Manifest& next) {
  const Manifest& current = manifest_->manifest;
  if (manifest_rest_version_ != current.version) {
    manifest_rest_.clear();
    current.append_json_rest(manifest_rest_);
    manifest_rest_.resize(manifest_rest_.size() - 2);  // "]}"
    manifest_rest_version_ = current.version;
  }
  std::string rest;
  rest.reserve(manifest_rest_.size() + 128);
  rest += manifest_rest_;
  if (!current.wal_segments.empty()) rest += ',';
  next.wal_segments.back().append_json(rest);
  rest += "]}";
  return rest;
}

StorageResult<ManifestPointer> WriterSession::write_body(Manifest& next, std::string text) {
  const WriterIdentity me{writer_id_, epoch_};
  if (manifest_->manifest.epoch > epoch_) {
    return Err(StorageError::fenced(epoch_, manifest_->manifest.epoch));
  }
  // A body that an earlier failed attempt of this batch left at the next
  // version is not part of the namespace while the pointer still names our
  // base; the body goes to the first free version after it.
  return write_manifest_body_past_orphans(manifest_store_, me, *manifest_, next, std::move(text));
}

StorageResult<WriterSession::Installed> WriterSession::install_batch(uint64_t last_lsn) {
  ZORBEL_ASSIGN_OR_RETURN(const Bytes segment, staged_log_.segment());
  if (retrying_) {
    // An earlier attempt may have written its segment: start past every
    // listed one instead of colliding with it.
    ZORBEL_ASSIGN_OR_RETURN(auto listed, list_wal_segments(wal_store_));
    if (!listed.empty()) next_seq_ = std::max(next_seq_, saturating_inc(listed.back().second));
  }
  const uint64_t seq = next_seq_;
  // The segment and the body are written at the same time, and so are the
  // bytes of the pointer that names the body (the swap that installs them
  // waits for both); all run to completion before any outcome is looked at.
  std::future<StorageResult<ObjectPath>> segment_written =
      io_->submit([this, &segment, seq] { return put_wal_segment(wal_store_, seq, segment); });
  Manifest next = with_wal_segment(seq, last_lsn);
  std::string rest = rest_with_segment(next);
  std::string text = manifest_body_text(next, rest);
  // That pointer, unless the body has to move past a version some failed
  // attempt left behind.
  const ManifestPointer planned = pointer_to_body(manifest_store_, next, text);
  std::future<StorageResult<std::unique_ptr<PreparedPut>>> pointer_prepared =
      io_->submit([this, &planned] { return prepare_manifest_pointer(manifest_store_, *manifest_, planned); });
  StorageResult<ManifestPointer> body = write_body(next, std::move(text));
  StorageResult<ObjectPath> written = segment_written.get();
  StorageResult<std::unique_ptr<PreparedPut>> pointer = pointer_prepared.get();

  if (!written.ok()) {
    if (written.error().kind() == StorageError::Kind::Precondition) {
      return install_after_segment_race(last_lsn, segment);
    }
    return Err(std::move(written).error());
  }
  if (!body.ok()) return Err(std::move(body).error());
  const WriterIdentity me{writer_id_, epoch_};
  // A pointer that could not be prepared, or names another version, is put
  // now instead.
  const bool as_planned = pointer.ok() && *body == planned;
  ZORBEL_ASSIGN_OR_RETURN(
      ManifestHandle handle,
      as_planned ? cas_manifest_pointer(manifest_store_, me, *manifest_, std::move(next), std::move(*body), **pointer)
                 : cas_manifest_pointer(manifest_store_, me, *manifest_, std::move(next), std::move(*body)));
  return Installed{std::move(handle), seq, std::move(rest)};
}

StorageResult<WriterSession::Installed> WriterSession::install_after_segment_race(
    uint64_t last_lsn, const Bytes& segment) {
  // Segment `seq` exists: another writer took the number (or an earlier
  // attempt of this batch wrote it). Move past every listed segment, then
  // write the body naming the new number before the segment itself.
  const uint64_t seq = next_seq_;
  ZORBEL_ASSIGN_OR_RETURN(auto listed, list_wal_segments(wal_store_));
  uint64_t fresh = saturating_inc(seq);
  if (!listed.empty()) fresh = std::max(fresh, saturating_inc(listed.back().second));
  next_seq_ = fresh;

  auto attempt = [&]() -> StorageResult<Installed> {
    Manifest next = with_wal_segment(fresh, last_lsn);
    std::string rest = rest_with_segment(next);
    ZORBEL_ASSIGN_OR_RETURN(ManifestPointer pointer, write_body(next, manifest_body_text(next, rest)));
    ZORBEL_TRY(put_wal_segment(wal_store_, fresh, segment));
    const WriterIdentity me{writer_id_, epoch_};
    ZORBEL_ASSIGN_OR_RETURN(
        ManifestHandle handle,
        cas_manifest_pointer(manifest_store_, me, *manifest_, std::move(next), std::move(pointer)));
    return Installed{std::move(handle), fresh, std::move(rest)};
  };
  StorageResult<Installed> installed = attempt();
  if (!installed.ok()) next_seq_ = seq;
  return installed;
}

StorageResult<std::optional<CommitReceipt>> WriterSession::commit_batch() {
  if (staged_log_.empty()) return std::optional<CommitReceipt>();
  const uint64_t last_lsn = staged_log_.last_lsn();
  const uint64_t count = staged_log_.count();

  // The batch goes into the memtable while its log segment and manifest are
  // written, and comes back out if they fail. Nothing reads the memtable
  // meanwhile: readers wait for the update, and the published copy is taken
  // again (from the memtable as it then is) only after it. The published
  // copy lets go of the tree first, so that the inserts edit in place every
  // node no snapshot still holds, instead of copying it. The install
  // touches neither the memtable nor the inserts.
  finish_memtable_update();
  // A batch no larger than the memtable it joins leaves its log buffer for
  // the next one (a flush lets it go), within the budget.
  const bool keep_buffer = count <= memtable_.size();
  refund_kept_log();
  drop_published();
  // The last update left its list empty (see below).
  std::swap(applying_, pending_);
  // Whether the batch replaces anything is known before it goes in (see
  // below). Shared with the update, which may outlive this call.
  auto replaces = std::make_shared<std::promise<bool>>();
  std::future<bool> replaces_known = replaces->get_future();
  std::future<Memtable::Applied> applying = io_->submit([this, replaces] {
    bool told = false;
    try {
      return memtable_.apply_reversibly(std::span(applying_), [&](bool replacing) {
        replaces->set_value(replacing);
        told = true;
      });
    } catch (...) {
      if (!told) replaces->set_value(true);
      throw;
    }
  });
  StorageResult<Installed> attempt = install_batch(last_lsn);
  retrying_ = !attempt.ok();
  if (!attempt.ok()) {
    memtable_.revert(std::span(applying_), applying.get());
    std::swap(applying_, pending_);
    return Err(std::move(attempt).error());
  }
  // A large batch that replaced entries returns once what it replaced is
  // gone and handed back, so that what the process holds after the call is
  // what the session keeps, not the batch's leftovers for a while longer.
  // One that only adds keys (a load) leaves nothing of the sort: it returns
  // without waiting, and its update goes on while the caller stages the
  // next batch.
  const bool large_replacing = applying_.size() >= kLargeInserts && replaces_known.get();
  {
    // Once applied, the inserts hold the values the batch replaced: they go
    // as soon as the update is done, on a worker, instead of staying until
    // the next batch. (The update was queued first, so it is running or
    // done by the time this waits for it.)
    // A large batch replaced much: what the allocator then keeps free goes
    // back to the system.
    std::lock_guard<std::mutex> lock(update_mu_);
    update_ = io_->submit([this, large_replacing, applying = std::move(applying)]() mutable {
      (void)applying.get();
      empty_inserts(applying_);
      if (large_replacing) release_free_memory();
    });
  }
  Installed installed = std::move(attempt).value();
  release_batch(keep_buffer);
  next_seq_ = saturating_inc(installed.seq);
  const uint64_t version = installed.handle.manifest.version;
  manifest_ = std::make_shared<const ManifestHandle>(std::move(installed.handle));
  manifest_rest_ = std::move(installed.rest);
  manifest_rest_.resize(manifest_rest_.size() - 2);  // "]}"
  manifest_rest_version_ = version;
  publish_memtable();
  commits_since_snapshot_ = saturating_inc(commits_since_snapshot_);
  if (snapshot_every_ != 0 && commits_since_snapshot_ >= snapshot_every_) {
    finish_memtable_update();
    write_memtable_snapshot(last_lsn, installed.seq);
  }
  if (large_replacing) finish_memtable_update();
  return std::optional<CommitReceipt>(CommitReceipt{installed.seq, last_lsn, count, version});
}

void WriterSession::empty_inserts(std::vector<PendingInsert>& inserts) {
  // A list of ordinary size keeps its memory for the next batch; a large
  // one gives it back.
  if (inserts.capacity() > kLargeInserts) {
    std::vector<PendingInsert>().swap(inserts);
  } else {
    inserts.clear();
  }
}

void WriterSession::release_batch(bool keep_buffer) {
  refund_kept_log();
  const uint64_t bytes = staged_log_.capacity();
  staged_log_.clear(keep_buffer && bytes <= kept_budget_->capacity());
  if (!staged_log_.keeps_large_buffer()) return;
  kept_log_bytes_ = bytes;
  kept_budget_->charge(bytes);
  kept_budget_->settle();
}

void WriterSession::refund_kept_log() {
  if (kept_log_bytes_ == 0) return;
  kept_budget_->refund(kept_log_bytes_);
  kept_log_bytes_ = 0;
}

void WriterSession::write_memtable_snapshot(uint64_t last_lsn, uint64_t wal_seq) {
  Bytes image = encode_memtable_snapshot(last_lsn, wal_seq, memtable_.entries());
  auto put = store_client_->put(memtable_snapshot_key(manifest_store_), std::move(image),
                                PutOptions::overwrite());
  // A failed put only means a longer replay at the next open; the next
  // commit tries again.
  if (put.ok()) commits_since_snapshot_ = 0;
}

void WriterSession::publish_memtable() { drop_published(); }

void WriterSession::drop_published() {
  // What scans laid out of the copy goes with it, before the memtable
  // changes: a copy no longer current is never scanned again, and while it
  // is held the memtable's next update has to copy what it shares instead
  // of editing it in place.
  if (memtable_node_runs_) memtable_node_runs_->forget();
  std::lock_guard<std::mutex> lock(published_mu_);
  published_ = MemtableEntries();
  published_current_ = false;
}

MemtableEntries WriterSession::published_entries() const {
  finish_memtable_update();
  std::lock_guard<std::mutex> lock(published_mu_);
  if (!published_current_) {
    published_ = memtable_.entries();
    published_current_ = true;
  }
  return published_;
}

void WriterSession::replace_manifest(ManifestHandle handle) {
  manifest_ = std::make_shared<const ManifestHandle>(std::move(handle));
  manifest_rest_version_.reset();
}

Memtable WriterSession::take_memtable() {
  finish_memtable_update();
  // The published copy keeps what the memtable held until a flush publishes.
  (void)published_entries();
  Memtable taken = std::move(memtable_);
  memtable_ = Memtable();
  // A large log buffer kept for the next batch goes with the memtable.
  if (staged_log_.empty()) {
    staged_log_.clear();
    refund_kept_log();
  }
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
  const MemtableEntries& entries = memtable().entries();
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
  s.memtable = published_entries();
  s.adjacency_cache = adjacency_cache_;
  s.node_cache = node_cache_;
  s.unique_index_cache = unique_index_cache_;
  s.spare_buffers = spare_buffers_;
  s.memtable_node_runs = memtable_node_runs_;
  return s;
}

}  // namespace zorbel
