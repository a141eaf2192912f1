/*
 * Pins the byte layout of the unique-index body and how its decoder treats odd input. The body is
 * an 8-byte little-endian entry count, then for each entry an 8-byte text length, the text and a
 * 16-byte node id, ordered by text. The tests compare encoded bytes with a hand-built string,
 * decode them back, and feed the decoder repeated, cut and damaged bodies.
 */
#include "storage/sst/unique_index.h"

#include <gtest/gtest.h>

namespace zorbel {
namespace {

NodeId id_n(uint8_t last) {
  NodeId::Bytes id{};
  id[15] = last;
  return NodeId(id);
}

// Two live nodes: the smaller id holds "bb", the larger "aa".
TEST(UniqueIndexSidecar, SixtyByteExample) {
  UniqueIndexMap index{{"bb", id_n(1)}, {"aa", id_n(2)}};
  const std::string body = encode_unique_index_body(index);
  std::string expected;
  // The explicit lengths are needed because the literals contain zero bytes, at which a plain
  // conversion to std::string would stop.
  expected += std::string("\x02\0\0\0\0\0\0\0", 8);
  expected += std::string("\x02\0\0\0\0\0\0\0aa", 10) + std::string(15, '\0') + '\x02';
  expected += std::string("\x02\0\0\0\0\0\0\0bb", 10) + std::string(15, '\0') + '\x01';
  // 8 bytes of count plus two entries of 8 + 2 + 16 bytes make 60.
  ASSERT_EQ(body.size(), 60u);
  EXPECT_EQ(body, expected);

  auto back = decode_unique_index_sidecar(body + "trailing bytes are ignored");
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, index);
}

TEST(UniqueIndexSidecar, EmptyTextAndRepeatedText) {
  UniqueIndexMap index{{"", id_n(9)}};
  auto back = decode_unique_index_sidecar(encode_unique_index_body(index));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, index);

  // A repeated text keeps the later id.
  std::string twice = std::string("\x02\0\0\0\0\0\0\0", 8);
  for (uint8_t last : {3, 4}) twice += std::string("\x01\0\0\0\0\0\0\0x", 9) + std::string(15, '\0') + char(last);
  auto r = decode_unique_index_sidecar(twice);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at("x"), id_n(4));
}

TEST(UniqueIndexSidecar, RefusesEveryCutAndBadText) {
  const std::string body = encode_unique_index_body({{"aa", id_n(2)}, {"bb", id_n(1)}});
  // The full length is left out because the whole body decodes; length 0, an empty input, is
  // included.
  for (size_t len = 0; len < body.size(); ++len) {
    auto r = decode_unique_index_sidecar(body.substr(0, len));
    ASSERT_FALSE(r.ok()) << "cut at " << len;
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Invariant);
    EXPECT_TRUE(r.error().to_string().starts_with("invariant violation: unique-index side-car decode failed: "))
        << r.error().to_string();
  }
  std::string bad = body;
  // Offset 16 is the first byte of "aa", after 8 bytes of count and 8 of length. The byte 0xff
  // never occurs in UTF-8.
  bad[16] = '\xff';
  EXPECT_FALSE(decode_unique_index_sidecar(bad).ok());
  // A length far beyond the body is refused without allocating it.
  std::string huge = std::string("\x01\0\0\0\0\0\0\0", 8) + std::string(8, '\xff');
  EXPECT_FALSE(decode_unique_index_sidecar(huge).ok());
}

}  // namespace
}  // namespace zorbel
