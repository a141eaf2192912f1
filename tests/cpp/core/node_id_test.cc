/*
 * Checks the sixteen-byte node id through its text forms, parser, ordering, generator and hash,
 * and then the rules for property names. Ids are mostly built from known bytes, written out and
 * parsed back, so writer and parser are held to the same layout. Failure cases compare the whole
 * message, which fixes the order of the parser's checks as well as its counting.
 */
#include "core/node_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zorbel {
namespace {

// Byte i holds the value i, so a swapped or skipped byte shows up directly in the expected text.
NodeId Sequential() {
  NodeId::Bytes b;
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(i);
  return NodeId(b);
}

TEST(NodeId, TextAndDebugForms) {
  EXPECT_EQ(Sequential().to_string(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(Sequential().debug_string(), "NodeId(00010203-0405-0607-0809-0a0b0c0d0e0f)");
  NodeId::Bytes ff;
  ff.fill(0xFF);
  EXPECT_EQ(NodeId(ff).to_string(), "ffffffff-ffff-ffff-ffff-ffffffffffff");
  EXPECT_EQ(NodeId().to_string(), "00000000-0000-0000-0000-000000000000");
}

// Every byte value at every place writes its two digits there, and the
// written text parses back to the same id.
TEST(NodeId, WritesEveryByteAtEveryPlace) {
  constexpr char kHex[] = "0123456789abcdef";
  for (int v = 0; v < 256; ++v) {
    NodeId::Bytes b;
    // The step of 17 gives the sixteen places different values, and v shifts them all through the
    // full range. For v = 255 and i = 1 the sum 272 wraps to 16, which is written as "10".
    for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>((v + 17 * i) & 0xFF);
    const NodeId id(b);
    std::string expected;
    for (int i = 0; i < 16; ++i) {
      // Hyphens come before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
      if (i == 4 || i == 6 || i == 8 || i == 10) expected += '-';
      expected += kHex[b[i] >> 4];
      expected += kHex[b[i] & 0xF];
    }
    char text[NodeId::kTextSize + 1];
    // The buffer has one char more than the text needs. This marker would be overwritten by a
    // terminating null or an extra digit.
    text[NodeId::kTextSize] = '#';
    id.write_to(text);
    EXPECT_EQ(std::string(text, NodeId::kTextSize), expected);
    EXPECT_EQ(text[NodeId::kTextSize], '#');  // nothing written past the text
    auto parsed = parse_node_id(expected);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value(), id);
  }
}

TEST(NodeId, OrdersAsUnsignedBytes) {
  NodeId::Bytes a{}, b{};
  a[0] = 0x7F;
  b[0] = 0x80;  // would sort first if bytes were signed
  EXPECT_LT(NodeId(a), NodeId(b));
  // Text order agrees with byte order because the digits '0' to '9' and 'a' to 'f' ascend in
  // ASCII; here '7' sorts before '8'.
  EXPECT_LT(NodeId(a).to_string(), NodeId(b).to_string());
  b = a;
  // The first fifteen bytes are now equal, so the last one has to decide.
  b[15] = 1;
  EXPECT_LT(NodeId(a), NodeId(b));
}

TEST(NodeId, ParsesTheFourFormsInEitherCase) {
  const NodeId want = *parse_node_id("00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(want, Sequential());
  // Besides the hyphenated form above, the parser takes bare digits, braces and the urn prefix;
  // upper-case digits give the same id.
  for (const char* text : {"000102030405060708090a0b0c0d0e0f", "00010203-0405-0607-0809-0A0B0C0D0E0F",
                           "{00010203-0405-0607-0809-0a0b0c0d0e0f}",
                           "urn:uuid:00010203-0405-0607-0809-0a0b0c0d0e0f"}) {
    auto got = parse_node_id(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().reason;
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(NodeId, ParseFailureReasons) {
  struct Case {
    const char* text;
    // Character positions start at 1 and count the whole input: in the braced case the brace is 1
    // and the last of the 36 id characters is 37. Groups count from 0. A bad character is reported
    // ahead of a bad length, as "xyz" shows, and a multi-byte character is quoted whole. The urn
    // prefix matches in lower case only, so "URN:" fails at its first letter.
    const char* reason;
  } cases[] = {
      {"xyz", "invalid character: found `x` at 1"},
      {"abc", "invalid length: expected length 32 for simple format, found 3"},
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"00010203-0405-0607-0809", "invalid group count: expected 5, found 4"},
      {"0001020-30405-0607-0809-0a0b0c0d0e0f", "invalid group length in group 0: expected 8, found 7"},
      {"00010203-0405-0607-0809-0a0b0c0d0e0", "invalid group length in group 4: expected 12, found 11"},
      {"{00010203-0405-0607-0809-0a0b0c0d0e0g}", "invalid character: found `g` at 37"},
      {"urn:uuid:00010203-0405-0607-0809-0a0b0c0d0e0", "invalid group length in group 4: expected 12, found 11"},
      {"URN:UUID:00010203-0405-0607-0809-0a0b0c0d0e0f", "invalid character: found `U` at 1"},
      {"{}", "invalid group count: expected 5, found 1"},
      {" 00010203-0405-0607-0809-0a0b0c0d0e0f", "invalid character: found ` ` at 1"},
      {"0001020\xC3\xA9-0405-0607-0809-0a0b0c0d0e0f", "invalid character: found `\xC3\xA9` at 8"},
  };
  for (const auto& c : cases) {
    auto got = parse_node_id(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().reason, c.reason) << c.text;
  }
}

TEST(NodeId, Version7IdsAreTimeOrderedAndDistinct) {
  std::set<NodeId> seen;
  NodeId prev = new_uuid_v7();
  for (int i = 0; i < 10000; ++i) {
    NodeId id = new_uuid_v7();
    // Strictly less, even for ids made within one millisecond, so the timestamp alone cannot carry
    // the order.
    EXPECT_LT(prev, id);
    EXPECT_EQ(id.bytes()[6] >> 4, 7);       // version
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);  // variant
    seen.insert(id);
    prev = id;
  }
  EXPECT_EQ(seen.size(), 10000u);
}

// Hash tables index by the hash's low bits: ids made from a counter in the
// trailing bytes (or the leading ones) must still spread over them.
TEST(NodeIdHash, CounterIdsSpreadOverTheLowBits) {
  for (const bool trailing : {true, false}) {
    std::set<std::size_t> slots;
    for (uint32_t i = 0; i < 4096; ++i) {
      NodeId::Bytes b{};
      // The counter is written big-endian into bytes 12 to 15 or 0 to 3. Below 4096 its two high
      // bytes stay zero, so only twelve bits of the id vary.
      const std::size_t at = trailing ? 12 : 0;
      b[at] = static_cast<uint8_t>(i >> 24);
      b[at + 1] = static_cast<uint8_t>(i >> 16);
      b[at + 2] = static_cast<uint8_t>(i >> 8);
      b[at + 3] = static_cast<uint8_t>(i);
      // The mask keeps twelve bits, giving 4096 slots for 4096 ids. A uniform hash would fill
      // about 2590 of them, so the bound of 2300 leaves room for chance but not for heavy
      // clustering.
      slots.insert(NodeIdHash()(NodeId(b)) & 4095);
    }
    // A uniform hash fills about 63% of the slots.
    EXPECT_GT(slots.size(), 2300u) << (trailing ? "trailing" : "leading");
  }
}

TEST(PropertyName, Rules) {
  const std::string reserved_dunder = "' uses the reserved '__' prefix";
  const std::string reserved_prop = "' uses the reserved 'prop_' prefix";
  const std::string engine = "' collides with an engine-managed column";
  // The rules are case-sensitive. The two prefixes count at the start only, so "x__" passes, and
  // "prop" passes for want of the underscore. Engine columns must match the whole name, so "lsn2"
  // and "tombstones" are allowed.
  struct Case {
    std::string name;
    std::string message;  // empty: passes
  } cases[] = {
      {"_", ""},
      {"p", ""},
      {"_x", ""},
      {"x__", ""},
      {"prop", ""},
      {"Prop_x", ""},
      {"LSN", ""},
      {"lsn2", ""},
      {"node", ""},
      {"tombstones", ""},
      {"", "property name must be non-empty"},
      {"__", "property name '__" + reserved_dunder},
      {"__overflow_json", "property name '__overflow_json" + reserved_dunder},
      {"__schema_version", "property name '__schema_version" + reserved_dunder},
      {"prop_", "property name 'prop_" + reserved_prop},
      {"prop_name", "property name 'prop_name" + reserved_prop},
      {"lsn", "property name 'lsn" + engine},
      {"tombstone", "property name 'tombstone" + engine},
      {"node_id", "property name 'node_id" + engine},
      {"it's \"x\"__", ""},
  };
  for (const auto& c : cases) {
    auto got = validate_property_name(c.name);
    if (c.message.empty()) {
      EXPECT_TRUE(got.ok()) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), CoreError::schema(c.message)) << c.name;
    }
  }
}

}  // namespace
}  // namespace zorbel
