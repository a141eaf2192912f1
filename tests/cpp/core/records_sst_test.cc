/*
 * Pins how file descriptors are written, alone and inside a manifest, and how they are read back.
 * Two builders, one for an edge file and one for a node file, supply the values; the tests write
 * them, often change one piece of the text, and read it again. A changed text must give the same
 * descriptor, a stated difference or an exact message. The edits search for exact compact text, so
 * a change in key order or number format breaks several tests at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/manifest.h"
#include "core/sst_descriptor.h"

namespace zorbel {
namespace {

// Byte i is first + 7 * i, cut to eight bits. From 0x02 this gives 02 09 10 17 and so on, the id
// spelled out in the expected texts; from 0xf0 it wraps to 05 at i = 3.
NodeId id_of(uint8_t first) {
  NodeId::Bytes b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(first + i * 7);
  return NodeId(b);
}

// Holds values that are easy to lose in text: the largest u32 and u64, strings with a quote and a
// newline, and the bytes 0 and 255.
SstDescriptor edge_file() {
  SstDescriptor d;
  d.id = id_of(0x01);
  d.kind = SstKind::EdgesFwd;
  d.scope = "KNOWS";
  d.level = 0;
  d.path = "sst/level0/0190-fwd.csr";
  d.size_bytes = 4096;
  d.row_count = 100;
  d.created_at = UtcTimestamp::from_civil(2024, 5, 1, 12, 0, 0, 1'500'000);
  d.min_key = id_of(0x00);
  d.max_key = id_of(0xf0);
  d.min_lsn = 5;
  d.max_lsn = 104;
  d.schema_version_min = 0;
  d.schema_version_max = 2;
  // The last member is raw bytes and is written as a list of numbers, so 'H' comes out as 72 and
  // the zero byte does not end it.
  d.property_stats.push_back({"weight", 3, StatScalar::float64(-0.5), StatScalar::float64(1e16),
                              std::vector<uint8_t>{'H', 'L', 'L', '+', 0, 255}});
  d.property_stats.push_back({"tag", 0, StatScalar::utf8("a\"b"), StatScalar::large_utf8("z\n"), std::nullopt});
  DegreeHistogram h;
  for (size_t i = 0; i < h.counts.size(); ++i) h.counts[i] = static_cast<uint32_t>(i * 3);
  // Must come after the loop, which sets slot 63 to 189. Slot 62 keeps 62 * 3 = 186, and the two
  // form the end of the list checked below.
  h.counts[63] = std::numeric_limits<uint32_t>::max();
  h.max_degree = 40;
  h.sum_degree = std::numeric_limits<uint64_t>::max();
  d.kind_specific = KindSpecificStats::edges(60, 2, h);
  // The last number has its top bit set, which puts it above the signed 64-bit range, so it has to
  // be read as a u64.
  d.bloom = BloomDescriptor{"sst/level0/0190-fwd.bloom", 1024, 60, 10, 4, 0xfedcba9876543210ull};
  return d;
}

SstDescriptor node_file() {
  SstDescriptor d;
  d.id = id_of(0x02);
  d.kind = SstKind::Nodes;
  d.scope = "Person";
  d.path = "sst/level0/0190.parquet";
  d.created_at = UtcTimestamp::from_civil(2024, 5, 1, 12, 0, 0);
  d.min_key = id_of(0x10);
  d.max_key = id_of(0x20);
  d.kind_specific = KindSpecificStats::nodes(4);
  d.property_stats.push_back({"prop_ok", 1, StatScalar::boolean(false), StatScalar::boolean(true), std::nullopt});
  // An empty sketch differs from a missing one: it is written as [], the nullopt of the other
  // columns as null.
  d.property_stats.push_back({"prop_n", 0, StatScalar::int32(-7), StatScalar::int64(std::numeric_limits<int64_t>::min()),
                              std::vector<uint8_t>{}});
  // 0.1f is written as 0.1, the shortest text for that float; as a double it would come out as
  // 0.10000000149011612.
  d.property_stats.push_back({"prop_f", 0, StatScalar::float32(0.1f), StatScalar::date32(-1), std::nullopt});
  d.property_stats.push_back({"prop_b", 0, StatScalar::binary({0, 1, 255}), StatScalar::timestamp_micros_utc(-5),
                              std::nullopt});
  // Here the trailing nullopt gives no key at all, unlike the null of a missing sketch.
  d.unique_property_indices.push_back({"email", "sst/level0/0190.idx_email.bin", 77, 5, std::nullopt});
  return d;
}

std::string descriptor_text(const SstDescriptor& d) {
  std::string out;
  d.append_json(out);
  return out;
}

JsonResult<SstDescriptor> read_descriptor(std::string_view text) {
  JsonReader r(text);
  ZORBEL_ASSIGN_OR_RETURN(SstDescriptor d, SstDescriptor::read_one(r));
  ZORBEL_TRY(r.finish());
  return d;
}

std::string message_of(std::string_view text) {
  auto r = read_descriptor(text);
  return r.ok() ? "ok" : r.error().message;
}

// Replaces the first occurrence of `from` in the text of `d`.
std::string edited(const SstDescriptor& d, std::string_view from, std::string_view to) {
  std::string text = descriptor_text(d);
  // A missing `from` is reported as a failure here, and the text then goes back unchanged, so an
  // outdated edit shows its cause. The first match counts: "kind":"Nodes" occurs twice in a node
  // file, so the case that aims at the outer one adds the scope key.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(RecordsSst, DescriptorsRoundTripThroughTheManifest) {
  Manifest m;
  m.version = 12;
  m.epoch = 3;
  m.writer_id = id_of(0x33);
  // Not a whole number of microseconds: a writer that stopped at six digits would drop 700 ns, and
  // the value read back would no longer be equal.
  m.created_at = UtcTimestamp::from_civil(2024, 5, 1, 12, 0, 0, 123'456'700);
  m.ssts = {edge_file(), node_file()};
  m.wal_segments = {{9, "ns/wal/0000000000000009.wal", 104}};
  const std::string text = m.to_json();
  // The newline in the "z\n" statistic must have been escaped, since a raw one would be found
  // here.
  EXPECT_EQ(text.find_first_of(" \n\t\r"), std::string::npos);
  auto back = Manifest::from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->to_json(), text);
}

TEST(RecordsSst, WritesEveryFieldInDeclarationOrder) {
  // The id is written as a dashed UUID but the key bounds as base64: 10 17 1e, the first bytes of
  // min_key, give EBce.
  const std::string text = descriptor_text(node_file());
  EXPECT_EQ(text,
            "{\"id\":\"02091017-1e25-2c33-3a41-484f565d646b\",\"kind\":\"Nodes\",\"scope\":\"Person\",\"level\":0,"
            "\"path\":\"sst/level0/0190.parquet\",\"size_bytes\":0,\"row_count\":0,"
            "\"created_at\":\"2024-05-01T12:00:00Z\",\"min_key\":\"EBceJSwzOkFIT1ZdZGtyeQ==\","
            "\"max_key\":\"ICcuNTxDSlFYX2ZtdHuCiQ==\",\"min_lsn\":0,\"max_lsn\":0,\"schema_version_min\":0,"
            "\"schema_version_max\":0,\"property_stats\":["
            "{\"name\":\"prop_ok\",\"null_count\":1,\"min\":{\"type\":\"Bool\",\"value\":false},"
            "\"max\":{\"type\":\"Bool\",\"value\":true},\"ndv_estimate\":null},"
            "{\"name\":\"prop_n\",\"null_count\":0,\"min\":{\"type\":\"Int32\",\"value\":-7},"
            "\"max\":{\"type\":\"Int64\",\"value\":-9223372036854775808},\"ndv_estimate\":[]},"
            "{\"name\":\"prop_f\",\"null_count\":0,\"min\":{\"type\":\"Float32\",\"value\":0.1},"
            "\"max\":{\"type\":\"Date32\",\"value\":-1},\"ndv_estimate\":null},"
            "{\"name\":\"prop_b\",\"null_count\":0,\"min\":{\"type\":\"Binary\",\"value\":[0,1,255]},"
            "\"max\":{\"type\":\"TimestampMicrosUtc\",\"value\":-5},\"ndv_estimate\":null}],"
            "\"kind_specific\":{\"kind\":\"Nodes\",\"tombstone_count\":4},\"bloom\":null,"
            "\"unique_property_indices\":[{\"property\":\"email\",\"path\":\"sst/level0/0190.idx_email.bin\","
            "\"size_bytes\":77,\"entry_count\":5}]}");
  // Edge statistics: the histogram's 64 counts, then maximum and sum.
  const std::string edge = descriptor_text(edge_file());
  EXPECT_NE(edge.find("\"kind_specific\":{\"kind\":\"Edges\",\"key_count\":60,\"tombstone_count\":2,"
                      "\"degree_histogram\":{\"counts\":[0,3,6,"),
            std::string::npos);
  EXPECT_NE(edge.find(",186,4294967295],\"max_degree\":40,\"sum_degree\":18446744073709551615}},"
                      "\"bloom\":{\"path\":\"sst/level0/0190-fwd.bloom\",\"size_bytes\":1024,\"key_count\":60,"
                      "\"bits_per_key\":10,\"block_count\":4,\"xxhash3_64\":18364758544493064720},"
                      "\"unique_property_indices\":[]}"),
            std::string::npos);
  EXPECT_NE(edge.find("\"min\":{\"type\":\"Float64\",\"value\":-0.5},\"max\":{\"type\":\"Float64\",\"value\":1e+16},"
                      "\"ndv_estimate\":[72,76,76,43,0,255]"),
            std::string::npos);
  // 1'500'000 ns is 1.5 ms, which needs six digits because the fraction grows in steps of three.
  EXPECT_NE(edge.find("\"created_at\":\"2024-05-01T12:00:00.001500Z\""), std::string::npos);
}

TEST(RecordsSst, AbsentDefaultsReadAndAreWrittenOut) {
  SstDescriptor d = node_file();
  // Emptying the list makes its text exactly [], which the cuts below search for.
  d.property_stats.clear();
  d.unique_property_indices.clear();
  d.bloom.reset();
  std::string text = descriptor_text(d);
  const std::string full = text;
  for (std::string_view cut : {",\"property_stats\":[]", ",\"bloom\":null", ",\"unique_property_indices\":[]"}) {
    // Each cut takes the comma before its key along, which leaves valid JSON.
    text.erase(text.find(cut), cut.size());
  }
  auto back = read_descriptor(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, d);
  // Written again, the omitted keys come back as [] and null, so the reader's defaults agree with
  // what the writer puts out.
  EXPECT_EQ(descriptor_text(*back), full);
  // Column statistics without min, max and sketch read as unknown.
  auto col = read_descriptor(edited(node_file(), "{\"name\":\"prop_ok\",\"null_count\":1,\"min\":{\"type\":\"Bool\",\"value\":false},",
                                    "{\"name\":\"prop_ok\",\"null_count\":1,\"zz\":0,"));
  ASSERT_TRUE(col.ok()) << col.error().to_string();
  EXPECT_FALSE(col->property_stats[0].min.has_value());
  EXPECT_TRUE(col->property_stats[0].max.has_value());
}

TEST(RecordsSst, TaggedRecordsReadWhateverTheKeyOrder) {
  // With the value first, the reader has to keep it until the type says how to take it; the result
  // must equal the one from the usual order.
  const SstDescriptor e = edge_file();
  // A statistic whose value comes before its type, with an unknown key.
  auto s = read_descriptor(edited(e, "{\"type\":\"Float64\",\"value\":-0.5}", "{\"value\":-0.5,\"x\":[],\"type\":\"Float64\"}"));
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(*s, e);
  // The one-key object form of a tag, and the array form of a statistic.
  s = read_descriptor(edited(e, "{\"type\":\"Float64\",\"value\":-0.5}", "[{\"Float64\":null},-0.5]"));
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(*s, e);
  // An integer where a float statistic is expected.
  s = read_descriptor(edited(e, "{\"type\":\"Float64\",\"value\":-0.5}", "{\"value\":3,\"type\":\"Float64\"}"));
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  // The integer 3 is taken as 3.0, so a float statistic does not need a fraction in its text.
  EXPECT_EQ(s->property_stats[0].min, StatScalar::float64(3.0));
  // "kind" as the last key of the kind-specific object, and in array form.
  const std::string edges_head = "{\"kind\":\"Edges\",\"key_count\":60,";
  std::string text = descriptor_text(e);
  const size_t ks = text.find(edges_head);
  ASSERT_NE(ks, std::string::npos);
  // The first }} after the head closes the histogram and the kind-specific object, since the
  // counts before it are a flat list of numbers. ke stands just past both braces.
  const size_t ke = text.find("}}", ks) + 2;
  // Takes the text between the head and the outer brace: the length stops one character before ke,
  // so the histogram keeps its own brace and "kind" can be added behind it.
  const std::string body = text.substr(ks + edges_head.size(), ke - 1 - ks - edges_head.size());
  std::string last = text;
  last.replace(ks, ke - ks, "{\"key_count\":60," + body + ",\"kind\":\"Edges\"}");
  s = read_descriptor(last);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(*s, e);
  auto n = read_descriptor(edited(node_file(), "{\"kind\":\"Nodes\",\"tombstone_count\":4}", "[\"Nodes\",4]"));
  ASSERT_TRUE(n.ok()) << n.error().to_string();
  EXPECT_EQ(*n, node_file());
}

TEST(RecordsSst, WholeDescriptorInArrayForm) {
  const SstDescriptor d = node_file();
  // Gives 17 of the 18 values, ending with the null for bloom; the index list after it may be
  // absent.
  std::string arr = "[\"02091017-1e25-2c33-3a41-484f565d646b\",\"Nodes\",\"Person\",0,\"p\",0,0,\"2024-05-01T12:00:00Z\","
                    "\"EBceJSwzOkFIT1ZdZGtyeQ==\",\"EBceJSwzOkFIT1ZdZGtyeQ==\",0,0,0,0,[],{\"kind\":\"Nodes\",\"tombstone_count\":1},null]";
  auto r = read_descriptor(arr);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->id, d.id);
  EXPECT_EQ(r->min_key, id_of(0x10));
  EXPECT_FALSE(r->bloom.has_value());
  EXPECT_TRUE(r->unique_property_indices.empty());
  // Stopping before "bloom" is too short.
  arr.erase(arr.rfind(",null]"));
  // The erase ran to the end and took the closing bracket along, so it is put back. That leaves 16
  // values: bloom may be missing as a key in the object form, but not as a place in the array.
  arr += "]";
  EXPECT_EQ(message_of(arr), "invalid length 16, expected struct SstDescriptor with 18 elements");
}

TEST(RecordsSst, RefusalsCarryTheirExactMessages) {
  const SstDescriptor e = edge_file();
  const SstDescriptor n = node_file();
  const std::string min_key = "\"min_key\":\"" + key_to_base64(n.min_key) + "\"";
  std::string no_kind_specific = descriptor_text(n);
  {
    const std::string ks = ",\"kind_specific\":{\"kind\":\"Nodes\",\"tombstone_count\":4}";
    no_kind_specific.erase(no_kind_specific.find(ks), ks.size());
  }
  std::string counts63 = descriptor_text(e);
  // The 12 characters are "counts":[0, with the comma, so the first of the 64 entries drops out
  // and 63 remain.
  counts63.replace(counts63.find("\"counts\":[0,"), 12, "\"counts\":[");
  // An edit has to leave valid JSON up to the tested spot, or a syntax error would come first; the
  // property_stats case therefore parks the old list under an unknown key x. Sixteen symbols are
  // sound base64 but give 12 bytes, so the key length is checked after decoding. A null min means
  // unknown, while a null value inside a Float64 statistic is refused in either key order.
  // 2147483648 is one above the largest i32.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {no_kind_specific, "missing field `kind_specific`"},
      {edited(n, min_key, "\"min_key\":\"AAAAAAAAAAAAAAAAAAAAAA\""), "base64 decode: Invalid padding"},
      {edited(n, min_key, "\"min_key\":\"AAAAAAAAAAAAAAAA\""), "expected 16 bytes, got 12"},
      {edited(n, min_key, "\"min_key\":\"AAAAAAAAAAAAAAAAAAAAA*==\""), "base64 decode: Invalid symbol 42, offset 21."},
      {edited(n, min_key, "\"min_key\":7"), "invalid type: integer `7`, expected a string"},
      {counts63, "DegreeHistogram counts must have 64 entries, got 63"},
      {edited(e, "\"counts\":[0,", "\"counts\":[-1,"), "invalid value: integer `-1`, expected u32"},
      {edited(e, "\"counts\":[0,", "\"counts\":[2.0,"), "invalid type: floating point `2.0`, expected u32"},
      {edited(n, "\"kind\":\"Nodes\",\"scope\"", "\"kind\":\"Node\",\"scope\""),
       "unknown variant `Node`, expected one of `Nodes`, `EdgesFwd`, `EdgesInv`"},
      {edited(n, "{\"kind\":\"Nodes\",\"tombstone_count\":4}", "{\"kind\":\"Both\"}"),
       "unknown variant `Both`, expected `Nodes` or `Edges`"},
      {edited(n, "{\"kind\":\"Nodes\",\"tombstone_count\":4}", "{\"tombstone_count\":4}"), "missing field `kind`"},
      {edited(n, "{\"kind\":\"Nodes\",\"tombstone_count\":4}", "{\"kind\":\"Nodes\",\"kind\":\"Nodes\"}"),
       "duplicate field `kind`"},
      {edited(n, "{\"kind\":\"Nodes\",\"tombstone_count\":4}", "{\"kind\":\"Nodes\"}"),
       "missing field `tombstone_count`"},
      {edited(n, "{\"kind\":\"Nodes\",\"tombstone_count\":4}", "{\"tombstone_count\":true,\"kind\":\"Nodes\"}"),
       "invalid type: boolean `true`, expected u64"},
      {edited(n, "{\"kind\":\"Nodes\",\"tombstone_count\":4}", "\"Nodes\""),
       "invalid type: string \"Nodes\", expected internally tagged enum KindSpecificStats"},
      {edited(n, "{\"kind\":\"Nodes\",\"tombstone_count\":4}", "[\"Edges\",1,2]"),
       "invalid length 2, expected struct variant KindSpecificStats::Edges with 3 elements"},
      {edited(e, "{\"type\":\"Float64\",\"value\":-0.5}", "{\"type\":\"Float64\",\"value\":null}"),
       "invalid type: null, expected f64"},
      {edited(e, "{\"type\":\"Float64\",\"value\":-0.5}", "{\"value\":null,\"type\":\"Float64\"}"),
       "invalid type: null, expected f64"},
      {edited(e, "{\"type\":\"Float64\",\"value\":-0.5}", "{\"type\":\"Float64\"}"), "missing field `value`"},
      {edited(e, "{\"type\":\"Float64\",\"value\":-0.5}", "{\"value\":1}"), "missing field `type`"},
      {edited(e, "{\"type\":\"Float64\",\"value\":-0.5}", "{\"type\":\"Float64\",\"type\":\"Int32\"}"),
       "duplicate field `type`"},
      {edited(e, "{\"type\":\"Float64\",\"value\":-0.5}", "{\"value\":1,\"value\":2}"), "duplicate field `value`"},
      {edited(e, "{\"type\":\"Float64\",\"value\":-0.5}", "{\"type\":\"Int32\",\"value\":2147483648}"),
       "invalid value: integer `2147483648`, expected i32"},
      {edited(e, "{\"type\":\"Float64\",\"value\":-0.5}", "{\"type\":\"Float\",\"value\":1}"),
       "unknown variant `Float`, expected one of `Bool`, `Int32`, `Int64`, `Float32`, `Float64`, `Utf8`, "
       "`LargeUtf8`, `Binary`, `Date32`, `TimestampMicrosUtc`"},
      {edited(e, "{\"type\":\"Float64\",\"value\":-0.5}", "5"),
       "invalid type: integer `5`, expected adjacently tagged enum StatScalar"},
      {edited(e, "{\"type\":\"Float64\",\"value\":-0.5}", "[\"Int32\"]"),
       "invalid length 1, expected adjacently tagged enum StatScalar"},
      {edited(e, "[72,76,76,43,0,255]", "[72,256]"), "invalid value: integer `256`, expected u8"},
      {edited(e, "\"bits_per_key\":10", "\"bits_per_key\":300"), "invalid value: integer `300`, expected u8"},
      {edited(e, ",\"xxhash3_64\":18364758544493064720", ""), "missing field `xxhash3_64`"},
      {edited(n, "\"level\":0", "\"level\":4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {edited(n, "\"property_stats\":[", "\"property_stats\":{},\"x\":["), "invalid type: map, expected a sequence"},
      {edited(n, "\"id\":\"02091017", "\"id\":\"zz091017"), "invalid character: found `z` at 1"},
  };
  // In array form the tag is not counted: ["Edges",1,2] is reported as length 2 where 3 values are
  // due.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;
}

TEST(RecordsSst, KeysAreTwentyFourCharactersWithPadding) {
  for (uint8_t first : {0x00, 0x7f, 0xff}) {
    // Sixteen bytes are five groups of three and one byte over, so the text has 6 * 4 = 24
    // characters and two pads whatever the bytes are.
    const std::string k = key_to_base64(id_of(first));
    EXPECT_EQ(k.size(), 24u);
    EXPECT_EQ(k.substr(22), "==");
  }
  auto r = read_descriptor(descriptor_text(node_file()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->min_key, id_of(0x10));
}

TEST(RecordsSst, NonFiniteFloatStatisticsAreWrittenAsUnknown) {
  SstDescriptor d = node_file();
  // JSON has no spelling for NaN or infinity. The whole statistic becomes null, because a typed
  // Float64 object with a null value would be refused on reading. This descriptor therefore does
  // not read back equal: both bounds come back absent.
  d.property_stats[0].min = StatScalar::float64(std::numeric_limits<double>::quiet_NaN());
  d.property_stats[0].max = StatScalar::float32(-std::numeric_limits<float>::infinity());
  const std::string text = descriptor_text(d);
  EXPECT_NE(text.find("\"min\":null,\"max\":null"), std::string::npos);
  auto back = read_descriptor(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_FALSE(back->property_stats[0].min.has_value());
  EXPECT_FALSE(back->property_stats[0].max.has_value());
}

}  // namespace
}  // namespace zorbel
