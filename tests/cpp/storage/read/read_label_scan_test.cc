// Label scans: predicates judge each node's newest version, whatever file
// or row group it lies in; pruning skips files only where that is safe;
// projections; order.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/read_fixture.h"

namespace zorbel {
namespace {

using testing::expect_ok;
using testing::id_of;
using testing::ReadNamespace;
using FileNode = ReadNamespace::FileNode;

const NodeId kX = id_of(0x42);

NodeWriteRecord aged(int64_t age, std::string extra = "") {
  NodeWriteRecord r;
  r.properties.emplace("age", PropertyValue::i64(age));
  if (!extra.empty()) r.properties.emplace("nick", PropertyValue::str(extra));
  return r;
}

const PropertyDef kAge{"age", DataType::Kind::Int64, true, false};

std::vector<NodeId> ids_of(const std::vector<NodeView>& v) {
  std::vector<NodeId> out;
  for (const NodeView& n : v) out.push_back(n.id);
  return out;
}

// Versions of kX, oldest first: in a file of its own, or in the memtable;
// nothing for a tombstone.
struct Version {
  bool in_file;
  std::optional<int64_t> age;
};

struct PredicateCase {
  const char* name;
  std::vector<Version> versions;
  std::optional<int64_t> expected_age;
};

class NewestVersionDecides : public ::testing::TestWithParam<PredicateCase> {};

TEST_P(NewestVersionDecides, AgeAboveTen) {
  const PredicateCase& c = GetParam();
  ReadNamespace ns;
  ns.declare_label("Person", {kAge});
  for (const Version& v : c.versions) {
    if (v.in_file) {
      std::optional<NodeWriteRecord> record;
      if (v.age) record = aged(*v.age);
      ns.add_node_file("Person", {FileNode{kX, ns.s->take_lsn(), record}});
    } else if (v.age) {
      expect_ok(ns.s->upsert_node("Person", kX, aged(*v.age)));
    } else {
      expect_ok(ns.s->tombstone_node("Person", kX));
    }
  }
  ns.commit();
  const std::vector<PropertyPredicate> gt10{PropertyPredicate::gt("age", StatScalar::int64(10))};
  auto got = expect_ok(ns.snapshot().scan_label("Person", gt10, std::vector<std::string>{"age"}));
  if (!c.expected_age) {
    EXPECT_TRUE(got.empty());
    return;
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].properties.at("age"), PropertyValue::i64(*c.expected_age));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewestVersionDecides,
    ::testing::Values(PredicateCase{"NewerFileFails", {{true, 20}, {true, 5}}, std::nullopt},
                      PredicateCase{"NewerFilePasses", {{true, 5}, {true, 20}}, 20},
                      PredicateCase{"NewerFileTombstone", {{true, 20}, {true, std::nullopt}}, std::nullopt},
                      PredicateCase{"MemtableFails", {{true, 20}, {false, 5}}, std::nullopt},
                      PredicateCase{"MemtablePasses", {{true, 5}, {false, 20}}, 20},
                      PredicateCase{"MemtableTombstone", {{true, 20}, {false, std::nullopt}}, std::nullopt},
                      PredicateCase{"SingleFileFails", {{true, 5}}, std::nullopt},
                      PredicateCase{"SingleFilePasses", {{true, 20}}, 20}),
    [](const ::testing::TestParamInfo<PredicateCase>& info) { return std::string(info.param.name); });

// Files whose statistics exclude every match are skipped, when no other
// source can hold an older version of their nodes.
TEST(LabelScan, PrunesFilesWhereSafe) {
  ReadNamespace ns;
  ns.declare_label("Person", {kAge});
  const SstDescriptor young = ns.add_node_file(
      "Person", {FileNode{id_of(0x10), ns.s->take_lsn(), aged(1)}, FileNode{id_of(0x11), ns.s->take_lsn(), aged(2)}});
  const SstDescriptor old = ns.add_node_file(
      "Person", {FileNode{id_of(0x20), ns.s->take_lsn(), aged(30)}, FileNode{id_of(0x21), ns.s->take_lsn(), aged(40)}});
  auto reads_of = [&](const SstDescriptor& d) {
    const std::string path = ns.snapshot().object_path(d.path).text();
    auto log = ns.faulty->read_log();
    return std::count(log.begin(), log.end(), path);
  };
  const std::vector<PropertyPredicate> gt10{PropertyPredicate::gt("age", StatScalar::int64(10))};
  EXPECT_EQ(ids_of(expect_ok(ns.snapshot().scan_label("Person", gt10, std::nullopt))),
            (std::vector<NodeId>{id_of(0x20), id_of(0x21)}));
  EXPECT_EQ(reads_of(young), 0);
  EXPECT_EQ(reads_of(old), 1);
  // An older version of a node of the young file, elsewhere: no pruning.
  ns.add_node_file("Person", {FileNode{id_of(0x10), 1, aged(50)}});
  EXPECT_EQ(ids_of(expect_ok(ns.snapshot().scan_label("Person", gt10, std::nullopt))),
            (std::vector<NodeId>{id_of(0x20), id_of(0x21)}));
  EXPECT_EQ(reads_of(young), 1);
}

TEST(LabelScan, PredicatesOnMissingProperties) {
  ReadNamespace ns;
  expect_ok(ns.s->upsert_node("Person", id_of(1), NodeWriteRecord{}));
  ns.flush();
  expect_ok(ns.s->upsert_node("Person", id_of(2), NodeWriteRecord{}));
  ns.commit();
  struct Case {
    std::vector<PropertyPredicate> predicates;
    size_t count;
  };
  for (const Case& c : std::vector<Case>{
           {{}, 2},
           {{PropertyPredicate::is_null("a")}, 2},
           {{PropertyPredicate::is_not_null("a")}, 0},
           {{PropertyPredicate::eq("a", StatScalar::int64(1))}, 0},
           {{PropertyPredicate::in("a", {})}, 0},
       }) {
    EXPECT_EQ(expect_ok(ns.snapshot().scan_label("Person", c.predicates, std::nullopt)).size(), c.count);
  }
}

TEST(LabelScan, ProjectionAndOrder) {
  ReadNamespace ns;
  ns.declare_label("Person", {kAge});
  const NodeId high = id_of(0x80), low = id_of(0x00, 0x01);
  expect_ok(ns.s->upsert_node("Person", high, aged(1, "h")));
  ns.flush();
  expect_ok(ns.s->upsert_node("Person", low, aged(2, "l")));
  expect_ok(ns.s->upsert_node("Robot", high, aged(3)));
  ns.commit();
  const Snapshot snap = ns.snapshot();

  auto all = expect_ok(snap.scan_label("Person"));
  EXPECT_EQ(ids_of(all), (std::vector<NodeId>{low, high}));
  EXPECT_EQ(all[1].properties, aged(1, "h").properties);
  for (const NodeView& v : expect_ok(snap.scan_label("Person", {}, std::vector<std::string>{}))) {
    EXPECT_TRUE(v.properties.empty());
  }
  for (const std::string only : {"nick", "age"}) {
    for (const NodeView& v : expect_ok(snap.scan_label("Person", {}, std::vector<std::string>{only}))) {
      EXPECT_EQ(v.properties.size(), 1u);
      EXPECT_TRUE(v.properties.count(only));
    }
  }
  auto robots = expect_ok(snap.scan_label("Robot"));
  ASSERT_EQ(robots.size(), 1u);
  EXPECT_EQ(robots[0].properties.at("age"), PropertyValue::i64(3));
  EXPECT_TRUE(expect_ok(snap.scan_label("Nobody")).empty());
}

// A memtable over one file, with many nodes, so that both sides decode in
// slices: every id's newest version decides (the memtable's on equal lsns),
// with and without a predicate and a projection.
// A scan of Person's ages, unfiltered and filtered on age > `above`, gives
// the newest age of each node in `newest`, in id order.
// Node i of a many-node test; ids ascend with i.
NodeId id(uint32_t i) {
  NodeId::Bytes b{};
  b[0] = static_cast<uint8_t>(i >> 16);
  b[1] = static_cast<uint8_t>(i >> 8);
  b[2] = static_cast<uint8_t>(i);
  return NodeId(b);
}

void expect_newest_ages(const Snapshot& snap, const std::map<NodeId, int64_t>& newest, int64_t above) {
  const std::vector<PropertyPredicate> filter{PropertyPredicate::gt("age", StatScalar::int64(above))};
  for (bool filtered : {false, true}) {
    auto got = expect_ok(snap.scan_label("Person", filtered ? filter : std::vector<PropertyPredicate>{},
                                         std::vector<std::string>{"age"}));
    std::vector<std::pair<NodeId, int64_t>> want;
    for (const auto& [node, age] : newest) {
      if (!filtered || age > above) want.emplace_back(node, age);
    }
    ASSERT_EQ(got.size(), want.size()) << filtered;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i].id, want[i].first) << i;
      ASSERT_EQ(got[i].properties, (PropertyMap{{"age", PropertyValue::i64(want[i].second)}})) << i;
    }
  }
}

TEST(LabelScan, MemtableOverOneFileManyNodes) {
  ReadNamespace ns;
  ns.declare_label("Person", {kAge});
  constexpr uint32_t kNodes = 30000;
  // By i % 7: 0 file only (a tombstone when i % 11 == 0), 1 memtable newer
  // than the file, 2 a memtable tombstone newer than the file, 3 in neither,
  // 4 a file tombstone only, 5 file newer than the memtable, 6 both at one lsn.
  std::vector<uint64_t> memtable_lsns(kNodes);
  for (uint32_t i = 0; i < kNodes; ++i) {
    switch (i % 7) {
      case 1: memtable_lsns[i] = expect_ok(ns.s->upsert_node("Person", id(i), aged(1000 + i))); break;
      case 2: memtable_lsns[i] = expect_ok(ns.s->tombstone_node("Person", id(i))); break;
      case 5: memtable_lsns[i] = expect_ok(ns.s->upsert_node("Person", id(i), aged(2000 + i))); break;
      case 6: memtable_lsns[i] = expect_ok(ns.s->upsert_node("Person", id(i), aged(3000 + i))); break;
      default: break;
    }
  }
  ns.commit();
  const uint64_t later = ns.s->take_lsn();
  std::vector<FileNode> rows;
  std::map<NodeId, int64_t> newest;
  for (uint32_t i = 0; i < kNodes; ++i) {
    switch (i % 7) {
      case 0:
        if (i % 11 == 0) {
          rows.push_back(FileNode{id(i), 1, std::nullopt});
        } else {
          rows.push_back(FileNode{id(i), 1, aged(i, "f")});
          newest[id(i)] = i;
        }
        break;
      case 1: rows.push_back(FileNode{id(i), 1, aged(i)}); newest[id(i)] = 1000 + i; break;
      case 2: rows.push_back(FileNode{id(i), 1, aged(i)}); break;
      case 3: break;
      case 4: rows.push_back(FileNode{id(i), 1, std::nullopt}); break;
      case 5: rows.push_back(FileNode{id(i), later, aged(i, "f")}); newest[id(i)] = i; break;
      case 6: rows.push_back(FileNode{id(i), memtable_lsns[i], aged(i)}); newest[id(i)] = 3000 + i; break;
    }
  }
  ns.add_node_file("Person", rows);
  const Snapshot snap = ns.snapshot();
  expect_newest_ages(snap, newest, 10000);
}

// The memtable over two files whose id ranges overlap: each node's newest
// version across the three sources decides, tombstones included.
TEST(LabelScan, MemtableOverTwoOverlappingFiles) {
  ReadNamespace ns;
  ns.declare_label("Person", {kAge});
  constexpr uint32_t kNodes = 24000;
  // By i % 8: 0 first file only, 1 second file newer than the first, 2 second
  // file older than the first, 3 a second-file tombstone over the first,
  // 4 the memtable over both files, 5 a memtable tombstone over the first
  // file, 6 the second file only with the memtable at the same lsn, 7 the
  // first file newer than the memtable.
  const uint64_t old_lsn = ns.s->take_lsn();
  std::vector<uint64_t> memtable_lsns(kNodes);
  for (uint32_t i = 0; i < kNodes; ++i) {
    switch (i % 8) {
      case 4: memtable_lsns[i] = expect_ok(ns.s->upsert_node("Person", id(i), aged(4000 + i))); break;
      case 5: memtable_lsns[i] = expect_ok(ns.s->tombstone_node("Person", id(i))); break;
      case 6: memtable_lsns[i] = expect_ok(ns.s->upsert_node("Person", id(i), aged(6000 + i))); break;
      case 7: memtable_lsns[i] = expect_ok(ns.s->upsert_node("Person", id(i), aged(7000 + i))); break;
      default: break;
    }
  }
  ns.commit();
  const uint64_t mid = ns.s->take_lsn();
  const uint64_t late = ns.s->take_lsn();
  std::vector<FileNode> first, second;
  std::map<NodeId, int64_t> newest;
  for (uint32_t i = 0; i < kNodes; ++i) {
    const auto age = static_cast<int64_t>(i);
    switch (i % 8) {
      case 0: first.push_back(FileNode{id(i), mid, aged(age)}); newest[id(i)] = age; break;
      case 1:
        first.push_back(FileNode{id(i), mid, aged(age)});
        second.push_back(FileNode{id(i), late, aged(1000 + age, "b")});
        newest[id(i)] = 1000 + age;
        break;
      case 2:
        first.push_back(FileNode{id(i), mid, aged(age)});
        second.push_back(FileNode{id(i), old_lsn, aged(2000 + age)});
        newest[id(i)] = age;
        break;
      case 3:
        first.push_back(FileNode{id(i), mid, aged(age)});
        second.push_back(FileNode{id(i), late, std::nullopt});
        break;
      case 4:
        first.push_back(FileNode{id(i), old_lsn, aged(age)});
        second.push_back(FileNode{id(i), old_lsn, aged(age)});
        newest[id(i)] = 4000 + age;
        break;
      case 5: first.push_back(FileNode{id(i), old_lsn, aged(age)}); break;
      case 6: second.push_back(FileNode{id(i), memtable_lsns[i], aged(age)}); newest[id(i)] = 6000 + age; break;
      case 7: first.push_back(FileNode{id(i), late, aged(age)}); newest[id(i)] = age; break;
    }
  }
  ns.add_node_file("Person", first);
  ns.add_node_file("Person", second);
  const Snapshot snap = ns.snapshot();
  expect_newest_ages(snap, newest, 3000);
}

// Every row of the file has a newer memtable version (one a tombstone): the
// memtable's versions are the answer.
TEST(LabelScan, MemtableNewerThanEveryFileRow) {
  ReadNamespace ns;
  ns.declare_label("Person", {kAge});
  ns.add_node_file("Person", {FileNode{id_of(1), 1, aged(1)}, FileNode{id_of(2), 1, aged(2)},
                              FileNode{id_of(3), 1, std::nullopt}});
  expect_ok(ns.s->upsert_node("Person", id_of(1), aged(11)));
  expect_ok(ns.s->tombstone_node("Person", id_of(2)));
  expect_ok(ns.s->upsert_node("Person", id_of(3), aged(13)));
  ns.commit();
  auto got = expect_ok(ns.snapshot().scan_label("Person"));
  EXPECT_EQ(ids_of(got), (std::vector<NodeId>{id_of(1), id_of(3)}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].properties, aged(11).properties);
  EXPECT_EQ(got[1].properties, aged(13).properties);
}

TEST(LabelScan, BadMemtablePayloadFailsTheScan) {
  ReadNamespace ns;
  const uint64_t lsn = ns.s->take_lsn();
  WalEntry entry{MemKey::node("Person", kX), WalUpsert{Bytes::copy_of("7")}, lsn};
  expect_ok(ns.s->stage(entry, MemKey::node("Person", kX), lsn, Bytes::copy_of("7")));
  ns.commit();
  const std::vector<PropertyPredicate> none_match{PropertyPredicate::is_not_null("zz")};
  auto r = ns.snapshot().scan_label("Person", none_match, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Json);
}

}  // namespace
}  // namespace zorbel

namespace zorbel {
namespace {

// A snapshot decodes a node file once for all its scans: the whole file a
// scan read serves the later scans with projections and predicates, which
// give what they give on a snapshot of their own.
TEST(LabelScan, LaterScansOfASnapshotReuseTheDecodedFile) {
  ReadNamespace ns;
  ns.declare_label("Person", {kAge});
  const SstDescriptor first = ns.add_node_file(
      "Person", {FileNode{id_of(0x10), ns.s->take_lsn(), aged(5, "a")}, FileNode{id_of(0x11), ns.s->take_lsn(), aged(20, "b")}});
  const SstDescriptor second = ns.add_node_file(
      "Person", {FileNode{id_of(0x11), ns.s->take_lsn(), aged(30, "c")}, FileNode{id_of(0x12), ns.s->take_lsn(), aged(40)}});
  auto decoded = [](const Snapshot& snap) {
    std::lock_guard<std::mutex> lock(snap.decoded_node_files->mu);
    return snap.decoded_node_files->map.size();
  };
  const std::vector<PropertyPredicate> gt10{PropertyPredicate::gt("age", StatScalar::int64(10))};
  const std::vector<std::string> nick{"age", "nick"};
  // A scan of some columns keeps nothing: the lookups want whole files.
  const Snapshot partial = ns.snapshot();
  expect_ok(partial.scan_label("Person", gt10, nick));
  EXPECT_EQ(decoded(partial), 0u);
  const Snapshot snap = ns.snapshot();
  const auto whole = expect_ok(snap.scan_label("Person"));
  EXPECT_EQ(decoded(snap), 2u);
  std::vector<std::string> kept;
  for (const auto& [path, batches] : snap.decoded_node_files->map) kept.push_back(path);
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> files{snap.object_path(first.path).text(), snap.object_path(second.path).text()};
  std::sort(files.begin(), files.end());
  EXPECT_EQ(kept, files);
  const auto projected = expect_ok(snap.scan_label("Person", gt10, nick));
  const auto filtered = expect_ok(snap.scan_label("Person", gt10, std::nullopt));
  const auto looked_up = expect_ok(snap.batch_lookup_nodes("Person", std::vector<NodeId>{id_of(0x11)}));
  ASSERT_TRUE(looked_up[0].has_value());
  EXPECT_EQ(looked_up[0]->properties.at("nick"), PropertyValue::str("c"));

  auto same = [](const std::vector<NodeView>& a, const std::vector<NodeView>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].id, b[i].id);
      EXPECT_EQ(a[i].properties, b[i].properties);
      EXPECT_EQ(a[i].lsn, b[i].lsn);
    }
  };
  same(whole, expect_ok(ns.snapshot().scan_label("Person")));
  same(projected, expect_ok(ns.snapshot().scan_label("Person", gt10, nick)));
  same(filtered, expect_ok(ns.snapshot().scan_label("Person", gt10, std::nullopt)));
  ASSERT_EQ(projected.size(), 2u);
  EXPECT_EQ(projected[0].properties, (PropertyMap{{"age", PropertyValue::i64(30)}, {"nick", PropertyValue::str("c")}}));
  EXPECT_EQ(projected[1].properties, (PropertyMap{{"age", PropertyValue::i64(40)}}));
}

}  // namespace
}  // namespace zorbel
