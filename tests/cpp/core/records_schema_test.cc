/*
 * Pins the JSON form of a schema and the messages for texts it refuses. Small helpers wrap a label
 * or property text into a whole schema, so a case states just the part under test, and reading
 * goes through one function that also checks the end of the text. The tests compare written text
 * and values read back, then go through accepted spellings, repeated keys and a table of refusals.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/schema.h"

namespace zorbel {
namespace {

// from_json works on a reader owned by the caller and takes one schema value from it, so finish
// has to follow to check the end of the text. Errors of both steps leave through the same result.
JsonResult<Schema> read_schema(std::string_view text) {
  JsonReader r(text);
  ZORBEL_ASSIGN_OR_RETURN(Schema s, Schema::from_json(r));
  ZORBEL_TRY(r.finish());
  return s;
}

std::string write_schema(const Schema& s) {
  std::string out;
  s.append_json(out);
  return out;
}

// The reader's message without the position suffix, or "ok".
std::string message_of(std::string_view text) {
  auto r = read_schema(text);
  // Leaving out line and column keeps the expected messages independent of the text wrapped around
  // a case.
  return r.ok() ? "ok" : r.error().message;
}

std::string with_label(std::string_view label_json) {
  return "{\"version\":1,\"labels\":{\"A\":" + std::string(label_json) + "},\"edge_types\":{}}";
}

// The property sits in a list inside label A, so an error in it has to climb out through the label
// and the schema with its message unchanged.
std::string with_property(std::string_view prop_json) {
  return with_label("{\"name\":\"A\",\"properties\":[" + std::string(prop_json) + "]}");
}

TEST(RecordsSchema, WritesCompactTextInDeclarationOrder) {
  Schema s;
  s.version = 3;
  s.labels["Person"] = LabelDef{"Person",
                                {{"name", DataType::Kind::Utf8, false, true},
                                 {"emb", DataType::float_vector(384), true, false}}};
  // Added after Person but written before it: labels come out sorted by key, while properties keep
  // the order they were added in. The quotes check escaping in both the key and the name.
  s.labels["Acme \"Co\""] = LabelDef{"Acme \"Co\"", {}};
  s.edge_types["KNOWS"] = EdgeTypeDef{"KNOWS", "Person", "Person", {{"since", DataType::Kind::Date32, true, false}}};
  const std::string text = write_schema(s);
  EXPECT_EQ(text,
            "{\"version\":3,\"labels\":{\"Acme \\\"Co\\\"\":{\"name\":\"Acme \\\"Co\\\"\",\"properties\":[]},"
            "\"Person\":{\"name\":\"Person\",\"properties\":["
            "{\"name\":\"name\",\"data_type\":\"Utf8\",\"nullable\":false,\"unique\":true},"
            "{\"name\":\"emb\",\"data_type\":{\"FloatVector\":{\"dim\":384}},\"nullable\":true,\"unique\":false}]}},"
            "\"edge_types\":{\"KNOWS\":{\"name\":\"KNOWS\",\"src_label\":\"Person\",\"dst_label\":\"Person\","
            "\"properties\":[{\"name\":\"since\",\"data_type\":\"Date32\",\"nullable\":true,\"unique\":false}]}}}");
  auto back = read_schema(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(write_schema(*back), text);
}

TEST(RecordsSchema, EveryDataTypeRoundTrips) {
  Schema s;
  LabelDef& l = s.labels["L"];
  l.name = "L";
  // Runs over the kind numbers below kKindCount, so a kind added inside that range is tested
  // without a change here.
  for (size_t k = 0; k < DataType::kKindCount; ++k) {
    const auto kind = static_cast<DataType::Kind>(k);
    // FloatVector carries a dimension, so it is built by its own function and not from the bare
    // kind.
    const DataType t = kind == DataType::Kind::FloatVector ? DataType::float_vector(7) : DataType(kind);
    // The remainders give all four pairs of flags within the first four kinds: k = 0 is true/true,
    // 1 false/false, 2 true/false, 3 false/true.
    l.properties.push_back({std::string("p") + std::to_string(k), t, k % 2 == 0, k % 3 == 0});
  }
  auto back = read_schema(write_schema(s));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, s);
}

TEST(RecordsSchema, ReadsAnyKeyOrderArrayFormsDefaultsAndUnknownKeys) {
  // Reordered keys, unknown keys at every level, defaults for nullable/unique
  // and for an edge type's properties, the array form of records.
  auto s = read_schema(
      "{\"edge_types\":{\"E\":{\"dst_label\":\"B\",\"x\":[1,{\"y\":null}],\"src_label\":\"A\",\"name\":\"E\"}},"
      " \"extra\": {\"deep\": [true]},"
      " \"labels\":{\"B\":[\"B\",[[\"p\",\"Int64\"],[\"q\",{\"Int32\":null},true,true]]],"
      "             \"A\":{\"properties\":[{\"data_type\":\"Json\",\"name\":\"j\",\"unknown\":1}],\"name\":\"A\"}},"
      " \"version\":9}");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(s->version, 9u);
  EXPECT_TRUE(s->edge_types.at("E").properties.empty());
  EXPECT_EQ(s->edge_types.at("E").src_label, "A");
  const auto& b = s->labels.at("B").properties;
  ASSERT_EQ(b.size(), 2u);
  // The array ["p","Int64"] ends before nullable and unique, which then read as false.
  // {"Int32":null} is the object spelling of a plain kind.
  EXPECT_EQ(b[0], (PropertyDef{"p", DataType::Kind::Int64, false, false}));
  EXPECT_EQ(b[1], (PropertyDef{"q", DataType::Kind::Int32, true, true}));
  EXPECT_EQ(s->labels.at("A").properties[0], (PropertyDef{"j", DataType::Kind::Json, false, false}));
  // Labels come back ascending; unknown keys are gone when written again.
  const std::string text = write_schema(*s);
  EXPECT_LT(text.find("\"A\":"), text.find("\"B\":"));
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("{\"name\":\"p\",\"data_type\":\"Int64\",\"nullable\":false,\"unique\":false}"),
            std::string::npos);
}

TEST(RecordsSchema, MapKeysRepeatAndNamesAreKeptAsGiven) {
  auto s = read_schema(
      "{\"version\":1,\"labels\":{\"A\":{\"name\":\"first\",\"properties\":[]},"
      "\"A\":{\"name\":\"second\",\"properties\":[]},\"K\":{\"name\":\"\",\"properties\":[]}},\"edge_types\":{}}");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  // The second A replaces the first, so three entries give two labels. A repeated map key is
  // accepted where a repeated record field is refused, and the name inside a label is not compared
  // with its key, as K with an empty name shows.
  EXPECT_EQ(s->labels.size(), 2u);
  EXPECT_EQ(s->labels.at("A").name, "second");
  EXPECT_EQ(s->labels.at("K").name, "");
}

TEST(RecordsSchema, RefusalsCarryTheirExactMessages) {
  // A label must have its properties list, while an edge type without one reads as having none. In
  // array form a short record is refused when a required value is cut off: ["A"] fails, though
  // ["p","Int64"] reads because the values after it have defaults. 4294967296 is 2^32, one more
  // than a u32 holds. The name rules are applied while reading, so a reserved name stops the whole
  // schema.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {with_label("{\"name\":\"A\"}"), "missing field `properties`"},
      {"{\"version\":1,\"labels\":{}}", "missing field `edge_types`"},
      {"{\"version\":1,\"version\":2,\"labels\":{},\"edge_types\":{}}", "duplicate field `version`"},
      {"{\"version\":-1,\"labels\":{},\"edge_types\":{}}", "invalid value: integer `-1`, expected u64"},
      {"{\"version\":1.5,\"labels\":{},\"edge_types\":{}}", "invalid type: floating point `1.5`, expected u64"},
      {"{\"version\":1,\"labels\":[],\"edge_types\":{}}", "invalid type: sequence, expected a map"},
      {"\"schema\"", "invalid type: string \"schema\", expected struct Schema"},
      {"null", "invalid type: null, expected struct Schema"},
      {with_label("[\"A\"]"), "invalid length 1, expected struct LabelDef with 2 elements"},
      {with_label("[\"A\",[],1]"), "trailing characters"},
      {with_label("[\"A\",[],]"), "trailing comma"},
      {with_label("{\"name\":\"A\",\"properties\":{}}"), "invalid type: map, expected a sequence"},
      {with_property("[\"p\"]"), "invalid length 1, expected struct PropertyDefRepr with 4 elements"},
      {with_property("{\"name\":\"p\",\"data_type\":\"FloatVector\"}"),
       "invalid type: unit variant, expected struct variant"},
      {with_property("{\"name\":\"p\",\"data_type\":{\"FloatVector\":{}}}"), "missing field `dim`"},
      {with_property("{\"name\":\"p\",\"data_type\":{\"FloatVector\":{\"dim\":4294967296}}}"),
       "invalid value: integer `4294967296`, expected u32"},
      {with_property("{\"name\":\"p\",\"data_type\":{\"FloatVector\":[]}}"),
       "invalid length 0, expected struct variant DataType::FloatVector with 1 element"},
      {with_property("{\"name\":\"p\",\"data_type\":\"utf8\"}"),
       "unknown variant `utf8`, expected one of `Bool`, `Int32`, `Int64`, `Float32`, `Float64`, `Utf8`, "
       "`LargeUtf8`, `Binary`, `Date32`, `TimestampMicrosUtc`, `FloatVector`, `Json`"},
      {with_property("{\"name\":\"p\",\"data_type\":{\"Int64\":1}}"), "invalid type: integer `1`, expected unit"},
      {with_property("{\"name\":\"p\",\"data_type\":7}"), "expected ident"},
      {with_property("{\"name\":\"p\",\"data_type\":\"Bool\",\"nullable\":1}"),
       "invalid type: integer `1`, expected a boolean"},
      {with_property("{\"name\":\"\",\"data_type\":\"Bool\"}"), "schema error: property name must be non-empty"},
      {with_property("{\"name\":\"__x\",\"data_type\":\"Bool\"}"),
       "schema error: property name '__x' uses the reserved '__' prefix"},
      {with_property("{\"name\":\"prop_a\",\"data_type\":\"Bool\"}"),
       "schema error: property name 'prop_a' uses the reserved 'prop_' prefix"},
      {with_property("{\"name\":\"lsn\",\"data_type\":\"Bool\"}"),
       "schema error: property name 'lsn' collides with an engine-managed column"},
      {with_property("{\"name\":\"tombstone\",\"data_type\":\"Bool\"}"),
       "schema error: property name 'tombstone' collides with an engine-managed column"},
      {with_property("{\"name\":\"node_id\",\"data_type\":\"Bool\"}"),
       "schema error: property name 'node_id' collides with an engine-managed column"},
      {"{\"version\":1,\"labels\":{\"A\":{\"name\":\"A\",\"properties\":[]}", "EOF while parsing an object"},
      {"{\"version\" 1}", "expected `:`"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;
  // The position suffix follows every message.
  auto r = read_schema("{\"version\":1,\n\"labels\":{}}");
  ASSERT_FALSE(r.ok());
  // The column starts again after the newline: the second line is 12 characters long and ends with
  // the brace that closes the object.
  EXPECT_EQ(r.error().to_string(), "missing field `edge_types` at line 2 column 12");
  // The accepted twin of {"Int64":1} in the table: null may stand as the content of a plain kind.
  EXPECT_EQ(message_of(with_property("{\"name\":\"p\",\"data_type\":{\"Int64\":null}}")), "ok");
}

}  // namespace
}  // namespace zorbel
