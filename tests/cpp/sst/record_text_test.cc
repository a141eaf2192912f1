/*
 * Runs a table of JSON records through one RecordTextReader and holds its answers against the full
 * decoder and the encoders. A row says whether the reader should accept the text. For an accepted
 * row, the schema version, the text of the property map and the members' names and value texts
 * must equal what decoding the record and encoding its parts again gives. For a refused row only
 * the refusal is checked.
 */
#include "storage/sst/record_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/property_value.h"
#include "core/write_record.h"

namespace zorbel {
namespace {

struct Case {
  const char* json;
  bool plain;  // whether the reader lends its texts
};

// Texts the reader accepts are exactly those whose decoded record encodes
// back to the same bytes with plain values; the rest it leaves to the
// decoder.
const Case kCases[] = {
    {R"({"properties":{},"schema_version":0})", true},
    {R"({"properties":{"w":1.0},"schema_version":7})", true},
    {R"({"properties":{"a":"x y","b":-12,"c":true,"d":false,"e":null,"f":0.1},"schema_version":1})", true},
    {R"({"properties":{"n":0,"é":"ü ✓"},"schema_version":9223372036854775807})", true},
    {R"({"properties":{"n":0},"schema_version":18446744073709551615})", false},
    {R"({"properties":{"w":123456789012345678},"schema_version":0})", true},
    {R"({"properties":{"w":1.0},"schema_version":1})", true},  // the same float again
    {R"({"properties":{"w":1.50},"schema_version":0})", false},
    {R"({"properties":{"w":1e3},"schema_version":0})", false},
    {R"({"properties":{"w":-0},"schema_version":0})", false},
    {R"({"properties":{"w":01},"schema_version":0})", false},
    {R"({"properties":{"w":1234567890123456789},"schema_version":0})", false},
    {R"({"properties":{"b":1,"a":2},"schema_version":0})", false},
    {R"({"properties":{"a":1,"a":2},"schema_version":0})", false},
    {R"({"properties":{"s":"tab\tx"},"schema_version":0})", false},
    {R"({"properties":{"s":"\u00e9"},"schema_version":0})", false},
    {R"({"properties":{"v":[1.5]},"schema_version":0})", false},
    {R"({"properties":{"d":{"$date":3}},"schema_version":0})", false},
    {R"({"properties": {"w":1},"schema_version":0})", false},
    {R"({"schema_version":0,"properties":{"w":1}})", false},
    {R"({"properties":{"w":1},"schema_version":0,"x":1})", false},
    {R"({"properties":{"w":1},"schema_version":01})", false},
    {R"({"properties":{"w":1},"schema_version":99999999999999999999})", false},
    {R"({"properties":{"w":1},"schema_version":0} )", false},
    {R"([{"w":1},0])", false},
    {R"({"properties":{"w":1},"schema_version":0)", false},
    {R"({"properties":{"w":tru},"schema_version":0})", false},
    {"{\"properties\":{\"s\":\"\xff\"},\"schema_version\":0}", false},
};

TEST(RecordText, LendsTextsOnlyWhereTheyAreTheEncodersBytes) {
  // One reader serves the whole table, so each row after the first also tests that nothing kept
  // from earlier calls changes the answer. This is why the row order matters: the float 1.0 comes
  // up a second time after other records.
  RecordTextReader reader;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    RecordText text;
    std::vector<RecordMemberText> members;
    ASSERT_EQ(reader.read(c.json, text, &members), c.plain);
    if (!c.plain) continue;
    auto decoded = decode_node_write_record(c.json);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(text.schema_version, decoded->schema_version);
    std::string map;
    encode_property_map_json(decoded->properties, map);
    EXPECT_EQ(text.properties, map);
    // This has to stop the test on a mismatch, because the loop below indexes members by the
    // decoded record's count.
    ASSERT_EQ(members.size(), decoded->properties.size());
    // Members are matched to the decoded properties by position, so the reader must report them in
    // the map's iteration order. The table's row with "b" before "a" is refused, which keeps the
    // two orders the same.
    size_t i = 0;
    for (const auto& [name, value] : decoded->properties) {
      EXPECT_EQ(members[i].name, name);
      std::string v;
      encode_property_value_json(value, v);
      EXPECT_EQ(members[i].value, v);
      ++i;
    }
    // Without a member list the answer is the same.
    RecordText again;
    EXPECT_TRUE(reader.read(c.json, again, nullptr));
    EXPECT_EQ(again.properties, text.properties);
  }
}

}  // namespace
}  // namespace zorbel
