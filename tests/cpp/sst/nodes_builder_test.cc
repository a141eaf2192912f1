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
  for (int c : {3, 4, 5}) {
    EXPECT_TRUE(batch.column(c)->IsNull(0)) << c;
    EXPECT_TRUE(batch.column(c)->IsNull(1)) << c;
  }
  const auto& sv = static_cast<const arrow::UInt64Array&>(*batch.column(6));
  EXPECT_EQ(sv.Value(0), 0u);
  EXPECT_EQ(sv.Value(1), 5u);
  // A null vector still takes dim elements of 0.0 in the child.
  const auto& vec = static_cast<const arrow::FixedSizeListArray&>(*batch.column(4));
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
  EXPECT_TRUE((*b)->column(4)->IsNull(0));  // a declared Null is a null cell, not overflow
  EXPECT_EQ(static_cast<const arrow::StringArray&>(*(*b)->column(5)).GetString(0), R"({"a":1,"b":true})");
}

TEST(NodeBatchBuilder, AcceptedConversions) {
  struct Case {
    DataType type;
    PV value;
    std::string stored;  // the cell's Arrow text form
  };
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

TEST(NodeBatchBuilder, RefusedValues) {
  struct Case {
    DataType type;
    PV value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {K::Int32, PV::i64(2147483648LL), "invariant violation: property 'p' i64=2147483648 does not fit Int32"},
      {K::Float32, PV::f64(1e39),
       "invariant violation: property 'p' f64=1000000000000000000000000000000000000000 overflows Float32"},
      {K::Float64, PV::i64(3), "invariant violation: property 'p' value I64(3) does not match declared type Float64"},
      {K::Int64, PV::f64(3.0), "invariant violation: property 'p' value F64(3.0) does not match declared type Int64"},
      {K::Date32, PV::i64(1LL << 40), "invariant violation: property 'p' date i64=1099511627776 does not fit i32"},
      {DataType::float_vector(3), PV::vec({1, 2}),
       "invariant violation: property 'p' float vector dim=2 != declared 3"},
      {DataType::float_vector(3), PV::str("x"),
       "invariant violation: property 'p' value Str(\"x\") does not match declared type FloatVector"},
  };
  for (const Case& c : cases) {
    auto b = build_one(c.type, c.value);
    ASSERT_FALSE(b.ok()) << c.value.debug_string();
    EXPECT_EQ(b.error().to_string(), c.message);
  }
}

TEST(NodeBatchBuilder, UndecodableRecordIsAJsonError) {
  auto b = build({}, {NodeSstRow{Bytes::copy_of("{not json"), nid(1), 1}});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind(), StorageError::Kind::Json);
}

TEST(NodeBatchBuilder, PlainDecimalText) {
  EXPECT_EQ(plain_decimal_text(0.5), "0.5");
  EXPECT_EQ(plain_decimal_text(-1e39), "-1000000000000000000000000000000000000000");
  EXPECT_EQ(plain_decimal_text(6.8056473384187693e38), "680564733841877000000000000000000000000");
  EXPECT_EQ(plain_decimal_text(1.25e-7), "0.000000125");
  EXPECT_EQ(plain_decimal_text(12.5), "12.5");
  EXPECT_EQ(plain_decimal_text(0.0), "0");
}

}  // namespace
}  // namespace zorbel
