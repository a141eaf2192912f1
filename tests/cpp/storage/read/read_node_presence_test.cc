// Reads that skip property decoding answer as the full reads do: node
// presence agrees with lookup_node, and the label scan by columns gives the
// nodes of scan_label, merging versions by id where it must, or declines
// where it cannot read a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/profile.h"
#include "storage/read_fixture.h"
#include "storage/sst/node_groups.h"

namespace zorbel {
namespace {

using testing::expect_ok;
using testing::id_of;
using testing::ReadNamespace;
using FileNode = ReadNamespace::FileNode;

const PropertyDef kAge{"age", DataType::Kind::Int64, true, false};

NodeWriteRecord props(std::optional<int64_t> age, std::string nick = "") {
  NodeWriteRecord r;
  if (age) r.properties.emplace("age", PropertyValue::i64(*age));
  if (!nick.empty()) r.properties.emplace("nick", PropertyValue::str(nick));
  return r;
}

// Ids ascending with i, each ending in `last`.
NodeId id_at(uint32_t i, uint8_t last) {
  NodeId::Bytes b{};
  b[0] = static_cast<uint8_t>(i >> 16);
  b[1] = static_cast<uint8_t>(i >> 8);
  b[2] = static_cast<uint8_t>(i);
  b[15] = last;
  return NodeId(b);
}

// A snapshot of `ns` reading node files by `policy`, through a sorted-file
// cache of its own or none.
Snapshot reading_by(const ReadNamespace& ns, NodeFetchPolicy policy, bool cache) {
  Snapshot snap = ns.snapshot();
  snap.node_fetch_policy = policy;
  if (cache) {
    snap.sst_cache = SstCache::create(256 << 20);
  } else {
    snap.sst_cache.reset();
  }
  return snap;
}

// How often the profiled step `name` has run in this process.
uint64_t times_run(const char* name) {
  const std::optional<profile::Entry> e = profile::lookup(name);
  return e ? e->count : 0;
}

// `rows` Person nodes (ids ending in 1, every 11th from 3 without
// properties) and as many Other nodes (ids ending in 2).
struct PeopleAndOthers {
  std::vector<FileNode> people, others;
};

PeopleAndOthers people_and_others(uint32_t rows) {
  PeopleAndOthers out;
  for (uint32_t i = 0; i < rows; ++i) {
    out.people.push_back(FileNode{id_at(i, 1), 10 + i, i % 11 == 3 ? std::nullopt : std::optional(props(i))});
    out.others.push_back(FileNode{id_at(i, 2), 10 + rows + i, props(i)});
  }
  return out;
}

// Where one version of a node lives: in a file of its own or the memtable;
// nothing for a tombstone.
struct Version {
  bool in_file;
  bool live;
};

struct PresenceCase {
  const char* name;
  std::vector<Version> versions;  // oldest first
};

class PresenceAgreesWithLookup : public ::testing::TestWithParam<PresenceCase> {};

TEST_P(PresenceAgreesWithLookup, ForEveryId) {
  ReadNamespace ns;
  ns.declare_label("Person", {kAge});
  const NodeId kX = id_of(0x42);
  // Neighbours in the same files, so that the searched id sits among others.
  std::vector<FileNode> others = {{id_of(0x10), ns.s->take_lsn(), props(1)}, {id_of(0x70), ns.s->take_lsn(), props(2)}};
  ns.add_node_file("Person", others);
  ns.add_node_file("Other", {FileNode{id_of(0x50), ns.s->take_lsn(), props(3)}});
  for (const Version& v : GetParam().versions) {
    if (v.in_file) {
      std::optional<NodeWriteRecord> record;
      if (v.live) record = props(7);
      ns.add_node_file("Person", {FileNode{kX, ns.s->take_lsn(), record}});
    } else if (v.live) {
      expect_ok(ns.s->upsert_node("Person", kX, props(8)));
    } else {
      expect_ok(ns.s->tombstone_node("Person", kX));
    }
  }
  ns.commit();
  const std::vector<NodeId> ids = {id_of(0x01), id_of(0x10), kX, id_of(0x50), id_of(0x70), id_of(0x90)};
  const Snapshot snap = ns.snapshot();
  auto present = expect_ok(snap.nodes_present("Person", ids));
  ASSERT_TRUE(present.has_value());
  ASSERT_EQ(present->size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const bool found = expect_ok(snap.lookup_node("Person", ids[i])).has_value();
    EXPECT_EQ((*present)[i], found) << ids[i].to_string();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PresenceAgreesWithLookup,
    ::testing::Values(PresenceCase{"Absent", {}}, PresenceCase{"InFile", {{true, true}}},
                      PresenceCase{"InMemtable", {{false, true}}},
                      PresenceCase{"FileThenTombstoneFile", {{true, true}, {true, false}}},
                      PresenceCase{"TombstoneFileThenFile", {{true, false}, {true, true}}},
                      PresenceCase{"FileThenMemtableTombstone", {{true, true}, {false, false}}},
                      PresenceCase{"TombstoneFileThenMemtable", {{true, false}, {false, true}}}),
    [](const ::testing::TestParamInfo<PresenceCase>& info) { return std::string(info.param.name); });

// Few ids asked of a file of many rows are looked up in the pages that hold
// them; presence still agrees with lookup_node: ids at page and row-group
// edges, tombstones, rows a newer file or the memtable overrides, ids never
// written, with the file read whole or by ranges, with and without the
// sorted-file cache, and again from what the cache kept.
TEST(NodePresence, FewIdsOfALargeFileAgreeWithLookup) {
  ReadNamespace ns;
  ns.declare_label("Person", {kAge});
  constexpr uint32_t kRows = 140000;
  const auto nth = [&](uint32_t i) { return id_at(i, 1); };
  std::vector<FileNode> rows;
  rows.reserve(kRows);
  for (uint32_t i = 0; i < kRows; ++i) {
    rows.push_back(FileNode{nth(i), 100 + i, i % 13 == 4 ? std::nullopt : std::optional(props(i))});
  }
  ns.add_node_file("Person", rows);
  // A newer file deletes one node and brings a deleted one back; the
  // memtable deletes another and adds a node between the file's ids.
  ns.add_node_file("Person", {FileNode{nth(20000), ns.s->take_lsn() + kRows, std::nullopt},
                              FileNode{nth(4), ns.s->take_lsn() + kRows, props(4)}});
  expect_ok(ns.s->tombstone_node("Person", nth(131072)));
  expect_ok(ns.s->upsert_node("Person", id_at(9, 2), props(9)));
  ns.commit();
  std::vector<NodeId> ids;
  for (uint32_t i : {0u, 1u, 4u, 17u, 511u, 512u, 2047u, 2048u, 20000u, 65535u, 131071u, 131072u, 139999u}) {
    ids.push_back(nth(i));
  }
  ids.push_back(id_at(9, 2));
  ids.push_back(id_at(9, 3));  // never written
  ids.push_back(id_at(0xff0000, 1));
  std::sort(ids.begin(), ids.end());
  for (NodeFetchPolicy policy : {NodeFetchPolicy::WholeObject, NodeFetchPolicy::Ranged}) {
    for (bool cache : {true, false}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(policy)) + (cache ? " cached" : " uncached"));
      Snapshot snap = reading_by(ns, policy, cache);
      const auto paged = [] { return times_run("Snapshot::nodes_present.paged"); };
      const uint64_t paged_before = paged();
      for (int round = 0; round < 2; ++round) {
        auto present = expect_ok(snap.nodes_present("Person", ids));
        ASSERT_TRUE(present.has_value());
        ASSERT_EQ(present->size(), ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
          const bool found = expect_ok(snap.lookup_node_uncached("Person", ids[i])).has_value();
          EXPECT_EQ((*present)[i], found) << ids[i].to_string();
        }
      }
      EXPECT_GT(paged(), paged_before);
      // Decoded key columns, once kept, answer the same.
      if (cache) {
        expect_ok(snap.load_node_keys("Person"));
        auto present = expect_ok(snap.nodes_present("Person", ids));
        ASSERT_TRUE(present.has_value());
        for (size_t i = 0; i < ids.size(); ++i) {
          EXPECT_EQ((*present)[i], expect_ok(snap.lookup_node_uncached("Person", ids[i])).has_value());
        }
      }
    }
  }
}

// A few ids asked of large node files with bloom side-cars: the ids a
// side-car rules out are not looked for, the files are read by ranges and
// never fetched whole, and presence agrees with lookup_node: ids of
// another label, ids present under two labels, tombstones in the file and
// in the memtable over it, ids never written.
TEST(NodePresence, FewIdsOfFilesWithBloomsAreNotFetchedWhole) {
  ReadNamespace ns;
  ns.declare_label("Person", {kAge});
  constexpr uint32_t kRows = 4000;
  // Other also holds a few Person ids.
  auto [people, others] = people_and_others(kRows);
  for (uint32_t i : {5u, 700u}) others.push_back(FileNode{id_at(i, 1), 10 + 2 * kRows + i, props(i)});
  const SstDescriptor person_file = ns.add_node_file("Person", people, /*bloom=*/true);
  const SstDescriptor other_file = ns.add_node_file("Other", others, /*bloom=*/true);
  expect_ok(ns.s->tombstone_node("Person", id_at(700, 1)));
  ns.commit();
  std::vector<NodeId> ids;
  for (uint32_t i : {0u, 3u, 5u, 14u, 700u, 1999u, 3999u}) {
    ids.push_back(id_at(i, 1));
    ids.push_back(id_at(i, 2));
  }
  ids.push_back(id_at(4001, 1));  // never written
  std::sort(ids.begin(), ids.end());
  Snapshot snap = ns.snapshot();
  snap.sst_cache = SstCache::create(256 << 20);
  // Lookups that fetch files whole answer from a snapshot of their own.
  Snapshot reference = ns.snapshot();
  reference.sst_cache.reset();
  for (const char* label : {"Person", "Other"}) {
    SCOPED_TRACE(label);
    for (int round = 0; round < 2; ++round) {
      auto present = expect_ok(snap.nodes_present(label, ids));
      ASSERT_TRUE(present.has_value());
      ASSERT_EQ(present->size(), ids.size());
      for (size_t i = 0; i < ids.size(); ++i) {
        const bool found = expect_ok(reference.lookup_node_uncached(label, ids[i])).has_value();
        EXPECT_EQ((*present)[i], found) << ids[i].to_string();
      }
    }
  }
  for (const SstDescriptor* d : {&person_file, &other_file}) {
    EXPECT_FALSE(snap.sst_cache->get_bytes(snap.object_path(d->path).text()).has_value()) << d->path;
  }
}

// More ids than each are probed for in a bloom side-car: probing stops at
// the first id the side-car lets through, and presence still agrees with
// lookup_node for ids absent before and after it (of another label, never
// written), tombstones and memtable overrides, and for ids all absent.
TEST(NodePresence, ManyIdsOfFilesWithBloomsAgreeWithLookup) {
  ReadNamespace ns;
  ns.declare_label("Person", {kAge});
  constexpr uint32_t kRows = 4000;
  const auto [people, others] = people_and_others(kRows);
  ns.add_node_file("Person", people, /*bloom=*/true);
  ns.add_node_file("Other", others, /*bloom=*/true);
  expect_ok(ns.s->tombstone_node("Person", id_at(700, 1)));
  expect_ok(ns.s->upsert_node("Person", id_at(701, 3), props(1)));
  ns.commit();
  // Between a 64th and an 8th of the file's rows; the first ones absent.
  std::vector<NodeId> ids, absent;
  for (uint32_t i = 0; i < kRows; i += 20) {
    ids.push_back(id_at(i, i < 200 ? 2 : 1));
    ids.push_back(id_at(i + 1, 4));  // never written
    absent.push_back(id_at(i, 2));
  }
  for (uint32_t i : {3u, 700u, 701u}) ids.push_back(id_at(i, 1));
  ids.push_back(id_at(701, 3));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  Snapshot snap = ns.snapshot();
  snap.sst_cache = SstCache::create(256 << 20);
  Snapshot reference = ns.snapshot();
  reference.sst_cache.reset();
  auto none = expect_ok(snap.nodes_present("Person", absent));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(std::count(none->begin(), none->end(), true), 0);
  for (int round = 0; round < 2; ++round) {
    auto present = expect_ok(snap.nodes_present("Person", ids));
    ASSERT_TRUE(present.has_value());
    ASSERT_EQ(present->size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      const bool found = expect_ok(reference.lookup_node_uncached("Person", ids[i])).has_value();
      EXPECT_EQ((*present)[i], found) << ids[i].to_string();
    }
  }
}

// One node file whose row groups hold tombstones only in the last: where
// the file's row is an id's only record, presence is told from the ids
// alone (no lsn, and no flag where the group's statistics rule tombstones
// out), and still agrees with lookup_node; memtable records of the ids
// bring the lsns back in. Few ids (their pages) and many (the groups'
// decoded ids), the file read whole or by ranges, with and without the
// sorted-file cache.
struct OneFileCase {
  const char* name;
  int memtable;  // 0: nothing; 1: a tombstone over a live row; 2: a row over a tombstone; 3: a new node
  bool many;
};

class PresenceInOneFile : public ::testing::TestWithParam<OneFileCase> {};

TEST_P(PresenceInOneFile, AgreesWithLookup) {
  ReadNamespace ns;
  ns.declare_label("Person", {kAge});
  constexpr uint32_t kGroupRows = 4096;
  constexpr uint32_t kRows = 3 * kGroupRows;
  const auto nth = [](uint32_t i) { return id_at(i, 1); };
  std::vector<FileNode> rows;
  for (uint32_t i = 0; i < kRows; ++i) {
    const bool tombstone = i >= 2 * kGroupRows && i % 7 == 3;
    rows.push_back(FileNode{nth(i), 100 + i, tombstone ? std::nullopt : std::optional(props(i))});
  }
  const SstDescriptor file = ns.add_node_file("Person", rows, /*bloom=*/false, kGroupRows);
  const uint32_t kDeleted = 2 * kGroupRows + 3;  // a tombstone row
  switch (GetParam().memtable) {
    case 1: expect_ok(ns.s->tombstone_node("Person", nth(5))); break;
    case 2: expect_ok(ns.s->upsert_node("Person", nth(kDeleted), props(1))); break;
    case 3: expect_ok(ns.s->upsert_node("Person", id_at(6, 2), props(1))); break;
    default: break;
  }
  ns.commit();
  std::vector<NodeId> ids;
  const uint32_t step = GetParam().many ? 20 : 2000;
  for (uint32_t i = 0; i < kRows; i += step) ids.push_back(nth(i));
  for (uint32_t i : {5u, kDeleted, kDeleted + 1, kRows - 1}) ids.push_back(nth(i));
  ids.push_back(id_at(6, 2));
  ids.push_back(id_at(7, 3));  // never written
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  Snapshot reference = ns.snapshot();
  reference.sst_cache.reset();
  const std::shared_ptr<const NodeFileIndex> index = expect_ok(index_node_file_bytes(expect_ok(reference.fetch_sst(file))));
  ASSERT_EQ(index->groups.size(), 3u);
  EXPECT_TRUE(index->groups[0].no_tombstones);
  EXPECT_TRUE(index->groups[1].no_tombstones);
  EXPECT_FALSE(index->groups[2].no_tombstones);

  std::vector<bool> expected;
  for (const NodeId& id : ids) expected.push_back(expect_ok(reference.lookup_node_uncached("Person", id)).has_value());
  const auto ids_read = [] { return times_run("NodeGroups.ids_by_pages"); };
  for (NodeFetchPolicy policy : {NodeFetchPolicy::WholeObject, NodeFetchPolicy::Ranged}) {
    for (bool cache : {true, false}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(policy)) + (cache ? " cached" : " uncached"));
      Snapshot snap = reading_by(ns, policy, cache);
      const uint64_t ids_before = ids_read();
      for (int round = 0; round < 2; ++round) {
        auto present = expect_ok(snap.nodes_present("Person", ids));
        ASSERT_TRUE(present.has_value());
        ASSERT_EQ(present->size(), ids.size());
        for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*present)[i], expected[i]) << ids[i].to_string();
      }
      // Many ids with nothing in the memtable read the first groups' ids
      // alone.
      EXPECT_EQ(ids_read() > ids_before, GetParam().many && GetParam().memtable == 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PresenceInOneFile,
    ::testing::Values(OneFileCase{"FewAlone", 0, false}, OneFileCase{"ManyAlone", 0, true},
                      OneFileCase{"FewUnderMemtableTombstone", 1, false},
                      OneFileCase{"ManyUnderMemtableTombstone", 1, true},
                      OneFileCase{"FewOverFileTombstone", 2, false}, OneFileCase{"ManyOverFileTombstone", 2, true},
                      OneFileCase{"FewWithNewNode", 3, false}, OneFileCase{"ManyWithNewNode", 3, true}),
    [](const ::testing::TestParamInfo<OneFileCase>& info) { return std::string(info.param.name); });

// The columns of a label scan as the nodes they describe.
std::vector<NodeView> as_views(const std::vector<LabelColumns>& chunks, const std::string& label) {
  std::vector<NodeView> out;
  for (const LabelColumns& c : chunks) {
    const size_t first = out.size();
    for (size_t i = 0; i < c.ids.size(); ++i) {
      out.push_back(NodeView{label, c.ids[i], {}, c.lsns[i], c.schema_versions[i]});
    }
    for (const std::string& name : c.names()) {
      for (const auto& [row, value] : c.cells(name)) out[first + row].properties.emplace(name, value);
    }
  }
  return out;
}

void expect_same_nodes(const std::vector<NodeView>& got, const std::vector<NodeView>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].lsn, want[i].lsn);
    EXPECT_EQ(got[i].schema_version, want[i].schema_version);
    EXPECT_EQ(got[i].properties, want[i].properties) << got[i].id.to_string();
  }
}

TEST(LabelColumns, EqualScanLabelOverFilesThatDoNotOverlap) {
  ReadNamespace ns;
  ns.declare_label("Person", {kAge});
  // Declared and overflow properties, a node with neither, a tombstone.
  ns.add_node_file("Person", {FileNode{id_of(0x10), ns.s->take_lsn(), props(1, "a")},
                              FileNode{id_of(0x11), ns.s->take_lsn(), props(std::nullopt, "b")},
                              FileNode{id_of(0x12), ns.s->take_lsn(), std::nullopt},
                              FileNode{id_of(0x13), ns.s->take_lsn(), props(std::nullopt)}});
  ns.add_node_file("Person", {FileNode{id_of(0x20), ns.s->take_lsn(), props(4)}});
  ns.add_node_file("Other", {FileNode{id_of(0x15), ns.s->take_lsn(), props(9)}});
  // The files read whole and by ranges alike.
  for (NodeFetchPolicy policy : {NodeFetchPolicy::WholeObject, NodeFetchPolicy::Ranged, NodeFetchPolicy::BySize}) {
    Snapshot snap = ns.snapshot();
    snap.node_fetch_policy = policy;
    std::optional<std::vector<LabelColumns>> columns = snap.scan_label_columns("Person");
    ASSERT_TRUE(columns.has_value()) << static_cast<int>(policy);
    const std::vector<NodeView> want = expect_ok(snap.scan_label("Person"));
    ASSERT_EQ(want.size(), 4u);
    expect_same_nodes(as_views(*columns, "Person"), want);
  }
  const Snapshot snap = ns.snapshot();
  // A label without nodes has no rows.
  std::optional<std::vector<LabelColumns>> none = snap.scan_label_columns("Nobody");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(as_views(*none, "Nobody").empty());
}

// Files whose id ranges overlap merge by id: the newest version of each
// node wins, a newer tombstone hides it, an older version is left out.
TEST(LabelColumns, EqualScanLabelOverOverlappingFiles) {
  ReadNamespace ns;
  ns.declare_label("Person", {kAge});
  const uint64_t old_lsn = ns.s->take_lsn();
  ns.add_node_file("Person", {FileNode{id_of(0x10), ns.s->take_lsn(), props(1, "a")},
                              FileNode{id_of(0x11), ns.s->take_lsn(), props(std::nullopt, "b")},
                              FileNode{id_of(0x12), ns.s->take_lsn(), props(2)},
                              FileNode{id_of(0x13), ns.s->take_lsn(), props(3, "c")},
                              FileNode{id_of(0x30), ns.s->take_lsn(), props(4)}});
  ns.add_node_file("Person", {FileNode{id_of(0x11), ns.s->take_lsn(), props(11)},
                              FileNode{id_of(0x12), ns.s->take_lsn(), std::nullopt},
                              FileNode{id_of(0x13), old_lsn, props(99, "old")},
                              FileNode{id_of(0x20), ns.s->take_lsn(), props(std::nullopt, "n")}});
  // A node re-created after a tombstone, and one only in the newest file.
  ns.add_node_file("Person", {FileNode{id_of(0x12), ns.s->take_lsn(), props(12, "again")},
                              FileNode{id_of(0x40), ns.s->take_lsn(), props(std::nullopt)}});
  // Then the memtable over them: a newer version, a tombstone, a node that
  // moved to another label, a new node between the files' ids.
  for (bool memtable : {false, true}) {
    if (memtable) {
      expect_ok(ns.s->upsert_node("Person", id_of(0x10), props(10, "m")));
      expect_ok(ns.s->tombstone_node("Person", id_of(0x20)));
      expect_ok(ns.s->tombstone_node("Person", id_of(0x30)));
      expect_ok(ns.s->upsert_node("Other", id_of(0x30), props(30)));
      expect_ok(ns.s->upsert_node("Person", id_of(0x25), props(25)));
      ns.commit();
    }
    for (NodeFetchPolicy policy : {NodeFetchPolicy::WholeObject, NodeFetchPolicy::Ranged}) {
      Snapshot snap = ns.snapshot();
      snap.node_fetch_policy = policy;
      const std::vector<NodeView> want = expect_ok(snap.scan_label("Person"));
      ASSERT_EQ(want.size(), memtable ? 6u : 7u);
      // Twice: decoded, then from the cache.
      for (int pass = 0; pass < 2; ++pass) {
        std::optional<std::vector<LabelColumns>> columns = snap.scan_label_columns("Person");
        ASSERT_TRUE(columns.has_value()) << static_cast<int>(policy);
        expect_same_nodes(as_views(*columns, "Person"), want);
      }
    }
  }
}

TEST(LabelColumns, DeclineWhereVersionsMustBeMerged) {
  {
    ReadNamespace ns;
    ns.add_node_file("Person", {FileNode{id_of(0x10), ns.s->take_lsn(), props(1)},
                                FileNode{id_of(0x30), ns.s->take_lsn(), props(2)}});
    ns.add_node_file("Person", {FileNode{id_of(0x20), ns.s->take_lsn(), props(3)}});
    // Overlapping files are merged by id.
    auto runs = ns.snapshot().scan_label_columns("Person");
    ASSERT_TRUE(runs.has_value()) << "overlapping files";
    std::vector<NodeId> ids;
    for (const LabelColumns& run : *runs) ids.insert(ids.end(), run.ids.begin(), run.ids.end());
    EXPECT_EQ(ids, (std::vector<NodeId>{id_of(0x10), id_of(0x20), id_of(0x30)}));
  }
  {
    ReadNamespace ns;
    ns.add_node_file("Person", {FileNode{id_of(0x10), ns.s->take_lsn(), props(1)}});
    expect_ok(ns.s->upsert_node("Person", id_of(0x20), props(2)));
    ns.commit();
    // Memtable nodes are merged with the files by id.
    const Snapshot snap = ns.snapshot();
    auto runs = snap.scan_label_columns("Person");
    ASSERT_TRUE(runs.has_value()) << "memtable nodes";
    expect_same_nodes(as_views(*runs, "Person"), expect_ok(snap.scan_label("Person")));
    // Memtable nodes of another label do not matter.
    EXPECT_TRUE(ns.snapshot().scan_label_columns("Other").has_value());
  }
  for (NodeFetchPolicy policy : {NodeFetchPolicy::WholeObject, NodeFetchPolicy::Ranged}) {
    // A file that can no longer be read, once its index is known.
    ReadNamespace ns;
    ns.add_node_file("Person", {FileNode{id_of(0x10), ns.s->take_lsn(), props(1)}});
    ns.add_node_file("Person", {FileNode{id_of(0x30), ns.s->take_lsn(), props(2)}});
    Snapshot snap = ns.snapshot();
    snap.node_fetch_policy = policy;
    ASSERT_TRUE(snap.sst_cache.has_value());
    ASSERT_TRUE(snap.scan_label_columns("Person").has_value());
    // A cache that knows the files' indexes but holds none of their bytes.
    SstCache indexes_only = SstCache::create(snap.sst_cache->capacity_bytes());
    for (const SstDescriptor& d : snap.ssts()) {
      const std::string path = snap.object_path(d.path).text();
      if (auto index = snap.sst_cache->get_node_file(path)) indexes_only.insert_node_file(path, index);
      if (d.kind == SstKind::Nodes && d.scope == "Person" && d.min_key == id_of(0x30)) {
        ASSERT_TRUE(snap.store->delete_object(snap.object_path(d.path)).ok());
      }
    }
    snap.sst_cache = indexes_only;
    EXPECT_FALSE(snap.scan_label_columns("Person").has_value()) << "a file gone, policy " << static_cast<int>(policy);
  }
}

// A projected scan gives the nodes of scan_label with just the named
// properties, by columns or, where versions must be merged, through
// scan_label; ids only when asked for.
TEST(LabelColumns, ProjectedScanEqualsScanLabel) {
  // OneFile: a single file with a tombstone, read as it stands.
  enum class Layout { OneFile, DisjointFiles, OverlappingFiles, MemtableOverFiles, MemtableOnly };
  for (Layout layout : {Layout::OneFile, Layout::DisjointFiles, Layout::OverlappingFiles, Layout::MemtableOverFiles,
                        Layout::MemtableOnly}) {
    ReadNamespace ns;
    ns.declare_label("Person", {kAge});
    if (layout != Layout::MemtableOnly) {
      ns.add_node_file("Person", {FileNode{id_of(0x10), ns.s->take_lsn(), props(1, "a")},
                                  FileNode{id_of(0x11), ns.s->take_lsn(), props(std::nullopt, "b")},
                                  FileNode{id_of(0x12), ns.s->take_lsn(), std::nullopt},
                                  FileNode{id_of(0x30), ns.s->take_lsn(), props(3)}});
    }
    if (layout == Layout::DisjointFiles) {
      ns.add_node_file("Person", {FileNode{id_of(0x40), ns.s->take_lsn(), props(4, "d")}});
    }
    if (layout == Layout::OverlappingFiles) {
      // A newer version of 0x10, a tombstone of 0x30, a new node between.
      ns.add_node_file("Person", {FileNode{id_of(0x10), ns.s->take_lsn(), props(std::nullopt, "new")},
                                  FileNode{id_of(0x20), ns.s->take_lsn(), props(2)},
                                  FileNode{id_of(0x30), ns.s->take_lsn(), std::nullopt}});
    }
    if (layout == Layout::MemtableOverFiles || layout == Layout::MemtableOnly) {
      expect_ok(ns.s->upsert_node("Person", id_of(0x11), props(11)));
      expect_ok(ns.s->upsert_node("Person", id_of(0x50), props(std::nullopt, "m")));
      expect_ok(ns.s->tombstone_node("Person", id_of(0x10)));
      ns.commit();
    }
    const Snapshot snap = ns.snapshot();
    const std::vector<NodeView> all = expect_ok(snap.scan_label("Person"));
    for (const std::vector<std::string>& names : std::vector<std::vector<std::string>>{
             {"age"}, {"nick"}, {"age", "nick"}, {"none"}, {}}) {
      for (bool ids : {false, true}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(layout)) + " " + std::to_string(names.size()) + " " +
                     std::to_string(ids));
        const std::vector<LabelColumns> chunks = expect_ok(snap.scan_label_projected("Person", names, ids));
        size_t row = 0;
        for (const LabelColumns& c : chunks) {
          EXPECT_TRUE(c.lsns.empty());
          EXPECT_EQ(c.ids.size(), ids ? c.size() : 0u);
          for (const std::string& name : c.names()) {
            EXPECT_TRUE(std::find(names.begin(), names.end(), name) != names.end()) << name;
          }
          for (size_t i = 0; i < c.size(); ++i, ++row) {
            ASSERT_LT(row, all.size());
            if (ids) {
              EXPECT_EQ(c.ids[i], all[row].id);
            }
          }
          for (const std::string& name : names) {
            std::vector<std::pair<size_t, PropertyValue>> want;
            for (size_t i = 0; i < c.size(); ++i) {
              const NodeView& n = all[row - c.size() + i];
              if (auto it = n.properties.find(name); it != n.properties.end()) want.emplace_back(i, it->second);
            }
            EXPECT_EQ(c.cells(name), want) << name;
          }
        }
        EXPECT_EQ(row, all.size());
      }
    }
  }
}

// The ids of a label's live nodes are those scan_label gives, in its order,
// whatever versions of a node the files and the memtable hold.
TEST(LiveNodeIds, EqualTheIdsOfScanLabel) {
  // OneFile: a single file with a tombstone, read as it stands.
  enum class Layout { OneFile, DisjointFiles, OverlappingFiles, MemtableOverFiles, MemtableOnly };
  for (Layout layout : {Layout::OneFile, Layout::DisjointFiles, Layout::OverlappingFiles, Layout::MemtableOverFiles,
                        Layout::MemtableOnly}) {
    SCOPED_TRACE(static_cast<int>(layout));
    ReadNamespace ns;
    ns.declare_label("Person", {kAge});
    if (layout != Layout::MemtableOnly) {
      ns.add_node_file("Person", {FileNode{id_of(0x10), ns.s->take_lsn(), props(1)},
                                  FileNode{id_of(0x12), ns.s->take_lsn(), std::nullopt},
                                  FileNode{id_of(0x30), ns.s->take_lsn(), props(3)}});
      ns.add_node_file("Other", {FileNode{id_of(0x15), ns.s->take_lsn(), props(9)}});
    }
    if (layout == Layout::DisjointFiles) ns.add_node_file("Person", {FileNode{id_of(0x40), ns.s->take_lsn(), props(4)}});
    if (layout == Layout::OverlappingFiles) {
      // A tombstone of 0x30 and a live 0x12 in a newer file, a new node between.
      ns.add_node_file("Person", {FileNode{id_of(0x12), ns.s->take_lsn(), props(2)},
                                  FileNode{id_of(0x20), ns.s->take_lsn(), props(2)},
                                  FileNode{id_of(0x30), ns.s->take_lsn(), std::nullopt}});
    }
    if (layout == Layout::MemtableOverFiles || layout == Layout::MemtableOnly) {
      expect_ok(ns.s->upsert_node("Person", id_of(0x12), props(11)));
      expect_ok(ns.s->upsert_node("Person", id_of(0x05), props(5)));
      expect_ok(ns.s->tombstone_node("Person", id_of(0x10)));
      expect_ok(ns.s->upsert_node("Other", id_of(0x11), props(6)));
      ns.commit();
    }
    const Snapshot snap = ns.snapshot();
    std::vector<NodeId> want;
    for (const NodeView& n : expect_ok(snap.scan_label("Person"))) want.push_back(n.id);
    ASSERT_FALSE(want.empty());
    std::optional<std::vector<NodeId>> got = expect_ok(snap.live_node_ids("Person"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
    std::optional<std::vector<NodeId>> none = expect_ok(snap.live_node_ids("Nobody"));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
  }
}

}  // namespace
}  // namespace zorbel
