/*
 * Checks how rows of property maps become one Arrow record batch. Each test encodes its rows,
 * passes them through build with a list of declared properties, and reads the resulting cells by
 * position. The fixed columns node_id, tombstone and lsn sit at 0 to 2, the declared properties
 * follow from 3 in declaration order, and the overflow text and the schema version come last, so
 * with n properties the overflow is column 3 + n. A value ends up in its typed column or in the
 * overflow object, and an undecodable record makes the build fail.
 */
#include "storage/sst/nodes_builder.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>

#include "sst/node_file_test_util.h"
#include "storage/sst/nodes_layout.h"

namespace zorbel {
namespace {

using testing::live_row;
using testing::nid;
using testing::prop;
using testing::tomb_row;
using K = DataType::Kind;
using PV = PropertyValue;

// The schema and the builder get the same property list, so column 3 + i belongs to props[i]. The
// hard-coded column numbers and casts in the tests rest on that.
StorageResult<std::shared_ptr<arrow::RecordBatch>> build(const std::vector<PropertyDef>& props,
                                                         const std::vector<NodeSstRow>& rows) {
  return build_node_batch(node_sst_schema(props), props, rows);
}

// One live row holding `value` under "p", declared as `type`.
StorageResult<std::shared_ptr<arrow::RecordBatch>> build_one(DataType type, PV value) {
  return build({prop("p", type)}, {live_row(nid(1), {{"p", std::move(value)}})});
}

TEST(NodeBatchBuilder, NoRowsGiveEveryColumn) {
  auto b = build({prop("a", K::Int64)}, {});
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  EXPECT_EQ((*b)->num_rows(), 0);
  // Three leading columns, one property and two trailing ones make 3 + 1 + 2 = 6, even when there
  // is no row to fill them.
  EXPECT_EQ((*b)->num_columns(), 6);
}

TEST(NodeBatchBuilder, TombstoneAndEmptyRecordRows) {
  const std::vector<PropertyDef> props = {prop("a", K::Int64), prop("v", DataType::float_vector(2))};
  auto b = build(props, {tomb_row(nid(1), 7), live_row(nid(2), {}, 8, 5)});
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  const auto& batch = **b;
  EXPECT_TRUE(static_cast<const arrow::BooleanArray&>(*batch.column(1)).Value(0));
  EXPECT_FALSE(static_cast<const arrow::BooleanArray&>(*batch.column(1)).Value(1));
  EXPECT_EQ(static_cast<const arrow::UInt64Array&>(*batch.column(2)).Value(0), 7u);
  // Columns 3 and 4 are the properties and 5 is the overflow. A live row without properties has a
  // null overflow, not an empty object, so it looks just like a tombstone here and the tombstone
  // flag alone tells them apart.
  for (int c : {3, 4, 5}) {
    EXPECT_TRUE(batch.column(c)->IsNull(0)) << c;
    EXPECT_TRUE(batch.column(c)->IsNull(1)) << c;
  }
  // The schema version column is not nullable, so the tombstone gets 0 while the live row keeps
  // the 5 it was written with.
  const auto& sv = static_cast<const arrow::UInt64Array&>(*batch.column(6));
  EXPECT_EQ(sv.Value(0), 0u);
  EXPECT_EQ(sv.Value(1), 5u);
  // A null vector still takes dim elements of 0.0 in the child.
  const auto& vec = static_cast<const arrow::FixedSizeListArray&>(*batch.column(4));
  // Two rows of dimension 2 give 2 * 2 = 4 child floats although both vectors are null. Row r must
  // start at r * 2 in the child, which fails if null rows add nothing.
  ASSERT_EQ(vec.values()->length(), 4);
  EXPECT_EQ(static_cast<const arrow::FloatArray&>(*vec.values()).Value(3), 0.0f);
  EXPECT_TRUE(vec.type()->Equals(node_property_arrow_type(DataType::float_vector(2))));
}

TEST(NodeBatchBuilder, UndeclaredPropertiesGoToOverflowInNameOrder) {
  auto b = build({prop("name", K::Utf8), prop("gone", K::Int64)},
                 {live_row(nid(1), {{"b", PV::boolean(true)}, {"name", PV::str("x")}, {"a", PV::i64(1)},
                                    {"gone", PV::null()}})});
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  EXPECT_EQ(static_cast<const arrow::StringArray&>(*(*b)->column(3)).GetString(0), "x");
  // A stored Null stays a value: its cell is null and the overflow holds it.
  EXPECT_TRUE((*b)->column(4)->IsNull(0));
  // The name property is missing from the text because its column took it. The other three are
  // sorted by name, whatever order the map was written in.
  EXPECT_EQ(static_cast<const arrow::StringArray&>(*(*b)->column(5)).GetString(0),
            R"({"a":1,"b":true,"gone":null})");
}

TEST(NodeBatchBuilder, AcceptedConversions) {
  struct Case {
    DataType type;
    PV value;
    std::string stored;  // the cell's Arrow text form
  };
  // The limits are part of the rule: -2147483648 is the smallest Int32 and still fits, and 1e-50
  // is too small for a float and becomes 0 instead of being refused. Plain integers count as days
  // for Date32 and as microseconds for timestamps, so 1000000 is one second after the epoch. Json
  // cells hold encoded text, hence the quotes around a.
  const std::vector<Case> cases = {
      {K::Int32, PV::i64(-2147483648LL), "-2147483648"},
      {K::Float32, PV::f64(1e-50), "0"},
      {K::Float32, PV::f64(1.5), "1.5"},
      {K::Date32, PV::i64(19000), "2022-01-08"},
      {K::Date32, PV::date(19000), "2022-01-08"},
      {K::TimestampMicrosUtc, PV::i64(1000000), "1970-01-01 00:00:01.000000Z"},
      {K::TimestampMicrosUtc, PV::datetime(1000000), "1970-01-01 00:00:01.000000Z"},
      {K::Json, PV::str("a"), "\"a\""},
      {K::Json, PV::map({{"k", PV::date(3)}}), R"({"$map":{"k":{"$date":3}}})"},
      {K::Binary, PV::bytes({1, 2}), "\x01\x02"},
  };
  for (const Case& c : cases) {
    auto b = build_one(c.type, c.value);
    ASSERT_TRUE(b.ok()) << c.value.debug_string() << ": " << b.error().to_string();
    auto scalar = (*b)->column(3)->GetScalar(0).ValueOrDie();
    EXPECT_EQ(scalar->ToString(), c.stored) << c.value.debug_string();
  }
}

// A value the declared type does not take never fails the build: its cell
// is null and the value goes into the overflow object, as a record written
// with plain values and as one the builder decodes (a string with an
// escape, a vector).
TEST(NodeBatchBuilder, ValuesTheColumnDoesNotTakeGoToOverflow) {
  struct Case {
    DataType type;
    PV value;
    std::string overflow;
  };
  // A value is refused when it is one past the range (2147483648), too large for a finite float
  // (1e39), of another kind even if the number would be exact (3 for Float64, 3.0 for Int64), or
  // of another dimension. The overflow keeps the value's own kind, so 3 and 3.0 stay distinct.
  const std::vector<Case> cases = {
      {K::Int32, PV::i64(2147483648LL), R"({"p":2147483648})"},
      {K::Float32, PV::f64(1e39), R"({"p":1e+39})"},
      {K::Float64, PV::i64(3), R"({"p":3})"},
      {K::Int64, PV::f64(3.0), R"({"p":3.0})"},
      {K::Int64, PV::str("a\"b"), R"({"p":"a\"b"})"},
      {K::Utf8, PV::boolean(true), R"({"p":true})"},
      {K::Date32, PV::i64(1LL << 40), R"({"p":1099511627776})"},
      {DataType::float_vector(3), PV::vec({1, 2}), R"({"p":[1.0,2.0]})"},
      {DataType::float_vector(3), PV::str("x"), R"({"p":"x"})"},
      {K::Json, PV::null(), R"({"p":null})"},
  };
  for (const Case& c : cases) {
    // The second property q shows that refusing p leaves the rest of the row in place. It also
    // moves the overflow to column 5.
    auto b = build({prop("p", c.type), prop("q", K::Int64)},
                   {live_row(nid(1), {{"p", c.value}, {"q", PV::i64(5)}})});
    ASSERT_TRUE(b.ok()) << c.value.debug_string() << ": " << b.error().to_string();
    EXPECT_TRUE((*b)->column(3)->IsNull(0)) << c.value.debug_string();
    EXPECT_EQ(static_cast<const arrow::Int64Array&>(*(*b)->column(4)).Value(0), 5) << c.value.debug_string();
    EXPECT_EQ(static_cast<const arrow::StringArray&>(*(*b)->column(5)).GetString(0), c.overflow)
        << c.value.debug_string();
  }
}

// Records written with plain values and records the builder decodes place
// their values alike: in the columns that take them, the rest in overflow.
TEST(NodeBatchBuilder, PlainAndDecodedRecordsPlaceValuesAlike) {
  const std::vector<PropertyDef> props = {prop("f", K::Float64), prop("n", K::Int64), prop("s", K::Utf8),
                                          prop("t", K::Bool), prop("v", DataType::float_vector(2))};
  // Row 1 has an escaped string (the tab) and a vector, so it needs decoding; the other rows are
  // plain. Row 2 gives f an integer and n a float, so both declared columns refuse their value.
  const std::vector<NodeSstRow> rows = {
      live_row(nid(1), {{"f", PV::f64(0.5)}, {"n", PV::i64(-7)}, {"s", PV::str("plain")}, {"t", PV::boolean(false)}}),
      live_row(nid(2), {{"f", PV::f64(1.25)}, {"n", PV::i64(8)}, {"s", PV::str("tab\there")},
                        {"v", PV::vec({1.5f, 2})}, {"x", PV::date(3)}}),
      live_row(nid(3), {{"f", PV::i64(2)}, {"n", PV::f64(2.5)}, {"x", PV::i64(1)}}),
      live_row(nid(4), {{"x", PV::str("only undeclared")}}),
  };
  auto b = build(props, rows);
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  const auto& batch = **b;
  auto cell = [&](int column, int64_t row) {
    return batch.column(column)->IsNull(row) ? std::string("null")
                                             : batch.column(column)->GetScalar(row).ValueOrDie()->ToString();
  };
  EXPECT_EQ(cell(3, 0), "0.5");
  EXPECT_EQ(cell(4, 0), "-7");
  EXPECT_EQ(cell(5, 0), "plain");
  EXPECT_EQ(cell(6, 0), "false");
  EXPECT_EQ(cell(7, 0), "null");
  EXPECT_EQ(cell(8, 0), "null");
  EXPECT_EQ(cell(3, 1), "1.25");
  EXPECT_EQ(cell(5, 1), "tab\there");
  const auto& vectors = static_cast<const arrow::FixedSizeListArray&>(*batch.column(7));
  const auto& floats = static_cast<const arrow::FloatArray&>(*vectors.values());
  // All vectors share one flat float array. Row 1 starts at offset 1 * 2 = 2, behind the two slots
  // that the null vector of row 0 still takes up.
  EXPECT_EQ(floats.Value(vectors.value_offset(1)), 1.5f);
  EXPECT_EQ(floats.Value(vectors.value_offset(1) + 1), 2.0f);
  EXPECT_EQ(cell(8, 1), R"({"x":{"$date":3}})");
  EXPECT_EQ(cell(3, 2), "null");
  EXPECT_EQ(cell(4, 2), "null");
  // The two refused values join the undeclared x in a single object, again in name order.
  EXPECT_EQ(cell(8, 2), R"({"f":2,"n":2.5,"x":1})");
  EXPECT_EQ(cell(8, 3), R"({"x":"only undeclared"})");
}

// A name declared twice takes a value into both columns only when both
// take it; otherwise the value goes into the overflow.
TEST(NodeBatchBuilder, NameDeclaredTwice) {
  const std::vector<PropertyDef> props = {prop("p", K::Int64), prop("p", K::Json)};
  // The integer 4 suits both Int64 and Json, so both cells are set and the overflow stays null.
  // The string suits Json but not Int64, so neither cell is set; filling Json alone would store
  // the value twice, in the column and in the overflow.
  auto b = build(props, {live_row(nid(1), {{"p", PV::i64(4)}}), live_row(nid(2), {{"p", PV::str("s")}})});
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  const auto& batch = **b;
  EXPECT_EQ(static_cast<const arrow::Int64Array&>(*batch.column(3)).Value(0), 4);
  EXPECT_EQ(static_cast<const arrow::StringArray&>(*batch.column(4)).GetString(0), "4");
  EXPECT_TRUE(batch.column(5)->IsNull(0));
  EXPECT_TRUE(batch.column(3)->IsNull(1));
  EXPECT_TRUE(batch.column(4)->IsNull(1));
  EXPECT_EQ(static_cast<const arrow::StringArray&>(*batch.column(5)).GetString(1), R"({"p":"s"})");
}

TEST(NodeBatchBuilder, UndecodableRecordIsAJsonError) {
  // The row is put together directly because live_row encodes a well-formed record. A refused
  // value has the overflow to go to, but a record that cannot be parsed has no values to place.
  auto b = build({}, {NodeSstRow{Bytes::copy_of("{not json"), nid(1), 1}});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind(), StorageError::Kind::Json);
}

}  // namespace
}  // namespace zorbel
