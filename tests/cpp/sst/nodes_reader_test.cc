/*
 * Checks how node files are opened, searched by id, scanned and decoded cell by cell. The bytes
 * come from write_node_sst, or from a batch given to parquet_bytes when a test needs small row
 * groups or contents the builder would not produce. open_node_sst compares the file with a label
 * and gives a reader; lookups on it end as live, tombstone or absent, and scans return the row
 * groups that statistics could not rule out. Scans keep or drop whole row groups, so the expected
 * ids include rows that fail the predicate. The range reader tests repeat lookups through an
 * object store and compare them with whole-file lookups.
 */
#include "storage/sst/nodes_reader.h"

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/properties.h>

#include <atomic>
#include <cmath>

#include "sst/node_file_test_util.h"
#include "storage/store/memory_store.h"
#include "storage/sst/nodes_writer.h"

namespace zorbel {
namespace {

using testing::array_of;
using testing::id_array;
using testing::live_row;
using testing::nid;
using testing::parquet_bytes;
using testing::prop;
using testing::tomb_row;
using K = DataType::Kind;
using PV = PropertyValue;
using Outcome = NodeLookupOutcome;

// Unwraps a result by moving its value out, or throws the error text. GoogleTest turns the
// exception into a failure of the running test, so calls can be nested without a check after each.
template <typename T>
T ok(StorageResult<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// A file of label "Person" with six rows, two per row group:
// ids 10..60, age = 10 * k, name "n<k>", row 4 a tombstone.
struct SixRows {
  // The same label builds and opens the file, so the two layouts agree; tests that want a mismatch
  // pass a label of their own.
  LabelDef label{"Person", {prop("age", K::Int32), prop("name", K::Utf8), prop("v", DataType::float_vector(2))}};
  Bytes file;
  SixRows() {
    std::vector<NodeSstRow> rows;
    for (uint64_t k = 1; k <= 6; ++k) {
      // Row 4 is just id 40 with lsn 104 and no record, so its age, name and v cells are null.
      if (k == 4) {
        rows.push_back(tomb_row(nid(10 * k), 100 + k));
        continue;
      }
      rows.push_back(live_row(nid(10 * k),
                              {{"age", PV::i64(static_cast<int64_t>(10 * k))},
                               {"name", PV::str("n" + std::to_string(k))},
                               {"v", PV::vec({float(k), 0.5f})}},
                              100 + k, 3));
    }
    auto batch = ok(build_node_batch(node_sst_schema(label.properties), label.properties, rows));
    // Two rows per group give the groups (10, 20), (30, 40) and (50, 60). Their age ranges are 10
    // to 20, 30 to 30 (the tombstone adds no value) and 50 to 60, and the names run from n1 to n2,
    // n3 to n3 and n5 to n6. The expected ids of the pruning tests follow from these ranges.
    file = parquet_bytes(batch, 2);
  }
  NodeSstReader open() const { return ok(open_node_sst(file, label)); }
};

std::vector<uint64_t> scanned_ids(const RecordBatches& batches) {
  std::vector<uint64_t> out;
  for (const auto& b : batches) {
    const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*b->GetColumnByName("node_id"));
    // nid writes its number big-endian into bytes 0 to 7, so byte 7 alone gives the number back as
    // long as it is below 256.
    for (int64_t i = 0; i < ids.length(); ++i) out.push_back(ids.GetValue(i)[7]);
  }
  return out;
}

TEST(NodeFileReader, RoundTripOfEveryKind) {
  const LabelDef label{"L",
                       {prop("b", K::Bool), prop("i32", K::Int32), prop("i64", K::Int64), prop("f32", K::Float32),
                        prop("f64", K::Float64), prop("s", K::Utf8), prop("ls", K::LargeUtf8), prop("bin", K::Binary),
                        prop("d", K::Date32), prop("ts", K::TimestampMicrosUtc), prop("v", DataType::float_vector(3)),
                        prop("j", K::Json), prop("gone", K::Int64)}};
  // The undeclared extra has to travel through the overflow, while gone is declared but never set,
  // so its null cell must not come back as a property. The Float32 value 1.5 is exact in binary
  // and survives the narrower column unchanged.
  const PropertyMap full = {{"b", PV::boolean(true)},
                            {"i32", PV::i64(-5)},
                            {"i64", PV::i64(1LL << 40)},
                            {"f32", PV::f64(1.5)},
                            {"f64", PV::f64(-0.25)},
                            {"s", PV::str("héllo")},
                            {"ls", PV::str("large")},
                            {"bin", PV::bytes({0, 255})},
                            {"d", PV::date(19000)},
                            {"ts", PV::datetime(-7)},
                            {"v", PV::vec({1, 2, 3})},
                            {"j", PV::list({PV::i64(1), PV::str("x")})},
                            {"extra", PV::map({{"k", PV::boolean(false)}})}};
  auto summary = ok(write_node_sst(label, std::vector<NodeSstRow>{
                                              live_row(nid(1), full, 7, 2),
                                              live_row(nid(2), {{"j", PV::null()}, {"u", PV::i64(4)}}, 8, 3),
                                              tomb_row(nid(3), 9),
                                          }));
  const NodeSstReader reader = ok(open_node_sst(summary.file_bytes, label));

  Outcome a = ok(lookup_node_sst(reader, label.properties, nid(1), "L"));
  ASSERT_EQ(a.kind, Outcome::Kind::Live);
  EXPECT_EQ(a.lsn, 7u);
  // The view must equal the map that was written, kinds included: the integer stored in an Int32
  // column comes back as i64 and the Float32 value as f64.
  EXPECT_EQ(*a.view, (NodeView{"L", nid(1), full, 7, 2}));

  // Null cells are left out; a stored Null stays a value, as the overflow
  // holds it.
  Outcome b = ok(lookup_node_sst(reader, label.properties, nid(2), "L"));
  ASSERT_EQ(b.kind, Outcome::Kind::Live);
  EXPECT_EQ(b.view->properties, (PropertyMap{{"j", PV::null()}, {"u", PV::i64(4)}}));
  EXPECT_EQ(b.view->schema_version, 3u);

  Outcome c = ok(lookup_node_sst(reader, label.properties, nid(3), "L"));
  EXPECT_EQ(c.kind, Outcome::Kind::Tombstone);
  EXPECT_EQ(c.lsn, 9u);

  // These ids lie before the first row, after the last one, and between two rows. nid(2, 1) shares
  // its first 15 bytes with id 2 and differs in the last, so comparing a prefix would find a row
  // that is not there.
  for (NodeId missing : {nid(0), nid(4), nid(2, 1)}) {
    EXPECT_EQ(ok(lookup_node_sst(reader, label.properties, missing, "L")).kind, Outcome::Kind::Absent);
  }
}

// Scans and lookups decode into the system allocator, whose free memory
// the engine hands back after a large call, never into Arrow's default
// pool, which keeps what worker threads free resident.
TEST(NodeFileReader, DecodesOutsideArrowsDefaultPool) {
  const SixRows six;
  const NodeSstReader reader = six.open();
  // The counter adds up allocations over time and does not fall when memory is freed, so even a
  // buffer released inside the call would show. It is read after the file is built and opened,
  // since that work may use the default pool.
  const int64_t before = arrow::default_memory_pool()->total_bytes_allocated();
  EXPECT_EQ(scanned_ids(ok(scan_node_sst(reader, {}, std::nullopt))).size(), 6u);
  EXPECT_EQ(ok(lookup_node_sst(reader, six.label.properties, nid(20), "Person")).kind, Outcome::Kind::Live);
  EXPECT_EQ(arrow::default_memory_pool()->total_bytes_allocated(), before);
}

TEST(NodeFileReader, OverflowEntryReplacesDeclaredValue) {
  // A file written for an undeclared label, read with "x" declared: the
  // column does not exist, so build the file by hand with both.
  const LabelDef label{"L", {prop("x", K::Int64)}};
  auto schema = node_sst_schema(label.properties);
  // The x column holds 1 and the overflow holds a string under the same name. The builder puts a
  // value in one place or the other, so the batch is assembled by hand.
  auto batch = arrow::RecordBatch::Make(
      schema, 1,
      {id_array({nid(1)}), array_of<arrow::BooleanBuilder, bool>({false}), array_of<arrow::UInt64Builder, uint64_t>({5}),
       array_of<arrow::Int64Builder, int64_t>({1}), array_of<arrow::StringBuilder, std::string>({R"({"x":"over"})"}),
       array_of<arrow::UInt64Builder, uint64_t>({0})});
  const NodeSstReader reader = ok(open_node_sst(parquet_bytes(batch), label));
  Outcome o = ok(lookup_node_sst(reader, label.properties, nid(1), "L"));
  ASSERT_EQ(o.kind, Outcome::Kind::Live);
  // The overflow entry wins and keeps its own kind, so a string comes back although x is declared
  // as Int64.
  EXPECT_EQ(o.view->properties, (PropertyMap{{"x", PV::str("over")}}));
}

TEST(NodeFileReader, TombstoneRowIgnoresUndecodableCells) {
  const LabelDef label{"L", {prop("j", K::Json)}};
  // Rows 1 and 2 hold the same broken text, but the first is a tombstone. Its lookup must stop at
  // the flag, while the live row has to decode the cell and fails.
  auto batch = arrow::RecordBatch::Make(
      node_sst_schema(label.properties), 3,
      {id_array({nid(1), nid(2), nid(3)}), array_of<arrow::BooleanBuilder, bool>({true, false, false}),
       array_of<arrow::UInt64Builder, uint64_t>({5, 6, 7}),
       array_of<arrow::StringBuilder, std::string>({"{broken", "{broken", "null"}),
       array_of<arrow::StringBuilder, std::string>({"{}", "{}", "{}"}),
       array_of<arrow::UInt64Builder, uint64_t>({0, 0, 0})});
  const NodeSstReader reader = ok(open_node_sst(parquet_bytes(batch), label));
  Outcome t = ok(lookup_node_sst(reader, label.properties, nid(1), "L"));
  EXPECT_EQ(t.kind, Outcome::Kind::Tombstone);
  auto live = lookup_node_sst(reader, label.properties, nid(2), "L");
  // The error belongs to the row asked for: id 3 sits in the same row group and its lookup below
  // succeeds.
  ASSERT_FALSE(live.ok());
  EXPECT_EQ(live.error().kind(), StorageError::Kind::Json);
  // A Json cell holding the text null decodes to Null, which stays.
  Outcome n = ok(lookup_node_sst(reader, label.properties, nid(3), "L"));
  ASSERT_EQ(n.kind, Outcome::Kind::Live);
  EXPECT_EQ(n.view->properties, (PropertyMap{{"j", PV::null()}}));
}

TEST(NodeFileReader, OpenRefusesOtherLayouts) {
  SixRows six;  // 3 + 3 + 2 = 8 columns
  struct Case {
    LabelDef label;
    std::string message;
  };
  // The number of columns is reported before any column mismatch: two properties make 3 + 2 + 2 =
  // 7 against the 8 in the file. The other cases keep the count and change one column each, by
  // integer width, by vector dimension, which is part of the Arrow type, and by name.
  const std::vector<Case> cases = {
      {LabelDef{"Person", {prop("age", K::Int32), prop("name", K::Utf8)}},
       "corrupted artefact at <in-memory>: node SST has 8 columns, expected 7"},
      {LabelDef{"Person", {prop("age", K::Int64), prop("name", K::Utf8), prop("v", DataType::float_vector(2))}},
       "corrupted artefact at <in-memory>: node SST column mismatch: got prop_age: int32, want prop_age: int64"},
      {LabelDef{"Person", {prop("age", K::Int32), prop("name", K::Utf8), prop("v", DataType::float_vector(3))}},
       "corrupted artefact at <in-memory>: node SST column mismatch: got prop_v: fixed_size_list<item: float not "
       "null>[2], want prop_v: fixed_size_list<item: float not null>[3]"},
      {LabelDef{"Person", {prop("age", K::Int32), prop("nom", K::Utf8), prop("v", DataType::float_vector(2))}},
       "corrupted artefact at <in-memory>: node SST column mismatch: got prop_name: string, want prop_nom: string"},
  };
  for (const Case& c : cases) {
    auto r = open_node_sst(six.file, c.label);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

TEST(NodeFileReader, DamagedBytesAreCorruptedNeverACrash) {
  SixRows six;
  const std::string good = six.file.to_string();
  size_t failures = 0;
  // A damaged file may still open, because a changed byte can lie in data that opening does not
  // look at. A refusal must be of kind Corrupted. For a file that opens, the results of the reads
  // are ignored, as they may be errors or altered values; they just have to return.
  auto probe = [&](std::string bytes) {
    auto r = open_node_sst(Bytes(std::move(bytes)), six.label);
    if (!r.ok()) {
      ++failures;
      EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted) << r.error().to_string();
      return;
    }
    // Whatever opens must also read without crashing.
    for (uint64_t k = 0; k <= 7; ++k) (void)lookup_node_sst(*r, six.label.properties, nid(10 * k), "Person");
    (void)scan_node_sst(*r, {}, std::nullopt);
  };
  // Cuts the file at every 13th length, starting with no bytes at all.
  for (size_t len = 0; len < good.size(); len += 13) probe(good.substr(0, len));
  for (size_t pos = 0; pos < good.size(); pos += 5) {
    std::string bad = good;
    // XOR with a nonzero mask changes the byte whatever it was, so no probe repeats the good file.
    bad[pos] = static_cast<char>(bad[pos] ^ 0x5a);
    probe(bad);
  }
  // Without this the test would also pass if the reader accepted every damaged file.
  EXPECT_GT(failures, 0u);
  // The text starts and ends with the Parquet magic, so checking the magic is not enough. The four
  // bytes before the final magic are letters and a space, which read as a footer length far beyond
  // the file.
  auto garbage = open_node_sst(Bytes::copy_of("PAR1 not a parquet file PAR1"), six.label);
  ASSERT_FALSE(garbage.ok());
  EXPECT_TRUE(garbage.error().to_string().starts_with("corrupted artefact at <in-memory>: parquet open: "))
      << garbage.error().to_string();
}

TEST(NodeFileReader, RowGroupsLargerThanTheLayoutAllowsAreRefused) {
  // One row more than a group may hold. Tombstones are enough, since the number of rows is what
  // gets checked.
  const int64_t n = kNodeRowGroupRows + 1;
  std::vector<NodeSstRow> rows;
  for (int64_t i = 0; i < n; ++i) rows.push_back(tomb_row(nid(i + 1)));
  auto batch = ok(build_node_batch(node_sst_schema({}), {}, rows));
  parquet::WriterProperties::Builder b;
  // WriteTable limits its groups to the writer's maximum row group length. Both that property and
  // the argument of parquet_bytes must be n, or the rows could be split into groups of allowed
  // size and the file would open.
  b.max_row_group_length(n);
  auto r = open_node_sst(parquet_bytes(batch, n, b.build()), LabelDef{"L", {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "corrupted artefact at <in-memory>: row group 0 holds 131073 rows, at most 131072 allowed");
}

TEST(NodeFileReader, ScanPrunesRowGroupsByStatistics) {
  SixRows six;
  const NodeSstReader reader = six.open();
  using P = PropertyPredicate;
  // The ids are those of every row in the kept groups, tombstones included, not those of the rows
  // that match.
  struct Case {
    std::vector<P> predicates;
    std::vector<uint64_t> ids;
  };
  // age = 30 keeps the second group, and tombstone 40 comes along. The range 15 to 25 overlaps 10
  // to 20, so the first group stays although only 20 matches. Predicates in one list must all
  // allow a group: age = 10 leaves the first, name = n6 the third, so none remains. The IN list of
  // 20 and 60 keeps even the middle group, whose only age is 30, since 30 lies between its
  // smallest and largest constant. An undeclared name rules out nothing, except with an empty IN
  // list, which no value can match.
  const std::vector<Case> cases = {
      {{}, {10, 20, 30, 40, 50, 60}},
      {{P::eq("age", StatScalar::int32(30))}, {30, 40}},
      {{P::ge("age", StatScalar::int32(45))}, {50, 60}},
      {{P::range("age", StatScalar::int32(15), StatScalar::int32(25))}, {10, 20}},
      {{P::eq("name", StatScalar::utf8("n6"))}, {50, 60}},
      {{P::eq("age", StatScalar::int32(10)), P::eq("name", StatScalar::utf8("n6"))}, {}},
      // The second row group holds a tombstone: its null count is 1.
      {{P::is_null("age")}, {30, 40}},
      {{P::is_null("undeclared")}, {10, 20, 30, 40, 50, 60}},
      {{P::eq("undeclared", StatScalar::int32(1))}, {10, 20, 30, 40, 50, 60}},
      {{P::in("undeclared", {})}, {}},
      {{P::in("age", {StatScalar::int32(20), StatScalar::int32(60)})}, {10, 20, 30, 40, 50, 60}},
      {{P::in("age", {StatScalar::int32(50), StatScalar::int32(60)})}, {50, 60}},
      // A constant of another kind is incomparable and never prunes.
      {{P::eq("age", StatScalar::int64(30))}, {10, 20, 30, 40, 50, 60}},
      // Vectors have no statistics here.
      {{P::is_not_null("v")}, {10, 20, 30, 40, 50, 60}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto batches = ok(scan_node_sst(reader, cases[i].predicates, std::nullopt));
    EXPECT_EQ(scanned_ids(batches), cases[i].ids) << "case " << i;
  }
}

TEST(NodeFileReader, DescriptorStatisticsPruneByPropertyName) {
  SixRows six;
  // Both rows are live, so the file's statistics are age 30 to 40 and name a to b without nulls,
  // while v is null in each row.
  const auto summary = ok(write_node_sst(six.label, std::vector<NodeSstRow>{
                                                        live_row(nid(1), {{"age", PV::i64(30)}, {"name", PV::str("a")}}),
                                                        live_row(nid(2), {{"age", PV::i64(40)}, {"name", PV::str("b")}}),
                                                    }));
  using P = PropertyPredicate;
  struct Case {
    P predicate;
    bool may_match;
  };
  // 35 is not stored but lies between 30 and 40, so the file must be kept; 50 lies outside and
  // drops it. Nothing is below the minimum 30, so lt 30 drops it too. Lookup goes by property
  // name: the column name prop_age finds no statistics and keeps the file. An empty IN list on an
  // unknown name also keeps it, unlike in a row group scan.
  const std::vector<Case> cases = {
      {P::eq("age", StatScalar::int32(35)), true},   {P::eq("age", StatScalar::int32(50)), false},
      {P::lt("age", StatScalar::int32(30)), false},  {P::is_null("age"), false},
      {P::is_null("v"), true},                       {P::eq("name", StatScalar::utf8("c")), false},
      {P::eq("prop_age", StatScalar::int32(50)), true}, {P::in("other", {}), true},
  };
  for (const Case& c : cases) {
    const std::vector<P> one = {c.predicate};
    EXPECT_EQ(node_file_may_match(one, six.label.properties, summary.property_stats), c.may_match) << c.predicate.property();
  }
}

// A Json column's statistics order the encoded texts while rows compare the
// decoded values: they never prune, neither row groups nor whole files.
TEST(NodeFileReader, JsonColumnStatisticsNeverPrune) {
  const LabelDef label{"Doc", {prop("j", K::Json), prop("b", K::Binary)}};
  std::vector<NodeSstRow> rows;
  for (uint64_t k = 1; k <= 4; ++k) {
    // Each row stores the same single byte under j and b, so a difference in pruning can come only
    // from the column type.
    const PV::Bytes raw{static_cast<uint8_t>(k)};
    rows.push_back(live_row(nid(k), {{"j", PV::bytes(raw)}, {"b", PV::bytes(raw)}}, 10 + k, 0));
  }
  auto batch = ok(build_node_batch(node_sst_schema(label.properties), label.properties, rows));
  // The scan runs on a file with two rows per group, so that one group can be dropped without the
  // other. The whole-file statistics come from write_node_sst over the same rows.
  const NodeSstReader reader = ok(open_node_sst(parquet_bytes(batch, 2), label));
  const auto summary = ok(write_node_sst(label, rows));
  using P = PropertyPredicate;
  const auto bin = [](uint8_t b) { return StatScalar::binary({b}); };
  struct Case {
    P predicate;
    std::vector<uint64_t> ids;  // rows the scan must keep
    bool file_may_match;
  };
  // The groups hold the bytes (1, 2) and (3, 4). All four predicates on j keep both, although a
  // comparison of the raw bytes would drop one of them. On b, 1 drops the second group, and 9 lies
  // outside 1 to 4 and so rules out both groups and the file.
  const std::vector<Case> cases = {
      {P::eq("j", bin(1)), {1, 2, 3, 4}, true},
      {P::lt("j", bin(3)), {1, 2, 3, 4}, true},
      {P::range("j", bin(2), bin(3)), {1, 2, 3, 4}, true},
      {P::in("j", {bin(4)}), {1, 2, 3, 4}, true},
      // Binary columns hold the bytes themselves: their statistics prune.
      {P::eq("b", bin(1)), {1, 2}, true},
      {P::eq("b", bin(9)), {}, false},
  };
  for (const Case& c : cases) {
    const std::vector<P> one = {c.predicate};
    EXPECT_EQ(scanned_ids(ok(scan_node_sst(reader, one, std::nullopt))), c.ids) << c.predicate.property();
    EXPECT_EQ(node_file_may_match(one, label.properties, summary.property_stats), c.file_may_match)
        << c.predicate.property();
    // A matching row of the kept row groups really matches.
    if (c.predicate.kind() == P::Kind::Eq && c.predicate.property() == "j") {
      const PV value = PV::bytes(PV::Bytes{1});
      EXPECT_TRUE(c.predicate.matches(&value));
    }
  }
  // Statistics of a property the label no longer declares give no bounds.
  const std::vector<P> eq9 = {P::eq("b", bin(9))};
  // With b declared, the same predicate on the same statistics ruled the file out.
  EXPECT_TRUE(node_file_may_match(eq9, {}, summary.property_stats));
}

TEST(NodeFileReader, ScanProjection) {
  SixRows six;
  const NodeSstReader reader = six.open();
  // An unknown name in the projection is no error; it adds no column, and the batches carry the
  // five fixed ones.
  auto only_undeclared = ok(scan_node_sst(reader, {}, std::vector<std::string>{"nope"}));
  ASSERT_FALSE(only_undeclared.empty());
  EXPECT_EQ(only_undeclared[0]->schema()->ToString(), node_sst_schema({})->ToString());

  auto vectors = ok(scan_node_sst(reader, {}, std::vector<std::string>{"v"}));
  ASSERT_FALSE(vectors.empty());
  auto column = vectors[0]->GetColumnByName("prop_v");
  ASSERT_TRUE(column);
  // Five fixed columns plus v. Positions shift with the projection, which is why the column is
  // fetched by name.
  EXPECT_EQ(vectors[0]->num_columns(), 6);
  // Row 1 of the first batch is the fixture's k = 2, hence the vector 2, 0.5.
  auto v = ok(decode_column_value(*column, 1, DataType::float_vector(2)));
  EXPECT_EQ(v, PV::vec({2, 0.5f}));
}

TEST(NodeFileReader, EmptyFile) {
  const LabelDef label{"L", {prop("a", K::Int64)}};
  auto summary = ok(write_node_sst(label, std::vector<NodeSstRow>{}));
  const NodeSstReader reader = ok(open_node_sst(summary.file_bytes, label));
  // A file without rows opens normally, and its scan returns no batches at all, not one empty
  // batch.
  EXPECT_TRUE(ok(scan_node_sst(reader, {}, std::nullopt)).empty());
  EXPECT_EQ(ok(lookup_node_sst(reader, label.properties, nid(1), "L")).kind, Outcome::Kind::Absent);
}

TEST(NodeFileReader, DecodeColumnValueTypeChecks) {
  auto ints = array_of<arrow::Int64Builder, int64_t>({1});
  struct Case {
    DataType type;
    std::string message;
  };
  // The column is an Int64Array, so every type in this table must be refused by an array check
  // before any cast. Utf8 and Json expect the same array class, and the message tells which of
  // them was asked for.
  const std::vector<Case> cases = {
      {K::Bool, "expected BooleanArray"},         {K::Int32, "expected Int32Array"},
      {K::Float32, "expected Float32Array"},      {K::Float64, "expected Float64Array"},
      {K::Utf8, "expected StringArray"},          {K::LargeUtf8, "expected LargeStringArray"},
      {K::Binary, "expected BinaryArray"},        {K::Date32, "expected Date32Array"},
      {K::TimestampMicrosUtc, "expected TimestampMicrosecondArray"},
      {DataType::float_vector(1), "expected FixedSizeListArray"}, {K::Json, "expected StringArray for Json"},
  };
  for (const Case& c : cases) {
    auto r = decode_column_value(*ints, 0, c.type);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "invariant violation: " + c.message);
  }
  EXPECT_EQ(ok(decode_column_value(*ints, 0, K::Int64)), PV::i64(1));
  EXPECT_FALSE(decode_column_value(*ints, 1, K::Int64).ok());  // outside the column

  // Here the array class is right and only the size differs: a list of 4 floats is read as a
  // vector of 3.
  arrow::FixedSizeListBuilder list(arrow::default_memory_pool(), std::make_shared<arrow::FloatBuilder>(), 4);
  ASSERT_TRUE(list.Append().ok());
  // Append opens one list slot, and the child builder must then receive exactly 4 floats, or the
  // two lengths would not agree when the array is finished.
  ASSERT_TRUE(static_cast<arrow::FloatBuilder*>(list.value_builder())->AppendValues({1, 2, 3, 4}).ok());
  auto four = list.Finish().ValueOrDie();
  auto r = decode_column_value(*four, 0, DataType::float_vector(3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "invariant violation: FloatVector dim mismatch: expected 3, got 4");
}

TEST(NodeFileReader, PropertyMapJson) {
  // White space around the object is accepted. The decoder reports a JsonError, which is mapped to
  // a StorageError because ok takes a StorageResult.
  EXPECT_EQ(ok(decode_property_map_json(" {\"a\":{\"$date\":1}} \n").map_error([](JsonError e) {
              return StorageError::json(e);
            })),
            (PropertyMap{{"a", PV::date(1)}}));
  // Anything but white space after the object is refused, and so is JSON that is not an object.
  EXPECT_FALSE(decode_property_map_json("{} x").ok());
  EXPECT_FALSE(decode_property_map_json("[]").ok());
  PropertyMap into{{"a", PV::i64(1)}, {"b", PV::i64(2)}};
  // The second map is changed in place and entries of the first one win: b goes from 2 to 3, c is
  // added and a stays.
  merge_property_map({{"b", PV::i64(3)}, {"c", PV::i64(4)}}, into);
  EXPECT_EQ(into, (PropertyMap{{"a", PV::i64(1)}, {"b", PV::i64(3)}, {"c", PV::i64(4)}}));
}

// A memory store that counts the ranged reads reaching it.
class CountingStore final : public ObjectStore {
 public:
  std::shared_ptr<MemoryObjectStore> inner = std::make_shared<MemoryObjectStore>();
  std::atomic<int> ranged_reads{0};

  std::string display() const override { return "Counting"; }
  std::string debug() const override { return "Counting"; }
  StoreResult<VersionTag> put(const ObjectPath& l, Bytes p, const PutOptions& o) override {
    return inner->put(l, std::move(p), o);
  }
  StoreResult<GetResult> get(const ObjectPath& l) override { return inner->get(l); }
  StoreResult<Bytes> get_range(const ObjectPath& l, uint64_t offset, uint64_t length) override {
    // Only ranged reads are counted. A whole-object get goes through uncounted, so the counter
    // says nothing about those.
    ++ranged_reads;
    return inner->get_range(l, offset, length);
  }
  StoreResult<ObjectMeta> head(const ObjectPath& l) override { return inner->head(l); }
  StoreStatus delete_object(const ObjectPath& l) override { return inner->delete_object(l); }
  StoreResult<std::vector<ObjectMeta>> list(const ObjectPath& p, const std::optional<ObjectPath>& o) override {
    return inner->list(p, o);
  }
  StoreResult<ListResult> list_with_delimiter(const ObjectPath& p) override { return inner->list_with_delimiter(p); }
  StoreStatus copy(const ObjectPath& f, const ObjectPath& t, PutMode m) override { return inner->copy(f, t, m); }
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& l) override {
    return inner->put_multipart(l);
  }
};

TEST(NodeFileRangeReader, LookupsByRangeMatchWholeFileLookups) {
  SixRows six;
  auto store = std::make_shared<CountingStore>();
  const ObjectPath path = ObjectPath::from_text("ns/sst/level0/f.parquet");
  ASSERT_TRUE(store->put(path, six.file, PutOptions::create()).ok());
  // A Parquet footer sits at the end of the file, so the reader is given the object's size to find
  // it.
  NodeSstRangeReader ranged(store, path, six.file.size());
  const NodeSstReader whole = six.open();
  // Ids 0 and 70 lie outside the file, 40 is the tombstone and the rest are live, so both ways of
  // reading are compared on all three outcomes.
  for (uint64_t k = 0; k <= 7; ++k) {
    Outcome a = ok(lookup_node_sst_ranged(ranged, six.label.properties, nid(10 * k), "Person"));
    Outcome b = ok(lookup_node_sst(whole, six.label.properties, nid(10 * k), "Person"));
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.lsn, b.lsn);
    EXPECT_EQ(a.view, b.view);
  }
  // A label whose vectors have another size: refused before any row is read.
  const LabelDef wider{"Person", {prop("age", K::Int32), prop("name", K::Utf8), prop("v", DataType::float_vector(3))}};
  // The range reader is constructed without a label, so the layout is checked against the
  // properties of each lookup. The lookups above do not exempt this one, and the error names the
  // object path.
  auto refused = lookup_node_sst_ranged(ranged, wider.properties, nid(10), "Person");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "corrupted artefact at ns/sst/level0/f.parquet: node SST column mismatch: got prop_v: "
            "fixed_size_list<item: float not null>[2], want prop_v: fixed_size_list<item: float not null>[3]");
  // The footer was loaded once (one read: the file is below the prefetch).
  auto meta = ok(ranged.load_metadata());
  // From here on the reads are counted relative to this value. The reader that is handed meta must
  // not touch the store, while one on the same path without it pays for one read of its own:
  // footers are not shared between readers by themselves.
  const int before = store->ranged_reads.load();
  NodeSstRangeReader cached(store, path, six.file.size(), meta);
  EXPECT_EQ(ok(cached.load_metadata()), meta);
  EXPECT_EQ(store->ranged_reads.load(), before);
  NodeSstRangeReader fresh(store, path, six.file.size());
  (void)ok(fresh.load_metadata());
  EXPECT_EQ(store->ranged_reads.load(), before + 1);
}

TEST(NodeFileRangeReader, DamagedFootersAreCorruptedAtTheObjectPath) {
  SixRows six;
  auto store = std::make_shared<MemoryObjectStore>();
  std::string bad = six.file.to_string();
  // A Parquet file ends with a four-byte little-endian footer length and the four-byte magic. This
  // changes the lowest byte of the length and leaves the magic intact, so the damage has to be
  // noticed from the footer itself.
  bad[bad.size() - 8] = '\xff';  // footer length beyond the file
  const ObjectPath path = ObjectPath::from_text("ns/f.parquet");
  ASSERT_TRUE(store->put(path, Bytes(bad), PutOptions::create()).ok());
  NodeSstRangeReader r(store, path, bad.size());
  auto meta = r.load_metadata();
  ASSERT_FALSE(meta.ok());
  EXPECT_EQ(meta.error().kind(), StorageError::Kind::Corrupted);
  EXPECT_TRUE(meta.error().to_string().starts_with("corrupted artefact at ns/f.parquet: ")) << meta.error().to_string();
  // A descriptor size beyond the object: a Corrupted short read.
  NodeSstRangeReader longer(store, path, bad.size() + 10);
  EXPECT_FALSE(longer.load_metadata().ok());
}

}  // namespace
}  // namespace zorbel
