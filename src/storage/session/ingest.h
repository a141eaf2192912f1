// WriterSession: the single writer of one namespace.
//
// It hands out log sequence numbers, stages node and edge upserts and
// tombstones into an open batch, and commits the batch durably: one log
// segment for the whole batch and one new manifest version, installed by a
// compare-and-swap of the manifest pointer. After a successful commit it
// applies the batch to the memtable and publishes the memtable for
// snapshots; every `snapshot_every` commits it also stores the memtable
// snapshot object so that a later open replays less log.
//
// The memtable update of a commit starts while the log segment and the
// manifest are written and is taken back if they fail; after a successful
// commit it may still be running when commit_batch returns. Every use of the
// memtable or of the published copy (snapshots, the flush, the next commit)
// waits for it first, so none of them can tell; staging does not wait.
//
// The session has no lock of its own: its owner serialises every call.
// Nothing staged is visible to reads until its commit succeeds. A commit
// that fails changes nothing that reads or a later open can see and leaves
// the batch staged; calling commit_batch again retries it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/mem_key.h"
#include "core/node_id.h"
#include "core/wal_entry.h"
#include "core/write_record.h"
#include "storage/read/adjacency.h"
#include "storage/read/cache.h"
#include "storage/log/manifest.h"
#include "storage/memtable/memtable.h"
#include "storage/read/node_cache.h"
#include "storage/store/paths.h"
#include "storage/read/read.h"
#include "storage/session/settings.h"
#include "storage/log/staged_log.h"
#include "storage/session/thread_pool.h"
#include "storage/read/unique_index_cache.h"
#include "storage/log/wal.h"

namespace zorbel {

struct FlushOutcome;

// The result of a successful non-empty commit.
struct CommitReceipt {
  uint64_t wal_seq = 0;           // number of the segment written
  uint64_t last_lsn = 0;          // lsn of the batch's last record
  uint64_t record_count = 0;      // records in the segment
  uint64_t manifest_version = 0;  // version the commit installed
  friend bool operator==(const CommitReceipt&, const CommitReceipt&) = default;
};

class WriterSession {
 public:
  // Opens `store`: loads or bootstraps the namespace, claims the next writer
  // epoch, rebuilds the memtable from the memtable snapshot and the log, and
  // builds the caches. Settings come from the process environment unless
  // given.
  static StorageResult<std::unique_ptr<WriterSession>> open(const NamespaceStore& store);
  static StorageResult<std::unique_ptr<WriterSession>> open(const NamespaceStore& store,
                                                            const SessionSettings& settings);

  ~WriterSession();
  WriterSession(const WriterSession&) = delete;
  WriterSession& operator=(const WriterSession&) = delete;

  // Staging. Each takes the next lsn first (so a failure still consumes it)
  // and returns it. Names, ids and the schema are not checked.
  StorageResult<uint64_t> upsert_node(std::string label, const NodeId& id,
                                      const NodeWriteRecord& record);
  StorageResult<uint64_t> upsert_edge(std::string edge_type, const NodeId& src, const NodeId& dst,
                                      const EdgeWriteRecord& record);
  // The same upserts with the write record already encoded (the bytes
  // encode_write_record gives): the lsn is taken and the mutation staged.
  // A caller whose record failed to encode takes the lsn alone instead.
  uint64_t upsert_node_encoded(std::string label, const NodeId& id, Bytes payload);
  uint64_t upsert_edge_encoded(std::string edge_type, const NodeId& src, const NodeId& dst,
                               Bytes payload);
  // upsert_node_encoded of the node ids[i] of `label` with payloads[i] for
  // every i, in order, with the log records encoded side by side; the lsn
  // of each goes to the end of `lsns`.
  void upsert_nodes_encoded(const std::string& label, std::span<const NodeId> ids, std::span<const Bytes> payloads,
                            std::vector<uint64_t>& lsns);
  StorageResult<uint64_t> tombstone_node(std::string label, const NodeId& id);
  StorageResult<uint64_t> tombstone_edge(std::string edge_type, const NodeId& src,
                                         const NodeId& dst);

  // Makes room in the open batch for `count` more mutations, for a caller
  // about to stage many.
  void reserve_staged(size_t count);

  // Hands out the next lsn (saturating at 2^64 - 1), for callers that build
  // their own entries and stage them.
  uint64_t take_lsn();
  // Appends one mutation to the open batch: its encoded log record and its
  // memtable insert. `entry` carries the same key and lsn.
  StorageStatus stage(WalEntry entry, MemKey key, uint64_t lsn, std::optional<Bytes> payload);

  // A point in the open batch. Dropping back to it forgets every mutation
  // staged after it was taken; the lsns they took stay used.
  struct StageMark {
    size_t inserts = 0;
    StagedLog::Mark log;
  };
  StageMark stage_mark() const;
  // Forgets the mutations staged after `mark`. A mark taken before the
  // last commit (or in another batch) drops nothing that was committed.
  void drop_staged_after(const StageMark& mark);

  // Commits the open batch. Nothing staged: nothing is written and the
  // result is empty.
  StorageResult<std::optional<CommitReceipt>> commit_batch();

  // Replaces the published copy with the memtable as it is now (O(1)).
  void publish_memtable();

  // Every edge type of the schema, of the live memtable and of the edge
  // files of the current manifest, ascending, without duplicates.
  std::vector<std::string> all_edge_types() const;

  // A read view of the current manifest and the published memtable.
  Snapshot snapshot() const;

  // Commits the open batch, then writes the memtable as level-0 sorted files
  // and commits a manifest that lists them and no log segment (see
  // storage/flush.h). `schema` is recorded in that manifest; callers pass a
  // copy of the current manifest's schema.
  StorageResult<FlushOutcome> flush(Schema schema);

  // Deletes what the current manifest no longer stands on: the log
  // segments it does not list that are numbered below this session's next
  // segment (those a flush dropped, those of failed commits; see
  // storage/log/wal_removal.h) and, once it lists no segment, the memtable
  // snapshot. The flush itself deletes nothing: callers run this after a
  // flush succeeded. Nothing committed depends on what it deletes; what a
  // failure leaves is deleted at a later call or open.
  StorageStatus remove_unlisted_log();

  // --- State, for the flush and for inspection ---
  const ManifestHandle& manifest() const { return *manifest_; }
  const std::shared_ptr<const ManifestHandle>& shared_manifest() const { return manifest_; }
  // Installs the handle of a manifest committed through the manifest store.
  void replace_manifest(ManifestHandle handle);
  const Memtable& memtable() const {
    finish_memtable_update();
    return memtable_;
  }
  // Moves the memtable out, leaving an empty one.
  Memtable take_memtable();
  // Puts a memtable back (a flush that failed).
  void restore_memtable(Memtable memtable) {
    finish_memtable_update();
    memtable_ = std::move(memtable);
  }
  // The published read copy: the memtable as of the last publish.
  MemtableEntries published() const { return published_entries(); }

  const NamespaceStore& store() const { return manifest_store_; }
  const NodeId& writer_id() const { return writer_id_; }
  uint64_t epoch() const { return epoch_; }
  uint64_t next_lsn() const { return next_lsn_; }
  uint64_t next_seq() const { return next_seq_; }
  size_t staged_count() const { return pending_.size(); }
  // The memtable inserts of the open batch, in staging order.
  const std::vector<PendingInsert>& staged() const { return pending_; }
  uint64_t snapshot_every() const { return snapshot_every_; }
  uint64_t commits_since_snapshot() const { return commits_since_snapshot_; }

  const std::shared_ptr<AdjacencyCache>& adjacency_cache() const { return adjacency_cache_; }
  const std::shared_ptr<NodeCache>& node_cache() const { return node_cache_; }
  const std::optional<SstCache>& sst_cache() const { return sst_cache_; }
  const std::shared_ptr<UniquePropertyIndexCache>& unique_index_cache() const {
    return unique_index_cache_;
  }

 private:
  WriterSession();

  // One attempt at writing the batch and swapping the pointer; on success
  // the new handle and the segment number used.
  struct Installed {
    ManifestHandle handle;
    uint64_t seq;
    std::string rest;  // the handle's manifest as Manifest::append_json_rest writes it
  };
  StorageResult<Installed> install_batch(uint64_t last_lsn);
  StorageResult<Installed> install_after_segment_race(uint64_t last_lsn, const Bytes& segment);
  // The manifest of the open batch as segment `seq` on top of the current one.
  Manifest with_wal_segment(uint64_t seq, uint64_t last_lsn) const;
  // The text Manifest::append_json_rest writes for `next`, the current
  // manifest with one more segment: the current one's text, kept from the
  // last commit, extended by that segment.
  std::string rest_with_segment(const Manifest& next);
  // Writes `next`, whose body text is `text`, at the first free version
  // above the current manifest.
  StorageResult<ManifestPointer> write_body(Manifest& next, std::string text);
  void write_memtable_snapshot(uint64_t last_lsn, uint64_t wal_seq);
  // Appends a mutation whose lsn is taken and whose payload is encoded.
  void stage_parts(MemKey key, uint64_t lsn, std::optional<Bytes> payload);
  // Encodes a write record into one buffer of its own.
  template <typename Record>
  StorageResult<Bytes> encode_record(const Record& record);
  // Inserts from which a list of them, or a batch, is large.
  static constexpr size_t kLargeInserts = size_t{1} << 16;
  // Clears a list of inserts, keeping its memory unless it is large.
  static void empty_inserts(std::vector<PendingInsert>& inserts);
  // Waits until the memtable update of the last commit is done.
  void finish_memtable_update() const;
  // Empties the staged log of a committed batch, keeping a large buffer
  // when `keep_buffer` says so and it fits the budget, which it is then
  // charged to.
  void release_batch(bool keep_buffer);
  // Refunds what the kept log buffer was charged (it is in use again, or
  // let go).
  void refund_kept_log();
  // Lets go of the published copy; the next reader takes a fresh one.
  void drop_published();
  MemtableEntries published_entries() const;

  NamespaceStore manifest_store_;
  NamespaceStore wal_store_;
  std::shared_ptr<const ManifestHandle> manifest_;
  // The current manifest's text as Manifest::append_json_rest writes it,
  // less the closing "]}", when known: a commit's body repeats every listed
  // file and segment, and extends this instead of encoding them again.
  // Valid only while the manifest of version `manifest_rest_version_` is
  // the current one.
  std::string manifest_rest_;
  std::optional<uint64_t> manifest_rest_version_;
  Memtable memtable_;
  // The published copy, taken from the memtable when first asked for after
  // a publish: until a reader asks, the memtable holds its tree alone and
  // commits edit it in place.
  mutable std::mutex published_mu_;
  mutable MemtableEntries published_;
  mutable bool published_current_ = false;
  // The open batch: its log segment as staged so far and its memtable
  // inserts, one per record, in the same order.
  StagedLog staged_log_;
  std::vector<PendingInsert> pending_;
  // The labels and edge types of staged keys, one shared text each.
  NameTable staged_names_;
  // The inserts of the last committed batch (their payloads moved into the
  // memtable) and the update that applies them, then empties the list.
  std::vector<PendingInsert> applying_;
  mutable std::mutex update_mu_;
  mutable std::future<void> update_;
  // The number of the next segment this session writes.
  uint64_t next_seq_ = 0;
  // Where write records are encoded before they get a buffer of their own.
  std::string record_scratch_;
  std::shared_ptr<AdjacencyCache> adjacency_cache_;
  std::shared_ptr<NodeCache> node_cache_;
  std::optional<SstCache> sst_cache_;
  std::shared_ptr<UniquePropertyIndexCache> unique_index_cache_;
  // The budget of what the session keeps for later calls beside its caches:
  // the sorted-file cache's.
  std::shared_ptr<CacheBudget> kept_budget_;
  // Large result buffers given back, for the session's next queries.
  std::shared_ptr<SpareBuffers> spare_buffers_;
  // The published memtable's nodes laid out by column for label scans.
  std::shared_ptr<MemtableNodeRuns> memtable_node_runs_;
  // The bytes of the log buffer kept for the next batch, charged to
  // kept_budget_.
  uint64_t kept_log_bytes_ = 0;
  std::shared_ptr<ObjectStore> store_client_;
  NodeId writer_id_;
  uint64_t epoch_ = 0;
  uint64_t next_lsn_ = 1;
  uint64_t snapshot_every_ = 0;
  uint64_t commits_since_snapshot_ = 0;
  // The last commit failed: the next one lists the log first.
  bool retrying_ = false;
  // Runs the segment write, the writing of the manifest pointer's bytes and
  // the memtable update beside the manifest-body write of a commit (and
  // frees flushed memtables).
  std::unique_ptr<ThreadPool> io_;
};

}  // namespace zorbel
