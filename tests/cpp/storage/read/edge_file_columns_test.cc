// An edge file's typed columns as one query takes them: decoded once and
// held by the snapshot, whatever the cache lets go, and decoded whole once
// the query's reads of the file come to many rows.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "storage/read/edge_file_columns.h"
#include "storage/read/source_edges.h"
#include "storage/read_fixture.h"

namespace zorbel {
namespace {

using testing::EnvGuard;
using testing::expect_ok;
using testing::id_of;
using testing::ReadNamespace;

const NodeId kA = id_of(0x01);
constexpr uint32_t kEdges = 64;

class HeldEdgeColumns : public ::testing::Test {
 protected:
  void SetUp() override {
    ns.declare_edge_type("T", {"since"});
    std::vector<EdgeSstRecord> records;
    for (uint32_t i = 0; i < kEdges; ++i) {
      EdgeSstRecord r;
      r.key = kA.bytes();
      NodeId::Bytes partner{};
      partner[0] = 0x10;
      partner[15] = static_cast<uint8_t>(i);
      r.partner = partner;
      r.lsn = 1;
      r.declared_values = {std::to_string(2000 + i)};
      records.push_back(std::move(r));
    }
    file = ns.upload_edge_file("T", std::move(records), false);
    ns.commit_files({file});
  }

  // A snapshot whose cache keeps nothing it is offered.
  Snapshot starved() const {
    Snapshot snap = ns.snapshot();
    snap.sst_cache = SstCache::create(1);
    return snap;
  }

  ReadNamespace ns;
  SstDescriptor file;
  EnvGuard adjacency_off{"ZORBEL_ADJACENCY", "0"};
};

TEST_F(HeldEdgeColumns, ASnapshotKeepsWhatItDecodedWhenTheCacheCannot) {
  const std::vector<std::string> names{"since"};
  const Snapshot snap = starved();
  auto reader = expect_ok(snap.fetch_edge_reader(file));
  auto decoded = expect_ok(file_edge_columns(snap, file, *reader, "T", names, true));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ((*decoded)[0]->at(5), PropertyValue::i64(2005));
  // The same query again: the same column, not decoded again.
  auto again = expect_ok(file_edge_columns(snap, file, *reader, "T", names, false));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].get(), (*decoded)[0].get());
  // Another query's snapshot finds nothing the cache let go.
  const Snapshot other = starved();
  EXPECT_FALSE(expect_ok(file_edge_columns(other, file, *reader, "T", names, false)));
  // A name not held yet is decoded with those held.
  auto both = expect_ok(file_edge_columns(snap, file, *reader, "T", std::vector<std::string>{"since", "x"}, true));
  ASSERT_TRUE(both);
  EXPECT_FALSE((*both)[1]->at(0).has_value());
}

TEST_F(HeldEdgeColumns, ReadsOfFewRowsAddUpPerSnapshot) {
  const Snapshot snap = ns.snapshot();
  auto reader = expect_ok(snap.fetch_edge_reader(file));
  const uint64_t many = kEdges / EdgeSstReader::kManyRowsShare;
  EXPECT_FALSE(file_rows_many(snap, file, *reader, many / 2));
  EXPECT_FALSE(file_rows_many(snap, file, *reader, many / 2 - 1));
  EXPECT_TRUE(file_rows_many(snap, file, *reader, 1));
  EXPECT_FALSE(file_rows_many(ns.snapshot(), file, *reader, many / 2));
  EXPECT_TRUE(file_rows_many(ns.snapshot(), file, *reader, many));
}

// Source lists read slice after slice by one snapshot whose cache keeps
// nothing give each slice's properties as a lookup does.
TEST_F(HeldEdgeColumns, SlicesOfOneQueryReadTheirEdgesProperties) {
  const Snapshot snap = starved();
  const EdgePropertyReads reads{true, false, {"since"}};
  for (int slice = 0; slice < 3; ++slice) {
    SCOPED_TRACE(slice);
    auto got = expect_ok(edges_of_sources(snap, "T", std::vector<NodeId>{kA}, EdgeDirection::Out, reads));
    ASSERT_EQ(got.begin.back(), kEdges);
    got.properties.front().unpack();
    ASSERT_EQ(got.properties.size(), 1u);
    ASSERT_EQ(got.properties[0].cells.size(), kEdges);
    for (uint32_t i = 0; i < kEdges; ++i) {
      EXPECT_EQ(got.properties[0].cells[i].first, i);
      EXPECT_EQ(got.properties[0].cells[i].second, PropertyValue::i64(2000 + i));
    }
  }
}

}  // namespace
}  // namespace zorbel
