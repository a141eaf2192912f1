/*
 * Pins down the byte layout of WalEntry and the order of MemKey. Entries are encoded, measured,
 * decoded and compared, and damaged encodings must fail. The layout is a u32 key tag, a label and
 * ids that each follow a u64 length, a u32 op tag, for an upsert a u64 length and the payload, and
 * last the u64 lsn. The fixed offsets in the tests depend on these sizes and on the six letters of
 * "Person".
 */
#include "core/wal_entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <variant>
#include <vector>

namespace zorbel {
namespace {

// Gives 16 consecutive byte values, so Id(1) is 1 to 16, and a shifted or swapped id shows up in a
// comparison.
NodeId Id(uint8_t first) {
  NodeId::Bytes b{};
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(first + i);
  return NodeId(b);
}

WalEntry NodeUpsert(std::string payload) {
  return WalEntry{MemKey::node("Person", Id(1)), WalUpsert{Bytes(std::move(payload))}, 42};
}

// Copies the bytes because offset `at` need not be aligned. The value is in the host's byte order,
// so it agrees with the encoding on a little-endian machine.
uint32_t ReadU32(const Bytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// For the Person tombstone the sum is 4 + 8 + 6 + 8 + 16 + 4 + 8 = 54. An upsert adds 8 for its
// payload length, and an edge carries a second id of 8 + 16 bytes.
TEST(WalEntry, EncodedSizes) {
  const std::string payload = "{\"properties\":{},\"schema_version\":0}";
  struct Case {
    WalEntry entry;
    size_t size;
  } cases[] = {
      {NodeUpsert(payload), 62 + payload.size()},
      {NodeUpsert(""), 62},
      {WalEntry{MemKey::node("Person", Id(1)), WalTombstone{}, 1}, 54},
      {WalEntry{MemKey::node("", Id(1)), WalTombstone{}, 1}, 48},
      {WalEntry{MemKey::edge("KNOWS", Id(1), Id(2)), WalTombstone{}, 1}, 77},
      {WalEntry{MemKey::edge("KNOWS", Id(1), Id(2)), WalUpsert{Bytes(payload)}, 1}, 85 + payload.size()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wal_entry_encoded_size(c.entry), c.size);
    Bytes bytes = encode_wal_entry(c.entry);
    EXPECT_EQ(bytes.size(), c.size);
    auto back = decode_wal_entry(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, c.entry);
  }
}

TEST(WalEntry, LayoutIsLittleEndianWithLengthPrefixedIds) {
  Bytes b = encode_wal_entry(WalEntry{MemKey::node("Person", Id(1)), WalTombstone{}, 0x0102030405060708ull});
  const uint8_t want_prefix[] = {0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 'P', 'e', 'r', 's', 'o', 'n',
                                 0x10, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_GE(b.size(), sizeof want_prefix);
  EXPECT_EQ(std::memcmp(b.data(), want_prefix, sizeof want_prefix), 0);
  // The id's bytes start at 4 + 8 + 6 + 8 = 26, and the op tag follows at 42.
  EXPECT_EQ(std::memcmp(b.data() + 26, Id(1).data(), 16), 0);
  EXPECT_EQ(ReadU32(b, 42), 1u);  // tombstone
  const uint8_t lsn[] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(b.data() + 46, lsn, 8), 0);
}

// The encoding of `e` with the u32 at `at` replaced by v.
Bytes WithU32(const WalEntry& e, size_t at, uint32_t v) {
  std::string s(encode_wal_entry(e).view());
  std::memcpy(s.data() + at, &v, 4);
  return Bytes(std::move(s));
}

TEST(WalEntry, DecodeFailures) {
  const WalEntry tomb{MemKey::node("Person", Id(1)), WalTombstone{}, 9};
  struct Case {
    Bytes bytes;
    std::string message;
  } cases[] = {
      {WithU32(tomb, 0, 2), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {WithU32(tomb, 42, 7), "invalid value: integer `7`, expected variant index 0 <= i < 2"},
      {Bytes(std::string("\0\0\0", 3)), "io error: unexpected end of file"},
      {Bytes::copy_of(""), "io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    auto got = decode_wal_entry(c.bytes);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, c.message);
  }

  // An id of 15 bytes.
  std::string s(4, '\0');
  s += std::string("\x01\0\0\0\0\0\0\0", 8) + "A";
  s += std::string("\x0f\0\0\0\0\0\0\0", 8) + std::string(15, 'x');
  // These bytes end before an lsn, so the expected message also shows that the id's length is
  // refused ahead of the missing tail.
  s += std::string(12, '\0');
  auto short_id = decode_wal_entry(Bytes(s));
  ASSERT_FALSE(short_id.ok());
  EXPECT_EQ(short_id.error().message, "UUID parsing failed: invalid length: expected 16 bytes, found 15");

  // A label that is not UTF-8.
  std::string bad(4, '\0');
  bad += std::string("\x01\0\0\0\0\0\0\0", 8) + "\xff";
  bad += std::string("\x10\0\0\0\0\0\0\0", 8) + std::string(16, 'x') + std::string(12, '\0');
  auto bad_label = decode_wal_entry(Bytes(bad));
  ASSERT_FALSE(bad_label.ok());
  EXPECT_EQ(bad_label.error().message, "invalid utf-8 sequence in label");
}

TEST(WalEntry, HugeLengthsFailWithoutAllocating) {
  // A payload length of 2^63 with a handful of bytes behind it.
  WalEntry e = NodeUpsert("{}");
  std::string s(encode_wal_entry(e).view());
  // Key tag, label length, "Person", id length, id and op tag: the payload length starts at byte
  // 46.
  const size_t payload_len_at = 4 + 8 + 6 + 8 + 16 + 4;
  uint64_t huge = 1ull << 63;
  std::memcpy(s.data() + payload_len_at, &huge, 8);
  auto got = decode_wal_entry(Bytes(s));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "io error: unexpected end of file");
  // Added to the 12 bytes already read, this length would wrap round to 11, so a bounds check has
  // to compare it with the bytes left instead of summing.
  uint64_t label_len = ~0ull;
  std::memcpy(s.data() + 4, &label_len, 8);
  EXPECT_FALSE(decode_wal_entry(Bytes(s)).ok());
}

TEST(WalEntry, EveryTruncationFailsAndExtraBytesAreIgnored) {
  WalEntry e{MemKey::edge("KNOWS", Id(1), Id(40)), WalUpsert{Bytes::copy_of("{\"properties\":{}}")}, 77};
  Bytes full = encode_wal_entry(e);
  // n stops short of the full size, so the empty input and every proper prefix are tried. The edge
  // upsert has two ids and a payload, which puts cuts inside all of these fields.
  for (size_t n = 0; n < full.size(); ++n) {
    auto got = decode_wal_entry(full.slice(0, n));
    ASSERT_FALSE(got.ok()) << n;
    EXPECT_EQ(got.error().message, "io error: unexpected end of file") << n;
  }
  std::string longer(full.view());
  longer += "trailing garbage";
  auto got = decode_wal_entry(Bytes(longer));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, e);
}

// The view decode reads what decode_wal_entry reads, its payload pointing
// into the input, and fails where it fails.
TEST(WalEntry, ViewDecodeReadsTheSameEntries) {
  const std::vector<WalEntry> entries = {
      NodeUpsert("{\"properties\":{\"n\":1}}"),
      WalEntry{MemKey::edge("KNOWS", Id(1), Id(40)), WalUpsert{Bytes::copy_of("{}")}, 7},
      WalEntry{MemKey::node("Person", Id(3)), WalTombstone{}, 9},
  };
  for (const WalEntry& e : entries) {
    const Bytes encoded = encode_wal_entry(e);
    auto view = decode_wal_entry_view(encoded.view());
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(view->key, e.key);
    EXPECT_EQ(view->lsn, e.lsn);
    const auto* upsert = std::get_if<WalUpsert>(&e.op);
    ASSERT_EQ(view->payload.has_value(), upsert != nullptr);
    if (upsert != nullptr) {
      EXPECT_EQ(*view->payload, upsert->payload.view());
      // Equal text alone would also pass for a copy; the two address checks show that the payload
      // lies within the encoded bytes.
      EXPECT_GE(view->payload->data(), encoded.view().data());
      EXPECT_LE(view->payload->data() + view->payload->size(), encoded.view().data() + encoded.size());
    }
    for (size_t n = 0; n < encoded.size(); ++n) {
      auto cut = decode_wal_entry_view(encoded.view().substr(0, n));
      ASSERT_FALSE(cut.ok()) << n;
      EXPECT_EQ(cut.error(), decode_wal_entry(encoded.slice(0, n)).error()) << n;
    }
  }
}

// Keys compare by node or edge first, then label, then ids. So "a" with Id(2) precedes "ab" with
// Id(0), and the node label starting with 0xC3 still precedes the edge label "A".
TEST(MemKey, Order) {
  MemKey node_b = MemKey::node("b", Id(0));
  MemKey node_a2 = MemKey::node("a", Id(2));
  MemKey node_a1 = MemKey::node("a", Id(1));
  MemKey node_ab = MemKey::node("ab", Id(0));
  MemKey node_hi = MemKey::node("\xC3\xA9", Id(0));
  MemKey edge_a = MemKey::edge("A", Id(5), Id(1));
  MemKey edge_a_dst = MemKey::edge("A", Id(5), Id(2));
  EXPECT_LT(node_a1, node_a2);
  EXPECT_LT(node_a2, node_ab);  // a proper prefix first
  EXPECT_LT(node_ab, node_b);
  EXPECT_LT(node_b, node_hi);  // unsigned bytes
  EXPECT_LT(node_hi, edge_a);  // every node before every edge
  EXPECT_LT(edge_a, edge_a_dst);
  EXPECT_EQ(node_a1, MemKey::node("a", Id(1)));
}

}  // namespace
}  // namespace zorbel
