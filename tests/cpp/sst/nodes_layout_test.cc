/*
 * Checks the Arrow schema of a node file: which fixed columns it has, where the declared
 * properties go between them, and which Arrow type each property kind maps to. The tests build
 * schemas from property lists alone, without rows.
 */
#include "storage/sst/nodes_layout.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "sst/node_file_test_util.h"

namespace zorbel {
namespace {

using testing::prop;

// Keeps schema order, so comparing the result checks the column order as well as the names.
std::vector<std::string> names(const arrow::Schema& s) {
  std::vector<std::string> out;
  for (const auto& f : s.fields()) out.push_back(f->name());
  return out;
}

TEST(NodeSstSchema, FiveFixedColumnsWithoutDeclarations) {
  auto s = node_sst_schema({});
  EXPECT_EQ(names(*s), (std::vector<std::string>{"node_id", "tombstone", "lsn", "__overflow_json", "__schema_version"}));
  EXPECT_TRUE(s->field(0)->type()->Equals(arrow::fixed_size_binary(16)));
  EXPECT_FALSE(s->field(0)->nullable());
  EXPECT_FALSE(s->field(1)->nullable());
  EXPECT_TRUE(s->field(2)->type()->Equals(arrow::uint64()));
  EXPECT_TRUE(s->field(3)->nullable());
  EXPECT_FALSE(s->field(4)->nullable());
  EXPECT_EQ(s->metadata(), nullptr);
}

TEST(NodeSstSchema, PropertyTypesInDeclarationOrder) {
  using K = DataType::Kind;
  struct Case {
    DataType type;
    std::shared_ptr<arrow::DataType> arrow;
  };
  // Json and Utf8 map to the same Arrow type, so a reader needs the declared type to know whether
  // a text cell must be decoded.
  const std::vector<Case> cases = {
      {K::Bool, arrow::boolean()},
      {K::Int32, arrow::int32()},
      {K::Int64, arrow::int64()},
      {K::Float32, arrow::float32()},
      {K::Float64, arrow::float64()},
      {K::Utf8, arrow::utf8()},
      {K::LargeUtf8, arrow::large_utf8()},
      {K::Binary, arrow::binary()},
      {K::Date32, arrow::date32()},
      {K::TimestampMicrosUtc, arrow::timestamp(arrow::TimeUnit::MICRO, "UTC")},
      {DataType::float_vector(3), arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), 3)},
      {K::Json, arrow::utf8()},
  };
  std::vector<PropertyDef> props;
  for (size_t i = 0; i < cases.size(); ++i) {
    PropertyDef p = prop("p" + std::to_string(i), cases[i].type);
    p.nullable = false;  // declared not nullable: the column still is
    props.push_back(p);
  }
  auto s = node_sst_schema(props);
  ASSERT_EQ(s->num_fields(), static_cast<int>(cases.size()) + 5);
  // Properties start at 3, behind node_id, tombstone and lsn.
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& f = s->field(static_cast<int>(i) + 3);
    EXPECT_EQ(f->name(), "prop_p" + std::to_string(i));
    // Tombstones and values sent to the overflow leave null cells, so a property column must
    // accept nulls even when its declaration does not.
    EXPECT_TRUE(f->nullable());
    EXPECT_TRUE(f->type()->Equals(*cases[i].arrow)) << f->ToString();
  }
  // Built twice from the same declarations: equal field for field, the
  // vector's element field included.
  EXPECT_TRUE(node_sst_schema(props)->Equals(*s, true));
  // The vector is case 10, so its field is 10 + 3 = 13.
  const auto& list = static_cast<const arrow::FixedSizeListType&>(*s->field(13)->type());
  EXPECT_EQ(list.value_field()->name(), "item");
  EXPECT_FALSE(list.value_field()->nullable());
}

}  // namespace
}  // namespace zorbel
