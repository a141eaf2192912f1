// Label scans keep what they decode of node files in the session cache: a
// scan served from it gives the columns a cold read gives, the cache stays
// within its budget, and a damaged file is refused when first read.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <parquet/metadata.h>
#include <parquet/schema.h>

#include "storage/read_fixture.h"
#include "storage/sst/node_groups.h"
#include "storage/sst/nodes_layout.h"

namespace zorbel {
namespace {

using testing::expect_ok;
using testing::id_of;
using testing::ReadNamespace;
using testing::rows_of_runs;
using testing::ScannedRows;

const PropertyDef kAge{"age", DataType::Kind::Int64, true, false};
// More rows than one slice of a row group holds.
constexpr int kNodes = 20000;

NodeId node_id(int i) {
  std::array<uint8_t, NodeId::kSize> bytes{};
  bytes[0] = 0x10;
  for (int b = 0; b < 4; ++b) bytes[12 + b] = static_cast<uint8_t>(i >> (8 * (3 - b)));
  return NodeId(bytes);
}

// A declared integer, an overflow text on some rows, an overflow name
// that holds integers and texts (so not packed), and rows with none.
void write_nodes(ReadNamespace& ns, int version) {
  for (int i = 0; i < kNodes; ++i) {
    NodeWriteRecord r;
    if (i % 7 != 0) r.properties.emplace("age", PropertyValue::i64(i % 90 + version));
    if (i % 3 == 0) r.properties.emplace("nick", PropertyValue::str("n" + std::to_string(i)));
    if (i % 5 == 0) {
      r.properties.emplace("mixed", i % 2 == 0 ? PropertyValue::i64(i) : PropertyValue::str(std::to_string(i)));
    }
    if (i % 11 == 0) r.properties.clear();
    expect_ok(ns.s->upsert_node("Person", node_id(i), r));
  }
  expect_ok(ns.s->tombstone_node("Person", node_id(4)));
  ns.commit();
}

void expect_same_columns(const std::vector<LabelColumns>& got, const std::vector<LabelColumns>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].size(), want[i].size());
    EXPECT_EQ(got[i].ids, want[i].ids);
    EXPECT_EQ(got[i].lsns, want[i].lsns);
    EXPECT_EQ(got[i].schema_versions, want[i].schema_versions);
    ASSERT_EQ(got[i].names(), want[i].names());
    for (const std::string& name : got[i].names()) EXPECT_EQ(got[i].cells(name), want[i].cells(name)) << name;
  }
}

// Every scan the batch reads make, on `snap` (twice, the second from what
// the first kept) and on a copy with a cache of its own, compared.
void expect_cached_scans_equal_cold(const Snapshot& snap) {
  const std::vector<std::vector<std::string>> projections = {{"age"}, {"nick"}, {"age", "mixed", "nick"}, {"none"},
                                                             {}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Snapshot cold = snap;
    cold.sst_cache = SstCache::create(snap.sst_cache->capacity_bytes());
    const std::optional<std::vector<LabelColumns>> all = snap.scan_label_columns("Person");
    const std::optional<std::vector<LabelColumns>> all_cold = cold.scan_label_columns("Person");
    ASSERT_EQ(all.has_value(), all_cold.has_value());
    if (all) expect_same_columns(*all, *all_cold);
    for (const std::vector<std::string>& names : projections) {
      for (bool ids : {false, true}) {
        SCOPED_TRACE(std::to_string(names.size()) + " names, ids " + std::to_string(ids));
        Snapshot fresh = snap;
        fresh.sst_cache = SstCache::create(snap.sst_cache->capacity_bytes());
        expect_same_columns(expect_ok(snap.scan_label_projected("Person", names, ids)),
                            expect_ok(fresh.scan_label_projected("Person", names, ids)));
      }
    }
  }
}

TEST(ScannedColumns, CacheHitsEqualAColdRead) {
  ReadNamespace ns;
  ns.declare_label("Person", {kAge});
  write_nodes(ns, 0);
  {
    SCOPED_TRACE("memtable");
    expect_cached_scans_equal_cold(ns.snapshot());
  }
  ns.flush();
  {
    SCOPED_TRACE("flushed");
    const Snapshot snap = ns.snapshot();
    expect_cached_scans_equal_cold(snap);
    EXPECT_GT(snap.sst_cache->scanned_usage_bytes(), 0u);
  }
  {
    SCOPED_TRACE("memtable over cached files");
    write_nodes(ns, 1000);
    const Snapshot snap = ns.snapshot();
    expect_cached_scans_equal_cold(snap);
    const std::vector<LabelColumns> ages = expect_ok(snap.scan_label_projected("Person", {"age"}, true));
    ASSERT_FALSE(ages.empty());
    EXPECT_EQ(ages[0].cells("age").at(0).second, PropertyValue::i64(1001)) << "the memtable's version";
    ns.flush();
  }
  ns.s.reset();
  ns.s = ns.open();
  {
    SCOPED_TRACE("reopened");
    expect_cached_scans_equal_cold(ns.snapshot());
  }
}

// Once the cache holds a file's groups, a scan reads them from memory: the
// file is not fetched again.
TEST(ScannedColumns, ASecondScanDoesNotFetchTheFile) {
  ReadNamespace ns;
  ns.declare_label("Person", {kAge});
  write_nodes(ns, 0);
  ns.flush();
  Snapshot snap = ns.snapshot();
  snap.node_fetch_policy = NodeFetchPolicy::Ranged;
  const std::vector<LabelColumns> first = expect_ok(snap.scan_label_projected("Person", {"age", "nick"}, true));
  for (const SstDescriptor& d : snap.ssts()) ASSERT_TRUE(snap.store->delete_object(snap.object_path(d.path)).ok());
  expect_same_columns(expect_ok(snap.scan_label_projected("Person", {"nick", "age"}, true)), first);
  expect_same_columns(expect_ok(snap.scan_label_projected("Person", {"age"}, false)),
                      expect_ok(snap.scan_label_projected("Person", {"age"}, false)));
  // A name no scan asked for yet needs the file.
  EXPECT_FALSE(snap.scan_label_projected("Person", {"mixed"}, true).ok());
}

ScannedRows rows_of_nodes(const std::vector<NodeView>& nodes, const std::vector<std::string>* only) {
  ScannedRows out;
  for (const NodeView& node : nodes) {
    auto& cells = out[node.id];
    for (const auto& [name, value] : node.properties) {
      if (only == nullptr || std::find(only->begin(), only->end(), name) != only->end()) cells.emplace(name, value);
    }
  }
  return out;
}

// A file of several row groups, each a slice of its own and one larger
// than a slice, holding tombstones, stored Nulls, a name packed with one
// kind in some groups and another kind in others, and a name only some
// groups hold; a second file after it, and the memtable over both. Every
// scan, cold and from the cache, filtered or not, gives the row scan's
// nodes.
TEST(ScannedColumns, FilesOfManyRowGroupsJoinedGiveTheRowScansNodes) {
  ReadNamespace ns;
  ns.declare_label("Person", {kAge});
  std::vector<ReadNamespace::FileNode> first;
  constexpr int kFirst = 30000;
  for (int i = 0; i < kFirst; ++i) {
    NodeWriteRecord r;
    if (i % 9 != 0) r.properties.emplace("age", PropertyValue::i64(i % 80));
    if (i % 13 == 0) r.properties.emplace("age", PropertyValue());
    r.properties.emplace("kind", i < 12000 ? PropertyValue::i64(i) : PropertyValue::str("s" + std::to_string(i)));
    if (i >= 5000 && i < 7000) r.properties.emplace("rare", PropertyValue::f64(i / 4.0));
    if (i % 17 == 0) r.properties.emplace("score", PropertyValue::f64(i * 0.5));
    const bool gone = i % 101 == 7;
    first.push_back(ReadNamespace::FileNode{node_id(i), ns.s->take_lsn(), gone ? std::nullopt : std::optional(r)});
  }
  ns.add_node_file("Person", first, /*bloom=*/false, /*rows_per_group=*/2500);
  std::vector<ReadNamespace::FileNode> second;
  for (int i = kFirst; i < kFirst + 3000; ++i) {
    NodeWriteRecord r;
    r.properties.emplace("age", PropertyValue::i64(i % 70));
    second.push_back(ReadNamespace::FileNode{node_id(i), ns.s->take_lsn(), r});
  }
  ns.add_node_file("Person", second, /*bloom=*/false, /*rows_per_group=*/20000);
  const std::vector<std::vector<std::string>> projections = {
      {"age"}, {"kind"}, {"rare"}, {"age", "kind", "rare", "score"}, {"none"}, {}};
  const auto check = [&](const Snapshot& snap) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      for (const std::vector<std::string>& names : projections) {
        SCOPED_TRACE(std::to_string(names.size()) + " names");
        const ScannedRows want = rows_of_nodes(expect_ok(snap.scan_label("Person")), &names);
        EXPECT_EQ(rows_of_runs(expect_ok(snap.scan_label_projected("Person", names, true))), want);
        if (std::find(names.begin(), names.end(), "age") != names.end()) {
          const std::vector<PropertyPredicate> older{PropertyPredicate::gt("age", StatScalar::int64(40))};
          EXPECT_EQ(rows_of_runs(expect_ok(snap.scan_label_projected("Person", names, true, older))),
                    rows_of_nodes(expect_ok(snap.scan_label("Person", older)), &names));
        }
        const std::vector<LabelColumns> without = expect_ok(snap.scan_label_projected("Person", names, false));
        size_t rows = 0;
        for (const LabelColumns& run : without) rows += run.size();
        EXPECT_EQ(rows, want.size());
      }
      const std::optional<std::vector<LabelColumns>> all = snap.scan_label_columns("Person");
      if (all) {
        EXPECT_EQ(rows_of_runs(*all), rows_of_nodes(expect_ok(snap.scan_label("Person")), nullptr));
      }
    }
  };
  {
    SCOPED_TRACE("files");
    check(ns.snapshot());
  }
  {
    SCOPED_TRACE("memtable over the files");
    // Single versions and stretches of a few between the files' rows; some
    // of another kind than the files' cells about them, or stored Nulls.
    for (int i = 0; i < kFirst + 3000; i += 997) {
      for (int j = i; j < i + (i % 3 == 0 ? 1 : 4); ++j) {
        NodeWriteRecord r;
        r.properties.emplace("age", j % 5 == 1 ? PropertyValue() : PropertyValue::i64(1000 + j));
        if (j % 2 == 0) r.properties.emplace("kind", PropertyValue::f64(j / 2.0));
        if (j % 7 == 3) r.properties.emplace("score", PropertyValue::str("s"));
        expect_ok(ns.s->upsert_node("Person", node_id(j), r));
      }
    }
    expect_ok(ns.s->tombstone_node("Person", node_id(2)));
    ns.commit();
    check(ns.snapshot());
  }
}

TEST(ScannedColumns, EvictionKeepsTheCacheWithinItsBudget) {
  for (uint64_t budget : {uint64_t{1}, uint64_t{64} << 10, uint64_t{1} << 20}) {
    SCOPED_TRACE(budget);
    SessionSettings settings;
    settings.sst_cache_budget_bytes = budget;
    ReadNamespace ns(settings);
    ns.declare_label("Person", {kAge});
    write_nodes(ns, 0);
    ns.flush();
    const Snapshot snap = ns.snapshot();
    expect_cached_scans_equal_cold(snap);
    EXPECT_LE(snap.sst_cache->scanned_usage_bytes(), snap.sst_cache->capacity_bytes());
  }
}

// A file whose bytes changed is refused at the first scan, and nothing of
// it is kept, so every later scan refuses it too.
TEST(ScannedColumns, ADamagedFileIsRefusedAndNotKept) {
  ReadNamespace ns;
  ns.declare_label("Person", {kAge});
  write_nodes(ns, 0);
  ns.flush();
  const Snapshot clean = ns.snapshot();
  ASSERT_FALSE(clean.ssts().empty());
  for (const SstDescriptor& d : clean.ssts()) {
    if (d.kind != SstKind::Nodes) continue;
    const ObjectPath path = clean.object_path(d.path);
    auto stored = ns.memory->get_immutable(path);
    ASSERT_TRUE(stored.ok());
    std::string bytes(stored->view());
    // A byte amid the data pages of the age column, which every scan here
    // reads.
    auto meta = expect_ok(node_file_metadata(*stored));
    auto age = meta->RowGroup(0)->ColumnChunk(meta->schema()->ColumnIndex(node_property_column("age")));
    const int64_t start = age->has_dictionary_page() ? age->dictionary_page_offset() : age->data_page_offset();
    const int64_t end = start + age->total_compressed_size();
    ASSERT_LT(age->data_page_offset(), end);
    bytes[static_cast<size_t>((age->data_page_offset() + end) / 2)] ^= 0x10;
    ns.expect_put(path, Bytes::copy_of(bytes));
  }
  for (NodeFetchPolicy policy : {NodeFetchPolicy::WholeObject, NodeFetchPolicy::Ranged}) {
    Snapshot snap = ns.snapshot();
    snap.sst_cache = SstCache::create(snap.sst_cache->capacity_bytes());
    snap.node_fetch_policy = policy;
    for (int round = 0; round < 2; ++round) {
      EXPECT_FALSE(snap.scan_label_columns("Person").has_value());
      EXPECT_FALSE(snap.scan_label_projected("Person", {"age", "nick"}, true).ok());
      EXPECT_EQ(snap.sst_cache->scanned_usage_bytes(), 0u);
    }
  }
}

}  // namespace
}  // namespace zorbel
