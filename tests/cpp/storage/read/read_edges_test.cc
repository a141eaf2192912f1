// Edge lookups, edge-type scans and counts and sorted partners over the
// memtable and edge files: newest-wins merging, tombstones, ordering, the
// two roads (edge files, adjacency image), property streams and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/property_bytes.h"
#include "storage/read/source_edges.h"
#include "storage/read_fixture.h"

namespace zorbel {
namespace {

using testing::EnvGuard;
using testing::expect_ok;
using testing::FileEdge;
using testing::id_of;
using testing::props_w;
using testing::ReadNamespace;

const NodeId kA = id_of(0x01);
const NodeId kB = id_of(0x80);

std::optional<int64_t> weight_of(const EdgeView& e) {
  auto it = e.properties.find("w");
  if (it == e.properties.end()) return std::nullopt;
  return it->second.as_i64();
}

// node_edge_lists of `node` gives the edges edge_lookup_via_sst gives: the
// same partners in order, each edge's properties `reads` names, and the
// bytes of all its properties; or the same error.
void expect_lists_read_as_lookup(const Snapshot& snap, const std::string& edge_type, const NodeId& node,
                                 EdgeDirection direction, const EdgePropertyReads& reads) {
  const StorageResult<std::vector<EdgeView>> lookup = snap.edge_lookup_via_sst(edge_type, node, direction);
  std::vector<NodeId> partners;
  std::vector<uint64_t> bytes;
  EdgePropertySink sink(reads);
  const StorageStatus read = node_edge_lists(snap, edge_type, node, direction, partners, sink, bytes);
  ASSERT_EQ(read.ok(), lookup.ok());
  if (!lookup.ok()) {
    EXPECT_EQ(read.error().to_string(), lookup.error().to_string());
    return;
  }
  const std::vector<EdgeView>& edges = lookup.value();
  SourceEdgeLists lists;
  sink.finish(lists);
  ASSERT_EQ(partners.size(), edges.size());
  ASSERT_EQ(bytes.size(), edges.size());
  ASSERT_EQ(lists.property_bytes.size(), edges.size());
  std::vector<PropertyMap> maps(edges.size());
  for (const EdgePropertyCells& p : lists.properties) {
    for (const auto& [edge, value] : p.cells) {
      EXPECT_FALSE(maps.at(edge).contains(p.name));
      maps.at(edge).insert_or_assign(p.name, value);
    }
  }
  for (std::size_t e = 0; e < edges.size(); ++e) {
    EXPECT_EQ(partners[e], direction == EdgeDirection::Out ? edges[e].dst : edges[e].src) << e;
    PropertyMap want;
    uint64_t all_bytes = 0;
    for (const auto& [name, value] : edges[e].properties) {
      all_bytes += property_entry_bytes(name, value);
      if (reads.all || std::find(reads.names.begin(), reads.names.end(), name) != reads.names.end()) {
        want.insert_or_assign(name, value);
      }
    }
    EXPECT_EQ(maps[e], want) << e;
    EXPECT_EQ(bytes[e], all_bytes) << e;
  }
}

// The same for every property and for each of `names` alone.
void expect_lists_as_lookup(const Snapshot& snap, const std::string& edge_type, const NodeId& node,
                            EdgeDirection direction, const std::vector<std::string>& names) {
  expect_lists_read_as_lookup(snap, edge_type, node, direction, EdgePropertyReads{true, true, {}});
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    expect_lists_read_as_lookup(snap, edge_type, node, direction, EdgePropertyReads{true, false, {name}});
  }
}

// One write to the edge kA -> kB, in the memtable or in a file of its own.
struct Step {
  enum Where { Mem, File } where;
  bool tombstone = false;
  int64_t w = 0;
  int same_lsn_as = -1;  // files only: reuse the lsn of an earlier step
};

struct MergeCase {
  const char* name;
  std::vector<Step> steps;
  bool present;
  int64_t w = 0;          // when present
  bool from_file = false;  // the winner is a file record
};

class EdgeMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(EdgeMerge, EveryReadAgrees) {
  const MergeCase& c = GetParam();
  ReadNamespace ns;
  std::vector<uint64_t> lsns;
  for (const Step& step : c.steps) {
    if (step.where == Step::Mem) {
      lsns.push_back(step.tombstone ? expect_ok(ns.s->tombstone_edge("KNOWS", kA, kB))
                                    : expect_ok(ns.s->upsert_edge("KNOWS", kA, kB, testing::edge_record(step.w))));
      ns.commit();
    } else {
      const uint64_t lsn = step.same_lsn_as >= 0 ? lsns[step.same_lsn_as] : ns.s->take_lsn();
      lsns.push_back(lsn);
      ns.add_edge_files("KNOWS", {FileEdge{kA, kB, lsn, step.tombstone, props_w(step.w)}});
    }
  }

  const Snapshot snap = ns.snapshot();
  auto check = [&](const std::vector<EdgeView>& got, bool file_props, const char* what) {
    SCOPED_TRACE(what);
    if (!c.present) {
      EXPECT_TRUE(got.empty());
      return;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].src, kA);
    EXPECT_EQ(got[0].dst, kB);
    EXPECT_EQ(got[0].edge_type, "KNOWS");
    if (c.from_file && !file_props) {
      EXPECT_TRUE(got[0].properties.empty());
    } else {
      EXPECT_EQ(weight_of(got[0]), c.w);
    }
  };
  {
    EnvGuard off("ZORBEL_ADJACENCY", "0");
    check(expect_ok(snap.out_edges("KNOWS", kA)), true, "out via files");
    check(expect_ok(snap.in_edges("KNOWS", kB)), true, "in via files");
    EXPECT_EQ(expect_ok(snap.sorted_partners("KNOWS", kA, EdgeDirection::Out)).size(), c.present ? 1u : 0u);
    EXPECT_EQ(expect_ok(snap.sorted_partners("KNOWS", kB, EdgeDirection::In)).size(), c.present ? 1u : 0u);
  }
  {
    EnvGuard on("ZORBEL_ADJACENCY", nullptr);
    check(expect_ok(snap.out_edges("KNOWS", kA)), false, "out via adjacency");
    check(expect_ok(snap.in_edges("KNOWS", kB)), false, "in via adjacency");
    EXPECT_EQ(expect_ok(snap.sorted_partners("KNOWS", kA, EdgeDirection::Out)).size(), c.present ? 1u : 0u);
  }
  // Many nodes at once without properties, through the image and through
  // the files: the node's partner when the edge lives, among nodes without
  // edges.
  for (const char* adjacency : {"0", static_cast<const char*>(nullptr)}) {
    EnvGuard env("ZORBEL_ADJACENCY", adjacency);
    for (const auto& [node, partner, direction] :
         {std::tuple{kA, kB, EdgeDirection::Out}, std::tuple{kB, kA, EdgeDirection::In}}) {
      SCOPED_TRACE(std::string("many sources, adjacency ") + (adjacency ? adjacency : "on"));
      std::vector<NodeId> sources{node};
      for (uint8_t b = 0x40; b < 0xc0; ++b) sources.push_back(id_of(b));
      std::sort(sources.begin(), sources.end());
      sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
      const SourceEdgeLists got = expect_ok(edges_of_sources(snap, "KNOWS", sources, direction, EdgePropertyReads{}));
      EXPECT_EQ(got.partners, c.present ? std::vector<NodeId>{partner} : std::vector<NodeId>{});
      ASSERT_EQ(got.begin.size(), sources.size() + 1);
      const auto at = static_cast<std::size_t>(std::find(sources.begin(), sources.end(), node) - sources.begin());
      EXPECT_EQ(got.begin[at + 1] - got.begin[at], c.present ? 1u : 0u);
    }
  }
  check(expect_ok(snap.edge_lookup_via_sst("KNOWS", kA, EdgeDirection::Out)), true, "direct via files");
  expect_lists_as_lookup(snap, "KNOWS", kA, EdgeDirection::Out, {"w", "v"});
  expect_lists_as_lookup(snap, "KNOWS", kB, EdgeDirection::In, {"w"});
  check(expect_ok(snap.scan_edge_type("KNOWS")), true, "scan");
  EXPECT_EQ(expect_ok(snap.count_edge_type("KNOWS")), c.present ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EdgeMerge,
    ::testing::Values(
        MergeCase{"MemtableOnly", {{Step::Mem, false, 3}}, true, 3, false},
        MergeCase{"FileOnly", {{Step::File, false, 4}}, true, 4, true},
        MergeCase{"UpsertThenTombstoneInMemtable", {{Step::Mem, false, 1}, {Step::Mem, true}}, false},
        MergeCase{"FlushedThenTombstonedInMemtable", {{Step::File, false, 1}, {Step::Mem, true}}, false},
        MergeCase{"TombstonedFlushedThenUpserted", {{Step::File, true}, {Step::Mem, false, 2}}, true, 2, false},
        MergeCase{"NewerFileWinsOverOlderFile", {{Step::File, false, 5}, {Step::File, false, 9}}, true, 9, true},
        MergeCase{"NewerFileTombstoneHidesOlderFile", {{Step::File, false, 5}, {Step::File, true}}, false},
        MergeCase{"NewerFileWinsOverMemtable", {{Step::Mem, false, 1}, {Step::File, false, 8}}, true, 8, true},
        MergeCase{"EqualLsnMemtableTombstoneStays",
                  {{Step::Mem, true}, {Step::File, false, 6, 0}}, false},
        MergeCase{"EqualLsnMemtableUpsertStays",
                  {{Step::Mem, false, 7}, {Step::File, true, 0, 0}}, true, 7, false}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

// Partners order as unsigned bytes, each once, mixing memtable and files;
// a self-loop is its own partner in both directions.
TEST(EdgeLookups, OrderAndDirections) {
  ReadNamespace ns;
  const NodeId low = id_of(0x00, 0x01), high = id_of(0x80), mid = id_of(0x7f);
  const uint64_t l1 = ns.s->take_lsn(), l2 = ns.s->take_lsn(), l3 = ns.s->take_lsn();
  ns.add_edge_files("T", {FileEdge{kA, high, l1, false, props_w(1)}, FileEdge{kA, low, l2, false, props_w(2)},
                          FileEdge{kA, kA, l3, false, props_w(3)}});
  expect_ok(ns.s->upsert_edge("T", kA, mid, testing::edge_record(4)));
  expect_ok(ns.s->upsert_edge("T", high, kA, testing::edge_record(5)));
  ns.commit();
  const Snapshot snap = ns.snapshot();
  for (const char* adjacency : {"0", "1"}) {
    EnvGuard env("ZORBEL_ADJACENCY", adjacency);
    std::vector<NodeId> dsts;
    for (const EdgeView& e : expect_ok(snap.out_edges("T", kA))) {
      EXPECT_EQ(e.src, kA);
      dsts.push_back(e.dst);
    }
    EXPECT_EQ(dsts, (std::vector<NodeId>{low, kA, mid, high}));
    std::vector<NodeId> srcs;
    for (const EdgeView& e : expect_ok(snap.in_edges("T", kA))) {
      EXPECT_EQ(e.dst, kA);
      srcs.push_back(e.src);
    }
    EXPECT_EQ(srcs, (std::vector<NodeId>{kA, high}));
    EXPECT_EQ(expect_ok(snap.sorted_partners("T", kA, EdgeDirection::Out)), dsts);
    EXPECT_EQ(expect_ok(snap.sorted_partners("T", kA, EdgeDirection::In)), srcs);
    EXPECT_TRUE(expect_ok(snap.out_edges("T", id_of(0x42))).empty());
    EXPECT_TRUE(expect_ok(snap.out_edges("NOPE", kA)).empty());
  }
  // The scan orders by (source, destination).
  std::vector<std::pair<NodeId, NodeId>> pairs;
  for (const EdgeView& e : expect_ok(snap.scan_edge_type("T"))) pairs.emplace_back(e.src, e.dst);
  EXPECT_EQ(pairs, (std::vector<std::pair<NodeId, NodeId>>{
                       {kA, low}, {kA, kA}, {kA, mid}, {kA, high}, {high, kA}}));
  EXPECT_EQ(expect_ok(snap.count_edge_type("T")), 5u);
}

// Incoming memtable edges read the same on every ask (the later asks go
// through the by-destination index), and a snapshot copy given a newer
// memtable sees that one's edges.
TEST(EdgeLookups, RepeatedIncomingMemtableEdges) {
  ReadNamespace ns;
  const NodeId c = id_of(0x30), d = id_of(0x90);
  for (const NodeId& src : {kB, kA, c}) expect_ok(ns.s->upsert_edge("T", src, kA, testing::edge_record(1)));
  expect_ok(ns.s->upsert_edge("T", kA, kB, testing::edge_record(2)));
  expect_ok(ns.s->upsert_edge("U", d, kA, testing::edge_record(3)));
  ns.commit();
  expect_ok(ns.s->tombstone_edge("T", c, kA));
  ns.commit();
  const Snapshot snap = ns.snapshot();
  const auto sources = [](const std::vector<EdgeView>& edges) {
    std::vector<NodeId> out;
    for (const EdgeView& e : edges) out.push_back(e.src);
    return out;
  };
  for (int ask = 0; ask < 3; ++ask) {
    SCOPED_TRACE(ask);
    EXPECT_EQ(sources(expect_ok(snap.in_edges("T", kA))), (std::vector<NodeId>{kA, kB}));
    EXPECT_EQ(sources(expect_ok(snap.in_edges("T", kB))), (std::vector<NodeId>{kA}));
    EXPECT_TRUE(expect_ok(snap.in_edges("T", d)).empty());
    EXPECT_EQ(sources(expect_ok(snap.in_edges("U", kA))), (std::vector<NodeId>{d}));
    EXPECT_EQ(expect_ok(snap.sorted_partners("T", kA, EdgeDirection::In)), (std::vector<NodeId>{kA, kB}));
  }
  expect_ok(ns.s->upsert_edge("T", d, kA, testing::edge_record(4)));
  ns.commit();
  Snapshot later = snap;
  later.memtable = ns.snapshot().memtable;
  for (int ask = 0; ask < 3; ++ask) {
    EXPECT_EQ(sources(expect_ok(later.in_edges("T", kA))), (std::vector<NodeId>{kA, kB, d}));
  }
  EXPECT_EQ(sources(expect_ok(snap.in_edges("T", kA))), (std::vector<NodeId>{kA, kB}));
}

// The scan and the count read forward files only.
TEST(EdgeLookups, ScanIgnoresInverseFiles) {
  ReadNamespace ns;
  const uint64_t lsn = ns.s->take_lsn();
  SstDescriptor fwd = ns.write_edge_file("T", {FileEdge{kA, kB, lsn, false, props_w(1)}}, false);
  SstDescriptor inv = ns.write_edge_file("T", {FileEdge{kB, kA, lsn, false, props_w(2)},
                                               FileEdge{kA, kA, lsn, false, props_w(3)}}, true);
  ns.commit_files({fwd, inv});
  const Snapshot snap = ns.snapshot();
  auto scanned = expect_ok(snap.scan_edge_type("T"));
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(weight_of(scanned[0]), 1);
  EXPECT_EQ(expect_ok(snap.count_edge_type("T")), 1u);
}

// A memtable payload that is not an edge record fails the reads that
// decode it; the count and the sorted partners never decode it.
TEST(EdgeLookups, BadMemtablePayload) {
  ReadNamespace ns;
  const uint64_t lsn = ns.s->take_lsn();
  WalEntry entry{MemKey::edge("T", kA, kB), WalUpsert{Bytes::copy_of("[1,2]")}, lsn};
  expect_ok(ns.s->stage(entry, MemKey::edge("T", kA, kB), lsn, Bytes::copy_of("[1,2]")));
  ns.commit();
  const Snapshot snap = ns.snapshot();
  EXPECT_EQ(snap.out_edges("T", kA).error().kind(), StorageError::Kind::Json);
  EXPECT_EQ(snap.scan_edge_type("T").error().kind(), StorageError::Kind::Json);
  EXPECT_EQ(expect_ok(snap.count_edge_type("T")), 1u);
  EXPECT_EQ(expect_ok(snap.sorted_partners("T", kA, EdgeDirection::Out)), std::vector<NodeId>{kB});
}

class EdgeProperties : public ::testing::Test {
 protected:
  // Declares T with the properties "since" and "w" and writes one forward
  // file from hand-made records.
  SstDescriptor file_of(std::vector<EdgeSstRecord> records) {
    ns.declare_edge_type("T", {"since", "w"});
    SstDescriptor d = ns.upload_edge_file("T", std::move(records), false);
    ns.commit_files({d});
    return d;
  }
  static EdgeSstRecord record(NodeId dst, std::optional<std::string> since, std::optional<std::string> overflow) {
    EdgeSstRecord r;
    r.key = kA.bytes();
    r.partner = dst.bytes();
    r.lsn = 1;
    r.declared_values = {std::move(since), std::nullopt};
    r.overflow_json = std::move(overflow);
    return r;
  }
  ReadNamespace ns;
  EnvGuard adjacency_off{"ZORBEL_ADJACENCY", "0"};
};

TEST_F(EdgeProperties, DeclaredCellReplacesOverflowValueNullKeepsIt) {
  file_of({record(id_of(0x10), std::nullopt, R"({"since":7,"x":"a"})"),
           record(id_of(0x20), "8", R"({"since":7})"), record(id_of(0x30), std::nullopt, std::nullopt)});
  auto edges = expect_ok(ns.snapshot().out_edges("T", kA));
  ASSERT_EQ(edges.size(), 3u);
  EXPECT_EQ(edges[0].properties.at("since"), PropertyValue::i64(7));
  EXPECT_EQ(edges[0].properties.at("x"), PropertyValue::str("a"));
  EXPECT_EQ(edges[1].properties.at("since"), PropertyValue::i64(8));
  EXPECT_TRUE(edges[2].properties.empty());
  EXPECT_EQ(expect_ok(ns.snapshot().scan_edge_type("T")), edges);
}

TEST_F(EdgeProperties, BadDeclaredCellIsInvariant) {
  file_of({record(id_of(0x10), std::nullopt, std::nullopt), record(id_of(0x20), "not json", std::nullopt)});
  for (auto r : {ns.snapshot().out_edges("T", kA), ns.snapshot().scan_edge_type("T")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Invariant);
    EXPECT_EQ(r.error().to_string().rfind("invariant violation: edge declared property 'since' decode at idx 1: ", 0), 0u)
        << r.error().to_string();
  }
}

TEST_F(EdgeProperties, BadOverflowIsJson) {
  file_of({record(id_of(0x10), std::nullopt, R"([1])")});
  EXPECT_EQ(ns.snapshot().out_edges("T", kA).error().kind(), StorageError::Kind::Json);
}

TEST_F(EdgeProperties, ManySourceReadGivesEachEdgesPropertiesAsLookupsDo) {
  file_of({record(id_of(0x10), std::nullopt, R"({"since":7,"x":"a"})"),
           record(id_of(0x20), "8", R"({"since":7})"), record(id_of(0x30), std::nullopt, std::nullopt),
           record(id_of(0x40), std::nullopt, R"({"x":1,"x":2})"), record(id_of(0x50), "9", R"({ "x" : [1] })"),
           record(id_of(0x60), "null", R"({"x":null,"y":2.5})")});
  const Snapshot snap = ns.snapshot();
  auto edges = expect_ok(snap.out_edges("T", kA));
  ASSERT_EQ(edges.size(), 6u);
  const std::vector<std::vector<std::string>> name_sets = {{}, {"since"}, {"x"}, {"since", "x", "z"}};
  for (bool all : {true, false}) {
    for (const auto& names : name_sets) {
      if (all && !names.empty()) continue;
      SCOPED_TRACE(all ? "all" : ::testing::PrintToString(names));
      const EdgePropertyReads reads{true, all, names};
      auto got = expect_ok(edges_of_sources(snap, "T", std::vector<NodeId>{kA}, EdgeDirection::Out, reads));
      ASSERT_EQ(got.partners.size(), 6u);
      ASSERT_EQ(got.property_bytes.size(), 6u);
      std::vector<PropertyMap> maps(6);
      for (const EdgePropertyCells& p : got.properties) {
        for (const auto& [edge, value] : p.cells) {
          EXPECT_FALSE(maps.at(edge).contains(p.name));
          maps.at(edge).insert_or_assign(p.name, value);
        }
      }
      for (std::size_t e = 0; e < 6; ++e) {
        PropertyMap want;
        uint64_t bytes = 0;
        for (const auto& [name, value] : edges[e].properties) {
          if (!all && std::find(names.begin(), names.end(), name) == names.end()) continue;
          want.insert_or_assign(name, value);
          bytes += property_entry_bytes(name, value);
        }
        EXPECT_EQ(maps[e], want) << e;
        EXPECT_EQ(got.property_bytes[e], bytes) << e;
      }
    }
  }
}

TEST_F(EdgeProperties, OneNodeListsAreTheLookups) {
  // Declared cells over overflow values, stored nulls, repeated names, a
  // long text, objects the compact reader declines, and an edge with none.
  file_of({record(id_of(0x10), std::nullopt, R"({"since":7,"x":"a"})"),
           record(id_of(0x20), "8", R"({"since":7})"), record(id_of(0x30), std::nullopt, std::nullopt),
           record(id_of(0x40), std::nullopt, R"({"x":1,"x":2})"), record(id_of(0x50), "9", R"({ "x" : [1] })"),
           record(id_of(0x60), "null", R"({"x":null,"y":2.5})"),
           record(id_of(0x70), std::nullopt, R"({"y":"a text longer than a string keeps in place","x":"\u00e9"})")});
  // A memtable record over a file record, and a memtable-only edge.
  PropertyMap mem;
  mem.emplace("x", PropertyValue::str("from the memtable"));
  mem.emplace("since", PropertyValue::i64(1));
  expect_ok(ns.s->upsert_edge("T", kA, id_of(0x20), EdgeWriteRecord{mem, 0}));
  expect_ok(ns.s->upsert_edge("T", kA, id_of(0x25), EdgeWriteRecord{mem, 0}));
  expect_ok(ns.s->tombstone_edge("T", kA, id_of(0x30)));
  ns.commit();
  expect_lists_as_lookup(ns.snapshot(), "T", kA, EdgeDirection::Out, {"since", "x", "y", "z"});
}

TEST_F(EdgeProperties, OneNodeListsFailAsLookupsDo) {
  for (const auto& [since, overflow] : {std::pair<std::optional<std::string>, std::optional<std::string>>{"not json", std::nullopt},
                                        {std::nullopt, R"([1])"},
                                        {std::nullopt, R"({"x":[})"}}) {
    file_of({record(id_of(0x10), std::nullopt, R"({"x":1})"), record(id_of(0x20), since, overflow)});
    expect_lists_as_lookup(ns.snapshot(), "T", kA, EdgeDirection::Out, {"x"});
  }
}

TEST_F(EdgeProperties, ManySourceReadFailsAsLookupsDo) {
  file_of({record(id_of(0x10), std::nullopt, std::nullopt), record(id_of(0x20), "not json", std::nullopt)});
  const Snapshot snap = ns.snapshot();
  const std::vector<NodeId> sources{kA};
  // Nothing decoded when no property is read.
  EXPECT_TRUE(edges_of_sources(snap, "T", sources, EdgeDirection::Out, EdgePropertyReads{}).ok());
  for (const EdgePropertyReads& reads : {EdgePropertyReads{true, true, {}}, EdgePropertyReads{true, false, {"since"}}}) {
    auto bad = edges_of_sources(snap, "T", sources, EdgeDirection::Out, reads);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), snap.out_edges("T", kA).error().to_string());
  }
}

// Enough edges that the properties are decoded in several pieces: the
// cells land at their edges' rows, and a failure in a later piece is the
// one reported.
TEST_F(EdgeProperties, ManySourceReadOfManyEdgesKeepsEdgeOrder) {
  std::vector<EdgeSstRecord> records;
  constexpr uint32_t kEdges = 70000;
  for (uint32_t i = 0; i < kEdges; ++i) {
    std::optional<std::string> overflow;
    if (i % 3 != 0) overflow = "{\"x\":" + std::to_string(i) + (i % 7 == 0 ? ",\"y\":\"t\"}" : "}");
    NodeId::Bytes partner{};
    partner[0] = 0x10;
    partner[13] = static_cast<uint8_t>(i >> 16);
    partner[14] = static_cast<uint8_t>(i >> 8);
    partner[15] = static_cast<uint8_t>(i);
    records.push_back(record(NodeId(partner), i % 5 == 0 ? std::optional<std::string>(std::to_string(i)) : std::nullopt,
                             std::move(overflow)));
  }
  file_of(records);
  const Snapshot snap = ns.snapshot();
  auto edges = expect_ok(snap.out_edges("T", kA));
  ASSERT_EQ(edges.size(), kEdges);
  for (const EdgePropertyReads& reads : {EdgePropertyReads{true, true, {}}, EdgePropertyReads{true, false, {"x"}}}) {
    auto got = expect_ok(edges_of_sources(snap, "T", std::vector<NodeId>{kA}, EdgeDirection::Out, reads));
    ASSERT_EQ(got.partners.size(), kEdges);
    std::vector<PropertyMap> maps(kEdges);
    for (const EdgePropertyCells& p : got.properties) {
      for (const auto& [edge, value] : p.cells) maps.at(edge).insert_or_assign(p.name, value);
    }
    for (uint32_t e = 0; e < kEdges; ++e) {
      PropertyMap want = edges[e].properties;
      if (!reads.all) std::erase_if(want, [](const auto& entry) { return entry.first != "x"; });
      ASSERT_EQ(maps[e], want) << e;
    }
  }
  // A bad overflow object near the end.
  records[kEdges - 10].overflow_json = "{\"x\":[}";
  file_of(records);
  const Snapshot bad = ns.snapshot();
  auto failed = edges_of_sources(bad, "T", std::vector<NodeId>{kA}, EdgeDirection::Out, EdgePropertyReads{true, true, {}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), bad.out_edges("T", kA).error().to_string());
}

TEST(EdgeLookups, ManySourceReadOfBadOverflowIsJson) {
  ReadNamespace ns;
  ns.declare_edge_type("T", {"since", "w"});
  EdgeSstRecord r;
  r.key = kA.bytes();
  r.partner = kB.bytes();
  r.lsn = 1;
  r.declared_values = {std::nullopt, std::nullopt};
  r.overflow_json = R"({"w":[1})";
  ns.commit_files({ns.upload_edge_file("T", {r}, false)});
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  for (const EdgePropertyReads& reads : {EdgePropertyReads{true, true, {}}, EdgePropertyReads{true, false, {"x"}}}) {
    auto got = edges_of_sources(ns.snapshot(), "T", std::vector<NodeId>{kA}, EdgeDirection::Out, reads);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().to_string(), ns.snapshot().out_edges("T", kA).error().to_string());
  }
}

TEST(EdgeLookups, UndeclaredTypeReadsOverflowOnly) {
  ReadNamespace ns;
  ns.add_edge_files("U", {FileEdge{kA, kB, ns.s->take_lsn(), false, props_w(11)}});
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  auto edges = expect_ok(ns.snapshot().out_edges("U", kA));
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].properties, props_w(11));
}

// Files are pruned by key range and bloom side-car before a byte of them is
// read; a file that is needed but missing fails the lookup as a whole.
// One file of many keys read whole, with tombstones among its records: each
// node's live edges and their properties, as lookups give them.
StorageResult<std::vector<EdgeView>> edge_lookup_via_files(const Snapshot& snap, const NodeId& node) {
  return snap.edge_lookup_via_sst("KNOWS", node, EdgeDirection::Out);
}

TEST(EdgeLookups, ManySourceReadOfOneFileGivesEachNodesLiveEdges) {
  ReadNamespace ns;
  std::vector<FileEdge> edges;
  for (uint8_t k = 1; k <= 90; ++k) {
    for (uint8_t p = 1; p <= 4; ++p) {
      PropertyMap props = props_w(k * 10 + p);
      if (p == 2) props.emplace("tag", PropertyValue::str("t"));
      edges.push_back(FileEdge{id_of(k), id_of(k, p), ns.s->take_lsn(), (k + p) % 5 == 0, std::move(props)});
    }
  }
  ns.add_edge_files("KNOWS", edges);
  const Snapshot snap = ns.snapshot();
  std::vector<NodeId> sources;
  for (uint8_t k = 1; k <= 95; ++k) sources.push_back(id_of(k));
  for (const char* adjacency : {"0", static_cast<const char*>(nullptr)}) {
    EnvGuard env("ZORBEL_ADJACENCY", adjacency);
    for (const EdgePropertyReads& reads :
         {EdgePropertyReads{true, true, {}}, EdgePropertyReads{true, false, {"w"}}, EdgePropertyReads{},
          EdgePropertyReads{true, true, {}, true}, EdgePropertyReads{true, false, {"w"}, true}}) {
      SCOPED_TRACE(std::string(adjacency ? "files" : "image") + (reads.any ? (reads.all ? ", all" : ", w") : ", none") +
                   (reads.pack_numbers ? ", packed" : ""));
      SourceEdgeLists got = expect_ok(edges_of_sources(snap, "KNOWS", sources, EdgeDirection::Out, reads));
      ASSERT_EQ(got.begin.size(), sources.size() + 1);
      std::vector<PropertyMap> maps(got.partners.size());
      for (EdgePropertyCells& p : got.properties) {
        // Packed numbers hold what their cells would.
        if (p.name == "w") {
          EXPECT_EQ(p.packed() != 0, reads.pack_numbers);
        }
        p.unpack();
        for (const auto& [edge, value] : p.cells) maps.at(edge).insert_or_assign(p.name, value);
      }
      for (std::size_t k = 0; k < sources.size(); ++k) {
        const std::vector<EdgeView> want = expect_ok(edge_lookup_via_files(snap, sources[k]));
        ASSERT_EQ(got.begin[k + 1] - got.begin[k], want.size()) << k;
        for (std::size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(got.partners[got.begin[k] + i], want[i].dst);
          PropertyMap props = want[i].properties;
          if (!reads.any) props.clear();
          if (reads.any && !reads.all) std::erase_if(props, [](const auto& e) { return e.first != "w"; });
          EXPECT_EQ(maps[got.begin[k] + i], props);
        }
      }
    }
  }
}

// A file whose streams the cache cannot keep, read for one source through
// the image: its streams are read for the source's rows (in place, as they
// are all of them) beside the image's lists; the properties are the
// lookups', and a damaged text late in the stream fails as lookups fail.
class EdgeStreamsBeyondCache : public EdgeProperties {
 protected:
  static constexpr uint32_t kEdges = 5000;  // several record batches

  static std::vector<EdgeSstRecord> records(uint32_t edges = kEdges) {
    std::vector<EdgeSstRecord> out;
    for (uint32_t i = 0; i < edges; ++i) {
      std::optional<std::string> overflow;
      if (i % 4 != 0) overflow = "{\"n\":\"\u00e9" + std::to_string(i) + "\",\"x\":" + std::to_string(i * 0.25) + "}";
      NodeId::Bytes partner{};
      partner[0] = 0x10;
      partner[13] = static_cast<uint8_t>(i >> 16);
      partner[14] = static_cast<uint8_t>(i >> 8);
      partner[15] = static_cast<uint8_t>(i);
      out.push_back(record(NodeId(partner), i % 6 == 0 ? std::optional<std::string>(std::to_string(i)) : std::nullopt,
                           std::move(overflow)));
    }
    return out;
  }

  // Every property and "x" alone, through the image, with a cache too
  // small for the streams.
  std::vector<StorageResult<SourceEdgeLists>> read(std::vector<EdgeSstRecord> recs) {
    file = file_of(std::move(recs));
    snap.emplace(ns.snapshot());
    snap->sst_cache = SstCache::create(4096);
    std::vector<StorageResult<SourceEdgeLists>> got;
    EnvGuard on("ZORBEL_ADJACENCY", nullptr);
    for (const EdgePropertyReads& reads : {EdgePropertyReads{true, true, {}}, EdgePropertyReads{true, false, {"x"}}}) {
      got.push_back(edges_of_sources(*snap, "T", std::vector<NodeId>{kA}, EdgeDirection::Out, reads));
    }
    return got;
  }

  // The reads `got` of `edges` edges give what lookups give.
  void expect_lookups(const std::vector<StorageResult<SourceEdgeLists>>& got, uint32_t edges);
  // The reads of `recs` fail as lookups fail.
  void expect_failing_as_lookups(std::vector<EdgeSstRecord> recs);

  std::optional<Snapshot> snap;
  SstDescriptor file;
};

TEST_F(EdgeStreamsBeyondCache, PropertiesAreTheLookups) {
  expect_lookups(read(records()), kEdges);
}

// Edges over many pieces of the decode, decoded while the streams are read.
TEST_F(EdgeStreamsBeyondCache, ManyEdgesAreTheLookups) {
  constexpr uint32_t kMany = 100000;
  expect_lookups(read(records(kMany)), kMany);
}

void EdgeStreamsBeyondCache::expect_lookups(const std::vector<StorageResult<SourceEdgeLists>>& got, uint32_t edges) {
  // The cache cannot keep the opened file, but keeps whether it is in
  // strict order.
  const std::string path = snap->object_path(file.path).text();
  EXPECT_EQ(snap->sst_cache->get_edge_reader(path), nullptr);
  EXPECT_EQ(snap->sst_cache->get_edge_order(path), std::optional<bool>(true));
  const std::vector<EdgeView> want = expect_ok(snap->edge_lookup_via_sst("T", kA, EdgeDirection::Out));
  ASSERT_EQ(want.size(), edges);
  for (std::size_t g = 0; g < got.size(); ++g) {
    ASSERT_TRUE(got[g].ok()) << got[g].error().to_string();
    const SourceEdgeLists& lists = *got[g];
    ASSERT_EQ(lists.partners.size(), edges);
    std::vector<PropertyMap> maps(edges);
    for (const EdgePropertyCells& p : lists.properties) {
      for (const auto& [edge, value] : p.cells) maps.at(edge).insert_or_assign(p.name, value);
    }
    for (uint32_t i = 0; i < edges; ++i) {
      EXPECT_EQ(lists.partners[i], want[i].dst);
      PropertyMap props = want[i].properties;
      if (g == 1) std::erase_if(props, [](const auto& e) { return e.first != "x"; });
      EXPECT_EQ(maps[i], props) << i;
    }
  }
}

void EdgeStreamsBeyondCache::expect_failing_as_lookups(std::vector<EdgeSstRecord> recs) {
  const auto failed = read(std::move(recs));
  const auto want = snap->edge_lookup_via_sst("T", kA, EdgeDirection::Out);
  ASSERT_FALSE(want.ok());
  for (const auto& f : failed) {
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().to_string(), want.error().to_string());
  }
}

TEST_F(EdgeStreamsBeyondCache, DamagedTextFailsAsLookups) {
  std::vector<EdgeSstRecord> recs = records();
  recs[kEdges - 10].overflow_json = "{\"x\":[}";
  expect_failing_as_lookups(std::move(recs));
}

// Damaged texts in two pieces of many: the first is reported, as lookups
// report it.
TEST_F(EdgeStreamsBeyondCache, TheFirstDamagedTextOfManyFailsAsLookups) {
  constexpr uint32_t kMany = 100000;
  std::vector<EdgeSstRecord> recs = records(kMany);
  recs[70001].overflow_json = "{\"x\":[}";
  recs[40001].overflow_json = "{\"x\":tru}";
  expect_failing_as_lookups(std::move(recs));
}

TEST(EdgeLookups, PruningAndMissingFiles) {
  ReadNamespace ns;
  std::vector<FileEdge> edges;
  for (uint8_t k = 0x10; k < 0x20; k += 2) edges.push_back(FileEdge{id_of(k), kB, ns.s->take_lsn(), false, {}});
  const auto files = ns.add_edge_files("T", edges, /*bloom=*/true);
  const SstDescriptor& fwd = files.first;
  const SstDescriptor& inv = files.second;
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  auto reads_of = [&](const std::string& relative) {
    const std::string path = ns.snapshot().object_path(relative).text();
    auto log = ns.faulty->read_log();
    return std::count(log.begin(), log.end(), path);
  };
  auto reads_of_file = [&] { return reads_of(fwd.path); };

  // Outside the key range: nothing is read.
  EXPECT_TRUE(expect_ok(ns.snapshot().out_edges("T", id_of(0x40))).empty());
  EXPECT_EQ(reads_of(fwd.bloom->path) + reads_of_file(), 0);
  // Inside the range but ruled out by the bloom filter: the side-car only.
  std::optional<NodeId> ruled_out;
  for (int lo = 0; lo < 256 && !ruled_out; ++lo) {
    const NodeId probe = id_of(0x11, static_cast<uint8_t>(lo));
    if (!expect_ok(ns.snapshot().bloom_may_contain(fwd, probe))) ruled_out = probe;
  }
  ASSERT_TRUE(ruled_out);
  EXPECT_TRUE(expect_ok(ns.snapshot().out_edges("T", *ruled_out)).empty());
  EXPECT_EQ(reads_of_file(), 0);
  // A key of the file: read once, then served from the reader cache.
  EXPECT_EQ(expect_ok(ns.snapshot().out_edges("T", id_of(0x12))).size(), 1u);
  EXPECT_EQ(expect_ok(ns.snapshot().out_edges("T", id_of(0x14))).size(), 1u);
  EXPECT_EQ(reads_of_file(), 1);

  // Without the sorted-file cache every lookup fetches again.
  Snapshot uncached = ns.snapshot();
  uncached.sst_cache.reset();
  EXPECT_EQ(expect_ok(uncached.out_edges("T", id_of(0x12))).size(), 1u);
  EXPECT_EQ(expect_ok(uncached.out_edges("T", id_of(0x12))).size(), 1u);
  EXPECT_EQ(reads_of_file(), 3);

  // A file listed but gone from the store.
  ASSERT_TRUE(ns.memory->delete_object(ns.snapshot().object_path(inv.path)).ok());
  auto gone = ns.snapshot().in_edges("T", kB);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind(), StorageError::Kind::ObjectStore);
  EXPECT_FALSE(ns.snapshot().sorted_partners("T", kB, EdgeDirection::In).ok());
}

// A file that is not an edge file fails every read that opens it.
TEST(EdgeLookups, CorruptFile) {
  ReadNamespace ns;
  auto [fwd, inv] = ns.add_edge_files("T", {FileEdge{kA, kB, ns.s->take_lsn(), false, {}}});
  ns.expect_put(ns.snapshot().object_path(fwd.path), Bytes::copy_of("not an edge file"));
  const Snapshot snap = ns.snapshot();
  for (const char* adjacency : {"0", "1"}) {
    EnvGuard env("ZORBEL_ADJACENCY", adjacency);
    auto r = snap.out_edges("T", kA);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
    EXPECT_FALSE(snap.sorted_partners("T", kA, EdgeDirection::Out).ok());
  }
  EXPECT_FALSE(snap.scan_edge_type("T").ok());
  EXPECT_FALSE(snap.count_edge_type("T").ok());
}

// Streams too large for the sorted-file cache are read only as far as the
// rows asked for: edge lookups and the edges of many sources then give the
// same edges and properties as through streams decoded whole and cached,
// across several record batches of the streams, with tombstones and a
// memtable edge over a file edge, before and after reopening.
TEST(EdgeLookups, StreamsTheCacheCannotKeepGiveTheSameEdges) {
  ReadNamespace ns;
  ns.declare_edge_type("T", {"s"});
  std::vector<FileEdge> edges;
  std::vector<NodeId> keys;
  for (uint8_t k = 0; k < 30; ++k) keys.push_back(id_of(static_cast<uint8_t>(0x10 + k)));
  for (size_t k = 0; k < keys.size(); ++k) {
    for (int p = 0; p < 100; ++p) {
      const int64_t i = static_cast<int64_t>(k) * 100 + p;
      PropertyMap props = props_w(i);
      if (i % 2 == 0) props.emplace("s", PropertyValue::i64(2 * i));
      edges.push_back(FileEdge{keys[k], id_of(static_cast<uint8_t>(0x80 + p)), ns.s->take_lsn(), i % 7 == 3, props});
    }
  }
  ns.add_edge_files("T", edges);
  EdgeWriteRecord newer;
  newer.properties = props_w(-1);
  expect_ok(ns.s->upsert_edge("T", keys[12], edges[1205].dst, newer));
  ns.commit();
  EnvGuard off("ZORBEL_ADJACENCY", "0");

  const std::vector<NodeId> sources{keys[0], keys[12], keys[29], id_of(0x01)};
  auto agree = [&](const char* when) {
    SCOPED_TRACE(when);
    const Snapshot whole = ns.snapshot();
    Snapshot tight = ns.snapshot();
    tight.sst_cache = SstCache::create(1);
    Snapshot uncached = ns.snapshot();
    uncached.sst_cache.reset();
    for (EdgeDirection d : {EdgeDirection::Out, EdgeDirection::In}) {
      for (const NodeId& key : {keys[0], keys[12], keys[29], edges[1205].dst}) {
        const auto expected = expect_ok(whole.edge_lookup_via_sst("T", key, d));
        EXPECT_EQ(expect_ok(tight.edge_lookup_via_sst("T", key, d)), expected);
        EXPECT_EQ(expect_ok(uncached.edge_lookup_via_sst("T", key, d)), expected);
      }
    }
    testing::expect_same_source_edges(whole, tight, "T", sources, "s");
  };
  // The tight cache read what it was asked for and the values are right.
  {
    Snapshot tight = ns.snapshot();
    tight.sst_cache = SstCache::create(1);
    auto out = expect_ok(tight.edge_lookup_via_sst("T", keys[29], EdgeDirection::Out));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().properties.at("w"), PropertyValue::i64(2998));  // 2999 is a tombstone
    EXPECT_EQ(out.front().properties.at("s"), PropertyValue::i64(5800));
  }
  agree("files and memtable");
  ns.s = ns.open();
  agree("reopened");
}

// With names to keep an edge's overflow object gives just those members,
// its streams still apply, and a broken member still fails the decode.
// A sink asked for packed numbers keeps a name's numbers packed while each
// edge from its first on puts one of the first one's kind, and otherwise
// holds what a sink of cells holds: the same cells once unpacked, the same
// bytes per edge.
TEST(EdgePropertySinkPacking, PackedNumbersHoldTheCellsOfASinkOfCells) {
  using V = PropertyValue;
  const V f = V::f64(0.5), i = V::i64(7), t = V::str("t"), n = V::null();
  // Per edge, the values put under "w" in order (empty: none).
  struct Case {
    const char* name;
    std::vector<std::vector<V>> edges;
    bool stays_packed;
  };
  const std::vector<Case> cases = {
      {"floats", {{f}, {V::f64(-1)}, {f}}, true},
      {"ints", {{i}, {V::i64(-3)}}, true},
      {"from the third edge to the last but one", {{}, {}, {f}, {f}, {}}, true},
      {"a gap", {{f}, {}, {f}}, false},
      {"ints after floats", {{f}, {i}}, false},
      {"floats after ints", {{i}, {f}}, false},
      {"a second value on an edge", {{f}, {f, V::f64(2)}}, false},
      {"a null", {{f}, {n}}, false},
      {"a text first", {{t}, {f}, {f}}, false},
      {"a text after numbers", {{f}, {f}, {t}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceEdgeLists lists[2];
    for (bool pack : {false, true}) {
      EdgePropertySink sink(EdgePropertyReads{true, false, {"w"}, pack});
      sink.reserve(c.edges.size());
      for (const std::vector<V>& values : c.edges) {
        sink.next_edge();
        for (const V& v : values) sink.put("w", v);
        sink.put("other", i);
      }
      sink.finish(lists[pack]);
    }
    ASSERT_EQ(lists[1].properties.size(), 1u);
    EXPECT_EQ(lists[1].properties[0].packed() != 0, c.stays_packed);
    EXPECT_EQ(lists[0].properties[0].packed(), 0u);
    lists[1].properties[0].unpack();
    EXPECT_EQ(lists[1].properties, lists[0].properties);
    EXPECT_EQ(lists[1].property_bytes, lists[0].property_bytes);
  }
}

TEST(DecodeEdgeProperties, KeepsTheNamesAsked) {
  using Names = std::set<std::string, std::less<>>;
  const std::vector<std::pair<std::string, DecodedPropertyStream>> streams = {
      {"s", DecodedPropertyStream{std::string("7"), std::nullopt}}};
  const std::optional<std::string> overflow = std::string(R"({"a": 1, "b": "x", "c": 2.5})");
  struct Case {
    std::optional<Names> keep;
    uint64_t index;
    std::vector<std::string> names;  // of the map, ascending
  };
  const Case cases[] = {
      {std::nullopt, 0, {"a", "b", "c", "s"}},
      {Names{"b"}, 0, {"b"}},
      {Names{"a", "c", "zz"}, 1, {"a", "c"}},
      {Names{}, 1, {}},
  };
  for (const Case& c : cases) {
    // Streams are filtered by the caller; the overflow by `keep`.
    auto map = decode_edge_properties(overflow, c.keep ? decltype(streams){} : streams, c.index,
                                      c.keep ? &*c.keep : nullptr);
    ASSERT_TRUE(map.ok());
    std::vector<std::string> names;
    for (const auto& [name, value] : map.value()) names.push_back(name);
    EXPECT_EQ(names, c.names);
  }
  const Names only_a{"a"};
  auto kept = decode_edge_properties(overflow, {}, 0, &only_a);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value().at("a").as_i64(), 1);
  auto whole = decode_edge_properties(overflow, streams, 0);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole.value().at("s").as_i64(), 7);
  const std::optional<std::string> broken = std::string(R"({"a": 1, "b": [1,)");
  EXPECT_FALSE(decode_edge_properties(broken, {}, 0, &only_a).ok());
}

}  // namespace
}  // namespace zorbel
