// Node lookups over the memtable and node files: newest-wins merging in the
// single, ranged and batch lookups and the label scan, the choice of read
// path by file size, pruning by key range and bloom filter, and failures.
#include <gtest/gtest.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/profile.h"
#include "storage/read_fixture.h"
#include "storage/sst/node_groups.h"
#include "storage/sst/nodes_reader.h"

namespace zorbel {
namespace {

using testing::expect_ok;
using testing::id_of;
using testing::node_record;
using testing::ReadNamespace;
using FileNode = ReadNamespace::FileNode;

const NodeId kX = id_of(0x42);

std::optional<int64_t> n_of(const std::optional<NodeView>& v) {
  if (!v) return std::nullopt;
  return v->properties.at("n").as_i64();
}

// One write to node kX of "Person", in the memtable or in a file of its own.
struct Step {
  enum Where { Mem, File } where;
  bool tombstone = false;
  int64_t n = 0;
  int same_lsn_as = -1;  // files only
};

struct MergeCase {
  const char* name;
  std::vector<Step> steps;
  std::optional<int64_t> n;  // the winner's n, nothing when absent
};

class NodeMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(NodeMerge, EveryReadAgrees) {
  const MergeCase& c = GetParam();
  ReadNamespace ns;
  std::vector<uint64_t> lsns;
  uint64_t winner_lsn = 0;
  for (const Step& step : c.steps) {
    uint64_t lsn;
    if (step.where == Step::Mem) {
      lsn = step.tombstone ? expect_ok(ns.s->tombstone_node("Person", kX))
                           : expect_ok(ns.s->upsert_node("Person", kX, node_record(step.n, 7)));
      ns.commit();
    } else {
      lsn = step.same_lsn_as >= 0 ? lsns[step.same_lsn_as] : ns.s->take_lsn();
      std::optional<NodeWriteRecord> record;
      if (!step.tombstone) record = node_record(step.n, 3);
      // A neighbour keeps every file's key range wider than one id.
      ns.add_node_file("Person", {FileNode{kX, lsn, record}, FileNode{id_of(0x01), lsn, node_record(0)}});
    }
    lsns.push_back(lsn);
    if (!step.tombstone && c.n == step.n) winner_lsn = lsn;
  }

  auto check = [&](const std::optional<NodeView>& got, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(n_of(got), c.n);
    if (got) {
      EXPECT_EQ(got->lsn, winner_lsn);
      EXPECT_EQ(got->label, "Person");
      EXPECT_EQ(got->id, kX);
    }
  };
  for (NodeFetchPolicy policy : {NodeFetchPolicy::WholeObject, NodeFetchPolicy::Ranged}) {
    Snapshot snap = ns.snapshot();
    snap.node_fetch_policy = policy;
    check(expect_ok(snap.lookup_node_uncached("Person", kX)), "uncached");
  }
  check(expect_ok(ns.snapshot().lookup_node("Person", kX)), "lookup");
  const std::vector<NodeId> ids{kX, id_of(0x99), kX};
  auto batch = expect_ok(ns.snapshot().batch_lookup_nodes("Person", ids));
  ASSERT_EQ(batch.size(), 3u);
  check(batch[0], "batch");
  check(batch[2], "batch duplicate");
  EXPECT_FALSE(batch[1].has_value());
  std::optional<NodeView> scanned;
  for (NodeView& v : expect_ok(ns.snapshot().scan_label("Person"))) {
    if (v.id == kX) scanned = std::move(v);
  }
  check(scanned, "scan");
  EXPECT_FALSE(expect_ok(ns.snapshot().lookup_node("Robot", kX)).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NodeMerge,
    ::testing::Values(MergeCase{"MemtableOnly", {{Step::Mem, false, 3}}, 3},
                      MergeCase{"FileOnly", {{Step::File, false, 4}}, 4},
                      MergeCase{"FlushedThenTombstonedInMemtable", {{Step::File, false, 1}, {Step::Mem, true}},
                                std::nullopt},
                      MergeCase{"UpdatedInMemtableAfterFlush", {{Step::File, false, 1}, {Step::Mem, false, 2}}, 2},
                      MergeCase{"TombstonedFlushedThenUpserted", {{Step::File, true}, {Step::Mem, false, 2}}, 2},
                      MergeCase{"NewerFileWins", {{Step::File, false, 5}, {Step::File, false, 9}}, 9},
                      MergeCase{"NewerFileTombstoneHides", {{Step::File, false, 5}, {Step::File, true}},
                                std::nullopt},
                      MergeCase{"EqualLsnMemtableTombstoneStays", {{Step::Mem, true}, {Step::File, false, 6, 0}},
                                std::nullopt},
                      MergeCase{"EqualLsnMemtableUpsertStays", {{Step::Mem, false, 7}, {Step::File, true, 0, 0}},
                                7}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

// The memtable's version carries its own lsn and schema version after a
// flush left the older one in a file.
TEST(NodeFiles, FlushThenUpdate) {
  ReadNamespace ns;
  expect_ok(ns.s->upsert_node("Person", kX, node_record(1, 1)));
  ns.flush();
  const uint64_t lsn = expect_ok(ns.s->upsert_node("Person", kX, node_record(2, 5)));
  ns.commit();
  auto got = expect_ok(ns.snapshot().lookup_node("Person", kX));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->lsn, lsn);
  EXPECT_EQ(got->schema_version, 5u);
  EXPECT_EQ(n_of(got), 2);
}

// The file size chooses the path: at or above the threshold by ranges
// (footer metadata cached by path), below it whole through the byte cache.
TEST(NodeFiles, ReadPathBySize) {
  ReadNamespace ns;
  const SstDescriptor d = ns.add_node_file("Person", {FileNode{kX, ns.s->take_lsn(), node_record(1)}});
  struct Case {
    uint64_t threshold;
    bool ranged;
  };
  for (const Case& c : {Case{d.size_bytes, true}, Case{d.size_bytes + 1, false}}) {
    SCOPED_TRACE(c.threshold);
    Snapshot snap = ns.snapshot();
    snap.sst_cache = SstCache::create(1 << 20);
    snap.ranged_read_threshold = c.threshold;
    EXPECT_EQ(n_of(expect_ok(snap.lookup_node_uncached("Person", kX))), 1);
    EXPECT_EQ(n_of(expect_ok(snap.lookup_node_uncached("Person", kX))), 1);
    const SstCache& cache = *snap.sst_cache;
    EXPECT_EQ(cache.counter(SstCache::kNodeMetaInserts), c.ranged ? 2u : 0u);
    EXPECT_EQ(cache.counter(SstCache::kNodeMetaHits), c.ranged ? 1u : 0u);
    EXPECT_EQ(cache.counter(SstCache::kObjectInserts), c.ranged ? 0u : 1u);
    EXPECT_EQ(cache.counter(SstCache::kObjectHits), c.ranged ? 0u : 1u);
  }
  // A large file already cached whole (by a scan) is read from the cache.
  Snapshot snap = ns.snapshot();
  snap.sst_cache = SstCache::create(1 << 20);
  snap.ranged_read_threshold = 1;
  ASSERT_EQ(expect_ok(snap.scan_label("Person")).size(), 1u);
  EXPECT_EQ(n_of(expect_ok(snap.lookup_node_uncached("Person", kX))), 1);
  EXPECT_EQ(snap.sst_cache->counter(SstCache::kNodeMetaInserts), 0u);
}

// Only files of the label whose range holds the id are read, each after
// its bloom filter; a file that is needed but gone fails the lookup.
TEST(NodeFiles, PruningAndMissingFiles) {
  ReadNamespace ns;
  std::vector<FileNode> rows;
  for (uint8_t k = 0x10; k < 0x20; k += 2) rows.push_back(FileNode{id_of(k), ns.s->take_lsn(), node_record(k)});
  const SstDescriptor d = ns.add_node_file("Person", rows, /*bloom=*/true);
  ASSERT_TRUE(d.bloom);
  auto reads_of = [&](const std::string& relative) {
    const std::string path = ns.snapshot().object_path(relative).text();
    auto log = ns.faulty->read_log();
    return std::count(log.begin(), log.end(), path);
  };
  EXPECT_FALSE(expect_ok(ns.snapshot().lookup_node("Person", id_of(0x40))).has_value());
  EXPECT_FALSE(expect_ok(ns.snapshot().lookup_node("Robot", id_of(0x12))).has_value());
  EXPECT_EQ(reads_of(d.bloom->path) + reads_of(d.path), 0);
  std::optional<NodeId> ruled_out;
  for (int lo = 0; lo < 256 && !ruled_out; ++lo) {
    const NodeId probe = id_of(0x11, static_cast<uint8_t>(lo));
    if (!expect_ok(ns.snapshot().bloom_may_contain(d, probe))) ruled_out = probe;
  }
  ASSERT_TRUE(ruled_out);
  EXPECT_FALSE(expect_ok(ns.snapshot().lookup_node("Person", *ruled_out)).has_value());
  EXPECT_EQ(reads_of(d.path), 0);
  EXPECT_EQ(n_of(expect_ok(ns.snapshot().lookup_node("Person", id_of(0x12)))), 0x12);
  EXPECT_EQ(reads_of(d.path), 1);

  // Gone from the store: a whole-object read is an ObjectStore error, a
  // ranged read fails too; nothing is cached, so the next lookup tries again.
  ASSERT_TRUE(ns.memory->delete_object(ns.snapshot().object_path(d.path)).ok());
  Snapshot uncached = ns.snapshot();
  uncached.sst_cache.reset();
  auto whole = uncached.lookup_node("Person", id_of(0x14));
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().kind(), StorageError::Kind::ObjectStore);
  uncached.node_fetch_policy = NodeFetchPolicy::Ranged;
  EXPECT_FALSE(uncached.lookup_node("Person", id_of(0x14)).ok());
  EXPECT_FALSE(uncached.batch_lookup_nodes("Person", std::vector<NodeId>{id_of(0x14)}).ok());
  EXPECT_FALSE(uncached.scan_label("Person").ok());
}

TEST(NodeFiles, CorruptFile) {
  ReadNamespace ns;
  const SstDescriptor d = ns.add_node_file("Person", {FileNode{kX, ns.s->take_lsn(), node_record(1)}});
  ns.expect_put(ns.snapshot().object_path(d.path), Bytes::copy_of(std::string(d.size_bytes, 'x')));
  for (NodeFetchPolicy policy : {NodeFetchPolicy::WholeObject, NodeFetchPolicy::Ranged}) {
    Snapshot snap = ns.snapshot();
    snap.node_fetch_policy = policy;
    auto r = snap.lookup_node("Person", kX);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
  }
  EXPECT_FALSE(ns.snapshot().scan_label("Person").ok());
}

// A file written for another layout of the label is refused, whole or by
// ranges, with the column counts.
TEST(NodeFiles, LayoutMismatch) {
  ReadNamespace ns;
  ns.declare_label("Person", {PropertyDef{"age", DataType::Kind::Int64, true, false},
                              PropertyDef{"nick", DataType::Kind::Utf8, true, false}});
  ns.add_node_file("Person", {FileNode{kX, ns.s->take_lsn(), node_record(1)}});
  ns.declare_label("Person", {PropertyDef{"age", DataType::Kind::Int64, true, false}});
  for (NodeFetchPolicy policy : {NodeFetchPolicy::WholeObject, NodeFetchPolicy::Ranged}) {
    Snapshot snap = ns.snapshot();
    snap.node_fetch_policy = policy;
    auto r = snap.lookup_node("Person", kX);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
    EXPECT_NE(r.error().to_string().find("node SST has 7 columns, expected 6"), std::string::npos)
        << r.error().to_string();
  }
}

// A file whose columns have the label's names but other types is refused
// by every read path, ranged reads included.
TEST(NodeFiles, ColumnTypeMismatch) {
  ReadNamespace ns;
  ns.declare_label("Person", {PropertyDef{"age", DataType::Kind::Int64, true, false}});
  ns.add_node_file("Person", {FileNode{kX, ns.s->take_lsn(), node_record(1)}});
  ns.declare_label("Person", {PropertyDef{"age", DataType::Kind::Utf8, true, false}});
  for (NodeFetchPolicy policy : {NodeFetchPolicy::WholeObject, NodeFetchPolicy::Ranged}) {
    Snapshot snap = ns.snapshot();
    snap.node_fetch_policy = policy;
    auto r = snap.lookup_node("Person", kX);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
    EXPECT_NE(r.error().to_string().find("node SST column mismatch"), std::string::npos) << r.error().to_string();
    auto present = snap.batch_lookup_nodes("Person", std::vector<NodeId>{kX});
    EXPECT_FALSE(present.ok());
  }
}

// A file fetched whole that is not as its descriptor says (another length,
// or bytes that do not match its checksum) is refused with its path, and
// nothing of it is cached.
TEST(NodeFiles, DamagedBytesAreRefusedWithThePath) {
  for (const bool truncate : {false, true}) {
    SCOPED_TRACE(truncate ? "truncated" : "flipped");
    ReadNamespace ns;
    const SstDescriptor d = ns.add_node_file("Person", {FileNode{kX, ns.s->take_lsn(), node_record(1)},
                                                         FileNode{id_of(0x01), ns.s->take_lsn(), node_record(2)}});
    const ObjectPath path = ns.snapshot().object_path(d.path);
    auto stored = ns.memory->get_immutable(path);
    ASSERT_TRUE(stored.ok());
    std::string bytes(stored->view());
    if (truncate) {
      bytes.pop_back();
    } else {
      bytes[bytes.size() / 2] ^= 0x10;
    }
    ns.expect_put(path, Bytes::copy_of(bytes));
    Snapshot snap = ns.snapshot();
    snap.node_fetch_policy = NodeFetchPolicy::WholeObject;
    for (int round = 0; round < 2; ++round) {
      auto looked = snap.lookup_node_uncached("Person", kX);
      ASSERT_FALSE(looked.ok());
      EXPECT_EQ(looked.error().kind(), StorageError::Kind::Corrupted);
      EXPECT_NE(looked.error().to_string().find(path.text()), std::string::npos) << looked.error().to_string();
      auto scanned = snap.scan_label("Person");
      ASSERT_FALSE(scanned.ok());
      EXPECT_NE(scanned.error().to_string().find(path.text()), std::string::npos) << scanned.error().to_string();
    }
  }
}

// Ranged reads, which do not fetch the file whole: a flipped bit anywhere in
// the pages gives the stored node or an error, never another answer (every
// page carries its checksum).
TEST(NodeFiles, RangedReadsOfDamagedPagesGiveTheNodeOrAnError) {
  ReadNamespace ns;
  std::vector<FileNode> nodes;
  for (uint8_t i = 1; i <= 40; ++i) nodes.push_back(FileNode{id_of(i), ns.s->take_lsn(), node_record(i * 1000 + 7)});
  const SstDescriptor d = ns.add_node_file("Person", nodes);
  const ObjectPath path = ns.snapshot().object_path(d.path);
  auto stored = ns.memory->get_immutable(path);
  ASSERT_TRUE(stored.ok());
  const std::string good(stored->view());
  // The column chunks' pages; the page index and the footer follow them.
  auto meta = node_file_metadata(*stored);
  ASSERT_TRUE(meta.ok());
  int64_t pages_end = 0;
  for (int c = 0; c < (*meta)->num_columns(); ++c) {
    auto chunk = (*meta)->RowGroup(0)->ColumnChunk(c);
    const int64_t start = chunk->has_dictionary_page() ? chunk->dictionary_page_offset() : chunk->data_page_offset();
    pages_end = std::max(pages_end, start + chunk->total_compressed_size());
  }
  ASSERT_GT(pages_end, 4);
  int refused = 0;
  for (size_t at = 4; at < static_cast<size_t>(pages_end); at += 3) {
    std::string bad = good;
    bad[at] ^= static_cast<char>(1 << (at % 8));
    ns.expect_put(path, Bytes::copy_of(bad));
    Snapshot snap = ns.snapshot();
    snap.sst_cache.reset();
    snap.node_fetch_policy = NodeFetchPolicy::Ranged;
    for (uint8_t i : {uint8_t{1}, uint8_t{17}, uint8_t{40}}) {
      auto got = snap.lookup_node_uncached("Person", id_of(i));
      if (!got.ok()) {
        ++refused;
        continue;
      }
      EXPECT_EQ(n_of(*got), std::optional<int64_t>(i * 1000 + 7)) << "flip at " << at;
    }
  }
  EXPECT_GT(refused, 0);
}

// A label that gains declared properties after a flush still reads its older
// files, by every read path: the new properties read as absent, and a value
// stored in the overflow column before the declaration still shows.
TEST(NodeFiles, OlderLayoutAfterNewDeclaration) {
  ReadNamespace ns;
  ns.declare_label("Person", {PropertyDef{"b", DataType::Kind::Int64, true, false}});
  NodeWriteRecord rec = node_record(1);
  rec.properties.emplace("b", PropertyValue::i64(7));
  ns.add_node_file("Person", {FileNode{kX, ns.s->take_lsn(), rec}});
  ns.declare_label("Person", {PropertyDef{"a", DataType::Kind::Utf8, true, false},
                              PropertyDef{"b", DataType::Kind::Int64, true, false},
                              PropertyDef{"n", DataType::Kind::Int64, true, false}});
  const PropertyMap want{{"b", PropertyValue::i64(7)}, {"n", PropertyValue::i64(1)}};
  for (NodeFetchPolicy policy : {NodeFetchPolicy::WholeObject, NodeFetchPolicy::Ranged}) {
    SCOPED_TRACE(static_cast<int>(policy));
    Snapshot snap = ns.snapshot();
    snap.node_fetch_policy = policy;
    auto got = expect_ok(snap.lookup_node("Person", kX));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->properties, want);
  }
  auto scanned = expect_ok(ns.snapshot().scan_label("Person"));
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(scanned[0].properties, want);
  const std::vector<NodeId> ids{kX};
  auto batch = expect_ok(ns.snapshot().batch_lookup_nodes("Person", ids));
  ASSERT_EQ(batch.size(), 1u);
  ASSERT_TRUE(batch[0]);
  EXPECT_EQ(batch[0]->properties, want);
  // A column of the same name whose type changed is still refused.
  ns.declare_label("Person", {PropertyDef{"b", DataType::Kind::Utf8, true, false}});
  Snapshot snap = ns.snapshot();
  snap.node_fetch_policy = NodeFetchPolicy::WholeObject;
  auto r = snap.lookup_node("Person", kX);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("node SST column mismatch"), std::string::npos) << r.error().to_string();
}

uint64_t events(std::string_view name) {
  auto e = profile::lookup(name);
  return e ? e->count : 0;
}

TEST(BatchLookup, CachesAndDecodedFiles) {
  ReadNamespace ns;
  std::vector<FileNode> rows;
  for (uint8_t k = 0x10; k < 0x20; ++k) rows.push_back(FileNode{id_of(k), ns.s->take_lsn(), node_record(k)});
  const SstDescriptor d = ns.add_node_file("Person", rows);
  expect_ok(ns.s->tombstone_node("Person", id_of(0x11)));
  expect_ok(ns.s->upsert_node("Person", id_of(0x12), node_record(99)));
  ns.commit();
  auto reads_of_file = [&] {
    const std::string path = ns.snapshot().object_path(d.path).text();
    auto log = ns.faulty->read_log();
    return std::count(log.begin(), log.end(), path);
  };

  const Snapshot snap = ns.snapshot();
  EXPECT_TRUE(expect_ok(snap.batch_lookup_nodes("Person", {})).empty());
  // Outside every file's range and not in the memtable: nothing is read.
  auto outside = expect_ok(snap.batch_lookup_nodes("Person", std::vector<NodeId>{id_of(0x01), id_of(0x30)}));
  EXPECT_EQ(outside, (std::vector<std::optional<NodeView>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(reads_of_file(), 0);

  const std::vector<NodeId> ids{id_of(0x13), id_of(0x11), id_of(0x12), id_of(0x13)};
  auto got = expect_ok(snap.batch_lookup_nodes("Person", ids));
  EXPECT_EQ(n_of(got[0]), 0x13);
  EXPECT_FALSE(got[1].has_value());
  EXPECT_EQ(n_of(got[2]), 99);
  EXPECT_EQ(got[3], got[0]);
  EXPECT_EQ(reads_of_file(), 1);
  // Another id of the same file: the file is not fetched again.
  EXPECT_EQ(n_of(expect_ok(snap.batch_lookup_nodes("Person", std::vector<NodeId>{id_of(0x14)}))[0]), 0x14);
  EXPECT_EQ(reads_of_file(), 1);

  // Answers went into both cache levels.
  const uint64_t l1 = events("Snapshot::batch_lookup_nodes.l1_hit");
  const uint64_t l2 = events("Snapshot::batch_lookup_nodes.l2_hit");
  EXPECT_EQ(expect_ok(snap.batch_lookup_nodes("Person", ids)), got);
  EXPECT_EQ(events("Snapshot::batch_lookup_nodes.l1_hit"), l1 + 3);
  EXPECT_EQ(expect_ok(ns.snapshot().batch_lookup_nodes("Person", ids)), got);
  EXPECT_EQ(events("Snapshot::batch_lookup_nodes.l2_hit"), l2 + 3);
  EXPECT_EQ(n_of(expect_ok(snap.lookup_node("Person", id_of(0x14)))), 0x14);
}

// A node file of 64 rows in row groups of 8 (ids 0x10, 0x12, ... 0x8e; every
// fourth row a tombstone), with memtable writes over some of its ids: a batch
// lookup across several row groups, with gaps, duplicates and ids outside the
// file, answers as single lookups do, on the memtable, after reopening and
// after a flush; read by ranges, it fetches no file whole, and a later
// snapshot finds what it read in the sorted-file cache.
TEST(BatchLookup, RowGroupsOfTheIdsAgreeWithSingleLookups) {
  ReadNamespace ns;
  std::vector<FileNode> rows;
  for (int k = 0; k < 64; ++k) {
    const uint8_t n = static_cast<uint8_t>(0x10 + 2 * k);
    std::optional<NodeWriteRecord> record;
    if (k % 4 != 3) record = node_record(n);
    rows.push_back(FileNode{id_of(n), ns.s->take_lsn(), record});
  }
  const SstDescriptor d = ns.add_node_file("Person", rows, /*bloom=*/false, /*rows_per_group=*/8);
  expect_ok(ns.s->upsert_node("Person", id_of(0x20), node_record(200)));  // over a live row
  expect_ok(ns.s->tombstone_node("Person", id_of(0x40)));                  // hides a live row
  expect_ok(ns.s->upsert_node("Person", id_of(0x16), node_record(160)));  // over a tombstone row
  expect_ok(ns.s->upsert_node("Person", id_of(0x21), node_record(210)));  // a gap of the file
  ns.commit();
  const std::string path = ns.snapshot().object_path(d.path).text();
  auto whole_reads = [&] {
    auto log = ns.faulty->read_log();
    return std::count(log.begin(), log.end(), path);
  };
  auto range_reads = [&] {
    auto log = ns.faulty->range_log();
    return std::count(log.begin(), log.end(), path);
  };

  // Row groups 0, 1, 3, 4 and 7; gaps; outside the file; twice.
  std::vector<NodeId> ids;
  for (uint8_t n : {0x10, 0x11, 0x16, 0x20, 0x21, 0x22, 0x40, 0x41, 0x46, 0x4e, 0x8c, 0x8e, 0x8f, 0x05, 0xf0,
                    0x10, 0x40}) {
    ids.push_back(id_of(n));
  }
  auto agree = [&](const char* when) {
    SCOPED_TRACE(when);
    for (NodeFetchPolicy policy : {NodeFetchPolicy::WholeObject, NodeFetchPolicy::Ranged}) {
      Snapshot snap = ns.snapshot();
      snap.node_fetch_policy = policy;
      snap.node_cache = nullptr;
      auto got = expect_ok(snap.batch_lookup_nodes("Person", ids));
      ASSERT_EQ(got.size(), ids.size());
      for (size_t i = 0; i < ids.size(); ++i) {
        Snapshot single = ns.snapshot();
        single.node_fetch_policy = policy;
        EXPECT_EQ(got[i], expect_ok(single.lookup_node_uncached("Person", ids[i]))) << i;
      }
    }
  };

  // Read by ranges: the file is never fetched whole, and what was read is
  // kept for later snapshots.
  {
    Snapshot snap = ns.snapshot();
    snap.node_fetch_policy = NodeFetchPolicy::Ranged;
    auto got = expect_ok(snap.batch_lookup_nodes("Person", ids));
    EXPECT_EQ(n_of(got[0]), 0x10);
    EXPECT_FALSE(got[1].has_value());
    EXPECT_EQ(n_of(got[2]), 160);
    EXPECT_EQ(n_of(got[3]), 200);
    EXPECT_EQ(n_of(got[4]), 210);
    EXPECT_EQ(n_of(got[5]), 0x22);
    EXPECT_FALSE(got[6].has_value());
    EXPECT_FALSE(got[8].has_value());  // a tombstone row of the file
    EXPECT_EQ(n_of(got[10]), 0x8c);
    EXPECT_FALSE(got[11].has_value());  // the last row, a tombstone
    EXPECT_FALSE(got[13].has_value());
    EXPECT_EQ(got[15], got[0]);
    EXPECT_EQ(whole_reads(), 0);
    const auto ranged = range_reads();
    EXPECT_GT(ranged, 0);
    Snapshot later = ns.snapshot();
    later.node_fetch_policy = NodeFetchPolicy::Ranged;
    later.node_cache = nullptr;
    EXPECT_EQ(expect_ok(later.batch_lookup_nodes("Person", ids)), got);
    EXPECT_EQ(range_reads(), ranged);
    EXPECT_EQ(whole_reads(), 0);
  }
  agree("memtable over the file");
  ns.s = ns.open();
  agree("reopened");
  ns.flush();
  agree("flushed");
}

}  // namespace
}  // namespace zorbel
