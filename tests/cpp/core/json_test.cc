/*
 * Exercises the pull reader and the writer for JSON. A sample record is read through the same
 * sequence of calls a real record would use: open the container, ask for the next key or element,
 * read the value, close the container, then finish the document. The expected strings fix both the
 * wording and the line and column of each error, so a change in when a reader call consumes input
 * shows up here. The other tests cover the nesting budget, raw values, typed numbers, message
 * lists and the writer's separators.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <optional>

namespace zorbel {
namespace {

// A two-field record {"a": u64 (required), "b": string (default "")}, read
// the way the manifest records are: any key order, unknown keys skipped,
// duplicates refused, the array form accepted.
struct Rec {
  uint64_t a = 0;
  std::string b;
};

// Reads one record and leaves whatever follows it to the caller. Anything that is not an array
// goes to the object branch, so a plain string fails in begin_object with "expected struct Rec".
JsonResult<Rec> ReadRec(JsonReader& r) {
  Rec rec;
  if (r.peek() == JsonKind::Array) {
    ZORBEL_TRY(r.begin_array("struct Rec"));
    ZORBEL_ASSIGN_OR_RETURN(bool has_a, r.next_element());
    // The first element is required. For "[]" the error lies at the closing bracket, column 2.
    if (!has_a) return Err(r.container_error(json_message::invalid_length(0, "struct Rec with 2 elements"), ']'));
    ZORBEL_ASSIGN_OR_RETURN(rec.a, r.read_u64());
    ZORBEL_ASSIGN_OR_RETURN(bool has_b, r.next_element());
    // A missing second element leaves b empty, so "[2]" reads as 2 with no text.
    if (has_b) {
      ZORBEL_ASSIGN_OR_RETURN(rec.b, r.read_string());
    }
    // Needed even after next_element has returned false, since that call does not consume the
    // bracket. It also refuses a third element: "[1,"x",3]" fails at column 8.
    ZORBEL_TRY(r.end_array());
    return rec;
  }
  ZORBEL_TRY(r.begin_object("struct Rec"));
  // Optionals record whether a key was seen, which the value cannot tell: an explicit 0 or "" must
  // still count for the duplicate and missing checks.
  std::optional<uint64_t> a;
  std::optional<std::string> b;
  std::string key;
  while (true) {
    ZORBEL_ASSIGN_OR_RETURN(bool more, r.next_key(key));
    if (!more) break;
    if (key == "a") {
      // Tested before the colon is read, and this decides the reported column: 10 when the colon
      // follows the repeated key directly, 11 when a space stands between them.
      if (a) return Err(r.container_error(json_message::duplicate_field("a"), '}'));
      ZORBEL_TRY(r.colon());
      ZORBEL_ASSIGN_OR_RETURN(a, r.read_u64());
    } else if (key == "b") {
      if (b) return Err(r.container_error(json_message::duplicate_field("b"), '}'));
      ZORBEL_TRY(r.colon());
      ZORBEL_ASSIGN_OR_RETURN(b, r.read_string());
    } else {
      ZORBEL_TRY(r.colon());
      // An unknown value is still parsed, so a fault inside it, such as "tru" or "[1,]", fails the
      // whole record.
      ZORBEL_TRY(r.skip_value());
    }
  }
  // Checked before the object is closed, so the error points at the closing brace: column 9 for a
  // record holding just "b":"x".
  if (!a) return Err(r.container_error(json_message::missing_field("a"), '}'));
  ZORBEL_TRY(r.end_object());
  rec.a = *a;
  rec.b = b.value_or("");
  return rec;
}

// Folds the outcome into one string, "a/b" or "error: ...", so that a table can hold both. finish
// runs after the record is complete and is what refuses a second value, as in {"a":1}{}.
std::string ReadRecText(std::string_view text) {
  JsonReader r(text);
  auto rec = ReadRec(r);
  if (!rec.ok()) return "error: " + rec.error().to_string();
  auto end = r.finish();
  if (!end.ok()) return "error: " + end.error().to_string();
  return std::to_string(rec->a) + "/" + rec->b;
}

// The number 18446744073709551616 is one above the u64 maximum; it is read as floating point, so
// the error speaks of a wrong type, whereas -1 is an integer with an invalid value.
TEST(JsonReader, RecordReadingRules) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{\"a\":1,\"b\":\"x\"}", "1/x"},
      {"{\"b\":\"x\",\"a\":1}", "1/x"},
      {" { \"a\" : 1 } \n", "1/"},
      {"{\"a\":1,\"x\":{\"y\":[1,{\"z\":null}],\"w\":\"\\u00e9\"},\"v\":-1.5e3}", "1/"},
      {"[2,\"y\"]", "2/y"},
      {"[2]", "2/"},
      {"{\"b\":\"x\"}", "error: missing field `a` at line 1 column 9"},
      {"{}", "error: missing field `a` at line 1 column 2"},
      {"{\"a\":1,\"a\":2}", "error: duplicate field `a` at line 1 column 10"},
      {"{\"a\":1,\"a\" :2}", "error: duplicate field `a` at line 1 column 11"},
      {"[]", "error: invalid length 0, expected struct Rec with 2 elements at line 1 column 2"},
      {"[1,\"x\",3]", "error: trailing characters at line 1 column 8"},
      {"[1,\"x\",]", "error: trailing comma at line 1 column 8"},
      {"\"rec\"", "error: invalid type: string \"rec\", expected struct Rec at line 1 column 5"},
      {"{\"a\":-1}", "error: invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {"{\"a\":18446744073709551616}",
       "error: invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 25"},
      {"{\"a\":1,\"b\":2}", "error: invalid type: integer `2`, expected a string at line 1 column 12"},
      {"{\"a\":1,\"x\":[1,]}", "error: trailing comma at line 1 column 15"},
      {"{\"a\":1,\"x\":tru}", "error: expected ident at line 1 column 15"},
      {"{\"a\":1}{}", "error: trailing characters at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadRecText(c.text), c.want) << c.text;
}

TEST(JsonReader, SkippedValuesCountAgainstTheBudget) {
  // The text before the brackets is 11 characters, so column 138 is the 127th bracket. With the
  // object around it that is level 128, the first one the default budget refuses.
  std::string text = "{\"a\":1,\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(ReadRecText(text), "error: recursion limit exceeded at line 1 column 138");
  // A budget of n allows n - 1 nested containers: two arrays pass with 3, and with 2 the second
  // bracket is refused.
  JsonReader small("[[1]]", 3);
  EXPECT_TRUE(small.skip_value().ok());
  JsonReader tiny("[[1]]", 2);
  auto err = tiny.skip_value();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().to_string(), "recursion limit exceeded at line 1 column 2");
}

TEST(JsonReader, SkipValueRawReturnsTheValueText) {
  JsonReader r("{\"k\": {\"type\":\"x\", \"v\":[1, 2]} }");
  ASSERT_TRUE(r.begin_object().ok());
  std::string key;
  auto more = r.next_key(key);
  ASSERT_TRUE(more.ok() && *more);
  EXPECT_EQ(key, "k");
  ASSERT_TRUE(r.colon().ok());
  // The returned text starts at the value's first character and ends at its last: the blanks
  // around it are left out, those inside it are kept. The reader then stands after the value,
  // ready for end_object.
  auto raw = r.skip_value_raw();
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, "{\"type\":\"x\", \"v\":[1, 2]}");
  EXPECT_TRUE(r.end_object().ok());
  EXPECT_TRUE(r.finish().ok());
}

TEST(JsonReader, TypedScalars) {
  {
    JsonReader r("[4294967295, 4294967296, 255, -128, 2147483647, 1.5, true, null]");
    ASSERT_TRUE(r.begin_array().ok());
    ASSERT_TRUE(*r.next_element());
    EXPECT_EQ(*r.read_u32(), 4294967295u);
    ASSERT_TRUE(*r.next_element());
    // A number out of range is refused but has been consumed, so the following next_element
    // carries on with 255.
    auto u32 = r.read_u32();
    ASSERT_FALSE(u32.ok());
    EXPECT_EQ(u32.error().message, "invalid value: integer `4294967296`, expected u32");
    ASSERT_TRUE(*r.next_element());
    EXPECT_EQ(*r.read_u8(), 255);
    ASSERT_TRUE(*r.next_element());
    EXPECT_EQ(*r.read_i32(), -128);
    ASSERT_TRUE(*r.next_element());
    EXPECT_EQ(*r.read_i64(), 2147483647);
    ASSERT_TRUE(*r.next_element());
    EXPECT_EQ(*r.read_f32(), 1.5f);
    ASSERT_TRUE(*r.next_element());
    EXPECT_TRUE(*r.read_bool());
    ASSERT_TRUE(*r.next_element());
    EXPECT_TRUE(r.read_null().ok());
    // At the end of the array next_element answers false without an error, and end_array still has
    // to take the bracket.
    ASSERT_FALSE(*r.next_element());
    EXPECT_TRUE(r.end_array().ok());
  }
  {
    JsonReader r("1");
    auto b = r.read_bool();
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().to_string(), "invalid type: integer `1`, expected a boolean at line 1 column 1");
  }
}

// The wording depends on the length of the list: none says so, one stands alone, two are joined by
// "or", and three or more follow "one of".
TEST(JsonMessages, VariantAndFieldLists) {
  EXPECT_EQ(json_message::unknown_variant("utf8", {"Bool", "Int32", "Json"}),
            "unknown variant `utf8`, expected one of `Bool`, `Int32`, `Json`");
  EXPECT_EQ(json_message::unknown_variant("x", {"Nodes", "EdgesFwd"}),
            "unknown variant `x`, expected `Nodes` or `EdgesFwd`");
  EXPECT_EQ(json_message::unknown_variant("x", {"A"}), "unknown variant `x`, expected `A`");
  EXPECT_EQ(json_message::unknown_variant("x", {}), "unknown variant `x`, there are no variants");
  EXPECT_EQ(json_message::unknown_field("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(json_message::invalid_length(1, "struct LabelDef with 2 elements"),
            "invalid length 1, expected struct LabelDef with 2 elements");
}

// The caller writes no commas or colons; the writer places them from the calls made. An empty
// container leaves no stray comma, and the element after it still gets its own.
TEST(JsonWriter, CompactWithSeparators) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("version");
  // The largest u64 has to print in full; it does not fit a signed 64-bit integer.
  w.u64(18446744073709551615ull);
  w.key("list");
  w.begin_array();
  w.i64(-1);
  w.f64(1e16);
  // Floats have their own call because the shortest text depends on the width: 0.1f prints as 0.1,
  // but widened to a double it would need 0.10000000149011612.
  w.f32(0.1f);
  w.null();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  // Raw text is inserted unchanged but counts as an element, so it is separated by a comma like
  // the others.
  w.raw("{\"x\":1}");
  w.end_array();
  // Keys are escaped like string values: the newline comes out as a backslash and an n.
  w.key("s\n");
  w.string("a\"b");
  w.key("t");
  w.boolean(false);
  w.end_object();
  EXPECT_EQ(out,
            "{\"version\":18446744073709551615,\"list\":[-1,1e+16,0.1,null,{},[],{\"x\":1}],\"s\\n\":\"a\\\"b\","
            "\"t\":false}");
}

}  // namespace
}  // namespace zorbel
