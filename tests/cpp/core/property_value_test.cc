/*
 * Checks property values through their JSON form, debug text, equality and the test for whether
 * they can be stored. Most tests are tables run through the two helpers Encode and Decode, and the
 * writer tables also read their output back, so a change on one side alone fails. Error cases
 * compare the full message with line and column. The nesting tests tie the reader's limit on open
 * containers to the depth function and to the storability check, which must agree on how
 * containers are counted.
 */
#include "core/property_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zorbel {
namespace {

using PV = PropertyValue;

std::string Encode(const PV& v) {
  std::string out;
  encode_property_value_json(v, out);
  return out;
}

// The decoded value, or the error text with its position.
struct Decoded {
  bool ok;
  PV value;
  std::string error;
};
// Folds the result into a plain struct, so that a table loop can print the value or the error
// whichever way the call went. The value means something only when ok is true.
Decoded Decode(std::string_view text) {
  auto r = decode_property_value_json(text);
  if (r.ok()) return {true, *r, ""};
  return {false, PV(), r.error().to_string()};
}

TEST(FloatText, SixtyFourBitWriterForms) {
  struct Case {
    double value;
    // Plain notation runs from 0.00001 up to below 1e16; outside that an exponent is written, with
    // a plus sign when it is positive. A whole number keeps its ".0", since "1" would read back as
    // an integer. The literal 9007199254740993.0 lies between two doubles and is already rounded
    // to ...992 before the writer sees it.
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1.5, "1.5"},
      {123.25, "123.25"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.001, "0.001"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {2.5e300, "2.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789012345.67, "123456789012345.67"},
      {9007199254740993.0, "9007199254740992.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(PV::f64(c.value)), c.text) << c.text;
    // Every finite float reads back as the same F64, never as an integer.
    Decoded back = Decode(c.text);
    ASSERT_TRUE(back.ok) << back.error;
    ASSERT_EQ(back.value.kind(), PV::Kind::F64) << c.text;
    EXPECT_EQ(back.value.as_f64(), c.value) << c.text;
    // The comparison above takes 0.0 and -0.0 as equal, so the sign has to be checked by itself.
    EXPECT_EQ(std::signbit(back.value.as_f64()), std::signbit(c.value)) << c.text;
  }
}

TEST(FloatText, NonFiniteF64WritesNullAndReadsBackAsNull) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // JSON has no spelling for NaN or infinity. The value does not survive the trip: what comes
    // back is a null, not an F64.
    EXPECT_EQ(Encode(PV::f64(v)), "null");
  }
  EXPECT_EQ(Decode("null").value, PV::null());
}

TEST(FloatText, VectorElementsUseThirtyTwoBitForms) {
  // Elements switch notation at other points than an F64 does: 1e-6 is still written plainly here,
  // and 1e13 already takes an exponent. The digits are the shortest that give back the same 32-bit
  // float, so 0.1f is "0.1" and not the longer decimal of its value as a double.
  PV v = PV::vec({1e-6f, 1e-7f, 1e12f, 1e13f, 0.1f, -0.0f, 3.0f, 16777216.0f});
  EXPECT_EQ(Encode(v), "[0.000001,1e-7,1000000000000.0,1e+13,0.1,-0.0,3.0,16777216.0]");
  Decoded back = Decode(Encode(v));
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.value, v);
  EXPECT_EQ(Encode(PV::vec({})), "[]");
}

TEST(FloatText, DebugForms) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},         {0.5, "0.5"},           {123.25, "123.25"}, {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},   {1e15, "1000000000000000.0"}, {0.0001, "0.0001"}, {0.00009, "9e-5"},
      {-0.0, "-0.0"},       {std::nan(""), "NaN"},  {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(PV::f64(c.value).debug_string(), std::string("F64(") + c.text + ")");
  EXPECT_EQ(PV::vec({0.1f, 1e16f}).debug_string(), "Vec([0.1, 1e16])");
}

TEST(PropertyValueJson, WriterTable) {
  PropertyMap inner;
  // Inserted out of order; the expected text has "a" first, because maps are written in key order.
  inner.emplace("b", PV::i64(2));
  inner.emplace("a", PV::str("x"));
  struct Case {
    PV value;
    // A bare array means a float vector and a bare number or string its own kind, so the other
    // kinds go in an object with a single tag key. In strings, control characters are escaped, by
    // short forms where JSON has them, while the slash, 0x7f and UTF-8 bytes are written as they
    // are.
    const char* text;
  } cases[] = {
      {PV::null(), "null"},
      {PV::boolean(true), "true"},
      {PV::boolean(false), "false"},
      {PV::i64(0), "0"},
      {PV::i64(-42), "-42"},
      {PV::i64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {PV::str("tab\t quote\" back\\ \x01 \x1f \b\f\n\r / \x7f \xC3\xA9"),
       "\"tab\\t quote\\\" back\\\\ \\u0001 \\u001f \\b\\f\\n\\r / \x7f \xC3\xA9\""},
      {PV::bytes({}), "{\"$bytes\":[]}"},
      {PV::bytes({0, 255}), "{\"$bytes\":[0,255]}"},
      {PV::date(-1), "{\"$date\":-1}"},
      {PV::datetime(1700000000000000), "{\"$datetime\":1700000000000000}"},
      {PV::list({}), "{\"$list\":[]}"},
      {PV::list({PV::i64(1), PV::null(), PV::list({PV::boolean(true)})}),
       "{\"$list\":[1,null,{\"$list\":[true]}]}"},
      {PV::map({}), "{\"$map\":{}}"},
      {PV::map(inner), "{\"$map\":{\"a\":\"x\",\"b\":2}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.value), c.text) << c.value.debug_string();
    Decoded back = Decode(c.text);
    ASSERT_TRUE(back.ok) << back.error;
    // Reading the text back must restore the kind too, so an empty $list may not come back as an
    // empty vector.
    EXPECT_EQ(back.value, c.value) << c.text;
  }
}

TEST(PropertyValueJson, MapKeysOrderByUnsignedBytes) {
  PropertyMap m;
  // The last key in the output starts with byte 0xC3, which as a signed char would be negative and
  // sort ahead of "Z".
  for (const char* k : {"\xC3\xA9", "b", "a", "Z", "ab", ""}) m.emplace(k, PV::i64(1));
  std::string out;
  encode_property_map_json(m, out);
  EXPECT_EQ(out, "{\"\":1,\"Z\":1,\"a\":1,\"ab\":1,\"b\":1,\"\xC3\xA9\":1}");
  out.clear();
  encode_property_map_json({}, out);
  EXPECT_EQ(out, "{}");
}

TEST(PropertyValueJson, ReaderValues) {
  struct Case {
    const char* text;
    // An integer outside the signed 64-bit range becomes an F64, and so does "-0", since an
    // integer cannot hold the sign. A number too small for a double reads as zero, an untagged
    // empty object as null. For a repeated map key the last value wins. The escaped surrogate pair
    // d83d de00 joins into one code point, 0x1F600, stored as four UTF-8 bytes.
    PV value;
  } cases[] = {
      {"0", PV::i64(0)},
      {"5 \n\t\r", PV::i64(5)},
      {"  -7", PV::i64(-7)},
      {"-0", PV::f64(-0.0)},
      {"-0.0", PV::f64(-0.0)},
      {"1.0", PV::f64(1.0)},
      {"1E2", PV::f64(100.0)},
      {"1e-400", PV::f64(0.0)},
      {"-9223372036854775808", PV::i64(std::numeric_limits<int64_t>::min())},
      {"-9223372036854775809", PV::f64(-9223372036854775809.0)},
      {"9223372036854775807", PV::i64(std::numeric_limits<int64_t>::max())},
      {"9223372036854775808", PV::f64(9223372036854775808.0)},
      {"18446744073709551616", PV::f64(18446744073709551616.0)},
      {"[1, 2.5, -3]", PV::vec({1.0f, 2.5f, -3.0f})},
      {"[]", PV::vec({})},
      {"{\"$list\":[]}", PV::list({})},
      {"{}", PV::null()},
      {" { } ", PV::null()},
      {"{\"$bytes\":[0,255]}", PV::bytes({0, 255})},
      {"{\"$date\":-2147483648}", PV::date(std::numeric_limits<int32_t>::min())},
      {"{ \"$datetime\" : -5 }", PV::datetime(-5)},
      {"{\"$map\":{\"b\":1,\"a\":2,\"b\":3}}", PV::map({{"a", PV::i64(2)}, {"b", PV::i64(3)}})},
      {"\"\\ud83d\\ude00\\u00e9\\/\"", PV::str("\xF0\x9F\x98\x80\xC3\xA9/")},
      {"\"\xE2\x82\xAC\"", PV::str("\xE2\x82\xAC")},
      {"\"\\u002Fa\"", PV::str("/a")},
      {"true", PV::boolean(true)},
  };
  for (const auto& c : cases) {
    Decoded got = Decode(c.text);
    ASSERT_TRUE(got.ok) << c.text << ": " << got.error;
    EXPECT_EQ(got.value, c.value) << c.text << " read as " << got.value.debug_string();
    // Needed for the "-0" rows, which would pass with the wrong sign if only the values were
    // compared.
    if (c.value.kind() == PV::Kind::F64) {
      EXPECT_EQ(std::signbit(got.value.as_f64()), std::signbit(c.value.as_f64())) << c.text;
    }
  }
  // A vector element is rounded to 32 bits, so 0.1 stays the float 0.1.
  Decoded v = Decode("[0.1]");
  ASSERT_TRUE(v.ok);
  // Compared with the float literal on purpose: the double 0.1 is a different number.
  EXPECT_EQ(v.value.as_vec()[0], 0.1f);
  EXPECT_EQ(Encode(v.value), "[0.1]");
}

TEST(PropertyValueJson, ReaderErrors) {
  // Shared tail of the unknown-tag messages; the order of the tags is part of the text.
  const std::string tags = ", expected one of `$date`, `$datetime`, `$list`, `$map`, `$bytes`";
  struct Case {
    // Tagged integers are checked against the width of their kind: 32 bits for $date, 64 for
    // $datetime, 8 unsigned for each $bytes element. A number written with a point or an exponent
    // is refused even when it is whole, so 1e3 is reported as `1000.0`. A second key is refused as
    // soon as it has been read, before its value: in the $date case the first 11 bytes and the 11
    // of "$datetime" with its quotes give column 22.
    std::string text;
    // A wrong scalar is reported at its last byte: nine bytes come before 2147483648, and its ten
    // digits end at column 19. A wrong array or object is reported at the byte before its bracket,
    // which is why "[{}]" gives column 1. At the end of input the column is the number of bytes
    // read on that line, so it is 0 right after a newline.
    std::string error;
  } cases[] = {
      // The invalid-value and invalid-type messages of tagged payloads.
      {"{\"$date\":2147483648}", "invalid value: integer `2147483648`, expected i32 at line 1 column 19"},
      {"{\"$date\":-2147483649}", "invalid value: integer `-2147483649`, expected i32 at line 1 column 20"},
      {"{\"$date\":1.0}", "invalid type: floating point `1.0`, expected i32 at line 1 column 12"},
      {"{\"$date\":\"1\"}", "invalid type: string \"1\", expected i32 at line 1 column 12"},
      {"{\"$date\":null}", "invalid type: null, expected i32 at line 1 column 13"},
      {"{\"$datetime\":9223372036854775808}",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 32"},
      {"{\"$datetime\":1e3}", "invalid type: floating point `1000.0`, expected i64 at line 1 column 16"},
      {"{\"$bytes\":[256]}", "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {"{\"$bytes\":[-1]}", "invalid value: integer `-1`, expected u8 at line 1 column 13"},
      {"{\"$bytes\":[true]}", "invalid type: boolean `true`, expected u8 at line 1 column 15"},
      {"{\"$bytes\":5}", "invalid type: integer `5`, expected a sequence at line 1 column 11"},
      {"{\"$list\":{}}", "invalid type: map, expected a sequence at line 1 column 9"},
      {"{\"$map\":[1]}", "invalid type: sequence, expected a map at line 1 column 8"},
      {"{\"$map\":\"x\\ty\"}", "invalid type: string \"x\\ty\", expected a map at line 1 column 14"},
      // Tag rules.
      {"{\"$foo\":1}", "unknown field `$foo`" + tags + " at line 1 column 7"},
      {"{\"$DATE\" :1}", "unknown field `$DATE`" + tags + " at line 1 column 9"},
      {"{\"$date\":1,\"$datetime\":2}", "$date map must have exactly one key at line 1 column 22"},
      {"{\"$datetime\":1,\"x\":2}", "$datetime map must have exactly one key at line 1 column 18"},
      {"{\"$list\":[],\"x\":2}", "$list map must have exactly one key at line 1 column 15"},
      {"{\"$map\":{},\"x\":2}", "$map map must have exactly one key at line 1 column 14"},
      {"{\"$bytes\":[],\"x\":2}", "$bytes map must have exactly one key at line 1 column 16"},
      // Float vectors take numbers only.
      {"[null]", "invalid type: null, expected f64 at line 1 column 5"},
      {"[\"a\"]", "invalid type: string \"a\", expected f64 at line 1 column 4"},
      {"[1,[2]]", "invalid type: sequence, expected f64 at line 1 column 3"},
      {"[{}]", "invalid type: map, expected f64 at line 1 column 1"},
      {"[false]", "invalid type: boolean `false`, expected f64 at line 1 column 6"},
      // Syntax.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"5x", "trailing characters at line 1 column 2"},
      {"5 6", "trailing characters at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals3", "expected ident at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e999", "number out of range at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"$date\":1", "EOF while parsing an object at line 1 column 10"},
      {"{\"$date\" 1}", "expected `:` at line 1 column 10"},
      {"{\"$date\"", "EOF while parsing an object at line 1 column 8"},
      {"{\"$date\":1 \"x\"}", "expected `,` or `}` at line 1 column 12"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"$map\":{\"a\":1,}}", "trailing comma at line 1 column 16"},
      {"{\"$map\":{1:2}}", "key must be a string at line 1 column 10"},
      {"{\"$map\":{\"a\":1", "EOF while parsing an object at line 1 column 14"},
      {"{\"$map\":{\"a\":}}", "expected value at line 1 column 14"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u00zz\"", "invalid escape at line 1 column 7"},
      {"\"\\u00", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      // Positions count lines and the bytes of the current line.
      {"{\n  \"$date\": 2147483648\n}", "invalid value: integer `2147483648`, expected i32 at line 2 column 21"},
      {"[1,\n2,\n\"x\"]", "invalid type: string \"x\", expected f64 at line 3 column 3"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
  };
  for (const auto& c : cases) {
    Decoded got = Decode(c.text);
    ASSERT_FALSE(got.ok) << c.text << " read as " << got.value.debug_string();
    // Invalid UTF-8 is reported once the closing quote has been read, so its column is that of the
    // quote and not of the bad byte. The bytes ED A0 80 are refused because they encode a
    // surrogate, which UTF-8 does not allow.
    EXPECT_EQ(got.error, c.error) << c.text;
  }
}

// Each level is ten characters and opens two containers, the tagged object and its array. The
// innermost array stays empty.
std::string NestedLists(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{\"$list\":[";
  for (int i = 0; i < levels; ++i) text += "]}";
  return text;
}

TEST(PropertyValueJson, NestingBudget) {
  // 63 levels open 126 containers at once, which is within the limit; a 127th would still fit, but
  // a level always adds two.
  Decoded ok = Decode(NestedLists(63));
  ASSERT_TRUE(ok.ok) << ok.error;
  int depth = 0;
  // Follows the first element down. The null in the step expression is never dereferenced, because
  // the break below leaves the loop at the empty innermost list first.
  for (const PV* v = &ok.value; v->kind() == PV::Kind::List; v = v->as_list().empty() ? nullptr : &v->as_list()[0]) {
    ++depth;
    if (v->as_list().empty()) break;
  }
  EXPECT_EQ(depth, 63);
  // The depth function counts JSON containers and not list levels, hence 63 times 2.
  EXPECT_EQ(property_value_json_depth(ok.value), 126);

  // The 64th level's array would be the 128th open container.
  Decoded bad = Decode(NestedLists(64));
  ASSERT_FALSE(bad.ok);
  // Column 640 is 64 levels of ten characters, the place of the bracket that goes over the limit.
  EXPECT_EQ(bad.error, "recursion limit exceeded at line 1 column 640");

  // Maps nest the same way: two containers per level.
  std::string maps;
  for (int i = 0; i < 64; ++i) maps += "{\"$map\":{\"k\":";
  maps += "1";
  for (int i = 0; i < 64; ++i) maps += "}}";
  Decoded refused = Decode(maps);
  ASSERT_FALSE(refused.ok);
  // A level is 13 characters long. After 63 of them, the ninth character of the next is the inner
  // brace, the 128th container.
  EXPECT_EQ(refused.error, "recursion limit exceeded at line 1 column " + std::to_string(63 * 13 + 9));

  // Closing gives the budget back: many shallow siblings are fine.
  std::string wide = "{\"$list\":[";
  // At most four containers are open at any moment, the outer object and array and one sibling's
  // pair, although about a thousand are opened in all.
  for (int i = 0; i < 500; ++i) wide += (i ? ",{\"$list\":[1]}" : "{\"$list\":[1]}");
  wide += "]}";
  EXPECT_TRUE(Decode(wide).ok);
}

TEST(PropertyValueJson, MapReaderInsideALargerDocument) {
  // The reader is handed over in the middle of a larger text. Text behind the object is left for
  // the caller and is no error here, whereas a whole-value decode reports trailing characters.
  JsonReader r("  {\"b\":{\"$date\":3},\"a\":[0.5]} , 7");
  auto map = read_property_map_json(r);
  ASSERT_TRUE(map.ok()) << map.error().to_string();
  ASSERT_EQ(map->size(), 2u);
  // "b" comes first in the text; iteration follows key order.
  EXPECT_EQ(map->begin()->first, "a");
  EXPECT_EQ(map->at("b"), PV::date(3));
  // The reader stands just behind the object.
  EXPECT_EQ(r.text().substr(r.offset()), " , 7");

  JsonReader not_a_map("[1]");
  auto err = read_property_map_json(not_a_map);
  ASSERT_FALSE(err.ok());
  // Column 0, since the bracket that shows the wrong type is not counted as read.
  EXPECT_EQ(err.error().to_string(), "invalid type: sequence, expected a map at line 1 column 0");
}

TEST(PropertyValue, DebugForms) {
  struct Case {
    PV value;
    // List elements and map values show their kinds, whereas bytes and vector elements are bare
    // numbers. Quotes, backslashes and newlines inside strings are escaped, and map entries follow
    // key order.
    const char* text;
  } cases[] = {
      {PV::null(), "Null"},
      {PV::boolean(false), "Bool(false)"},
      {PV::i64(-3), "I64(-3)"},
      {PV::f64(2.0), "F64(2.0)"},
      {PV::str("a\"b\\\n"), "Str(\"a\\\"b\\\\\\n\")"},
      {PV::bytes({1, 200}), "Bytes([1, 200])"},
      {PV::vec({1.0f, 0.5f}), "Vec([1.0, 0.5])"},
      {PV::date(3), "Date(3)"},
      {PV::datetime(-4), "DateTime(-4)"},
      {PV::list({PV::i64(1), PV::null()}), "List([I64(1), Null])"},
      {PV::map({{"b", PV::i64(1)}, {"a", PV::list({})}}), "Map({\"a\": List([]), \"b\": I64(1)})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.debug_string(), c.text);
}

TEST(PropertyValue, KindsAndEquality) {
  // These pin the numeric values of two kinds, so inserting or reordering kinds ahead of them
  // fails here.
  EXPECT_EQ(static_cast<int>(PV::map({}).kind()), 10);
  EXPECT_EQ(static_cast<int>(PV::date(0).kind()), 7);
  // The kind is part of equality: the same number as I64, F64 or Date gives three different
  // values, and an empty list differs from an empty vector.
  EXPECT_NE(PV::i64(1), PV::f64(1.0));
  EXPECT_NE(PV::date(1), PV::i64(1));
  EXPECT_NE(PV::list({}), PV::vec({}));
  PV original = PV::list({PV::str("x")});
  PV copy = original;
  EXPECT_EQ(copy, original);
}

TEST(PropertyValue, Storability) {
  // One bad element is enough to refuse the map. A stored vector has to be readable again, and the
  // reader accepts nothing but numbers as elements.
  PropertyMap m{{"v", PV::vec({1.0f, std::numeric_limits<float>::quiet_NaN()})}};
  auto bad = check_storable(m, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "property 'v' holds a float vector with a NaN or infinite element");

  // Inside a write record (one enclosing object) a map holds values nested 62
  // list levels deep at most.
  auto nested = [](int levels) {
    // Wraps from the inside out; the integer at the core is no container and adds no depth.
    PV v = PV::i64(1);
    for (int i = 0; i < levels; ++i) v = PV::list({v});
    return PropertyMap{{"x", v}};
  };
  // The second argument is the number of containers around the map. 62 levels make 124, and the
  // record and the property map bring that to 126. With 63 levels it is 128, one more than the
  // reader will open.
  EXPECT_TRUE(check_storable(nested(62), 1).ok());
  auto deep = check_storable(nested(63), 1);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "property 'x' is nested too deeply to be stored");
}

}  // namespace
}  // namespace zorbel
