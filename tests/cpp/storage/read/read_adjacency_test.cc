// The adjacency image and its cache: layout, newest record per edge,
// building once per manifest version, the switch, and eviction.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>
#include <vector>

#include "storage/read/cache.h"
#include "storage/read/type_edge_columns.h"
#include "storage/read_fixture.h"

namespace zorbel {
namespace {

using testing::EnvGuard;
using testing::expect_ok;
using testing::FileEdge;
using testing::id_of;
using testing::props_w;
using testing::ReadNamespace;

TEST(Adjacency, EmptyImageWithoutFiles) {
  ReadNamespace ns;
  CsrAdjacency image = expect_ok(adjacency::build_adjacency(ns.snapshot(), "T", EdgeDirection::Out));
  EXPECT_TRUE(image.keys.empty());
  EXPECT_EQ(image.offsets, std::vector<uint32_t>{0});
  EXPECT_TRUE(image.partners.empty());
  EXPECT_FALSE(csr_find_key(image, id_of(1)).has_value());
}

TEST(Adjacency, NewestRecordPerEdgeAcrossFiles) {
  ReadNamespace ns;
  const NodeId a = id_of(0x00, 1), b = id_of(0x80), c = id_of(0x7f);
  ns.add_edge_files("T", {FileEdge{a, b, 5, false, {}}, FileEdge{b, c, 6, false, {}}});
  ns.add_edge_files("T", {FileEdge{a, b, 9, true, {}}, FileEdge{a, c, 3, false, {}}});
  const Snapshot snap = ns.snapshot();
  CsrAdjacency out = expect_ok(adjacency::build_adjacency(snap, "T", EdgeDirection::Out));
  EXPECT_EQ(out.keys, (std::vector<NodeId>{a, b}));
  EXPECT_EQ(out.offsets, (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_EQ(out.partners, (std::vector<NodeId>{c, b, c}));
  EXPECT_EQ(out.lsns, (std::vector<uint64_t>{3, 9, 6}));
  EXPECT_EQ(out.tombstones, (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(out.version, snap.version());
  auto slice = csr_find_key(out, a);
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->partners.size(), 2u);

  CsrAdjacency in = expect_ok(adjacency::build_adjacency(snap, "T", EdgeDirection::In));
  EXPECT_EQ(in.keys, (std::vector<NodeId>{c, b}));
  EXPECT_EQ(in.partners, (std::vector<NodeId>{a, b, a}));
  EXPECT_EQ(in.direction, EdgeDirection::In);

  const uint64_t expected_charge = 16 * (out.keys.capacity() + out.partners.capacity()) +
                                   4 * out.offsets.capacity() + 8 * out.lsns.capacity() +
                                   out.tombstones.capacity() + out.edge_type.capacity() + 64;
  EXPECT_EQ(out.charge_bytes(), expected_charge);
  // Numbering tells whether any edge is a tombstone.
  CsrAdjacency numbered_out = out, numbered_in = in;
  adjacency::number_nodes(numbered_out);
  adjacency::number_nodes(numbered_in);
  EXPECT_TRUE(numbered_out.any_tombstone);
  EXPECT_TRUE(numbered_in.any_tombstone);

  // The tombstoned edge is never returned; a newer memtable upsert revives it.
  EnvGuard on("ZORBEL_ADJACENCY", nullptr);
  EXPECT_EQ(expect_ok(snap.out_edges("T", a)).size(), 1u);
  while (ns.s->next_lsn() <= 9) ns.s->take_lsn();
  expect_ok(ns.s->upsert_edge("T", a, b, testing::edge_record(42)));
  ns.commit();
  auto revived = expect_ok(ns.snapshot().out_edges("T", a));
  ASSERT_EQ(revived.size(), 2u);
  EXPECT_EQ(revived[1].dst, b);
  EXPECT_EQ(revived[1].properties, props_w(42));
  EXPECT_TRUE(revived[0].properties.empty());
  EXPECT_EQ(revived[0].lsn, 3u);
}

// An id whose leading bytes are `n`, big-endian.
NodeId wide_id(uint32_t n) {
  NodeId::Bytes b{};
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return NodeId(b);
}

// One file of many keys is laid out in ranges of keys read apart: the
// image holds what the file's edges in order make, in both directions.
TEST(Adjacency, OneFileOfManyKeysIsLaidOutAsRead) {
  ReadNamespace ns;
  std::vector<FileEdge> edges;
  for (uint32_t k = 0; k < 20000; ++k) {
    for (uint32_t j = 0; j < 1 + k % 3; ++j) {
      const uint32_t partner = 100000 + (k * 7 + j * 13) % 30011;
      edges.push_back(FileEdge{wide_id(k), wide_id(partner), 1 + edges.size(), (k + j) % 17 == 0, {}});
    }
  }
  ns.add_edge_files("T", edges);
  const Snapshot snap = ns.snapshot();
  for (const EdgeDirection direction : {EdgeDirection::Out, EdgeDirection::In}) {
    const bool out = direction == EdgeDirection::Out;
    std::vector<std::tuple<NodeId, NodeId, uint64_t, uint8_t>> expected;
    for (const FileEdge& e : edges) expected.emplace_back(out ? e.src : e.dst, out ? e.dst : e.src, e.lsn, e.tombstone);
    std::sort(expected.begin(), expected.end());
    const CsrAdjacency image = expect_ok(adjacency::build_adjacency(snap, "T", direction));
    ASSERT_EQ(image.partners.size(), expected.size());
    ASSERT_EQ(image.offsets.size(), image.keys.size() + 1);
    EXPECT_EQ(image.offsets.back(), expected.size());
    EXPECT_EQ(image.version, snap.version());
    EXPECT_EQ(image.direction, direction);
    for (size_t k = 0; k < image.keys.size(); ++k) {
      for (uint32_t i = image.offsets[k]; i < image.offsets[k + 1]; ++i) {
        ASSERT_EQ(std::make_tuple(image.keys[k], image.partners[i], image.lsns[i], image.tombstones[i]), expected[i])
            << "slot " << i;
      }
    }
  }
}

TEST(Adjacency, BuiltOncePerVersionAndSwitchedPerCall) {
  ReadNamespace ns;
  ns.add_edge_files("T", {FileEdge{id_of(1), id_of(2), ns.s->take_lsn(), false, props_w(1)}});
  AdjacencyCache& cache = *ns.s->adjacency_cache();
  EnvGuard on("ZORBEL_ADJACENCY", "yes");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(expect_ok(ns.snapshot().out_edges("T", id_of(1))).size(), 1u);
  EXPECT_EQ(expect_ok(ns.snapshot().sorted_partners("T", id_of(1), EdgeDirection::Out)).size(), 1u);
  EXPECT_EQ(cache.stats().misses.load(), 1u);
  EXPECT_EQ(cache.stats().hits.load(), 3u);
  EXPECT_EQ(cache.size(), 1u);
  {
    // Switched off at call time: the files are read, with properties.
    EnvGuard off("ZORBEL_ADJACENCY", "0");
    auto edges = expect_ok(ns.snapshot().out_edges("T", id_of(1)));
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].properties, props_w(1));
    EXPECT_EQ(cache.stats().hits.load() + cache.stats().misses.load(), 4u);
  }
  // A commit makes a new manifest version: a new image, the old one stays.
  expect_ok(ns.s->upsert_node("N", id_of(9), testing::node_record(1)));
  ns.commit();
  EXPECT_EQ(expect_ok(ns.snapshot().out_edges("T", id_of(1))).size(), 1u);
  EXPECT_EQ(cache.stats().misses.load(), 2u);
  EXPECT_EQ(cache.size(), 2u);

  // Without an adjacency cache the files are read whatever the switch says.
  ReadNamespace plain(SessionSettings{.adjacency = false});
  EXPECT_EQ(plain.s->adjacency_cache(), nullptr);
  plain.add_edge_files("T", {FileEdge{id_of(1), id_of(2), plain.s->take_lsn(), false, props_w(1)}});
  EXPECT_EQ(expect_ok(plain.snapshot().out_edges("T", id_of(1)))[0].properties, props_w(1));
}

TEST(Adjacency, MergedImageOfTheMemtableIsMadeOncePerCopy) {
  ReadNamespace ns;
  EnvGuard on("ZORBEL_ADJACENCY", "yes");
  const NodeId a = id_of(1), b = id_of(2), c = id_of(3), d = id_of(4);
  ns.add_edge_files("T", {FileEdge{a, b, ns.s->take_lsn(), false, props_w(1)},
                          FileEdge{a, c, ns.s->take_lsn(), false, props_w(2)},
                          FileEdge{b, c, ns.s->take_lsn(), false, props_w(3)}});
  AdjacencyCache& cache = *ns.s->adjacency_cache();
  // Without memtable records of the type: the files' image itself.
  auto plain = expect_ok(cache.get_or_build_overlaid(ns.snapshot(), "T", EdgeDirection::Out, false));
  EXPECT_FALSE(plain->overlaid);
  // Over the file: a deletion, a pair written again, new edges both ways.
  EdgeWriteRecord w;
  w.properties = props_w(7);
  expect_ok(ns.s->tombstone_edge("T", a, b));
  expect_ok(ns.s->upsert_edge("T", b, c, w));
  expect_ok(ns.s->upsert_edge("T", a, d, w));
  expect_ok(ns.s->upsert_edge("T", d, a, w));
  ns.commit();
  const uint32_t m = CsrAdjacency::kFromMemtable;
  auto out = expect_ok(cache.get_or_build_overlaid(ns.snapshot(), "T", EdgeDirection::Out, false));
  EXPECT_TRUE(out->overlaid);
  EXPECT_TRUE(out->numbered);
  EXPECT_FALSE(out->any_tombstone);
  EXPECT_EQ(out->keys, (std::vector<NodeId>{a, b, d}));
  EXPECT_EQ(out->offsets, (std::vector<uint32_t>{0, 2, 3, 4}));
  EXPECT_EQ(out->partners, (std::vector<NodeId>{c, d, c, a}));
  EXPECT_EQ(out->base_slots, (std::vector<uint32_t>{1, m, m, m}));
  EXPECT_EQ(out->base_edges, 3u);
  auto in = expect_ok(cache.get_or_build_overlaid(ns.snapshot(), "T", EdgeDirection::In, true));
  EXPECT_EQ(in->keys, (std::vector<NodeId>{a, c, d}));
  EXPECT_EQ(in->partners, (std::vector<NodeId>{d, a, b, a}));
  EXPECT_EQ(in->base_slots, (std::vector<uint32_t>{m, 1, m, m}));
  // Made once for the copy, and charged.
  EXPECT_EQ(expect_ok(cache.get_or_build_overlaid(ns.snapshot(), "T", EdgeDirection::Out, true)).get(), out.get());
  EXPECT_GE(cache.used_bytes(), plain->charge_bytes() + out->charge_bytes() + in->charge_bytes());
  // A new copy makes its own; once flushed, the files' image answers.
  expect_ok(ns.s->tombstone_edge("T", a, c));
  ns.commit();
  auto next = expect_ok(cache.get_or_build_overlaid(ns.snapshot(), "T", EdgeDirection::Out, false));
  EXPECT_NE(next.get(), out.get());
  EXPECT_EQ(next->partners, (std::vector<NodeId>{d, c, a}));
  ns.flush();
  auto flushed = expect_ok(cache.get_or_build_overlaid(ns.snapshot(), "T", EdgeDirection::Out, true));
  EXPECT_FALSE(flushed->overlaid);
  std::vector<NodeId> live;
  for (std::size_t i = 0; i < flushed->partners.size(); ++i) {
    if (flushed->tombstones[i] == 0) live.push_back(flushed->partners[i]);
  }
  EXPECT_EQ(live, next->partners);
}

// What reads learn over a memtable copy is kept for that copy: the columns
// of the merged image's slots (the file's cells and the memtable records'
// properties), and facts about the nodes of an image the memtable holds no
// record of. Both are charged; a new copy makes its own.
TEST(Adjacency, ColumnsAndFactsOfOneCopyAreKeptForIt) {
  ReadNamespace ns;
  EnvGuard on("ZORBEL_ADJACENCY", "yes");
  const NodeId a = id_of(1), b = id_of(2), c = id_of(3);
  ns.add_edge_files("T", {FileEdge{a, b, ns.s->take_lsn(), false, props_w(1)},
                          FileEdge{a, c, ns.s->take_lsn(), false, props_w(2)},
                          FileEdge{b, c, ns.s->take_lsn(), false, props_w(3)}});
  ns.add_edge_files("U", {FileEdge{a, c, ns.s->take_lsn(), false, {}}});
  AdjacencyCache& cache = *ns.s->adjacency_cache();
  EdgeWriteRecord w;
  w.properties = props_w(7);
  expect_ok(ns.s->upsert_edge("T", a, c, w));
  expect_ok(ns.s->upsert_edge("T", c, a, w));
  ns.commit();
  const std::vector<std::string> names{"w"};
  const auto cells = [&](const ImageEdgeColumns& imaged) {
    std::vector<PropertyValue> out;
    for (size_t e = 0; e < imaged.image->partners.size(); ++e) out.push_back(*imaged.columns[0]->at(e));
    return out;
  };
  const Snapshot snap = ns.snapshot();
  auto first = expect_ok(image_edge_columns(snap, "T", EdgeDirection::Out, names));
  ASSERT_TRUE(first && first->image->overlaid);
  EXPECT_EQ(cells(*first), (std::vector<PropertyValue>{PropertyValue::i64(1), PropertyValue::i64(7),
                                                       PropertyValue::i64(3), PropertyValue::i64(7)}));
  const uint64_t charged = cache.used_bytes();
  auto again = expect_ok(image_edge_columns(ns.snapshot(), "T", EdgeDirection::Out, names));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->columns[0], first->columns[0]);
  EXPECT_EQ(cache.used_bytes(), charged);
  // Facts about a files' image hold for this copy alone; a merged image's
  // own facts serve its copy.
  auto plain = expect_ok(cache.get_or_build_overlaid(snap, "U", EdgeDirection::Out, true));
  ASSERT_FALSE(plain->overlaid);
  std::shared_ptr<ImageFacts> facts = cache.copy_facts(snap, *plain);
  ASSERT_NE(facts, nullptr);
  EXPECT_NE(facts, plain->facts);
  EXPECT_EQ(cache.copy_facts(ns.snapshot(), *plain), facts);
  EXPECT_EQ(cache.copy_facts(snap, *first->image), first->image->facts);
  EXPECT_GE(cache.used_bytes(), charged + facts->room_bytes());
  // A new copy: its own columns and facts.
  w.properties = props_w(9);
  expect_ok(ns.s->upsert_edge("T", a, b, w));
  ns.commit();
  const Snapshot next = ns.snapshot();
  auto fresh = expect_ok(image_edge_columns(next, "T", EdgeDirection::Out, names));
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->columns[0], first->columns[0]);
  EXPECT_EQ(cells(*fresh), (std::vector<PropertyValue>{PropertyValue::i64(9), PropertyValue::i64(7),
                                                       PropertyValue::i64(3), PropertyValue::i64(7)}));
  auto plain_next = expect_ok(cache.get_or_build_overlaid(next, "U", EdgeDirection::Out, true));
  EXPECT_NE(cache.copy_facts(next, *plain_next), facts);
}

// The cached image is told without building one: the numbered files'
// image while the memtable holds no record of the type, else the merged
// image of that copy alone.
TEST(Adjacency, CachedOverlaidTellsWhatWouldBeReturnedWithoutBuilding) {
  ReadNamespace ns;
  const NodeId a = id_of(1), b = id_of(2), c = id_of(3);
  ns.add_edge_files("T", {FileEdge{a, b, ns.s->take_lsn(), false, {}}, FileEdge{b, c, ns.s->take_lsn(), false, {}}});
  AdjacencyCache& cache = *ns.s->adjacency_cache();
  const Snapshot files = ns.snapshot();
  EXPECT_EQ(cache.cached_overlaid(files, "T", EdgeDirection::Out, false), nullptr);
  auto plain = expect_ok(cache.get_or_build_overlaid(files, "T", EdgeDirection::Out, false));
  EXPECT_EQ(cache.cached_overlaid(files, "T", EdgeDirection::Out, false), plain);
  EXPECT_EQ(cache.cached_overlaid(files, "T", EdgeDirection::Out, true), nullptr);
  EXPECT_EQ(cache.cached_overlaid(files, "T", EdgeDirection::In, false), nullptr);
  auto numbered = expect_ok(cache.get_or_build_overlaid(files, "T", EdgeDirection::Out, true));
  EXPECT_EQ(cache.cached_overlaid(files, "T", EdgeDirection::Out, true), numbered);
  expect_ok(ns.s->upsert_edge("T", a, c, EdgeWriteRecord{}));
  ns.commit();
  const Snapshot copy = ns.snapshot();
  EXPECT_EQ(cache.cached_overlaid(copy, "T", EdgeDirection::Out, true), nullptr);
  auto merged = expect_ok(cache.get_or_build_overlaid(copy, "T", EdgeDirection::Out, true));
  ASSERT_TRUE(merged->overlaid);
  EXPECT_EQ(cache.cached_overlaid(copy, "T", EdgeDirection::Out, true), merged);
  expect_ok(ns.s->upsert_edge("T", c, a, EdgeWriteRecord{}));
  ns.commit();
  EXPECT_EQ(cache.cached_overlaid(ns.snapshot(), "T", EdgeDirection::Out, true), nullptr);
}

TEST(Adjacency, NumberedImageNamesEveryPartnerAndReplacesThePlainOne) {
  ReadNamespace ns;
  // b and d are keys; c and e only partners; a partner list of b that
  // holds itself.
  const NodeId b = id_of(0x20), c = id_of(0x30), d = id_of(0x40), e = id_of(0x05);
  ns.add_edge_files("T", {FileEdge{b, b, 1, false, {}}, FileEdge{b, c, 2, false, {}}, FileEdge{b, d, 3, false, {}},
                          FileEdge{d, e, 4, false, {}}, FileEdge{d, c, 5, false, {}}});
  const Snapshot snap = ns.snapshot();
  CsrAdjacency image = expect_ok(adjacency::build_adjacency(snap, "T", EdgeDirection::Out));
  EXPECT_FALSE(image.numbered);
  const uint64_t plain = image.charge_bytes();
  adjacency::number_nodes(image);
  ASSERT_TRUE(image.numbered);
  EXPECT_FALSE(image.any_tombstone);
  EXPECT_EQ(image.other_nodes, (std::vector<NodeId>{e, c}));
  EXPECT_EQ(image.partner_numbers, (std::vector<uint32_t>{0, 3, 1, 2, 3}));
  EXPECT_EQ(image.charge_bytes(),
            plain + 16 * image.other_nodes.capacity() + 4 * image.partner_numbers.capacity() +
                ImageFacts::kBytesPerNode * (image.keys.size() + image.other_nodes.size()));

  AdjacencyCache& cache = *ns.s->adjacency_cache();
  EnvGuard on("ZORBEL_ADJACENCY", "yes");
  auto first = expect_ok(cache.get_or_build(snap, "T", EdgeDirection::Out));
  EXPECT_FALSE(first->numbered);
  const uint64_t before = cache.used_bytes();
  auto numbered = expect_ok(cache.get_or_build_numbered(snap, "T", EdgeDirection::Out));
  EXPECT_TRUE(numbered->numbered);
  EXPECT_EQ(numbered->partners, first->partners);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.used_bytes(), before - first->charge_bytes() + numbered->charge_bytes());
  EXPECT_EQ(expect_ok(cache.get_or_build(snap, "T", EdgeDirection::Out)), numbered);
  EXPECT_EQ(expect_ok(cache.get_or_build_numbered(snap, "T", EdgeDirection::Out)), numbered);
}

TEST(Adjacency, ImageOfOneOrderedFileTellsTheFilesOrder) {
  // One file whose pairs ascend strictly is its own image, which tells the
  // cache the file's order; the pairs of two files are merged and tell
  // nothing of either.
  const NodeId a = id_of(0x10), b = id_of(0x20), c = id_of(0x30);
  for (const bool two_files : {false, true}) {
    SCOPED_TRACE(two_files ? "two files" : "one file");
    ReadNamespace ns;
    ns.add_edge_files("T", {FileEdge{a, b, 1, false, {}}, FileEdge{a, c, 2, false, {}}, FileEdge{b, c, 3, false, {}}});
    if (two_files) ns.add_edge_files("T", {FileEdge{a, b, 4, false, {}}});
    Snapshot snap = ns.snapshot();
    snap.sst_cache = SstCache::create(uint64_t{1} << 24);
    const CsrAdjacency image = expect_ok(adjacency::build_adjacency(snap, "T", EdgeDirection::Out));
    EXPECT_EQ(image.partners, (std::vector<NodeId>{b, c, c}));
    for (std::size_t pos : snap.sst_index().lookup(SstKind::EdgesFwd, "T")) {
      const std::string path = snap.object_path(snap.ssts()[pos].path).text();
      EXPECT_EQ(snap.sst_cache->get_edge_order(path), two_files ? std::nullopt : std::optional<bool>(true));
    }
  }
}

TEST(Adjacency, NumbersOfManyPartnersNameTheirIds) {
  // Partners over several numbering chunks, each met a few times in a
  // scattered order: keys among them and more distinct other ids than one
  // bucket per leading 16 bits; none of them a key; or ids that share their
  // leading 8 bytes, so that every other id falls in one bucket.
  const auto spread = [](uint64_t n) {
    NodeId::Bytes b{};
    const uint64_t mixed = n * 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(mixed >> (56 - 8 * i));
    for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
    return NodeId(b);
  };
  const auto shared_start = [](uint64_t n) {
    NodeId::Bytes b{};
    b.fill(0xAB);
    const uint64_t mixed = n * 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(mixed >> (56 - 8 * i));
    return NodeId(b);
  };
  struct Case {
    const char* name;
    std::function<NodeId(uint64_t)> id;
    uint64_t first_partner;  // partners are ids first_partner.. (keys are ids 0..2999)
    size_t others;
  };
  const std::vector<Case> cases = {
      {"keys among them", spread, 0, 97000},
      {"no key among them", spread, 1000000, 100000},
      {"one leading run", shared_start, 0, 97000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CsrAdjacency image;
    for (uint64_t k = 0; k < 3000; ++k) image.keys.push_back(c.id(k));
    std::sort(image.keys.begin(), image.keys.end());
    constexpr size_t kEdges = 300000;
    for (size_t i = 0; i < kEdges; ++i) image.partners.push_back(c.id(c.first_partner + (i * 7919) % 100000));
    image.offsets = {0, static_cast<uint32_t>(kEdges)};
    image.lsns.assign(kEdges, 1);
    image.tombstones.assign(kEdges, 0);
    adjacency::number_nodes(image);
    ASSERT_TRUE(image.numbered);
    EXPECT_EQ(image.other_nodes.size(), c.others);
    EXPECT_EQ(image.other_nodes.capacity(), image.other_nodes.size());
    EXPECT_TRUE(std::adjacent_find(image.other_nodes.begin(), image.other_nodes.end(), [](const NodeId& a, const NodeId& b) {
                  return !(a < b);
                }) == image.other_nodes.end());
    ASSERT_EQ(image.partner_numbers.size(), kEdges);
    for (size_t i = 0; i < kEdges; ++i) {
      const uint32_t n = image.partner_numbers[i];
      const NodeId& named = n < image.keys.size() ? image.keys[n] : image.other_nodes.at(n - image.keys.size());
      ASSERT_EQ(named, image.partners[i]) << i;
    }
  }
}

CsrAdjacency image_of(std::string edge_type, size_t edges) {
  CsrAdjacency image;
  image.edge_type = std::move(edge_type);
  image.keys.assign(1, id_of(1));
  image.offsets = {0, static_cast<uint32_t>(edges)};
  image.partners.assign(edges, id_of(2));
  image.lsns.assign(edges, 1);
  image.tombstones.assign(edges, 0);
  return image;
}

TEST(AdjacencyCache, EvictsOldestVersionFirst) {
  const uint64_t charge = image_of("b", 10).charge_bytes();
  AdjacencyCache cache(2 * charge);
  cache.insert({3, "b", EdgeDirection::Out}, image_of("b", 10));
  cache.insert({2, "z", EdgeDirection::Out}, image_of("z", 10));
  cache.insert({3, "c", EdgeDirection::Out}, image_of("c", 10));
  EXPECT_EQ(cache.get({2, "z", EdgeDirection::Out}), nullptr);
  EXPECT_NE(cache.get({3, "b", EdgeDirection::Out}), nullptr);
  EXPECT_EQ(cache.stats().evictions.load(), 1u);

  // Same version and type, both directions: one goes per eviction.
  AdjacencyCache two(2 * charge);
  two.insert({3, "a", EdgeDirection::Out}, image_of("a", 10));
  two.insert({3, "a", EdgeDirection::In}, image_of("a", 10));
  two.insert({4, "a", EdgeDirection::Out}, image_of("a", 10));
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ(two.stats().evictions.load(), 1u);
}

TEST(AdjacencyCache, InsertKeepsTheFirstImageAndOversizeGoesInAlone) {
  AdjacencyCache cache(1);
  auto first = cache.insert({1, "t", EdgeDirection::Out}, image_of("t", 1));
  auto second = cache.insert({1, "t", EdgeDirection::Out}, image_of("t", 5));
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->partners.size(), 1u);
  EXPECT_EQ(cache.stats().inserts.load(), 2u);
  EXPECT_GT(cache.used_bytes(), cache.budget_bytes());
  cache.insert({2, "t", EdgeDirection::Out}, image_of("t", 1));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(first, nullptr);  // a holder keeps an evicted image valid
  EXPECT_EQ(first->partners.size(), 1u);
}

// Settling lets go of what is over the budget, oldest versions first, and
// keeps what fits.
TEST(AdjacencyCache, SettleEvictsDownToTheBudget) {
  const uint64_t charge = image_of("t", 10).charge_bytes();
  AdjacencyCache cache(2 * charge);
  cache.insert({1, "t", EdgeDirection::Out}, image_of("t", 10));
  cache.insert({2, "t", EdgeDirection::Out}, image_of("t", 10));
  cache.settle();
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.used_bytes(), 2 * charge);
  EXPECT_EQ(cache.stats().evictions.load(), 0u);

  // An image heavier than the budget goes in alone, and goes on settling.
  auto heavy = cache.insert({3, "t", EdgeDirection::Out}, image_of("t", 1000));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_GT(cache.used_bytes(), cache.budget_bytes());
  cache.settle();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.used_bytes(), 0u);
  EXPECT_EQ(cache.stats().evictions.load(), 3u);
  EXPECT_EQ(heavy->partners.size(), 1000u);  // a holder keeps it valid
}

}  // namespace
}  // namespace zorbel
