// Point reads of edge files the reader cache cannot keep: read by ranges,
// they give what whole-file reads give (every fence window, first and last
// key, missing keys, tombstones, keys with many edges, memtable records
// over file records, before and after reopening), report a damaged file on
// its first read as whole-file reads do, and fetch a small part of a large
// file once it has been opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "storage/read_fixture.h"

namespace zorbel {
namespace {

using testing::EnvGuard;
using testing::expect_ok;
using testing::FileEdge;
using testing::id_of;
using testing::props_w;
using testing::ReadNamespace;

// The id of key `k` of the large file: ascending with k.
NodeId key_id(uint32_t k) {
  NodeId::Bytes b{};
  b[0] = 0x20;
  b[12] = static_cast<uint8_t>(k >> 24);
  b[13] = static_cast<uint8_t>(k >> 16);
  b[14] = static_cast<uint8_t>(k >> 8);
  b[15] = static_cast<uint8_t>(k);
  return NodeId(b);
}

constexpr uint32_t kKeys = 70000;  // more than a fence index needs
constexpr uint32_t kBusy = 40000;  // the key with many edges
constexpr uint32_t kDead = 300;    // every edge a tombstone
// Big enough for a ranged reader of the file, too small for an opened one.
constexpr uint64_t kTightCache = 2u << 20;

// One edge per key, except a key of 3000 edges (written dense) and one of
// 900 edges whose partners share their first 8 bytes (written split); every 9th edge is
// a tombstone, and so are those of kDead. Properties: a declared "s" on
// even edges, "w" in the overflow object.
std::vector<FileEdge> large_file_edges(ReadNamespace& ns) {
  std::vector<FileEdge> edges;
  edges.reserve(kKeys + 5000);
  uint64_t i = 0;
  auto add = [&](uint32_t k, const NodeId& partner) {
    PropertyMap props = props_w(static_cast<int64_t>(i));
    if (i % 2 == 0) props.emplace("s", PropertyValue::i64(static_cast<int64_t>(3 * i)));
    edges.push_back(FileEdge{key_id(k), partner, ns.s->take_lsn(), i % 9 == 4 || k == kDead, props});
    ++i;
  };
  for (uint32_t k = 0; k < kKeys; ++k) {
    if (k == kBusy) {
      for (uint32_t p = 0; p < 3000; ++p) add(k, key_id(p * 7 + 1));
    } else if (k == kBusy + 1) {
      for (uint32_t p = 0; p < 900; ++p) add(k, key_id(p));
    } else {
      add(k, id_of(0x80, static_cast<uint8_t>(k % 200)));
    }
  }
  return edges;
}

struct RangedFixture : ::testing::Test {
  ReadNamespace ns;
  SstDescriptor fwd;
  SstDescriptor inv;

  void SetUp() override {
    ns.declare_edge_type("T", {"s"});
    std::tie(fwd, inv) = ns.add_edge_files("T", large_file_edges(ns));
  }
  // A snapshot with a cache of its own that keeps opened files.
  Snapshot whole() const {
    Snapshot snap = ns.snapshot();
    snap.sst_cache = SstCache::create(1u << 30);
    return snap;
  }
  // A snapshot whose cache keeps ranged readers only.
  Snapshot tight() const {
    Snapshot snap = ns.snapshot();
    snap.sst_cache = SstCache::create(kTightCache);
    return snap;
  }
  uint64_t whole_reads(const SstDescriptor& d) const {
    const std::string path = ns.snapshot().object_path(d.path).text();
    auto log = ns.faulty->read_log();
    return static_cast<uint64_t>(std::count(log.begin(), log.end(), path));
  }
};

const std::vector<NodeId>& probes() {
  static const std::vector<NodeId> keys{
      key_id(0),        key_id(1),        key_id(255),      key_id(256),     key_id(257),
      key_id(511),      key_id(12345),    key_id(kDead),    key_id(kBusy),   key_id(kBusy + 1),
      key_id(kKeys - 2), key_id(kKeys - 1), key_id(kKeys),   id_of(0x10),     id_of(0x30),
      id_of(0x80, 7),   id_of(0x20, 1),   // inside the key range, not a key
  };
  return keys;
}

void expect_same_reads(const Snapshot& whole, const Snapshot& ranged) {
  for (EdgeDirection d : {EdgeDirection::Out, EdgeDirection::In}) {
    for (const NodeId& key : probes()) {
      SCOPED_TRACE(key.to_string());
      EXPECT_EQ(expect_ok(ranged.edge_lookup_via_sst("T", key, d)), expect_ok(whole.edge_lookup_via_sst("T", key, d)));
      EXPECT_EQ(expect_ok(ranged.sorted_partners("T", key, d)), expect_ok(whole.sorted_partners("T", key, d)));
    }
  }
  const std::vector<NodeId> sources{key_id(0), key_id(257), key_id(kDead), key_id(kBusy), key_id(kKeys - 1)};
  testing::expect_same_source_edges(whole, ranged, "T", sources, "s");
}

TEST_F(RangedFixture, RangedReadsGiveWhatWholeFileReadsGive) {
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  const Snapshot ranged = tight();
  {
    // The reads below are by ranges: the file is fetched whole once.
    const auto busy = expect_ok(ranged.edge_lookup_via_sst("T", key_id(kBusy), EdgeDirection::Out));
    EXPECT_GT(busy.size(), 2600u);
    EXPECT_TRUE(expect_ok(ranged.edge_lookup_via_sst("T", key_id(kDead), EdgeDirection::Out)).empty());
    EXPECT_EQ(whole_reads(fwd), 1u);
  }
  expect_same_reads(whole(), ranged);
  EXPECT_EQ(whole_reads(fwd), 2u);  // and once more by the whole-file snapshot

  // Memtable records over file records.
  expect_ok(ns.s->upsert_edge("T", key_id(256), id_of(0x80, 56), testing::edge_record(-1)));
  expect_ok(ns.s->tombstone_edge("T", key_id(kBusy), key_id(8)));
  expect_ok(ns.s->upsert_edge("T", key_id(kKeys - 1), id_of(0x81), testing::edge_record(-2)));
  ns.commit();
  expect_same_reads(whole(), tight());
  ns.s = ns.open();
  expect_same_reads(whole(), tight());
}

// Once opened, a point read fetches a small part of the file and never the
// whole of it.
TEST_F(RangedFixture, PointReadsFetchASmallPart) {
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  const std::vector<uint32_t> keys{2, 257, 30000, kKeys - 1};
  std::vector<std::vector<NodeId>> expected;
  const Snapshot opened = whole();
  for (uint32_t k : keys) expected.push_back(expect_ok(opened.sorted_partners("T", key_id(k), EdgeDirection::Out)));
  const uint64_t whole_before = whole_reads(fwd);

  const Snapshot ranged = tight();
  ASSERT_EQ(expect_ok(ranged.sorted_partners("T", key_id(1), EdgeDirection::Out)).size(), 1u);
  ASSERT_EQ(whole_reads(fwd), whole_before + 1);
  for (size_t i = 0; i < keys.size(); ++i) {
    const uint64_t before = ns.faulty->range_bytes_read();
    EXPECT_EQ(expect_ok(ranged.sorted_partners("T", key_id(keys[i]), EdgeDirection::Out)), expected[i]);
    // A window of 256 keys and a few bytes more.
    EXPECT_LT(ns.faulty->range_bytes_read() - before, 16u * 256 + 64);
  }
  const uint64_t before = ns.faulty->range_bytes_read();
  EXPECT_GT(expect_ok(ranged.sorted_partners("T", key_id(kBusy), EdgeDirection::Out)).size(), 2600u);
  const uint64_t busy_bytes = ns.faulty->range_bytes_read() - before;
  EXPECT_LT(busy_bytes, 16u * 256 + 3000u * (16 + 8) + 512);
  EXPECT_GT(fwd.size_bytes, 20 * busy_bytes);
  EXPECT_EQ(whole_reads(fwd), whole_before + 1);
}

// Flips one byte in the middle of the first section of `kind` (named `name`).
void damage(ReadNamespace& ns, const SstDescriptor& d, edges::SectionKind kind, const std::string& name = "") {
  const ObjectPath path = ns.snapshot().object_path(d.path);
  auto got = ns.memory->get_immutable(path);
  ASSERT_TRUE(got.ok());
  const Bytes bytes = *got;
  const EdgeSstReader reader = expect_ok(EdgeSstReader::open(bytes));
  std::string body = bytes.to_string();
  for (const edges::SectionEntry& e : reader.sections()) {
    if (e.kind != kind || e.name != name) continue;
    body[e.offset + e.length / 2] = static_cast<char>(body[e.offset + e.length / 2] ^ 0x5a);
    break;
  }
  ns.expect_put(path, Bytes(body));
}

std::string error_of(const StorageResult<std::vector<EdgeView>>& r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? "" : r.error().to_string();
}

TEST_F(RangedFixture, ADamagedSectionIsReportedOnTheFirstRead) {
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  damage(ns, fwd, edges::SectionKind::Partners);
  const std::string expected = error_of(whole().edge_lookup_via_sst("T", key_id(5), EdgeDirection::Out));
  EXPECT_NE(expected.find("<edges>"), std::string::npos) << expected;
  EXPECT_NE(expected.find("xxhash mismatch"), std::string::npos) << expected;
  const Snapshot ranged = tight();
  EXPECT_EQ(error_of(ranged.edge_lookup_via_sst("T", key_id(5), EdgeDirection::Out)), expected);
  EXPECT_FALSE(ranged.sorted_partners("T", key_id(6), EdgeDirection::Out).ok());
}

// A damaged property stream fails the reads of properties, first and
// later ones, and not those of partners alone, as with whole-file reads.
TEST_F(RangedFixture, ADamagedStreamIsReportedWhereItIsRead) {
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  damage(ns, fwd, edges::SectionKind::PropertyStream, "s");
  const Snapshot opened = whole();
  const std::string expected = error_of(opened.edge_lookup_via_sst("T", key_id(5), EdgeDirection::Out));
  EXPECT_NE(expected.find("section 's'"), std::string::npos) << expected;
  const Snapshot ranged = tight();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(expect_ok(ranged.sorted_partners("T", key_id(5), EdgeDirection::Out)),
              expect_ok(opened.sorted_partners("T", key_id(5), EdgeDirection::Out)));
    EXPECT_EQ(error_of(ranged.edge_lookup_via_sst("T", key_id(5), EdgeDirection::Out)), expected);
  }
}

// A section read by ranges: the same bytes from a ranged and an opened
// reader, refused past the section's end or for a section that is not there.
TEST_F(RangedFixture, SectionRangesReadTheSameBytes) {
  const Snapshot ranged_snap = tight();
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  ASSERT_TRUE(ranged_snap.sorted_partners("T", key_id(1), EdgeDirection::Out).ok());
  auto ranged = expect_ok(ranged_snap.fetch_edge_point_reader(fwd));
  ASSERT_TRUE(ranged->ranged());
  auto opened = expect_ok(whole().fetch_edge_reader(fwd));
  ASSERT_FALSE(opened->ranged());
  for (const edges::SectionEntry& e : opened->sections()) {
    SCOPED_TRACE(e.name);
    for (uint64_t offset : {uint64_t{0}, e.length / 3, e.length - 1}) {
      const uint64_t length = std::min<uint64_t>(100, e.length - offset);
      EXPECT_EQ(expect_ok(ranged->read_section_range(e.kind, e.name, offset, length)),
                expect_ok(opened->read_section_range(e.kind, e.name, offset, length)));
    }
    for (const EdgeSstReader* r : {ranged.get(), opened.get()}) {
      auto past = r->read_section_range(e.kind, e.name, e.length - 1, 2);
      ASSERT_FALSE(past.ok());
      EXPECT_EQ(past.error().kind(), StorageError::Kind::Corrupted);
    }
  }
  auto missing = ranged->read_section_range(edges::SectionKind::PropertyStream, "nope", 0, 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), StorageError::Kind::Corrupted);
}

}  // namespace
}  // namespace zorbel
