// Edges of many sources through the numbered adjacency image: partner
// numbers handed out as a slice of the image's own where the sources' edges
// are one run of its slots, held otherwise, and always the lookups' edges;
// a slice stays what it was while commits land and the image leaves the
// cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "storage/read/adjacency.h"
#include "storage/read/source_edges.h"
#include "storage/read_fixture.h"

namespace zorbel {
namespace {

using testing::expect_ok;
using testing::FileEdge;
using testing::id_of;
using testing::props_w;
using testing::ReadNamespace;

constexpr uint8_t kKeys = 60;

// Keys 1..kKeys with three partners each (partners no key's), tombstoned
// where `dead` says.
std::vector<FileEdge> file_edges(ReadNamespace& ns, const std::function<bool(uint8_t, uint8_t)>& dead) {
  std::vector<FileEdge> edges;
  for (uint8_t k = 1; k <= kKeys; ++k) {
    for (uint8_t p = 1; p <= 3; ++p) edges.push_back(FileEdge{id_of(k), id_of(k, p), ns.s->take_lsn(), dead(k, p), props_w(p)});
  }
  return edges;
}

// The partners of each source as edges_of_sources gives them, by id.
std::vector<std::vector<NodeId>> partners_by_source(const SourceEdgeLists& got, std::size_t sources) {
  std::vector<std::vector<NodeId>> out(sources);
  for (std::size_t k = 0; k < sources; ++k) {
    for (uint32_t e = got.begin[k]; e < got.begin[k + 1]; ++e) {
      out[k].push_back(got.partners.empty() ? (*got.number_ids)(got.partner_numbers[e]) : got.partners[e]);
    }
  }
  return out;
}

// Each source's live partners as one lookup per node gives them.
std::vector<std::vector<NodeId>> looked_up(const Snapshot& snap, const std::vector<NodeId>& sources) {
  std::vector<std::vector<NodeId>> out;
  for (const NodeId& source : sources) {
    out.emplace_back();
    for (const EdgeView& e : expect_ok(snap.edge_lookup_via_sst("KNOWS", source, EdgeDirection::Out))) {
      out.back().push_back(e.dst);
    }
  }
  return out;
}

struct NumbersCase {
  const char* name;
  std::vector<uint8_t> sources;  // ascending
  bool tombstone = false;        // a tombstone in the file
  int memtable_key = 0;          // a memtable edge of this key, 0: none
  bool slice = false;            // numbers handed out as the image's slice
  bool whole = false;            // ids handed out as the image's own list
  const char* memtable_type = "KNOWS";
};

std::vector<uint8_t> range(uint8_t from, uint8_t to, uint8_t step = 1) {
  std::vector<uint8_t> out;
  for (int k = from; k <= to; k += step) out.push_back(static_cast<uint8_t>(k));
  return out;
}

std::vector<uint8_t> with_key(uint8_t key, std::vector<uint8_t> sources) {
  sources.insert(std::lower_bound(sources.begin(), sources.end(), key), key);
  return sources;
}

class SourceEdgeNumbers : public ::testing::TestWithParam<NumbersCase> {};

TEST_P(SourceEdgeNumbers, AreTheLookupsEdges) {
  const NumbersCase& c = GetParam();
  ReadNamespace ns;
  ns.add_edge_files("KNOWS", file_edges(ns, [&](uint8_t k, uint8_t p) { return c.tombstone && k == 7 && p == 2; }));
  if (c.memtable_key != 0) {
    expect_ok(ns.s->upsert_edge(c.memtable_type, id_of(static_cast<uint8_t>(c.memtable_key)), id_of(0xf0),
                                testing::edge_record(9)));
    ns.commit();
  }
  const Snapshot snap = ns.snapshot();
  std::vector<NodeId> sources;
  for (uint8_t k : c.sources) sources.push_back(id_of(k));
  const auto want = looked_up(snap, sources);
  for (bool partner_ids : {false, true}) {
    SCOPED_TRACE(partner_ids ? "with ids" : "numbers only");
    const SourceEdgeLists got =
        expect_ok(edges_of_sources(snap, "KNOWS", sources, EdgeDirection::Out, EdgePropertyReads{}, partner_ids));
    ASSERT_EQ(got.begin.size(), sources.size() + 1);
    EXPECT_EQ(partners_by_source(got, sources.size()), want);
    EXPECT_EQ(got.partners.size(), partner_ids ? got.begin.back() : 0u);
    EXPECT_EQ(got.partner_numbers.size(), got.begin.back());
    EXPECT_EQ(got.partner_numbers.in_image(), c.slice);
    EXPECT_EQ(got.partners.in_image(), partner_ids && c.whole);
    for (uint32_t n : got.partner_numbers) EXPECT_LT(n, got.numbers);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SourceEdgeNumbers,
    ::testing::Values(NumbersCase{"EveryKeyAndNodesWithout", range(1, 80), false, 0, true, true},
                      NumbersCase{"ARunOfKeys", range(10, 30), false, 0, true},
                      NumbersCase{"OneKeyAndNodesWithout", with_key(33, range(61, 80)), false, 0, true},
                      NumbersCase{"NoKey", range(61, 120), false, 0, true},
                      NumbersCase{"KeysWithGaps", range(1, 60, 2), false, 0, false},
                      NumbersCase{"ATombstoneInTheFile", range(1, 80), true, 0, false},
                      NumbersCase{"AMemtableEdgeOfASource", range(1, 80), false, 20, false},
                      NumbersCase{"AMemtableEdgeOfNoSource", range(1, 40), false, 50, true},
                      NumbersCase{"AMemtableEdgeOfAnotherType", range(1, 60), false, 20, true, true, "OTHER"}),
    [](const ::testing::TestParamInfo<NumbersCase>& info) { return std::string(info.param.name); });

// Edges read as a slice of one version's image stay those edges after
// memtable writes, a new file and the image's eviction, while the next
// read sees the new edges.
TEST(SourceEdgeNumbersHeld, OutliveCommitsAndTheImage) {
  SessionSettings settings;
  settings.adjacency_budget_bytes = 1;  // each image pushes the others out
  ReadNamespace ns(settings);
  ns.add_edge_files("KNOWS", file_edges(ns, [](uint8_t, uint8_t) { return false; }));
  const std::vector<NodeId> sources = [] {
    std::vector<NodeId> out;
    for (uint8_t k : range(1, kKeys)) out.push_back(id_of(k));
    return out;
  }();
  const Snapshot first = ns.snapshot();
  const SourceEdgeLists held =
      expect_ok(edges_of_sources(first, "KNOWS", sources, EdgeDirection::Out, EdgePropertyReads{}, false));
  ASSERT_TRUE(held.partner_numbers.in_image());
  const auto before = partners_by_source(held, sources.size());
  EXPECT_EQ(before, looked_up(first, sources));

  // A memtable edge, then a file that tombstones one edge and adds one.
  expect_ok(ns.s->upsert_edge("KNOWS", id_of(3), id_of(0xf0), testing::edge_record(1)));
  ns.commit();
  ns.add_edge_files("KNOWS", {FileEdge{id_of(5), id_of(5, 1), ns.s->take_lsn(), true, {}},
                              FileEdge{id_of(9), id_of(0xf1), ns.s->take_lsn(), false, props_w(4)}});
  const Snapshot second = ns.snapshot();
  ASSERT_NE(second.version(), first.version());
  const SourceEdgeLists now =
      expect_ok(edges_of_sources(second, "KNOWS", sources, EdgeDirection::Out, EdgePropertyReads{}, false));
  const auto after = looked_up(second, sources);
  EXPECT_EQ(partners_by_source(now, sources.size()), after);
  EXPECT_NE(after, before);
  EXPECT_EQ(after[2].size(), 4u);
  EXPECT_EQ(after[4].size(), 2u);
  // The first version's image has left the cache; the held edges are still
  // what they were.
  EXPECT_EQ(first.adjacency_cache->get(AdjacencyKey{first.version(), "KNOWS", EdgeDirection::Out}), nullptr);
  EXPECT_EQ(partners_by_source(held, sources.size()), before);
}

}  // namespace
}  // namespace zorbel
