#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/xxh3.h"
#include "storage/session_fixture.h"
#include "storage/session/flush.h"
#include "storage/session/ingest.h"
#include "storage/log/manifest.h"
#include "storage/store/paths.h"
#include "storage/store/uri.h"
#include "storage/temp_dir.h"

namespace zorbel {
namespace {

using testing::edge_record;
using testing::expect_ok;
using testing::FaultyStore;
using testing::id_of;
using testing::lookup;
using testing::MemoryNamespace;
using testing::node_record;

TEST(WriterSessionCommit, EmptyCommitWritesNothing) {
  MemoryNamespace mem;
  auto s = mem.open();
  const size_t puts = mem.faulty->put_log().size();
  EXPECT_FALSE(expect_ok(s->commit_batch()).has_value());
  expect_ok(s->upsert_node("P", id_of(1), node_record(1)));
  ASSERT_TRUE(expect_ok(s->commit_batch()).has_value());
  const size_t after_commit = mem.faulty->put_log().size();
  EXPECT_EQ(after_commit, puts + 3);  // segment, body, pointer
  EXPECT_FALSE(expect_ok(s->commit_batch()).has_value());
  EXPECT_EQ(mem.faulty->put_log().size(), after_commit);
  EXPECT_EQ(s->commits_since_snapshot(), 1u);
}

TEST(WriterSessionCommit, OneSegmentPerBatchAndTheLastWriteOfAKeyWins) {
  MemoryNamespace mem;
  auto s = mem.open();
  EXPECT_EQ(s->epoch(), 0u);
  EXPECT_EQ(s->manifest().manifest.version, 0u);
  EXPECT_EQ(expect_ok(s->upsert_node("P", id_of(1), node_record(1))), 1u);
  EXPECT_EQ(expect_ok(s->upsert_node("P", id_of(1), node_record(2))), 2u);
  EXPECT_EQ(expect_ok(s->tombstone_node("Never", id_of(9))), 3u);
  EXPECT_EQ(s->staged_count(), 3u);

  auto receipt = expect_ok(s->commit_batch());
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(*receipt, (CommitReceipt{1, 3, 3, 1}));
  EXPECT_EQ(s->staged_count(), 0u);
  EXPECT_EQ(s->next_seq(), 2u);
  EXPECT_EQ(s->manifest().manifest.version, 1u);
  ASSERT_EQ(s->manifest().manifest.wal_segments.size(), 1u);
  EXPECT_EQ(s->manifest().manifest.wal_segments[0],
            (WalSegmentDescriptor{1, "acme/wal/0000000000000001.wal", 3}));

  auto segment = expect_ok(decode_wal_segment(mem.ns, 1));
  EXPECT_EQ(segment.records.size(), 3u);

  EXPECT_EQ(s->memtable().size(), 2u);
  auto node = lookup(*s, "P", id_of(1));
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->lsn, 2u);
  EXPECT_EQ(node->properties, node_record(2).properties);
  const MemValue* tomb = s->memtable().get(MemKey::node("Never", id_of(9)));
  ASSERT_NE(tomb, nullptr);
  EXPECT_TRUE(tomb->is_tombstone());
  EXPECT_EQ(tomb->lsn, 3u);
}

TEST(WriterSessionCommit, AFailedRecordEncodingStillConsumesItsLsn) {
  MemoryNamespace mem;
  auto s = mem.open();
  NodeWriteRecord bad;
  bad.properties.emplace("v", PropertyValue::vec({std::numeric_limits<float>::quiet_NaN()}));
  EXPECT_EQ(expect_ok(s->upsert_node("P", id_of(1), node_record(1))), 1u);
  EXPECT_FALSE(s->upsert_node("P", id_of(2), bad).ok());
  EXPECT_EQ(s->staged_count(), 1u);
  EXPECT_EQ(expect_ok(s->upsert_edge("K", id_of(1), id_of(2), edge_record(1))), 3u);
}

TEST(WriterSessionCommit, LsnsSaturate) {
  MemoryNamespace mem;
  {
    auto s = mem.open();
    // A sorted file whose records reach 2^64 - 2.
    Manifest next = next_manifest(s->manifest().manifest, s->writer_id());
    SstDescriptor sst;
    sst.kind = SstKind::Nodes;
    sst.scope = "P";
    sst.path = "sst/level0/x.parquet";
    sst.max_lsn = std::numeric_limits<uint64_t>::max() - 1;
    next.ssts.push_back(sst);
    expect_ok(commit_manifest(mem.ns, {s->writer_id(), s->epoch()}, s->manifest(), next));
  }
  auto s = mem.open();
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(s->next_lsn(), kMax);
  EXPECT_EQ(expect_ok(s->upsert_node("P", id_of(1), node_record(1))), kMax);
  EXPECT_EQ(expect_ok(s->tombstone_node("P", id_of(2))), kMax);
  EXPECT_EQ(s->next_lsn(), kMax);
  auto receipt = expect_ok(s->commit_batch());
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->last_lsn, kMax);
}

TEST(WriterSessionCommit, ReadsSeeABatchOnlyOnceItCommits) {
  MemoryNamespace mem;
  auto s = mem.open();
  expect_ok(s->upsert_node("P", id_of(1), node_record(1)));
  ASSERT_TRUE(expect_ok(s->commit_batch()).has_value());

  expect_ok(s->upsert_node("P", id_of(2), node_record(2)));
  const Snapshot before = s->snapshot();
  EXPECT_FALSE(expect_ok(before.lookup_node("P", id_of(2))).has_value());  // staged only
  ASSERT_TRUE(expect_ok(s->commit_batch()).has_value());
  const Snapshot after = s->snapshot();

  EXPECT_EQ(before.manifest->manifest.version, 1u);
  EXPECT_EQ(expect_ok(before.scan_label("P")).size(), 1u);
  EXPECT_EQ(after.manifest->manifest.version, 2u);
  EXPECT_EQ(expect_ok(after.scan_label("P")).size(), 2u);
  // The snapshot shares the session's manifest rather than copying it.
  EXPECT_EQ(after.manifest.get(), &s->manifest());
}

TEST(WriterSessionCommit, ASecondOpenFencesTheFirst) {
  MemoryNamespace mem;
  mem.open();  // bootstraps at epoch 0
  auto first = mem.open();
  EXPECT_EQ(first->epoch(), 1u);
  auto second = mem.open();
  EXPECT_EQ(second->epoch(), 2u);

  expect_ok(first->upsert_node("P", id_of(1), node_record(1)));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = first->commit_batch();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "writer fenced: local epoch 1, current epoch 2");
    EXPECT_EQ(first->staged_count(), 1u);
  }
  expect_ok(second->upsert_node("P", id_of(2), node_record(2)));
  EXPECT_TRUE(expect_ok(second->commit_batch()).has_value());
  auto third = mem.open();
  EXPECT_FALSE(lookup(*third, "P", id_of(1)).has_value());
  EXPECT_TRUE(lookup(*third, "P", id_of(2)).has_value());
}

// On a directory the commit writes the bytes of its manifest pointer beside
// the segment and the body and swaps them in afterwards. The pointer names
// the body installed even when that body had to move past one a failed
// attempt left at the planned version, a fenced writer moves nothing, and
// no commit leaves a temporary file behind.
TEST(WriterSessionCommit, CommitsOnADirectoryInstallThePointerTheyPlanned) {
  testing::TempDir dir;
  const std::string uri = "file://" + dir.path() + "?ns=acme";
  const NamespaceStore ns = *parse_storage_uri(uri);
  auto pointer_text = [&] { return ns.store->get(manifest_pointer_key(ns))->bytes.to_string(); };
  auto first = expect_ok(WriterSession::open(ns));  // version 0
  expect_ok(first->upsert_node("P", id_of(1), node_record(1)));
  EXPECT_EQ(expect_ok(first->commit_batch())->manifest_version, 1u);
  EXPECT_EQ(pointer_text(), first->manifest().pointer.to_json());

  // A body at version 2 that no pointer names: the commit steps past it.
  ASSERT_TRUE(ns.store->put(manifest_body_key(ns, 2), Bytes::copy_of("{}"), PutOptions::create()).ok());
  expect_ok(first->upsert_node("P", id_of(2), node_record(2)));
  auto receipt = expect_ok(first->commit_batch());
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->manifest_version, 3u);
  const Bytes body = ns.store->get(manifest_body_key(ns, 3))->bytes;
  EXPECT_EQ(pointer_text(), (ManifestPointer{3, 0, manifest_body_key(ns, 3).text(), xxh3_64(body.span())}.to_json()));
  EXPECT_EQ(pointer_text(), first->manifest().pointer.to_json());

  auto second = expect_ok(WriterSession::open(ns));  // claims epoch 1
  const std::string claimed = pointer_text();
  expect_ok(first->upsert_node("P", id_of(3), node_record(3)));
  auto fenced = first->commit_batch();
  ASSERT_FALSE(fenced.ok());
  EXPECT_EQ(fenced.error().to_string(), "writer fenced: local epoch 0, current epoch 1");
  EXPECT_EQ(pointer_text(), claimed);

  // The fenced writer's segment took the next number: this commit moves
  // past it (and past the body its first attempt wrote).
  expect_ok(second->upsert_node("P", id_of(4), node_record(4)));
  auto installed = expect_ok(second->commit_batch());
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(pointer_text(), second->manifest().pointer.to_json());
  EXPECT_EQ(second->manifest().pointer.version, installed->manifest_version);
  EXPECT_TRUE(std::filesystem::is_empty(dir.sub(".zorbel/tmp")));

  first.reset();
  second.reset();
  auto reopened = expect_ok(WriterSession::open(ns));
  for (int n : {1, 2, 4}) EXPECT_TRUE(lookup(*reopened, "P", id_of(n)).has_value()) << n;
  EXPECT_FALSE(lookup(*reopened, "P", id_of(3)).has_value());
}

// A commit that fails anywhere before its pointer swap changes nothing that
// reads or a later open can see, and calling commit_batch again succeeds:
// segments and bodies the failed attempts left behind are stepped over.
TEST(WriterSessionCommit, ACommitThatFailedBeforeItsPointerSwapCanBeRetried) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> faults;  // location part, failing puts
    uint64_t wal_seq;                                 // of the successful retry
    uint64_t version;                                 // installed by it
  };
  const Case cases[] = {
      // The segment exists, no body: the retry moves to the next segment.
      {"body put fails", {{"manifest/v", 1}}, 3, 2},
      // A body of version 2 exists that the pointer never named.
      {"segment put fails", {{"wal/", 1}}, 2, 3},
      {"both puts fail", {{"wal/", 1}, {"manifest/v", 1}}, 2, 2},
      {"pointer swap fails", {{"current.json", 1}}, 3, 3},
      {"pointer swap fails twice", {{"current.json", 2}}, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryNamespace mem;
    auto s = mem.open();  // version 0
    expect_ok(s->upsert_node("P", id_of(1), node_record(1)));
    ASSERT_TRUE(expect_ok(s->commit_batch()).has_value());  // version 1, segment 1

    expect_ok(s->upsert_node("P", id_of(2), node_record(2)));
    expect_ok(s->upsert_edge("K", id_of(1), id_of(2), edge_record(3)));
    int failures = 0;
    for (const auto& [part, times] : c.faults) failures = std::max(failures, times);
    for (int attempt = 0; attempt < failures; ++attempt) {
      std::vector<std::pair<std::string, int>> left;
      for (const auto& [part, times] : c.faults) {
        if (times > attempt) left.emplace_back(part, 1);
      }
      mem.faulty->on_put = [left](const ObjectPath& p, const PutOptions&) mutable {
        for (auto& [part, n] : left) {
          if (n > 0 && p.text().find(part) != std::string::npos) {
            --n;
            return FaultyStore::Fault::Fail;
          }
        }
        return FaultyStore::Fault::None;
      };
      EXPECT_FALSE(s->commit_batch().ok());
      mem.faulty->clear_faults();
      EXPECT_EQ(s->staged_count(), 2u);
      EXPECT_EQ(s->manifest().manifest.version, 1u);
      EXPECT_FALSE(lookup(*s, "P", id_of(2)).has_value());
    }

    auto receipt = expect_ok(s->commit_batch());
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(receipt->wal_seq, c.wal_seq);
    EXPECT_EQ(receipt->manifest_version, c.version);
    EXPECT_EQ(receipt->last_lsn, 3u);
    EXPECT_EQ(s->next_seq(), c.wal_seq + 1);
    EXPECT_TRUE(lookup(*s, "P", id_of(2)).has_value());
    const auto& segments = s->manifest().manifest.wal_segments;
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1].seq, c.wal_seq);

    // Nothing left behind blocks the next open, and it sees both batches.
    s.reset();
    auto reopened = mem.open();
    EXPECT_EQ(reopened->manifest().manifest.version, c.version + 1);
    EXPECT_TRUE(lookup(*reopened, "P", id_of(1)).has_value());
    EXPECT_TRUE(lookup(*reopened, "P", id_of(2)).has_value());
    EXPECT_EQ(expect_ok(reopened->snapshot().out_edges("K", id_of(1))).size(), 1u);
    EXPECT_EQ(reopened->next_lsn(), 4u);
    EXPECT_GT(reopened->next_seq(), c.wal_seq);
  }
}

// A commit writes its body from the text of the manifest before it,
// extended by the new segment: every body the pointer names must still be
// exactly the text of the session's manifest, through failed and retried
// commits, a flush and a declared schema.
TEST(WriterSessionCommit, EveryInstalledBodyIsTheTextOfItsManifest) {
  MemoryNamespace mem;
  auto s = mem.open();
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    const ManifestHandle& current = s->manifest();
    auto body = mem.memory->get(manifest_body_key(mem.ns, current.pointer.version));
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->bytes.view(), current.manifest.to_json());
    EXPECT_EQ(expect_ok(load_manifest(mem.ns)).manifest, current.manifest);
  };
  int n = 0;
  auto commit = [&](const char* step, const char* failing = nullptr) {
    ++n;
    expect_ok(s->upsert_node("P", id_of(1, static_cast<uint8_t>(n)), node_record(n)));
    if (failing) {
      mem.faulty->fail_puts_containing(failing);
      EXPECT_FALSE(s->commit_batch().ok()) << step;
      mem.faulty->clear_faults();
    }
    ASSERT_TRUE(expect_ok(s->commit_batch()).has_value()) << step;
    check(step);
  };
  commit("first commit");
  commit("second commit");
  commit("after a failed body put", "manifest/v");
  commit("after a failed segment put", "wal/");
  commit("after a failed pointer swap", "current.json");
  Schema schema = s->manifest().manifest.schema;
  schema.version = 7;
  expect_ok(s->flush(schema));
  check("flush");
  commit("first commit after the flush");
  commit("second commit after the flush");
  s.reset();
  s = mem.open();
  commit("first commit after reopening");
}

std::vector<std::pair<MemKey, MemValue>> entries_of(const Memtable& m) {
  std::vector<std::pair<MemKey, MemValue>> out;
  m.entries().for_each([&](const MemKey& k, const MemValue& v) { out.emplace_back(k, v); });
  return out;
}

// Batches large enough to be applied to the memtable by several threads,
// committed back to back (the memtable update of one may still run when the
// next is staged and committed). A failed commit leaves the memtable and
// every read as they were; the retry makes the whole batch visible, on the
// memtable, after a flush and after reopening.
TEST(WriterSessionCommit, AFailedCommitOfALargeBatchLeavesNothingBehind) {
  struct Case {
    const char* name;
    const char* failing;  // location part of the put that fails once
  };
  const Case cases[] = {{"segment put fails", "wal/"},
                        {"body put fails", "manifest/v"},
                        {"pointer swap fails", "current.json"}};
  constexpr int kNodes = 6000;
  auto id = [](int i) { return id_of(static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256)); };
  const int sample[] = {0, 1, 2, 3, 6, 7, 2501, 2502, kNodes - 2, kNodes - 1};
  // The weight of the one outgoing K edge of a node (-1 for none or more).
  auto weight = [](const WriterSession& w, const NodeId& src) -> int64_t {
    auto edges = expect_ok(w.snapshot().edge_lookup_via_sst("K", src, EdgeDirection::Out));
    if (edges.size() != 1) return -1;
    auto it = edges[0].properties.find("w");
    return it == edges[0].properties.end() ? -2 : it->second.as_i64();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryNamespace mem;
    auto s = mem.open();
    for (int i = 0; i < kNodes; i += 2) expect_ok(s->upsert_node("P", id(i), node_record(i)));
    ASSERT_TRUE(expect_ok(s->commit_batch()).has_value());
    expect_ok(s->upsert_edge("K", id(0), id(2), edge_record(1)));
    ASSERT_TRUE(expect_ok(s->commit_batch()).has_value());

    // Every fourth node deleted, the others rewritten or new.
    for (int i = 0; i < kNodes; ++i) {
      if (i % 4 == 0) {
        expect_ok(s->tombstone_node("P", id(i)));
      } else {
        expect_ok(s->upsert_node("P", id(i), node_record(i + 100000)));
      }
    }
    expect_ok(s->upsert_edge("K", id(0), id(2), edge_record(2)));
    expect_ok(s->upsert_edge("K", id(1), id(3), edge_record(3)));
    const std::vector<std::pair<MemKey, MemValue>> before = entries_of(s->memtable());
    const uint64_t before_bytes = s->memtable().approx_bytes();

    mem.faulty->on_put = [part = std::string(c.failing), left = 1](const ObjectPath& p, const PutOptions&) mutable {
      if (left > 0 && p.text().find(part) != std::string::npos) {
        --left;
        return FaultyStore::Fault::Fail;
      }
      return FaultyStore::Fault::None;
    };
    EXPECT_FALSE(s->commit_batch().ok());
    mem.faulty->clear_faults();
    EXPECT_EQ(entries_of(s->memtable()), before);
    EXPECT_EQ(s->memtable().approx_bytes(), before_bytes);
    EXPECT_EQ(s->staged_count(), static_cast<size_t>(kNodes + 2));
    for (int i : sample) {
      SCOPED_TRACE(i);
      auto node = lookup(*s, "P", id(i));
      if (i % 2 == 0) {
        ASSERT_TRUE(node.has_value());
        EXPECT_EQ(node->properties, node_record(i).properties);
      } else {
        EXPECT_FALSE(node.has_value());
      }
    }
    EXPECT_EQ(weight(*s, id(0)), 1);
    EXPECT_EQ(weight(*s, id(1)), -1);

    ASSERT_TRUE(expect_ok(s->commit_batch()).has_value());
    auto committed = [&](const WriterSession& w) {
      for (int i : sample) {
        SCOPED_TRACE(i);
        auto node = lookup(w, "P", id(i));
        if (i % 4 == 0) {
          EXPECT_FALSE(node.has_value());
        } else {
          ASSERT_TRUE(node.has_value());
          EXPECT_EQ(node->properties, node_record(i + 100000).properties);
        }
      }
      EXPECT_EQ(expect_ok(w.snapshot().scan_label("P")).size(), static_cast<size_t>(kNodes - kNodes / 4));
      EXPECT_EQ(weight(w, id(0)), 2);
      EXPECT_EQ(weight(w, id(1)), 3);
    };
    {
      SCOPED_TRACE("memtable");
      committed(*s);
    }
    expect_ok(s->flush(s->manifest().manifest.schema));
    {
      SCOPED_TRACE("flushed");
      EXPECT_TRUE(s->memtable().empty());
      committed(*s);
    }
    s.reset();
    SCOPED_TRACE("reopened");
    committed(*mem.open());
  }
}

TEST(WriterSessionCommit, AllEdgeTypes) {
  MemoryNamespace mem;
  {
    auto s = mem.open();
    Manifest next = next_manifest(s->manifest().manifest, s->writer_id());
    EdgeTypeDef declared;
    declared.name = "DECLARED";
    next.schema.edge_types.emplace("DECLARED", declared);
    for (auto [kind, scope] : {std::pair{SstKind::EdgesFwd, "FWD"}, std::pair{SstKind::EdgesInv, "INV"},
                               std::pair{SstKind::Nodes, "NODELABEL"}}) {
      SstDescriptor sst;
      sst.kind = kind;
      sst.scope = scope;
      sst.path = std::string("sst/level0/") + scope;
      next.ssts.push_back(sst);
    }
    expect_ok(commit_manifest(mem.ns, {s->writer_id(), s->epoch()}, s->manifest(), next));
  }
  auto s = mem.open();
  expect_ok(s->upsert_edge("AB", id_of(1), id_of(2), edge_record(1)));
  expect_ok(s->upsert_edge("A", id_of(3), id_of(4), edge_record(1)));
  expect_ok(s->upsert_edge("A", id_of(1), id_of(2), edge_record(1)));
  expect_ok(s->tombstone_edge("FWD", id_of(1), id_of(2)));
  expect_ok(s->upsert_node("Label", id_of(1), node_record(1)));
  // Staged edges are not part of the memtable yet.
  expect_ok(s->upsert_edge("STAGED", id_of(1), id_of(2), edge_record(1)));
  EXPECT_EQ(s->all_edge_types(), (std::vector<std::string>{"DECLARED", "FWD", "INV"}));
  ASSERT_TRUE(expect_ok(s->commit_batch()).has_value());
  EXPECT_EQ(s->all_edge_types(),
            (std::vector<std::string>{"A", "AB", "DECLARED", "FWD", "INV", "STAGED"}));
}

}  // namespace
}  // namespace zorbel
