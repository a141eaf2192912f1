/*
 * Pins how a manifest and its pointer are written and which texts they can be read from. Several
 * tests start from one small manifest with default contents, write it, and compare the text or the
 * value read back. Others build JSON by hand, to try the accepted spellings of keys, ids and times
 * or to provoke a refusal and compare its message, often down to line and column.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/manifest.h"

namespace zorbel {
namespace {

// Version, epoch, schema and both lists keep their defaults, which appear as zeros and empty
// containers in the text. The 250'000'000 nanoseconds are written as .250.
Manifest genesis() {
  Manifest m;
  m.writer_id = *parse_node_id("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  m.created_at = UtcTimestamp::from_civil(2024, 5, 1, 12, 0, 0, 250'000'000);
  return m;
}

std::string error_text(const JsonResult<Manifest>& r) { return r.ok() ? "ok" : r.error().to_string(); }

TEST(RecordsManifest, GenesisIsOneCompactLineThatReadsBackEqual) {
  const Manifest m = genesis();
  const std::string text = m.to_json();
  EXPECT_EQ(text,
            "{\"version\":0,\"epoch\":0,\"writer_id\":\"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\","
            "\"created_at\":\"2024-05-01T12:00:00.250Z\","
            "\"schema\":{\"version\":0,\"labels\":{},\"edge_types\":{}},\"ssts\":[],\"wal_segments\":[]}");
  // A second write must give the same text, so writing may not leave a trace in the manifest.
  EXPECT_EQ(m.to_json(), text);
  auto back = Manifest::from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->to_json(), text);
}

TEST(RecordsManifest, PointerAndSegmentsRoundTrip) {
  // Without the body's checksum (as pointers were first written) the key
  // is left out; with it, it follows the path.
  ManifestPointer p{7, 3, "ns/manifest/v0000000000000007.json", std::nullopt};
  EXPECT_EQ(p.to_json(), "{\"version\":7,\"epoch\":3,\"manifest_path\":\"ns/manifest/v0000000000000007.json\"}");
  ManifestPointer checked = p;
  // The largest u64 shows that the number passes through neither a signed integer nor a double,
  // where it would be changed.
  checked.manifest_xxhash3_64 = UINT64_MAX;
  EXPECT_EQ(checked.to_json(),
            "{\"version\":7,\"epoch\":3,\"manifest_path\":\"ns/manifest/v0000000000000007.json\","
            "\"manifest_xxhash3_64\":18446744073709551615}");
  for (const ManifestPointer& q : {p, checked}) {
    // White space after the value is accepted, unlike the second object in
    // MissingEpochAndTrailingValue.
    auto back = ManifestPointer::from_json(q.to_json() + "\n\n");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, q);
  }
  // In the array form the checksum is the fourth element. An explicit null reads like an absent
  // key, and the keys may come in reverse order with an unknown one between them.
  const struct {
    const char* text;
    std::optional<uint64_t> checksum;
  } read_forms[] = {
      {"[7,3,\"ns/manifest/v0000000000000007.json\",12]", 12},
      {"{\"manifest_xxhash3_64\":null,\"manifest_path\":\"ns/manifest/v0000000000000007.json\",\"epoch\":3,"
       "\"version\":7}",
       std::nullopt},
      {"{\"manifest_xxhash3_64\":5,\"future\":[1],\"manifest_path\":\"ns/manifest/v0000000000000007.json\","
       "\"epoch\":3,\"version\":7}",
       5},
  };
  for (const auto& f : read_forms) {
    auto back = ManifestPointer::from_json(f.text);
    ASSERT_TRUE(back.ok()) << f.text << ": " << back.error().to_string();
    EXPECT_EQ(back->manifest_xxhash3_64, f.checksum) << f.text;
    EXPECT_EQ(back->manifest_path, p.manifest_path) << f.text;
  }
  auto not_a_number = ManifestPointer::from_json(
      "{\"version\":7,\"epoch\":3,\"manifest_path\":\"p\",\"manifest_xxhash3_64\":\"12\"}");
  ASSERT_FALSE(not_a_number.ok());
  // Column 69 is the closing quote of "12", so the error is placed after the string has been read.
  EXPECT_EQ(not_a_number.error().to_string(), "invalid type: string \"12\", expected u64 at line 1 column 69");
  auto twice = ManifestPointer::from_json(
      "{\"version\":7,\"epoch\":3,\"manifest_path\":\"p\",\"manifest_xxhash3_64\":1,\"manifest_xxhash3_64\":1}");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().to_string().substr(0, 38), "duplicate field `manifest_xxhash3_64` ");
  auto missing = ManifestPointer::from_json("{\"version\":1,\"epoch\":2}");
  ASSERT_FALSE(missing.ok());
  // Column 23 is the closing brace: a field counts as missing once the object ends without it.
  EXPECT_EQ(missing.error().to_string(), "missing field `manifest_path` at line 1 column 23");

  Manifest m = genesis();
  m.wal_segments = {{1, "ns/wal/0000000000000001.wal", 10}, {2, "ns/wal/0000000000000002.wal", 12}};
  auto mb = Manifest::from_json(m.to_json());
  ASSERT_TRUE(mb.ok());
  EXPECT_EQ(mb->wal_segments, m.wal_segments);
}

TEST(RecordsManifest, MissingEpochAndTrailingValue) {
  auto r = Manifest::from_json(
      "{\"version\":0,\"writer_id\":\"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\","
      "\"created_at\":\"2024-05-01T12:00:00Z\",\"schema\":{\"version\":0,\"labels\":{},\"edge_types\":{}}}");
  // The cut at 23 characters ends just inside " at line", which keeps the position out of the
  // check.
  EXPECT_EQ(error_text(r).substr(0, 23), "missing field `epoch` a");
  const std::string text = genesis().to_json();
  EXPECT_EQ(error_text(Manifest::from_json(text + " {}")).substr(0, 19), "trailing characters");
}

// The genesis text with `created_at` and `writer_id` replaced.
std::string body_with(std::string_view created_at, std::string_view writer_id = "\"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\"") {
  // The arguments go in as raw JSON, so a time needs its own quotes and a bare 17 can take its
  // place. The two lists are left out and read as empty.
  return "{\"version\":0,\"epoch\":0,\"writer_id\":" + std::string(writer_id) + ",\"created_at\":" +
         std::string(created_at) + ",\"schema\":{\"version\":0,\"labels\":{},\"edge_types\":{}}}";
}

TEST(RecordsManifest, ReadsReorderedArrayAndUnknownKeyForms) {
  const Manifest m = genesis();
  // Each text must give the genesis value: 14:00 at +02:00 is 12:00 UTC, .25 and .250000 are the
  // same 250 ms, and the id may be in upper case without dashes, in braces or behind urn:uuid:.
  const char* texts[] = {
      // Keys reversed, unknown keys of every JSON kind, white space.
      " {\"wal_segments\" : [ ] ,\"future\":{\"a\":[1,2.5,\"x\",null,true]},\"ssts\":[],"
      "\"schema\":{\"edge_types\":{},\"labels\":{},\"version\":0},"
      "\"created_at\":\"2024-05-01T14:00:00.25+02:00\",\"writer_id\":\"0190A1B2C3D47E5F8A9B0C1D2E3F4A5B\","
      "\"epoch\":0,\"version\":0}\r\n",
      // The array form, lists defaulted by an early end.
      "[0,0,\"{0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b}\",\"2024-05-01t12:00:00.250z\",[0,{},{}]]",
      "[0,0,\"urn:uuid:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\",\"2024-05-01 12:00:00.250000 UTC\",[0,{},{}],[],[]]",
  };
  for (const char* text : texts) {
    auto r = Manifest::from_json(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().to_string();
    EXPECT_EQ(*r, m) << text;
    EXPECT_EQ(r->to_json(), m.to_json());
  }
}

TEST(RecordsManifest, FieldRefusalsCarryTheirExactMessages) {
  // The columns follow from the text: 87 characters stand before the created_at value, so 17 ends
  // at column 89 and the quoted time with +24:00, 27 characters long, at 114. A wrong container is
  // refused before it is entered, so the map given for "ssts" is reported at column 8, the colon
  // before its brace.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {body_with("\"2024-05-01T12:00:00+24:00\""), "input is out of range at line 1 column 114"},
      {body_with("\"2024-05-01T12:00:00\""), "premature end of input at line 1 column 108"},
      {body_with("17"), "invalid type: integer `17`, expected an RFC 3339 formatted date and time string at line 1 column 89"},
      {body_with("\"2024-05-01T12:00:00Z\"", "\"0190a1b2\""),
       "invalid length: expected length 32 for simple format, found 8 at line 1 column 45"},
      {"[0,0,\"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\",\"2024-05-01T12:00:00Z\"]",
       "invalid length 4, expected struct Manifest with 7 elements at line 1 column 67"},
      {"[0,0,\"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\",\"2024-05-01T12:00:00Z\",[0,{},{}],[],[],9]",
       "trailing characters at line 1 column 84"},
      {"\"manifest\"", "invalid type: string \"manifest\", expected struct Manifest at line 1 column 10"},
      {body_with("\"2024-05-01T12:00:00Z\"").replace(0, 1, "{\"ssts\":{},"),
       "invalid type: map, expected a sequence at line 1 column 8"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"version\":0,", "EOF while parsing a value at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto r = Manifest::from_json(c.text);
    EXPECT_EQ(error_text(r), c.message) << c.text;
  }
  // A +02:00 offset reads as the instant two hours earlier in UTC.
  auto r = Manifest::from_json(body_with("\"2024-05-01T14:00:00+02:00\""));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->created_at, UtcTimestamp::from_civil(2024, 5, 1, 12, 0, 0));
  // The offset itself is not kept; the time is written in UTC with a Z.
  EXPECT_NE(r->to_json().find("\"created_at\":\"2024-05-01T12:00:00Z\""), std::string::npos);
}

TEST(RecordsManifest, CreationTimeFractionsAreWrittenAtTheirPrecision) {
  Manifest m = genesis();
  // The fraction has none, three, six or nine digits, whichever is the shortest that loses
  // nothing: 1'000 ns needs six.
  const struct {
    uint32_t nanos;
    const char* text;
  } cases[] = {{0, "12:00:00Z"}, {1'000'000, "12:00:00.001Z"}, {1'000, "12:00:00.000001Z"}, {1, "12:00:00.000000001Z"}};
  for (const auto& c : cases) {
    m.created_at.nanos = c.nanos;
    const std::string text = m.to_json();
    // The quotes on both sides pin the whole time, so spare zeros as in .001000Z would fail.
    EXPECT_NE(text.find(std::string("\"2024-05-01T") + c.text + "\""), std::string::npos) << text;
    auto back = Manifest::from_json(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->created_at, m.created_at);
  }
}

}  // namespace
}  // namespace zorbel
