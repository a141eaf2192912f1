/*
 * Writes sets of live rows and tombstones to in-memory node SST bytes and checks the summary that
 * comes back, the Parquet layout inside the bytes and the errors for bad input. A test builds a
 * label and its rows, then calls write_ok, or write_node_sst directly when it expects an error or
 * wants a smaller row-group size. It compares key, lsn and schema version ranges, null counts,
 * value bounds, distinct-value sketches and the bloom filter. Some tests also open the bytes with
 * the node reader or with Parquet's own reader, so the stored data is checked along with the
 * summary.
 */
#include "storage/sst/nodes_writer.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>

#include <cmath>
#include <parquet/file_reader.h>
#include <parquet/column_page.h>
#include <parquet/column_reader.h>
#include <parquet/metadata.h>

#include "sst/node_file_test_util.h"
#include "storage/sst/hll.h"
#include "storage/sst/nodes_reader.h"

namespace zorbel {
namespace {

using testing::live_row;
using testing::nid;
using testing::prop;
using testing::tomb_row;
using K = DataType::Kind;
using PV = PropertyValue;

// The fixed name matters: the error text for a bad property quotes 'Person', and the lookups below
// pass the same string.
LabelDef person(std::vector<PropertyDef> props) { return LabelDef{"Person", std::move(props)}; }

// Throws on failure because GoogleTest's ASSERT macros work only in functions returning void.
// GoogleTest reports the exception as a failure of the running test, with the storage error as its
// text. The summary is moved out of the result rather than copied.
NodeSstSummary write_ok(const LabelDef& label, const std::vector<NodeSstRow>& rows) {
  auto r = write_node_sst(label, rows);
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// Reads the row count of each row group from the Parquet footer, in file order. The Arrow buffer
// only points at the bytes of file and does not own them, so they must stay alive during the call;
// the counts are copied out before it returns.
std::vector<int64_t> row_groups(const Bytes& file) {
  auto buffer = std::make_shared<arrow::Buffer>(file.data(), static_cast<int64_t>(file.size()));
  auto meta = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(buffer))->metadata();
  std::vector<int64_t> out;
  for (int i = 0; i < meta->num_row_groups(); ++i) out.push_back(meta->RowGroup(i)->num_rows());
  return out;
}

TEST(NodeFileWriter, OrderViolations) {
  // Sets the first four bytes and leaves the other twelve zero. b then differs from a in the last
  // byte only, so a sorts before b, yet both show as 01020304 in the message, which prints just
  // the leading four bytes and an ellipsis in UTF-8.
  NodeId::Bytes raw{1, 2, 3, 4};
  const NodeId a(raw);
  raw[15] = 1;
  const NodeId b(raw);
  struct Case {
    std::vector<NodeSstRow> rows;
    std::string message;
  };
  // The first case repeats an id: row 1 (b after a) is accepted and row 2 (b after b) is refused,
  // so ascending means strictly ascending. The second case steps down from 2 to 1 and fails at row
  // 1. Row numbers count from 0.
  const std::vector<Case> cases = {
      {{tomb_row(a), tomb_row(b), tomb_row(b)},
       "invariant violation: node SST rows must be sorted by node_id ascending; observed 01020304\xE2\x80\xA6 after "
       "01020304\xE2\x80\xA6 at row 2"},
      {{tomb_row(nid(2)), tomb_row(nid(1))},
       "invariant violation: node SST rows must be sorted by node_id ascending; observed 00000000\xE2\x80\xA6 after "
       "00000000\xE2\x80\xA6 at row 1"},
  };
  for (const Case& c : cases) {
    auto r = write_node_sst(person({}), c.rows);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

TEST(NodeFileWriter, InvalidPropertyNamesFailFirst) {
  for (const char* name : {"__x", "prop_x", "lsn", "tombstone", "node_id", ""}) {
    // These rows are out of order on purpose. Either fault alone would fail the write, so getting
    // the property error shows that names are checked before row order.
    const std::vector<NodeSstRow> rows = {tomb_row(nid(2)), tomb_row(nid(1))};
    auto r = write_node_sst(person({prop(name, K::Int64)}), rows);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().to_string().starts_with("invariant violation: label 'Person' contains invalid property '" +
                                                  std::string(name) + "': schema error: "))
        << r.error().to_string();
  }
}

// An empty row set is valid input and gives a readable file without row groups. The keys stay
// default ids, and the four unsigned fields are checked through one sum, which is zero when all of
// them are. A declared property still gets its statistics entry, with no nulls and no bounds.
TEST(NodeFileWriter, ZeroRows) {
  auto s = write_ok(person({prop("a", K::Int64)}), {});
  EXPECT_EQ(s.row_count, 0u);
  EXPECT_EQ(s.tombstone_count, 0u);
  EXPECT_EQ(s.min_key, NodeId());
  EXPECT_EQ(s.max_key, NodeId());
  EXPECT_EQ(s.min_lsn + s.max_lsn + s.schema_version_min + s.schema_version_max, 0u);
  ASSERT_EQ(s.property_stats.size(), 1u);
  EXPECT_EQ(s.property_stats[0], (PropertyColumnStats{"prop_a", 0, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(s.bloom);
  EXPECT_TRUE(row_groups(s.file_bytes).empty());
}

// The second argument of tomb_row is the lsn, so the range is 4 to 9. A tombstone counts as a null
// in each property column, the vector column included, and has schema version 0. With no value
// seen, a column has neither bounds nor a sketch.
TEST(NodeFileWriter, OnlyTombstones) {
  auto s = write_ok(person({prop("a", K::Int64), prop("v", DataType::float_vector(2))}),
                    {tomb_row(nid(1), 4), tomb_row(nid(2), 9)});
  EXPECT_EQ(s.row_count, 2u);
  EXPECT_EQ(s.tombstone_count, 2u);
  EXPECT_EQ(s.min_lsn, 4u);
  EXPECT_EQ(s.max_lsn, 9u);
  EXPECT_EQ(s.schema_version_min, 0u);
  EXPECT_EQ(s.schema_version_max, 0u);
  EXPECT_EQ(s.min_key, nid(1));
  EXPECT_EQ(s.max_key, nid(2));
  for (const auto& st : s.property_stats) {
    EXPECT_EQ(st.null_count, 2u) << st.name;
    EXPECT_FALSE(st.min || st.max || st.ndv_estimate) << st.name;
  }
}

TEST(NodeFileWriter, PropertyStatistics) {
  // The order of the properties here fixes the indexes into property_stats used below: name is 0,
  // age 1, doc 2, v 3 and w 4.
  const LabelDef label = person({prop("name", K::Utf8), prop("age", K::Int32), prop("doc", K::Json),
                                 prop("v", DataType::float_vector(2)), prop("w", K::Float64)});
  // The numbers after the properties are lsn and schema version: 3 and 2 for the first row, 5 and
  // 7 for the second. Row 2 leaves out doc, v and w, which makes them null there. doc is given the
  // integer 2 and is stored as the JSON text "2", hence the one-byte bound checked below.
  auto s = write_ok(label, {
                               live_row(nid(1), {{"name", PV::str("b")}, {"age", PV::i64(30)}, {"doc", PV::i64(2)},
                                                 {"v", PV::vec({1, 2})}, {"w", PV::f64(std::nan(""))}},
                                        3, 2),
                               live_row(nid(2), {{"name", PV::str("a")}, {"age", PV::i64(-5)}}, 5, 7),
                               tomb_row(nid(3), 4),
                           });
  EXPECT_EQ(s.schema_version_min, 0u);  // the tombstone counts with 0
  EXPECT_EQ(s.schema_version_max, 7u);
  EXPECT_EQ(s.min_lsn, 3u);
  EXPECT_EQ(s.max_lsn, 5u);
  ASSERT_EQ(s.property_stats.size(), 5u);
  const auto& name = s.property_stats[0];
  EXPECT_EQ(name.name, "prop_name");
  // Both live rows have a name, so the single null comes from the tombstone.
  EXPECT_EQ(name.null_count, 1u);
  EXPECT_EQ(name.min, StatScalar::utf8("a"));
  EXPECT_EQ(name.max, StatScalar::utf8("b"));
  ASSERT_TRUE(name.ndv_estimate);
  auto sketch = HllSketch::decode(std::span<const uint8_t>(*name.ndv_estimate));
  ASSERT_TRUE(sketch.ok());
  // A sketch only estimates, so the two distinct names are checked with a tolerance of 0.5 and not
  // for equality.
  EXPECT_NEAR(sketch->estimate(), 2.0, 0.5);
  // The values were passed in as 64-bit integers, but the bounds take the column's Int32 kind and
  // compare signed, which puts -5 below 30.
  EXPECT_EQ(s.property_stats[1].min, StatScalar::int32(-5));
  EXPECT_EQ(s.property_stats[1].max, StatScalar::int32(30));
  // Json: texts as Binary, no sketch.
  EXPECT_EQ(s.property_stats[2].min, StatScalar::binary({'2'}));
  EXPECT_FALSE(s.property_stats[2].ndv_estimate);
  // Vector: nulls counted per row, no bounds, no sketch.
  EXPECT_EQ(s.property_stats[3], (PropertyColumnStats{"prop_v", 2, std::nullopt, std::nullopt, std::nullopt}));
  // NaN only: no bounds.
  EXPECT_FALSE(s.property_stats[4].min || s.property_stats[4].max);
}

// Bounds longer than the statistics may hold are left out; the file and its
// footer read back.
TEST(NodeFileWriter, LongBoundsAreLeftOut) {
  // The two texts sit on either side of the limit: one of exactly kNodeMaxStatisticBytes is kept
  // as a bound, one byte more is not. The letters choose which bound is tested, since a run of 'a'
  // sorts below "b" and a run of 'z' above it.
  const std::string fits(kNodeMaxStatisticBytes, 'a');
  const std::string too_long(kNodeMaxStatisticBytes + 1, 'z');
  const LabelDef label = person({prop("s", K::Utf8)});
  auto kept = write_ok(label, {live_row(nid(1), {{"s", PV::str(fits)}}), live_row(nid(2), {{"s", PV::str("b")}})});
  EXPECT_EQ(kept.property_stats[0].min, StatScalar::utf8(fits));
  EXPECT_EQ(kept.property_stats[0].max, StatScalar::utf8("b"));
  auto s = write_ok(label, {live_row(nid(1), {{"s", PV::str("b")}}), live_row(nid(2), {{"s", PV::str(too_long)}})});
  EXPECT_FALSE(s.property_stats[0].max);
  // A missing bound does not mean missing values: the null count stays 0, and the lookup below
  // returns the long text whole.
  EXPECT_EQ(s.property_stats[0].null_count, 0u);
  auto reader = open_node_sst(s.file_bytes, label);
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  auto found = lookup_node_sst(*reader, label.properties, nid(2), "Person");
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  EXPECT_EQ(found->view->properties.at("s"), PV::str(too_long));
}

// 131073 rows: two row groups; the minima of s are b then a, the maxima of t
// are b then c.
TEST(NodeFileWriter, RowGroupsAndStatisticsAcrossThem) {
  std::vector<NodeSstRow> rows;
  const int64_t n = kNodeRowGroupRows + 1;
  rows.reserve(n);
  // Fills the first row group exactly, with ids 0 to 131071. The last row takes id 131073, leaving
  // a gap of one, which is fine because ids need only ascend.
  for (int64_t i = 0; i + 1 < n; ++i) rows.push_back(live_row(nid(i), {{"s", PV::str("b")}, {"t", PV::str("b")}}));
  // This row is alone in the second group and holds the new minimum of s, the new maximum of t and
  // the only value of u. Bounds taken from just one group would be wrong for s or t, and u must
  // get its bounds although the first group has none for it.
  rows.push_back(live_row(nid(n), {{"s", PV::str("a")}, {"t", PV::str("c")}, {"u", PV::i64(1)}}));
  auto s = write_ok(person({prop("s", K::Utf8), prop("t", K::Utf8), prop("u", K::Int64)}), rows);
  EXPECT_EQ(row_groups(s.file_bytes), (std::vector<int64_t>{kNodeRowGroupRows, 1}));
  EXPECT_EQ(s.property_stats[0].min, StatScalar::utf8("a"));
  EXPECT_EQ(s.property_stats[0].max, StatScalar::utf8("b"));
  EXPECT_EQ(s.property_stats[1].min, StatScalar::utf8("b"));
  EXPECT_EQ(s.property_stats[1].max, StatScalar::utf8("c"));
  EXPECT_EQ(s.property_stats[2].null_count, static_cast<uint64_t>(kNodeRowGroupRows));
  EXPECT_EQ(s.property_stats[2].min, StatScalar::int64(1));
  // Large enough for a bloom filter over every id.
  ASSERT_GE(s.file_bytes.size(), kNodeBloomMinFileBytes);
  ASSERT_TRUE(s.bloom);
  // One key per row, so the count equals n. A bloom filter may report an absent key as present but
  // not the reverse, which is why only a stored id is probed.
  EXPECT_EQ(s.bloom->key_count(), static_cast<uint64_t>(n));
  EXPECT_TRUE(s.bloom->may_contain(std::span<const uint8_t, 16>(nid(77).data(), 16)));
}

// Each row group is built as a batch of its own, so what one text column
// can hold (32-bit offsets) bounds a row group, not a whole flush. A smaller
// row-group size shows the parts: every count, range and statistic covers
// all of them, the order is checked across their borders, and every row
// reads back.
TEST(NodeFileWriter, OneBatchPerRowGroup) {
  const LabelDef label = person({prop("s", K::Utf8), prop("v", DataType::float_vector(2))});
  std::vector<NodeSstRow> rows;
  for (uint64_t i = 1; i <= 10; ++i) {
    PropertyMap props{{"s", PV::str(std::string(i, 'x'))}, {"extra", PV::i64(static_cast<int64_t>(i))}};
    if (i % 3 != 0) props.emplace("v", PV::vec({1.0f, static_cast<float>(i)}));
    // Row 5 is a tombstone whose lsn, 50, is above all the others, so the maximum comes from the
    // middle group. The live rows use their number as lsn and i % 4 as schema version, giving
    // versions from 0 to 3 spread over the groups.
    rows.push_back(i == 5 ? tomb_row(nid(i), 50) : live_row(nid(i), props, i, i % 4));
  }
  const NodeSstSummary whole = write_ok(label, rows);
  auto parts_r = write_node_sst(label, rows, 4);
  ASSERT_TRUE(parts_r.ok()) << parts_r.error().to_string();
  const NodeSstSummary& parts = *parts_r;
  EXPECT_EQ(row_groups(parts.file_bytes), (std::vector<int64_t>{4, 4, 2}));
  EXPECT_EQ(parts.row_count, 10u);
  EXPECT_EQ(parts.tombstone_count, 1u);
  EXPECT_EQ(parts.min_key, nid(1));
  EXPECT_EQ(parts.max_key, nid(10));
  EXPECT_EQ(parts.min_lsn, whole.min_lsn);
  EXPECT_EQ(parts.max_lsn, 50u);
  EXPECT_EQ(parts.schema_version_min, whole.schema_version_min);
  EXPECT_EQ(parts.schema_version_max, whole.schema_version_max);
  ASSERT_EQ(parts.property_stats.size(), 2u);
  // Compares the whole entry with the one from a single group, so the bounds, nulls and sketch
  // must not depend on where the rows are split.
  EXPECT_EQ(parts.property_stats[0], whole.property_stats[0]);
  EXPECT_EQ(parts.property_stats[1].null_count, 4u);  // rows 3, 6, 9 and the tombstone
  EXPECT_EQ(parts.property_stats[1], whole.property_stats[1]);

  auto reader = open_node_sst(parts.file_bytes, label);
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  auto scanned = scan_node_sst(*reader, {}, std::nullopt);
  ASSERT_TRUE(scanned.ok());
  int64_t total = 0;
  for (const auto& b : *scanned) total += b->num_rows();
  EXPECT_EQ(total, 10);
  for (uint64_t i = 1; i <= 10; ++i) {
    // Each id is looked up in both files and must give the same kind, lsn and view. Row 5 is
    // included, so a tombstone is found as such in either layout.
    auto got = lookup_node_sst(*reader, label.properties, nid(i), "Person");
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    auto want = lookup_node_sst(*open_node_sst(whole.file_bytes, label), label.properties, nid(i), "Person");
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(got->kind, want->kind);
    EXPECT_EQ(got->lsn, want->lsn);
    EXPECT_EQ(got->view, want->view);
  }

  // Ids out of order across a border between parts fail at the global row.
  std::swap(rows[3], rows[4]);
  // After the swap the ids run 1, 2, 3, 5 in the first part and 4, 6, 7, 8 in the second. Each
  // part is ascending by itself, so only a comparison of row 4 with the last row of the part
  // before finds the fault.
  auto bad = write_node_sst(label, rows, 4);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().to_string().find("at row 4"), std::string::npos) << bad.error().to_string();
}

// A point lookup that meets a dictionary-coded page reads the chunk's whole
// dictionary: node_id and lsn, whose values do not repeat, keep none, and
// no dictionary grows much past its limit (the rest of its chunk is plain),
// while a column of few values keeps its dictionary for every page.
TEST(NodeFileWriter, DictionariesStaySmall) {
  const LabelDef label = person({prop("name", K::Utf8), prop("age", K::Int64), prop("score", K::Float64)});
  std::vector<NodeSstRow> rows;
  for (int64_t i = 0; i < kNodeRowGroupRows; ++i) {
    // Names, scores, ids and lsns are all distinct, while age cycles through 100 values. That
    // gives both kinds of column: some whose dictionary would keep growing and one whose
    // dictionary stays tiny.
    rows.push_back(live_row(nid(static_cast<uint64_t>(i)),
                            {{"name", PV::str("person-" + std::to_string(i))},
                             {"age", PV::i64(i % 100)},
                             {"score", PV::f64(static_cast<double>(i) * 0.37)}},
                            1000 + static_cast<uint64_t>(i)));
  }
  const NodeSstSummary s = write_ok(label, rows);
  auto buffer = std::make_shared<arrow::Buffer>(s.file_bytes.data(), static_cast<int64_t>(s.file_bytes.size()));
  auto file = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(buffer));
  // Exactly kNodeRowGroupRows rows fit in one group, so looking at group 0 covers the whole file.
  ASSERT_EQ(file->metadata()->num_row_groups(), 1);
  auto group = file->RowGroup(0);
  const parquet::SchemaDescriptor& leaves = *file->metadata()->schema();
  for (int c = 0; c < leaves.num_columns(); ++c) {
    const std::string name = leaves.Column(c)->name();
    SCOPED_TRACE(name);
    auto pages = group->GetColumnPageReader(c);
    // In a Parquet column chunk the dictionary page, if there is one, comes before the data pages,
    // so the first page tells whether the column has a dictionary.
    std::shared_ptr<parquet::Page> page = pages->NextPage();
    ASSERT_TRUE(page);
    const bool dictionary = page->type() == parquet::PageType::DICTIONARY_PAGE;
    if (name == kNodeIdColumn || name == kLsnColumn) {
      EXPECT_FALSE(dictionary);
    }
    if (dictionary) {
      // The factor of two allows for overshoot, as the limit is not a hard cap on the size.
      EXPECT_LE(static_cast<const parquet::DictionaryPage&>(*page).size(), 2 * kNodeDictionaryPageBytes);
    }
    if (name != "prop_age") continue;
    ASSERT_TRUE(dictionary);
    int data_pages = 0;
    // The page reader only moves forward and the dictionary page is already taken, so the rest are
    // data pages. One that was not RLE_DICTIONARY would mean the writer had fallen back to plain
    // encoding.
    while ((page = pages->NextPage())) {
      ASSERT_EQ(page->type(), parquet::PageType::DATA_PAGE_V2);
      EXPECT_EQ(static_cast<const parquet::DataPageV2&>(*page).encoding(), parquet::Encoding::RLE_DICTIONARY);
      ++data_pages;
    }
    // With a single data page the loop could not show that the dictionary stays in use on later
    // pages.
    EXPECT_GT(data_pages, 1);
  }
}

// The lower side of the bloom threshold: a file under kNodeBloomMinFileBytes carries no filter
// even though it has a key.
TEST(NodeFileWriter, SmallFileHasNoBloom) {
  auto s = write_ok(person({}), {tomb_row(nid(1))});
  EXPECT_LT(s.file_bytes.size(), kNodeBloomMinFileBytes);
  EXPECT_FALSE(s.bloom);
}

}  // namespace
}  // namespace zorbel
