#include "core/compact_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace zorbel {
namespace {

using PV = PropertyValue;

// What the tagged-value reader alone makes of a whole object text: the map
// or the error text with its position.
struct Read {
  bool ok = false;
  PropertyMap map;
  std::string error;
};

Read full_map(std::string_view text) {
  JsonReader r(text, JsonReader::kDefaultBudget);
  auto map = read_property_map_json(r);
  if (!map.ok()) return {false, {}, map.error().to_string()};
  auto end = r.finish();
  if (!end.ok()) return {false, {}, end.error().to_string()};
  return {true, std::move(map).value(), ""};
}

Read merged_map(std::string_view text, const PropertyNames* keep = nullptr) {
  PropertyMap map;
  auto status = merge_property_map_json(text, keep, map);
  if (!status.ok()) return {false, {}, status.error().to_string()};
  return {true, std::move(map), ""};
}

// Equal maps, floats compared by their bits so that -0 and 0 differ.
void expect_same(const Read& got, const Read& want, std::string_view text) {
  ASSERT_EQ(got.ok, want.ok) << text << ": " << got.error << " / " << want.error;
  EXPECT_EQ(got.error, want.error) << text;
  ASSERT_EQ(got.map.size(), want.map.size()) << text;
  for (auto a = got.map.begin(), b = want.map.begin(); a != got.map.end(); ++a, ++b) {
    EXPECT_EQ(a->first, b->first) << text;
    EXPECT_EQ(a->second, b->second) << text << ": " << a->second.debug_string() << " vs "
                                    << b->second.debug_string();
    if (a->second.kind() == PV::Kind::F64 && b->second.kind() == PV::Kind::F64) {
      EXPECT_EQ(std::signbit(a->second.as_f64()), std::signbit(b->second.as_f64())) << text;
    }
  }
}

const char* const kObjects[] = {
    // Compact forms the quick path reads.
    "{}",
    "{\"age\":42,\"name\":\"Ann\",\"score\":12.5}",
    "{\"a\":-0,\"b\":-0.0,\"c\":0,\"d\":1e2,\"e\":1E-2,\"f\":2.5e+3}",
    "{\"max\":9223372036854775807,\"over\":9223372036854775808,\"min\":-9223372036854775808}",
    "{\"below\":-9223372036854775809,\"big\":18446744073709551615}",
    "{\"long\":123456789012345678901234567890,\"frac\":0.12345678901234567890123}",
    "{\"tiny\":1e-400,\"round\":0.1,\"third\":0.3333333333333333,\"e\":1e22,\"f\":1e23}",
    "{\"x\":1,\"x\":\"later\"}",
    "{\"\xC3\xA9t\xC3\xA9\":\"\xE2\x82\xAC\",\"\":\"\"}",
    "{\"n\":null,\"t\":true,\"f\":false}",
    // Valid texts the quick path leaves to the reader.
    "{ \"a\" : 1 }",
    "{\"a\":\"tab\\there\",\"b\":\"\\u00e9\"}",
    "{\"a\\u0041\":1,\"aA\":2}",
    "{\"v\":[1,2.5],\"d\":{\"$date\":3},\"l\":{\"$list\":[1,\"a\"]}}",
    "{\"m\":{\"$map\":{\"b\":1,\"a\":2}}}",
    "{\"huge\":1e400}",
    // Faults, with the reader's texts.
    "",
    "{",
    "{\"a\"",
    "{\"a\":",
    "{\"a\":1",
    "{\"a\":1,}",
    "{\"a\":01}",
    "{\"a\":-}",
    "{\"a\":1.}",
    "{\"a\":1e}",
    "{\"a\":1}x",
    "{\"a\":1} ",
    "{\"a\":\"\xFF\"}",
    "{\"\xED\xA0\x80\":1}",
    "{\"a\":\"line\nbreak\"}",
    "{\"a\":{\"$nope\":1}}",
    "{\"a\":[1,}",
    "[1]",
    "{a:1}",
    "{\"a\" 1}",
    "{\"a\":tru}",
    "{\"a\":truex}",
    "{\"a\":nul}",
    "{\"a\":nulll}",
    "{\"a\":False}",
    "{\"a\":fals}",
};

TEST(CompactJson, ObjectsReadAsTheTaggedReaderReadsThem) {
  for (const char* text : kObjects) expect_same(merged_map(text), full_map(text), text);
}

TEST(CompactJson, KeptNamesOnlyAndErrorsOfLeftOutValues) {
  const PropertyNames keep{"age", "missing"};
  Read got = merged_map("{\"age\":42,\"name\":\"Ann\",\"score\":12.5}", &keep);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.map, (PropertyMap{{"age", PV::i64(42)}}));
  // A fault in a value that is not kept is still the text's fault.
  for (const char* text : {"{\"age\":1,\"name\":\"\xFF\"}", "{\"age\":1,\"x\":{\"$nope\":1}}", "{\"age\":1,\"x\":01}"}) {
    expect_same(merged_map(text, &keep), full_map(text), text);
  }
  // Members of the text replace what the map held; on failure it is kept.
  PropertyMap into{{"age", PV::str("declared")}, {"other", PV::i64(1)}};
  ASSERT_TRUE(merge_property_map_json("{\"age\":7}", &keep, into).ok());
  EXPECT_EQ(into, (PropertyMap{{"age", PV::i64(7)}, {"other", PV::i64(1)}}));
  EXPECT_FALSE(merge_property_map_json("{\"age\":8,", &keep, into).ok());
  EXPECT_EQ(into.at("age"), PV::i64(7));
}

TEST(CompactJson, LongObjectsAndHintedNames) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  expect_same(merged_map(text), full_map(text), "forty members");

  CompactEntry entries[kCompactEntries];
  size_t count = 0;
  const std::vector<std::string_view> hints{"age", compact_hint("na\"me"), "other"};
  EXPECT_TRUE(hints[1].data() == nullptr);
  ASSERT_TRUE(read_compact_object("{\"age\":1,\"name\":\"x\",\"score\":2.5}", entries, count, hints));
  ASSERT_EQ(count, 3u);
  EXPECT_TRUE(entries[0].hinted);
  EXPECT_EQ(entries[0].key, "age");
  EXPECT_FALSE(entries[1].hinted);
  EXPECT_EQ(entries[1].key, "name");
  EXPECT_EQ(entries[1].text, "x");
  EXPECT_FALSE(entries[2].hinted);
  EXPECT_EQ(entries[2].key, "score");
  EXPECT_EQ(entries[2].f, 2.5);
  // A hint that is a prefix of the name is not taken for it.
  ASSERT_TRUE(read_compact_object("{\"ages\":1}", entries, count, hints));
  EXPECT_FALSE(entries[0].hinted);
  EXPECT_EQ(entries[0].key, "ages");
  // Booleans and nulls are read in place.
  ASSERT_TRUE(read_compact_object("{\"a\":true,\"b\":null,\"c\":false}", entries, count));
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(entries[0].kind, CompactEntry::Kind::Bool);
  EXPECT_EQ(entries[0].value(), PV::boolean(true));
  EXPECT_EQ(entries[1].kind, CompactEntry::Kind::Null);
  EXPECT_EQ(entries[1].value(), PV());
  EXPECT_EQ(entries[2].value(), PV::boolean(false));
}

// Scalars through decode_property_value_json, which reads compact ones in
// one pass: the same values and errors as the reader.
TEST(CompactJson, ScalarsReadAsTheTaggedReaderReadsThem) {
  const char* const texts[] = {"0",   "-0",    "17",     "-17",   "1.5",     "1e400", "\"a\"", "\"\\n\"",
                               "\"",  "null",  "nul",    "true ", "01",      "1.",    "\"\xFF\"", "",
                               "-",   "1e-5",  "0.1e1",  "[1]",   "9223372036854775808"};
  for (const char* text : texts) {
    auto fast = decode_property_value_json(text);
    JsonReader r(text, JsonReader::kDefaultBudget);
    auto slow = read_property_value_json(r);
    std::string slow_error = slow.ok() ? "" : slow.error().to_string();
    if (slow.ok()) {
      auto end = r.finish();
      if (!end.ok()) slow_error = end.error().to_string();
    }
    ASSERT_EQ(fast.ok(), slow_error.empty()) << text;
    if (fast.ok()) {
      EXPECT_EQ(*fast, *slow) << text;
    } else {
      EXPECT_EQ(fast.error().to_string(), slow_error) << text;
    }
  }
}

// Random compact objects of numbers, strings, booleans and nulls, and damaged copies of
// them: the quick path and the reader agree on every one.
TEST(CompactJson, RandomObjectsAgreeWithTheReader) {
  std::mt19937_64 rng(31);
  const char* const pieces[] = {"0", "-0", "7", "-12", "3.25", "1e5", "-2.5E-3", "123456789012345678",
                                "99999999999999999999", "0.30000000000000004", "\"\"", "\"abc\"",
                                "\"\xC3\xA9\"", "\"a\\\"b\"", "null", "[]", "{\"$date\":1}", "true",
                                "false"};
  for (int round = 0; round < 2000; ++round) {
    std::string text = "{";
    const int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
      if (i) text += ',';
      text += "\"k" + std::to_string(rng() % 4) + "\":";
      text += pieces[rng() % std::size(pieces)];
    }
    text += '}';
    expect_same(merged_map(text), full_map(text), text);
    if (text.size() > 2) {
      std::string cut = text.substr(0, rng() % text.size());
      expect_same(merged_map(cut), full_map(cut), cut);
      std::string flipped = text;
      flipped[rng() % flipped.size()] = "{}[],:\"\\0a-.e \x80"[rng() % 15];
      expect_same(merged_map(flipped), full_map(flipped), flipped);
    }
  }
}

}  // namespace
}  // namespace zorbel

namespace zorbel {
namespace {

// The map reader inside a larger document takes a compact object in one
// pass and leaves the reader just after it; the nesting budget still holds.
TEST(CompactJson, MapReaderStopsAfterACompactObject) {
  JsonReader r("[{\"b\":\"x\",\"a\":1,\"b\":2} , 7]");
  ASSERT_TRUE(r.begin_array().ok());
  ASSERT_TRUE(r.next_element().value());
  auto map = read_property_map_json(r);
  ASSERT_TRUE(map.ok()) << map.error().to_string();
  EXPECT_EQ(*map, (PropertyMap{{"a", PV::i64(1)}, {"b", PV::i64(2)}}));
  EXPECT_EQ(r.offset(), 22u);
  ASSERT_TRUE(r.next_element().value());
  EXPECT_EQ(r.read_i64().value(), 7);
  EXPECT_TRUE(r.end_array().ok());
  EXPECT_TRUE(r.finish().ok());

  JsonReader tight("{\"a\":1}", 1);
  auto refused = read_property_map_json(tight);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "recursion limit exceeded at line 1 column 1");
  JsonReader enough("{\"a\":1}", 2);
  EXPECT_TRUE(read_property_map_json(enough).ok());
}

}  // namespace
}  // namespace zorbel
