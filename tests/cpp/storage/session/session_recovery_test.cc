/*
 * Checks what a `WriterSession` rebuilds when it is opened again on a namespace with earlier
 * commits: the memtable, the next lsn and segment number, and the epoch. Most tests commit through
 * one session, let it go, then open a second one and compare. State comes back from the segments
 * the manifest lists, or from a memtable image plus the segments after it, and the store's read
 * log shows which path was taken. The later tests cover images that must be ignored or rejected, a
 * manifest that disagrees with its segment, and the cache settings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "storage/memtable_images.h"
#include "storage/session_fixture.h"
#include "storage/session/ingest.h"
#include "storage/log/manifest.h"
#include "storage/log/memtable_snapshot.h"
#include "storage/store/paths.h"
#include "storage/store/uri.h"
#include "storage/temp_dir.h"

namespace zorbel {
namespace {

using testing::expect_ok;
using testing::FaultyStore;
using testing::id_of;
using testing::lookup;
using testing::MemoryNamespace;
using testing::node_record;

// Reads are logged from the store's creation on, so a test that wants only those of a reopen
// clears `reads` first.
std::vector<std::string> wal_reads(FaultyStore& store) {
  std::vector<std::string> out;
  for (const std::string& r : store.read_log()) {
    if (r.find("/wal/") != std::string::npos) out.push_back(r);
  }
  return out;
}

// Commits one upsert of (label P, id n) and returns its receipt.
CommitReceipt commit_one(WriterSession& s, uint8_t n) {
  expect_ok(s.upsert_node("P", id_of(n), node_record(n)));
  auto r = expect_ok(s.commit_batch());
  // Throws because gtest's `ASSERT_*` macros return without a value and so cannot be used in a
  // function that has a result.
  if (!r) throw std::runtime_error("empty commit");
  return *r;
}

TEST(WriterSessionOpen, ReopenOnADirectoryReplaysTheLog) {
  testing::TempDir dir;
  const std::string uri = "file://" + dir.path() + "?ns=acme";
  uint64_t lsn = 0;
  {
    auto s = expect_ok(WriterSession::open(*parse_storage_uri(uri)));
    lsn = expect_ok(s->upsert_node("Person", id_of(7), node_record(42, 3)));
    ASSERT_TRUE(expect_ok(s->commit_batch()).has_value());
    // Staged but never committed: gone with the session.
    expect_ok(s->upsert_node("Person", id_of(8), node_record(43)));
  }
  auto s = expect_ok(WriterSession::open(*parse_storage_uri(uri)));
  auto node = lookup(*s, "Person", id_of(7));
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->lsn, lsn);
  EXPECT_EQ(node->schema_version, 3u);
  EXPECT_EQ(node->properties, node_record(42).properties);
  EXPECT_FALSE(lookup(*s, "Person", id_of(8)).has_value());
  // The lsn of the lost upsert was never committed: it is handed out again.
  EXPECT_EQ(s->next_lsn(), lsn + 1);
  // The first open creates the namespace at epoch 0; this second one claims it and raises the
  // epoch by one.
  EXPECT_EQ(s->epoch(), 1u);
}

TEST(WriterSessionOpen, BootstrapThenClaim) {
  MemoryNamespace mem;
  {
    auto s = mem.open();
    EXPECT_EQ(s->manifest().manifest.version, 0u);
    EXPECT_EQ(s->epoch(), 0u);
    EXPECT_EQ(s->next_lsn(), 1u);
    EXPECT_EQ(s->next_seq(), 1u);
    EXPECT_TRUE(s->memtable().empty());
  }
  auto s = mem.open();
  // The claim is itself a manifest commit, so the version moves from 0 to 1 though no data was
  // written.
  EXPECT_EQ(s->manifest().manifest.version, 1u);
  EXPECT_EQ(s->epoch(), 1u);
  EXPECT_EQ(s->manifest().manifest.epoch, 1u);
}

TEST(WriterSessionOpen, ReplaysEverySegmentInOrder) {
  MemoryNamespace mem;
  {
    auto s = mem.open();
    for (uint8_t n = 1; n <= 3; ++n) commit_one(*s, n);
    // A later value of key 1 in the last segment.
    expect_ok(s->upsert_node("P", id_of(1), node_record(100)));
    ASSERT_TRUE(expect_ok(s->commit_batch()).has_value());
  }
  auto s = mem.open();
  // One read for each of the four segments; the commits themselves read none.
  EXPECT_EQ(wal_reads(*mem.faulty).size(), 4u);
  // Four records but three keys, since key 1 was written twice. Both counters still move past all
  // four commits, to 5.
  EXPECT_EQ(s->memtable().size(), 3u);
  EXPECT_EQ(s->next_lsn(), 5u);
  EXPECT_EQ(s->next_seq(), 5u);
  EXPECT_EQ(lookup(*s, "P", id_of(1))->properties, node_record(100).properties);
}

// A reopened session's memtable holds exactly what the commits left in the
// live one (entries, lsns and approx_bytes): batches of new keys, of keys
// replaced from earlier segments, of keys staged twice in one segment (the
// later one wins), tombstones and edges, small and large enough to be
// applied by several threads.
TEST(WriterSessionOpen, AReopenedMemtableEqualsTheOneItsCommitsLeft) {
  MemoryNamespace mem;
  std::vector<std::pair<MemKey, MemValue>> live;
  uint64_t live_bytes = 0;
  // Three times the parallel threshold, so the large rounds go beyond it while rounds of 40 items
  // are the small ones.
  const int large = 3 * static_cast<int>(MemtableEntries::kParallelItems);
  {
    auto s = mem.open();
    for (int round = 0; round < 4; ++round) {
      const int count = round % 2 == 0 ? large : 40;
      for (int i = 0; i < count; ++i) {
        // The index is split over two bytes, which gives each `i` below 65536 its own id. The same
        // `i` names the same node in every round, so later rounds replace keys from earlier
        // segments.
        const NodeId id = id_of(static_cast<uint8_t>(i % 256), static_cast<uint8_t>(i / 256));
        // The first matching branch wins: 16 fits both tests (16 % 11 = 5, 16 % 7 = 2) and becomes
        // a tombstone, while 9 becomes an edge.
        if (i % 11 == 5) {
          expect_ok(s->tombstone_node("P", id));
        } else if (i % 7 == 2) {
          // The destination is the round, so edges are new keys each time: `i` = 9 gives 9 -> 0 in
          // round 0 and 9 -> 1 in round 1.
          expect_ok(s->upsert_edge("K", id, id_of(static_cast<uint8_t>(round)), EdgeWriteRecord{{}, 1}));
        } else {
          expect_ok(s->upsert_node("P", id, node_record(round * 1000 + i)));
        }
        // Some keys twice in the same segment.
        if (i % 13 == 0) expect_ok(s->upsert_node("P", id, node_record(-i)));
      }
      ASSERT_TRUE(expect_ok(s->commit_batch()).has_value());
    }
    // Copied out while the session is alive, because its memtable goes away with it at the end of
    // the block.
    s->memtable().entries().for_each([&](const MemKey& k, const MemValue& v) { live.emplace_back(k, v); });
    live_bytes = s->memtable().approx_bytes();
  }
  auto s = mem.open();
  std::vector<std::pair<MemKey, MemValue>> reopened;
  s->memtable().entries().for_each([&](const MemKey& k, const MemValue& v) { reopened.emplace_back(k, v); });
  // Compared as sequences, so the iteration order has to match as well as the contents.
  EXPECT_EQ(reopened, live);
  EXPECT_EQ(s->memtable().approx_bytes(), live_bytes);
}

TEST(WriterSessionOpen, SegmentsOfFailedCommitsAreSkippedButNotReused) {
  MemoryNamespace mem;
  {
    auto s = mem.open();
    commit_one(*s, 1);
    expect_ok(s->upsert_node("P", id_of(2), node_record(2)));
    // Set after the first commit, so only the second one fails.
    mem.faulty->fail_puts_containing("current.json");  // segment 2 is written, never listed
    EXPECT_FALSE(s->commit_batch().ok());
  }
  auto s = mem.open();
  EXPECT_EQ(wal_reads(*mem.faulty), (std::vector<std::string>{"acme/wal/0000000000000001.wal"}));
  EXPECT_FALSE(lookup(*s, "P", id_of(2)).has_value());
  // Segment 2 exists in the store, so its number is passed over; lsn 2 was never committed, so it
  // is given out again.
  EXPECT_EQ(s->next_seq(), 3u);
  EXPECT_EQ(s->next_lsn(), 2u);
}

TEST(WriterSessionOpen, SnapshotEveryThreeCommitsBoundsTheReplay) {
  MemoryNamespace mem;
  ::setenv("ZORBEL_MEMTABLE_SNAPSHOT_EVERY", "3", 1);
  auto opened = WriterSession::open(mem.ns);
  ::unsetenv("ZORBEL_MEMTABLE_SNAPSHOT_EVERY");
  // Unwrapped only after the variable is unset, so a failed open does not leave the setting behind
  // for later tests. The session keeps the interval it read at open.
  auto s = expect_ok(std::move(opened));
  EXPECT_EQ(s->snapshot_every(), 3u);
  const ObjectPath key = memtable_snapshot_key(mem.ns);
  EXPECT_EQ(key.text(), "acme/memtable_snapshot.bin");

  commit_one(*s, 1);
  commit_one(*s, 2);
  // Two commits are below the interval of three, so no image exists yet.
  EXPECT_FALSE(mem.memory->head(key).ok());
  const CommitReceipt third = commit_one(*s, 3);
  EXPECT_EQ(s->commits_since_snapshot(), 0u);
  auto image = mem.memory->get(key);
  ASSERT_TRUE(image.ok());
  auto decoded = decode_memtable_snapshot(image->bytes);
  ASSERT_TRUE(decoded.ok());
  // The header names the last lsn and the last segment the image covers; a reopen resumes the
  // replay after that segment.
  EXPECT_EQ(decoded->header.lsn, third.last_lsn);
  EXPECT_EQ(decoded->header.wal_seq, third.wal_seq);
  EXPECT_EQ(decoded->memtable->size(), 3u);

  commit_one(*s, 4);
  s.reset();
  // Drops the reads made so far, leaving only those of the reopen below.
  mem.faulty->reads.clear();
  auto reopened = mem.open();
  // Only the segment after the image is read.
  EXPECT_EQ(wal_reads(*mem.faulty), (std::vector<std::string>{"acme/wal/0000000000000004.wal"}));
  EXPECT_EQ(reopened->memtable().size(), 4u);
  for (uint8_t n = 1; n <= 4; ++n) EXPECT_TRUE(lookup(*reopened, "P", id_of(n)).has_value());
  EXPECT_EQ(reopened->next_lsn(), 5u);
}

TEST(WriterSessionOpen, AFailedSnapshotPutIsRetriedByTheNextCommit) {
  MemoryNamespace mem;
  SessionSettings settings;
  settings.memtable_snapshot_every = 2;
  auto s = mem.open(settings);
  commit_one(*s, 1);
  mem.faulty->fail_puts_containing("memtable_snapshot.bin");
  commit_one(*s, 2);  // the commit succeeds all the same
  // A failed put leaves the count where it was. The next commit brings it to 3, which is past the
  // interval of 2, so the image is tried again at once and not two commits later.
  EXPECT_EQ(s->commits_since_snapshot(), 2u);
  EXPECT_FALSE(mem.memory->head(memtable_snapshot_key(mem.ns)).ok());
  const CommitReceipt third = commit_one(*s, 3);
  EXPECT_EQ(s->commits_since_snapshot(), 0u);
  auto decoded = decode_memtable_snapshot(expect_ok(
      [&]() -> StorageResult<Bytes> {
        auto got = mem.memory->get(memtable_snapshot_key(mem.ns));
        if (!got.ok()) return Err(StorageError::object_store(got.error()));
        return got->bytes;
      }()));
  ASSERT_TRUE(decoded.ok());
  // The retried image is built from the memtable as it is now, so it covers the third commit too.
  EXPECT_EQ(decoded->header.lsn, third.last_lsn);
}

// Installs what a flush installs: a manifest that lists no segments and one
// node file whose records reach `max_lsn` (the file itself is not needed).
void install_flushed_manifest(MemoryNamespace& mem, WriterSession& s, uint64_t max_lsn) {
  Manifest next = next_manifest(s.manifest().manifest, s.writer_id());
  next.wal_segments.clear();
  SstDescriptor sst;
  sst.kind = SstKind::Nodes;
  sst.scope = "Other";
  sst.path = "sst/level0/flushed.parquet";
  sst.max_lsn = max_lsn;
  next.ssts.push_back(sst);
  // The commit comes before the memtable is taken: if it failed after that, the session would have
  // given up records that its manifest still places in segments.
  s.replace_manifest(expect_ok(commit_manifest(mem.ns, {s.writer_id(), s.epoch()}, s.manifest(), next)));
  s.take_memtable();
  s.publish_memtable();
}

// The image stands on the segments it was built from; once a flush has
// dropped them from the manifest it must not come back on reopen, where it
// would shadow the newer state of the sorted files.
TEST(WriterSessionOpen, AMemtableImageNeverOutlivesAFlush) {
  MemoryNamespace mem;
  SessionSettings settings;
  settings.memtable_snapshot_every = 3;
  {
    auto s = mem.open(settings);
    commit_one(*s, 1);
    commit_one(*s, 2);
    commit_one(*s, 3);  // image of keys 1..3 at lsn 3
    expect_ok(s->tombstone_node("P", id_of(1)));
    ASSERT_TRUE(expect_ok(s->commit_batch()).has_value());
    // The flush covers lsns 1 to 4, the tombstone of key 1 included, and leaves no segment listed.
    install_flushed_manifest(mem, *s, 4);
    commit_one(*s, 9);  // lsn 5, after the flush
  }
  // The image is still stored, as only two commits follow it and the interval is three. The open
  // therefore has to turn it down, not merely fail to find it.
  ASSERT_TRUE(mem.memory->head(memtable_snapshot_key(mem.ns)).ok());
  auto s = mem.open(settings);
  // Only the segment of key 9 is listed, so nothing else is replayed. Keys 1 and 2 would be
  // visible here if the image had been loaded.
  EXPECT_EQ(s->memtable().size(), 1u);
  EXPECT_FALSE(lookup(*s, "P", id_of(1)).has_value());
  EXPECT_FALSE(lookup(*s, "P", id_of(2)).has_value());
  EXPECT_TRUE(lookup(*s, "P", id_of(9)).has_value());
  EXPECT_EQ(s->next_lsn(), 6u);
}

TEST(WriterSessionOpen, NextLsnStartsAboveTheSortedFiles) {
  MemoryNamespace mem;
  {
    auto s = mem.open();
    install_flushed_manifest(mem, *s, 90);
  }
  auto s = mem.open();
  // No segment is listed, so the 90 can only come from the file's `max_lsn`.
  EXPECT_EQ(s->next_lsn(), 91u);
  EXPECT_TRUE(s->memtable().empty());
}

// An intact image that does not fit the manifest or has another version is ignored and the log is
// replayed in full; one cut short fails the open.
TEST(WriterSessionOpen, MemtableImagesThatCannotBeUsed) {
  struct Case {
    const char* name;
    std::string image;   // stored as memtable_snapshot.bin
    std::string error;   // of the open; empty: the open succeeds and replays all
  };
  Memtable stale;
  // Key 1 carries lsn 3 here but lsn 1 in the log, so its lsn after the open tells whether the
  // image or the log was used.
  stale.insert(MemKey::node("P", id_of(1)), 3, Bytes::copy_of("{}"));
  std::string v1(encode_memtable_snapshot(3, 3, stale.entries()).view());
  // Differs from a usable image in its first byte alone.
  v1[0] = 1;
  const Case cases[] = {
      {"another version", v1, ""},
      {"a segment the manifest does not list",
       std::string(encode_memtable_snapshot(3, 99, stale.entries()).view()), ""},
      {"an lsn that does not match the segment",
       std::string(encode_memtable_snapshot(2, 3, stale.entries()).view()), ""},
      {"19 bytes", std::string(encode_memtable_snapshot(3, 3, stale.entries()).view()).substr(0, 19),
       "invariant violation: decoding memtable snapshot: io error: unexpected end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryNamespace mem;
    {
      auto s = mem.open();
      for (uint8_t n = 1; n <= 3; ++n) commit_one(*s, n);  // segments 1..3, lsns 1..3
    }
    ASSERT_TRUE(mem.memory->put(memtable_snapshot_key(mem.ns), Bytes::copy_of(c.image),
                                PutOptions::overwrite()).ok());
    mem.faulty->reads.clear();
    auto s = WriterSession::open(mem.ns, SessionSettings{});
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_EQ(wal_reads(*mem.faulty).size(), 3u);
    EXPECT_EQ((*s)->memtable().size(), 3u);
    // Lsn 1 is the log's record; the image would have given 3.
    EXPECT_EQ((*s)->memtable().get(MemKey::node("P", id_of(1)))->lsn, 1u);
  }
}

// An image of either layout stands in for the segments it covers: none is
// read, and the memtable is the image's.
TEST(WriterSessionOpen, ImagesOfBothLayoutsAreLoaded) {
  Memtable image_of;
  // One key, against three in the log, so a memtable of size 1 can only have come from the image.
  image_of.insert(MemKey::node("P", id_of(1)), 3, Bytes::copy_of("{}"));
  const std::string current(encode_memtable_snapshot(3, 3, image_of.entries()).view());
  for (const std::string& image : {current, testing::seq_first_layout(current)}) {
    SCOPED_TRACE(testing::get_le(image, 0, 4));
    MemoryNamespace mem;
    {
      auto s = mem.open();
      for (uint8_t n = 1; n <= 3; ++n) commit_one(*s, n);  // segments 1..3, lsns 1..3
    }
    ASSERT_TRUE(mem.memory->put(memtable_snapshot_key(mem.ns), Bytes::copy_of(image),
                                PutOptions::overwrite()).ok());
    mem.faulty->reads.clear();
    auto s = mem.open();
    EXPECT_TRUE(wal_reads(*mem.faulty).empty());
    EXPECT_EQ(s->memtable().size(), 1u);
    EXPECT_EQ(s->memtable().get(MemKey::node("P", id_of(1)))->lsn, 3u);
    // One above the image's lsn of 3, found without reading a segment.
    EXPECT_EQ(s->next_lsn(), 4u);
  }
}

TEST(WriterSessionOpen, ASegmentThatDisagreesWithTheManifestStopsTheOpen) {
  MemoryNamespace mem;
  {
    auto s = mem.open();
    commit_one(*s, 1);
    Manifest next = next_manifest(s->manifest().manifest, s->writer_id());
    // The segment's body ends at lsn 1. Committing the altered manifest directly goes through, so
    // the mismatch first shows when the next open reads the segment.
    next.wal_segments[0].last_lsn = 5;
    expect_ok(commit_manifest(mem.ns, {s->writer_id(), s->epoch()}, s->manifest(), next));
  }
  auto s = WriterSession::open(mem.ns, SessionSettings{});
  ASSERT_FALSE(s.ok());
  ASSERT_EQ(s.error().kind(), StorageError::Kind::Corrupted);
  const auto* c = s.error().as<StorageError::CorruptedV>();
  EXPECT_EQ(c->path, "acme/wal/0000000000000001.wal");
  EXPECT_EQ(c->detail, "wal segment 1 declared last_lsn=5 in manifest but body carries last_lsn=1");
}

TEST(WriterSessionOpen, CachesFollowTheSettings) {
  MemoryNamespace mem;
  SessionSettings off;
  off.adjacency = false;
  off.node_cache = false;
  off.sst_cache = false;
  auto s = mem.open(off);
  EXPECT_EQ(s->adjacency_cache(), nullptr);
  EXPECT_EQ(s->node_cache(), nullptr);
  EXPECT_FALSE(s->sst_cache().has_value());
  EXPECT_FALSE(s->snapshot().sst_cache.has_value());
  // None of the three switches governs this cache, so it exists even with the others off.
  EXPECT_NE(s->unique_index_cache(), nullptr);

  SessionSettings on;
  on.sst_cache_budget_bytes = 0;
  on.node_cache_budget_bytes = 5;
  auto t = mem.open(on);
  ASSERT_TRUE(t->sst_cache().has_value());
  EXPECT_EQ(t->sst_cache()->capacity_bytes(), 1u);  // the cache's own minimum
  EXPECT_EQ(t->node_cache()->budget_bytes(), 5u);
  // Left unset in `on`, so this is the default: 512 MiB.
  EXPECT_EQ(t->adjacency_cache()->budget_bytes(), 512u << 20);
  const Snapshot snap = t->snapshot();
  // The snapshot uses the session's caches and not copies, so what its reads load serves the
  // session as well.
  EXPECT_TRUE(snap.sst_cache->shares_with(*t->sst_cache()));
  EXPECT_EQ(snap.node_cache, t->node_cache());
}

}  // namespace
}  // namespace zorbel
