/*
 * Checks what a `Snapshot` answers about a small committed graph: point lookups, label scans, edge
 * scans in both directions, and isolation from later commits. The fixture writes the graph through
 * a `WriterSession` over an in-memory store and commits it once, and the tests then read through
 * snapshots taken from that session. Several expectations rest on the order of the fixture's
 * writes, because each write takes the next lsn. The last test leaves the session aside and checks
 * the merge rule by itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/profile.h"
#include "storage/session_fixture.h"
#include "storage/read/read.h"

namespace zorbel {
namespace {

using testing::edge_record;
using testing::expect_ok;
using testing::id_of;
using testing::MemoryNamespace;
using testing::node_record;

std::vector<NodeId> ids(const std::vector<NodeView>& v) {
  std::vector<NodeId> out;
  for (const NodeView& n : v) out.push_back(n.id);
  return out;
}

std::vector<std::pair<NodeId, NodeId>> ends(const std::vector<EdgeView>& v) {
  std::vector<std::pair<NodeId, NodeId>> out;
  for (const EdgeView& e : v) out.emplace_back(e.src, e.dst);
  return out;
}

// A committed graph: nodes of "Person" (and of "Per" and "Persons", whose
// names share a prefix), edges of "KNOWS" and "KNOWS_OF", some tombstoned.
class SnapshotReads : public ::testing::Test {
 protected:
  // Lsns count up from 1 in call order: the nodes take 1 to 6, the tombstone 7, and the KNOWS edge
  // 0x01 -> 0x80 takes 8. Inserting or reordering a write here shifts the lsns that the tests
  // compare.
  void SetUp() override {
    s = mem.open();
    // Written out of id order, so a scan that returned insertion order would fail.
    for (uint8_t hi : {0x80, 0x01, 0xff, 0x02}) expect_ok(s->upsert_node("Person", id_of(hi), node_record(hi)));
    expect_ok(s->upsert_node("Per", id_of(0x03), node_record(3)));
    expect_ok(s->upsert_node("Persons", id_of(0x04), node_record(4)));
    expect_ok(s->tombstone_node("Person", id_of(0x02)));
    // KNOWS from 0x01 to 0x80, 0x02, 0xff (the last tombstoned), and into 0x02 from 0x80.
    for (uint8_t dst : {0x80, 0x02, 0xff}) {
      expect_ok(s->upsert_edge("KNOWS", id_of(0x01), id_of(dst), edge_record(dst)));
    }
    expect_ok(s->tombstone_edge("KNOWS", id_of(0x01), id_of(0xff)));
    expect_ok(s->upsert_edge("KNOWS", id_of(0x80), id_of(0x02), edge_record(7)));
    // No node 0x00 is ever written, and node 0x02 is tombstoned above, yet this edge is expected
    // in the reads: edges are not filtered by the state of their ends.
    expect_ok(s->upsert_edge("KNOWS", id_of(0x00), id_of(0x02), edge_record(8)));
    expect_ok(s->upsert_edge("KNOWS_OF", id_of(0x01), id_of(0x03), edge_record(9)));
    expect_ok(s->upsert_edge("KNOW", id_of(0x01), id_of(0x04), edge_record(9)));
    ASSERT_TRUE(expect_ok(s->commit_batch()).has_value());
  }
  MemoryNamespace mem;
  // Declared after `mem`, so it is destroyed first and the session ends while its store still
  // exists.
  std::unique_ptr<WriterSession> s;
};

TEST_F(SnapshotReads, LookupNode) {
  const Snapshot snap = s->snapshot();
  auto found = expect_ok(snap.lookup_node("Person", id_of(0x80)));
  ASSERT_TRUE(found.has_value());
  // The lsn is 1 because this node is the fixture's first write.
  EXPECT_EQ(*found, (NodeView{"Person", id_of(0x80), node_record(0x80).properties, 1, 0}));
  EXPECT_FALSE(expect_ok(snap.lookup_node("Person", id_of(0x02))).has_value());  // tombstoned
  EXPECT_FALSE(expect_ok(snap.lookup_node("Per", id_of(0x80))).has_value());     // other label
  EXPECT_FALSE(expect_ok(snap.lookup_node("Person", id_of(0x55))).has_value());  // never written
}

TEST_F(SnapshotReads, RepeatedLookupsAreAnsweredByTheSnapshot) {
  const Snapshot snap = s->snapshot();
  // The counter may already have been raised by other tests in the process, so only differences
  // from `before` are compared. A counter with no entry yet reads as 0.
  auto hits = [] {
    auto e = profile::lookup("Snapshot::lookup_node.l1_hit");
    return e ? e->count : 0;
  };
  const uint64_t before = hits();
  EXPECT_FALSE(expect_ok(snap.lookup_node("Person", id_of(0x55))).has_value());
  EXPECT_EQ(hits(), before);
  EXPECT_FALSE(expect_ok(snap.lookup_node("Person", id_of(0x55))).has_value());  // absence cached
  EXPECT_TRUE(expect_ok(snap.lookup_node("Person", id_of(0x01))).has_value());
  EXPECT_TRUE(expect_ok(snap.lookup_node("Person", id_of(0x01))).has_value());
  // Four lookups, two hits: the first for each id misses and fills the map, the second is answered
  // from it.
  EXPECT_EQ(hits(), before + 2);
  // A new snapshot starts with an empty map of its own.
  EXPECT_TRUE(expect_ok(s->snapshot().lookup_node("Person", id_of(0x01))).has_value());
  EXPECT_EQ(hits(), before + 2);
}

TEST_F(SnapshotReads, ScanLabel) {
  const Snapshot snap = s->snapshot();
  // 0x02 is left out by its tombstone, and the longer name "Persons" does not leak into the scan
  // of "Person".
  EXPECT_EQ(ids(expect_ok(snap.scan_label("Person"))),
            (std::vector<NodeId>{id_of(0x01), id_of(0x80), id_of(0xff)}));
  EXPECT_EQ(ids(expect_ok(snap.scan_label("Per"))), (std::vector<NodeId>{id_of(0x03)}));
  EXPECT_TRUE(expect_ok(snap.scan_label("Nobody")).empty());
  for (const NodeView& n : expect_ok(snap.scan_label("Person"))) EXPECT_EQ(n.label, "Person");
}

TEST_F(SnapshotReads, OutAndInEdges) {
  const Snapshot snap = s->snapshot();
  auto out = expect_ok(snap.out_edges("KNOWS", id_of(0x01)));
  EXPECT_EQ(ends(out), (std::vector<std::pair<NodeId, NodeId>>{{id_of(0x01), id_of(0x02)},
                                                                {id_of(0x01), id_of(0x80)}}));
  // The edge to 0x80 was written first but comes second, since the results are ordered by
  // destination; its lsn 8 follows the seven node writes.
  EXPECT_EQ(out[1], (EdgeView{"KNOWS", id_of(0x01), id_of(0x80), edge_record(0x80).properties, 8}));

  auto in = expect_ok(snap.in_edges("KNOWS", id_of(0x02)));
  // Ordered by source, although 0x00 was written last.
  EXPECT_EQ(ends(in), (std::vector<std::pair<NodeId, NodeId>>{{id_of(0x00), id_of(0x02)},
                                                               {id_of(0x01), id_of(0x02)},
                                                               {id_of(0x80), id_of(0x02)}}));
  EXPECT_TRUE(expect_ok(snap.in_edges("KNOWS", id_of(0xff))).empty());  // tombstoned
  EXPECT_TRUE(expect_ok(snap.out_edges("KNOWS", id_of(0x02))).empty());
  // "KNOW" is a prefix of the other two types, so a match on the bare prefix would return more
  // than one edge.
  EXPECT_EQ(expect_ok(snap.out_edges("KNOW", id_of(0x01))).size(), 1u);
  EXPECT_EQ(expect_ok(snap.out_edges("KNOWS_OF", id_of(0x01))).size(), 1u);
}

TEST_F(SnapshotReads, ScanEdgeType) {
  auto all = expect_ok(s->snapshot().scan_edge_type("KNOWS"));
  // Ordered by source, then by destination; the tombstoned 0x01 -> 0xff is missing.
  EXPECT_EQ(ends(all), (std::vector<std::pair<NodeId, NodeId>>{{id_of(0x00), id_of(0x02)},
                                                                {id_of(0x01), id_of(0x02)},
                                                                {id_of(0x01), id_of(0x80)},
                                                                {id_of(0x80), id_of(0x02)}}));
}

TEST_F(SnapshotReads, ASnapshotKeepsItsViewAcrossLaterCommits) {
  const Snapshot before = s->snapshot();
  expect_ok(s->tombstone_node("Person", id_of(0x01)));
  expect_ok(s->upsert_edge("KNOWS", id_of(0x01), id_of(0x03), edge_record(1)));
  ASSERT_TRUE(expect_ok(s->commit_batch()).has_value());
  EXPECT_EQ(expect_ok(before.scan_label("Person")).size(), 3u);
  EXPECT_EQ(expect_ok(before.out_edges("KNOWS", id_of(0x01))).size(), 2u);
  const Snapshot after = s->snapshot();
  EXPECT_EQ(expect_ok(after.scan_label("Person")).size(), 2u);
  // Two edges plus the new one: the tombstone of node 0x01 does not take its outgoing edges with
  // it.
  EXPECT_EQ(expect_ok(after.out_edges("KNOWS", id_of(0x01))).size(), 3u);
  EXPECT_NE(before.manifest.get(), after.manifest.get());
  EXPECT_EQ(before.manifest->manifest.version + 1, after.manifest->manifest.version);
}

// A record replaces the merged one only if its lsn is strictly higher, whether it is live or a
// tombstone.
TEST(NewestWins, TombstonesTakePartLikeAnyRecord) {
  struct Candidate {
    uint64_t lsn;
    bool live;
  };
  struct Case {
    std::vector<Candidate> in_merge_order;
    bool present;
    uint64_t lsn;
  };
  const Case cases[] = {
      {{{7, false}, {7, true}}, false, 7},  // equal lsns: the first merged stays
      {{{7, true}, {7, false}}, true, 7},
      {{{5, true}, {9, false}}, false, 9},
      {{{9, false}, {5, true}}, false, 9},
      {{{3, false}, {4, true}}, true, 4},
  };
  for (const Case& c : cases) {
    MergeMap<int, int> merged;
    for (const Candidate& cand : c.in_merge_order) {
      // A tombstone goes in as `nullopt` and keeps its lsn. With 9 dead and then 5 live, the entry
      // stays at 9, so the older value cannot come back.
      upsert_if_newer(merged, 1, cand.lsn, cand.live ? std::optional<int>(int(cand.lsn)) : std::nullopt);
    }
    EXPECT_EQ(merged.at(1).lsn, c.lsn);
    // Tombstones are dropped only here, after merging. The lsn is checked first because this call
    // consumes the map.
    EXPECT_EQ(collect_live(std::move(merged)).size(), c.present ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zorbel
