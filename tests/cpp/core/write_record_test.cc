/*
 * Checks the JSON form of node and edge write records. The encoder writes compact text with sorted
 * properties and refuses an infinite vector element or too deep a nesting. The decoder is looser,
 * taking unknown fields, missing fields and a positional array form. Error texts are compared
 * whole, position included, so a change in wording or in column counting fails here.
 */
#include "core/write_record.h"

#include <gtest/gtest.h>

namespace zorbel {
namespace {

using PV = PropertyValue;

// Builds the text by hand, since the encoder refuses the depth that is tested. The innermost list
// is empty, and each level opens with 10 characters.
std::string Nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{\"$list\":[";
  for (int i = 0; i < levels; ++i) text += "]}";
  return text;
}

TEST(WriteRecord, EncodesCompactWithSortedProperties) {
  EXPECT_EQ(encode_write_record(NodeWriteRecord{})->view(), "{\"properties\":{},\"schema_version\":0}");
  EdgeWriteRecord edge;
  // "since" goes in before "a", yet the text must list "a" first.
  edge.properties.emplace("since", PV::date(19000));
  edge.properties.emplace("a", PV::f64(1.0));
  // The largest u64, which a double can't hold exactly, must come out digit for digit.
  edge.schema_version = 18446744073709551615ull;
  EXPECT_EQ(encode_write_record(edge)->view(),
            "{\"properties\":{\"a\":1.0,\"since\":{\"$date\":19000}},\"schema_version\":18446744073709551615}");

  NodeWriteRecord node;
  node.properties.emplace("name", PV::str("Ada"));
  node.properties.emplace("tags", PV::list({PV::str("x"), PV::bytes({1})}));
  node.properties.emplace("emb", PV::vec({0.1f, -2.0f}));
  node.schema_version = 4;
  auto bytes = encode_write_record(node);
  ASSERT_TRUE(bytes.ok());
  auto back = decode_node_write_record(bytes->view());
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, node);
}

TEST(WriteRecord, RefusesPropertiesThatWouldNotReadBack) {
  NodeWriteRecord nan;
  nan.properties.emplace("v", PV::vec({std::numeric_limits<float>::infinity()}));
  auto err = encode_write_record(nan);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().to_string(), "json error: property 'v' holds a float vector with a NaN or infinite element");

  // Inside a record, 62 nested list levels are the most the reader accepts.
  auto nested = [](int levels) {
    PV v = PV::list({});
    // Starts at 1 because the empty list above is already the first level.
    for (int i = 1; i < levels; ++i) v = PV::list({v});
    NodeWriteRecord r;
    r.properties.emplace("x", v);
    return r;
  };
  auto ok = encode_write_record(nested(62));
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(decode_node_write_record(ok->view()).ok());
  EXPECT_FALSE(encode_write_record(nested(63)).ok());
  auto refused = decode_node_write_record("{\"properties\":{\"x\":" + Nested(63) + "}}");
  ASSERT_FALSE(refused.ok());
  // A list level opens an object and an array, so with the record and its property map 62 levels
  // reach depth 126, and 63 reach 128. The text before the first level is 19 characters, so column
  // 649 = 19 + 63 * 10 is the opening bracket of the 63rd list.
  EXPECT_EQ(refused.error().to_string(), "json error: recursion limit exceeded at line 1 column 649");
}

// Columns count from 1: in the duplicate `properties` row, column 29 is the closing quote of the
// second name. In the array form the first element is the properties and the second the version.
// 2147483648 is one above the i32 maximum.
TEST(WriteRecord, DecodingTable) {
  struct Case {
    std::string text;
    std::string want;  // "properties|version" or the error's display text
  } cases[] = {
      {"{}", "{}|0"},
      {" {} \n", "{}|0"},
      {"{\"schema_version\":3,\"other\":[1,2]}", "{}|3"},
      {"{\"schema_version\":3,\"properties\":{\"b\":1,\"a\":\"x\"}}", "{\"a\":\"x\",\"b\":1}|3"},
      {"[{\"a\":1},7]", "{\"a\":1}|7"},
      {"[]", "{}|0"},
      {"[{\"a\":null}]", "{\"a\":null}|0"},
      {"{\"properties\":{},\"properties\":{}}", "json error: duplicate field `properties` at line 1 column 29"},
      {"{\"schema_version\":1,\"schema_version\":2}",
       "json error: duplicate field `schema_version` at line 1 column 36"},
      {"[{},7,8]", "json error: trailing characters at line 1 column 7"},
      {"[{},7,]", "json error: trailing comma at line 1 column 7"},
      {"5", "json error: invalid type: integer `5`, expected struct NodeWriteRecord at line 1 column 1"},
      {"\"\"", "json error: invalid type: string \"\", expected struct NodeWriteRecord at line 1 column 2"},
      {"null", "json error: invalid type: null, expected struct NodeWriteRecord at line 1 column 4"},
      {"x", "json error: expected value at line 1 column 1"},
      {"", "json error: EOF while parsing a value at line 1 column 0"},
      {"{}}", "json error: trailing characters at line 1 column 3"},
      {"{\"schema_version\":-1}", "json error: invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {"{\"schema_version\":1.5}",
       "json error: invalid type: floating point `1.5`, expected u64 at line 1 column 21"},
      {"{\"properties\":[1]}", "json error: invalid type: sequence, expected a map at line 1 column 14"},
      {"{\"properties\":{\"a\":{\"$date\":2147483648}}}",
       "json error: invalid value: integer `2147483648`, expected i32 at line 1 column 38"},
      {"{\"x\":[1,}", "json error: expected value at line 1 column 9"},
      {"{\"properties\":{}", "json error: EOF while parsing an object at line 1 column 16"},
  };
  for (const auto& c : cases) {
    auto got = decode_node_write_record(c.text);
    std::string text;
    if (got.ok()) {
      // A decoded record is turned into the same "properties|version" form as the table, so one
      // comparison serves both outcomes.
      encode_property_map_json(got->properties, text);
      text += "|" + std::to_string(got->schema_version);
    } else {
      EXPECT_EQ(got.error().kind(), StorageError::Kind::Json);
      text = got.error().to_string();
    }
    EXPECT_EQ(text, c.want) << c.text;
  }
}

TEST(WriteRecord, EdgeRecordsNameTheirOwnStruct) {
  auto got = decode_edge_write_record("5");
  ASSERT_FALSE(got.ok());
  // For the same input the node decoder gives this text with NodeWriteRecord as the struct name.
  EXPECT_EQ(got.error().to_string(),
            "json error: invalid type: integer `5`, expected struct EdgeWriteRecord at line 1 column 1");
  auto ok = decode_edge_write_record("{\"properties\":{\"w\":0.5},\"schema_version\":2}");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->properties.at("w"), PV::f64(0.5));
  EXPECT_EQ(ok->schema_version, 2u);
}

}  // namespace
}  // namespace zorbel
