// Sorted-file access of a snapshot: object paths, whole-object fetches
// through the cache, bloom probes, and the newest-wins merge rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "storage/read_fixture.h"

namespace zorbel {
namespace {

using testing::expect_ok;
using testing::FileEdge;
using testing::id_of;
using testing::ReadNamespace;

TEST(SnapshotAccess, ObjectPaths) {
  ReadNamespace ns;
  Snapshot snap = ns.snapshot();
  EXPECT_EQ(snap.object_path("sst/level0/a.parquet").text(), "acme/sst/level0/a.parquet");
  // The prefix is read when a path is built, so setting it on an existing snapshot affects the
  // next call. It goes in front of the namespace segment.
  snap.prefix = "data";
  EXPECT_EQ(snap.object_path("sst/level0/x.parquet").text(), "data/acme/sst/level0/x.parquet");
}

TEST(SnapshotAccess, FetchObjectThroughTheCache) {
  ReadNamespace ns;
  const ObjectPath path = ObjectPath::from_text("acme/some/object");
  ns.expect_put(path, Bytes::copy_of("payload"));
  // Counts the logged reads of exactly this path. The log is fetched again on each call, so the
  // result is a running total over the whole test.
  auto gets = [&] {
    auto log = ns.faulty->read_log();
    return std::count(log.begin(), log.end(), path.text());
  };

  Snapshot uncached = ns.snapshot();
  // Drops the cache from this snapshot alone; the one taken below still has its own. With no
  // cache, both fetches must reach the store.
  uncached.sst_cache.reset();
  EXPECT_EQ(expect_ok(uncached.fetch_object(path)).view(), "payload");
  EXPECT_EQ(expect_ok(uncached.fetch_object(path)).view(), "payload");
  EXPECT_EQ(gets(), 2);

  const Snapshot snap = ns.snapshot();
  const SstCache& cache = *snap.sst_cache;
  // A copy of the counters, so the checks below measure differences and don't depend on earlier
  // cache use.
  const SstCache::Stats before = cache.stats();
  EXPECT_EQ(expect_ok(snap.fetch_object(path)).view(), "payload");
  EXPECT_EQ(cache.stats().misses, before.misses + 1);
  EXPECT_EQ(cache.stats().inserts, before.inserts + 1);
  EXPECT_EQ(expect_ok(snap.fetch_object(path)).view(), "payload");
  EXPECT_EQ(cache.stats().hits, before.hits + 1);
  // Two uncached reads plus the single miss make three; the hit adds none.
  EXPECT_EQ(gets(), 3);

  // A missing object is an ObjectStore error and caches nothing.
  auto missing = snap.fetch_object(ObjectPath::from_text("acme/none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(cache.stats().inserts, before.inserts + 1);
}

TEST(SnapshotAccess, BloomProbes) {
  ReadNamespace ns;
  auto [plain, plain_inv] = ns.add_edge_files("T", {FileEdge{id_of(1), id_of(2), 1, false, {}}});
  const Snapshot snap = ns.snapshot();
  const SstCache::Stats before = snap.sst_cache->stats();
  // Id 7 is on neither end of the edge, yet the answer is true: without a filter the file can't be
  // ruled out.
  EXPECT_TRUE(expect_ok(snap.bloom_may_contain(plain, id_of(7))));
  EXPECT_EQ(snap.sst_cache->stats(), before);  // nothing fetched, nothing counted

  auto [fwd, inv] = ns.add_edge_files("T", {FileEdge{id_of(1), id_of(2), 1, false, {}}}, /*bloom=*/true);
  const Snapshot with_bloom = ns.snapshot();
  // This probe also loads the side-car into the cache, which the probe after the deletion relies
  // on.
  EXPECT_TRUE(expect_ok(with_bloom.bloom_may_contain(fwd, id_of(1))));
  // Deleted from the store: still answered while cached, an error otherwise.
  ASSERT_TRUE(ns.memory->delete_object(with_bloom.object_path(fwd.bloom->path)).ok());
  EXPECT_TRUE(expect_ok(with_bloom.bloom_may_contain(fwd, id_of(1))));
  Snapshot uncached = ns.snapshot();
  uncached.sst_cache.reset();
  auto r = uncached.bloom_may_contain(fwd, id_of(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::ObjectStore);
  // A damaged side-car is the decoder's error.
  ns.expect_put(with_bloom.object_path(inv.bloom->path), Bytes::copy_of("QVBLOOM?"));
  // The probe goes through the snapshot without a cache, so it has to read the overwritten bytes.
  auto bad = uncached.bloom_may_contain(inv, id_of(2));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), StorageError::Kind::Corrupted);
}

TEST(SnapshotAccess, NewestWinsMerge) {
  using Map = MergeMap<int, int>;
  // Feeds the candidates in order to one key, so at most one value survives. An empty view stands
  // for a deletion, which collect_live drops.
  auto live_after = [](std::vector<std::pair<uint64_t, std::optional<int>>> candidates) {
    Map m;
    for (auto& [lsn, view] : candidates) upsert_if_newer(m, 1, lsn, view);
    return collect_live(std::move(m));
  };
  // On equal sequence numbers the first candidate stays: here the deletion, in the next line the
  // value 1.
  EXPECT_TRUE(live_after({{7, std::nullopt}, {7, 1}}).empty());
  EXPECT_EQ(live_after({{7, 1}, {7, std::nullopt}}), std::vector<int>{1});
  EXPECT_TRUE(live_after({{5, 1}, {9, std::nullopt}}).empty());
  EXPECT_TRUE(live_after({{9, std::nullopt}, {5, 1}}).empty());
  // 10 replaces the deletion at 9, then 3 is too old to replace 10, leaving the value 2.
  EXPECT_EQ(live_after({{9, std::nullopt}, {10, 2}, {3, 3}}), std::vector<int>{2});
  // The largest sequence number must compare as unsigned; read as signed it would be -1 and lose
  // to 1.
  EXPECT_EQ(live_after({{UINT64_MAX, 4}, {1, 5}}), std::vector<int>{4});
}

// A snapshot keeps answering from the state it was taken in.
TEST(SnapshotAccess, SnapshotsAreFrozen) {
  ReadNamespace ns;
  expect_ok(ns.s->upsert_edge("T", id_of(1), id_of(2), testing::edge_record(1)));
  ns.commit();
  const Snapshot before = ns.snapshot();
  ns.add_edge_files("T", {FileEdge{id_of(1), id_of(3), ns.s->take_lsn(), false, {}}});
  expect_ok(ns.s->upsert_edge("T", id_of(1), id_of(4), testing::edge_record(1)));  // staged only
  EXPECT_EQ(expect_ok(before.out_edges("T", id_of(1))).size(), 1u);
  // The new snapshot sees the committed edge to 2 and the file's edge to 3, but not the
  // uncommitted edge to 4.
  EXPECT_EQ(expect_ok(ns.snapshot().out_edges("T", id_of(1))).size(), 2u);
}

}  // namespace
}  // namespace zorbel
