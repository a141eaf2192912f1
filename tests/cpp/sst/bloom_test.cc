/*
 * Checks the bloom filter from sizing and bit placement to its encoded bytes, then the sidecar
 * that carries those bytes beside an edge or node file. Ids go through insert, encode and decode,
 * and the decoded filter must still answer for them. The encoded body is a 28-byte header, 32
 * bytes per block and an 8-byte hash of what precedes it. Tests that alter bytes therefore either
 * expect a particular error or recompute that hash.
 */
#include "storage/sst/bloom.h"

#include <gtest/gtest.h>

#include <random>

#include "core/xxh3.h"

namespace zorbel {
namespace {

using Id = std::array<uint8_t, 16>;

// Writes both halves with the high byte first: id_of(1, 2) sets byte 7 to 1 and byte 15 to 2.
Id id_of(uint64_t a, uint64_t b = 0) {
  Id id{};
  for (int i = 0; i < 8; ++i) {
    id[i] = static_cast<uint8_t>(a >> (56 - 8 * i));
    id[8 + i] = static_cast<uint8_t>(b >> (56 - 8 * i));
  }
  return id;
}

TEST(BloomFilter, Sizing) {
  // The counts are keys times 10 bits, rounded up to blocks of 256 bits, with at least one block.
  // 25 keys need 250 bits and fit in one, 26 need 260 and take two, and 1025 need 10250 and take
  // 41.
  const std::pair<uint64_t, size_t> cases[] = {{0, 1}, {1, 1}, {25, 1}, {26, 2}, {1000, 40}, {1001, 40}, {1025, 41}};
  for (auto [n, blocks] : cases) {
    BloomFilter f(n, 10);
    EXPECT_EQ(f.blocks().size(), blocks) << "n=" << n;
    EXPECT_EQ(f.key_count(), 0u);
    EXPECT_EQ(f.bits_per_key(), 10);
  }
}

TEST(BloomFilter, KnownAnswerForFixedId) {
  Id id;
  for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(i);
  // The hash is pinned first, so a changed hash stops the test here and is not mistaken for a
  // changed probe.
  ASSERT_EQ(xxh3_64(id.data(), id.size()), 0x8355e3a6f61770dbu);
  // One bit position for each of the block's eight 32-bit words. The expected blocks agree with
  // the hash's upper half scaled to the block count: 0x8355e3a6 is about 0.513 of the range,
  // giving 3 of 7 and 513 of 1000.
  const std::array<uint8_t, 8> bits = {30, 5, 17, 27, 25, 28, 6, 30};
  EXPECT_EQ(bloom_probe(id, 1).block, 0u);
  EXPECT_EQ(bloom_probe(id, 7).block, 3u);
  EXPECT_EQ(bloom_probe(id, 1000).block, 513u);
  EXPECT_EQ(bloom_probe(id, 7).bits, bits);

  BloomFilter f(1, 10);
  f.insert(id);
  for (size_t w = 0; w < 8; ++w) EXPECT_EQ(f.blocks()[0][w], uint32_t{1} << bits[w]);
  std::string body = f.encode();
  ASSERT_EQ(body.size(), 68u);
  // The explicit length keeps the zero bytes, at the first of which a plain C string would end.
  EXPECT_EQ(body.substr(0, 28), std::string("QVBLOOM\0\x01\0\0\0\x0a\0\0\0\x01\0\0\0\x01\0\0\0\0\0\0\0", 28));
  uint64_t trailer = 0;
  for (int i = 0; i < 8; ++i) trailer |= uint64_t{static_cast<uint8_t>(body[60 + i])} << (8 * i);
  EXPECT_EQ(trailer, 0x2c1b77c170bf7944u);
}

TEST(BloomFilter, RoundTripHasNoFalseNegatives) {
  // A fixed seed repeats the same draws on each run, so the false positive count does not vary
  // between runs.
  std::mt19937_64 rng(7);
  std::vector<Id> ids;
  for (int i = 0; i < 5000; ++i) ids.push_back(id_of(rng(), rng()));
  BloomFilter f(ids.size(), 10);
  for (const Id& id : ids) f.insert(id);
  f.insert(ids[0]);  // duplicates count again
  EXPECT_EQ(f.key_count(), 5001u);

  auto back = BloomFilter::decode("p", f.encode());
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->key_count(), 5001u);
  EXPECT_EQ(back->bits_per_key(), 10);
  EXPECT_EQ(back->blocks(), f.blocks());
  for (const Id& id : ids) ASSERT_TRUE(back->may_contain(id));

  int false_positives = 0;
  for (int i = 0; i < 10000; ++i) false_positives += back->may_contain(id_of(rng(), rng())) ? 1 : 0;
  EXPECT_LT(false_positives, 300);  // about 1% expected at 10 bits per key
}

TEST(BloomFilter, DecodeErrors) {
  BloomFilter f(30, 10);
  f.insert(id_of(1, 2));
  const std::string good = f.encode();
  // 30 keys need 300 bits, hence two blocks.
  ASSERT_EQ(good.size(), 36u + 64u);

  auto expect_corrupt = [](std::string_view bytes, const std::string& detail) {
    auto r = BloomFilter::decode("ns/sst/level0/x.bloom", bytes);
    ASSERT_FALSE(r.ok()) << detail;
    EXPECT_EQ(r.error().to_string(), "corrupted artefact at ns/sst/level0/x.bloom: " + detail);
  };
  expect_corrupt(good.substr(0, 35), "bloom body too small (35 bytes)");
  std::string bad = good;
  // The old trailer no longer matches after this edit or the version edit below, so the expected
  // messages also pin that magic and version are checked before the hash.
  bad[0] = 'X';
  expect_corrupt(bad, "bloom magic mismatch");
  bad = good;
  bad[8] = 2;
  expect_corrupt(bad, "unsupported bloom format_major=2");
  // One missing byte still passes the minimum of 36, so the size worked out from two blocks has to
  // catch it.
  expect_corrupt(good.substr(0, 99), "bloom size mismatch: expected 100, got 99");
  // Any changed byte of bits_per_key, block words or key_count breaks the trailer.
  for (size_t pos : {size_t{12}, size_t{20}, size_t{28}, size_t{60}, size_t{91}}) {
    bad = good;
    bad[pos] ^= 0x40;
    expect_corrupt(bad, "bloom trailer xxhash mismatch");
  }
}

TEST(BloomFilter, ReservedBytesAndZeroBlocks) {
  // Bytes 9..11 are ignored when the trailer covers them.
  BloomFilter f(1, 10);
  std::string body = f.encode();
  body[9] = 5;
  // Replaces the trailer with one computed over the edited bytes; with the old one, decoding would
  // fail on the hash and say nothing about byte 9.
  std::string fixed = body.substr(0, body.size() - 8);
  uint64_t t = xxh3_64(fixed);
  for (int i = 0; i < 8; ++i) fixed.push_back(static_cast<char>(t >> (8 * i)));
  EXPECT_TRUE(BloomFilter::decode("p", fixed).ok());

  // A 36-byte body with no blocks decodes and answers "possibly present".
  std::string empty("QVBLOOM\0\x01\0\0\0\x0a\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0", 28);
  t = xxh3_64(empty);
  for (int i = 0; i < 8; ++i) empty.push_back(static_cast<char>(t >> (8 * i)));
  auto r = BloomFilter::decode("p", empty);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->blocks().empty());
  EXPECT_EQ(r->key_count(), 3u);
  EXPECT_TRUE(r->may_contain(id_of(42, 43)));
}

}  // namespace
}  // namespace zorbel

namespace zorbel {
namespace {

TEST(BloomSidecar, NamesPathsAndDescriptor) {
  const NodeId file_id = *parse_node_id("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  NamespaceStore with_prefix{nullptr, "pre", "ns"};
  NamespaceStore bare{nullptr, "", "ns"};
  EXPECT_FALSE(bloom_sidecar(bare, file_id, "nodes", "Person", std::nullopt)->has_value());

  // 40 keys need 400 bits and so two blocks, while the same id inserted twice gives a key count of
  // 2.
  BloomFilter f(40, 10);
  f.insert(id_of(7, 8));
  f.insert(id_of(7, 8));
  auto s = bloom_sidecar(with_prefix, file_id, "edges-fwd", "KNOWS", f);
  ASSERT_TRUE(s.ok() && s->has_value());
  const BloomSidecar& car = **s;
  const std::string name = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b-edges-fwd-KNOWS.bloom";
  // The descriptor's path is relative to the namespace, whereas the object path adds prefix and
  // namespace. An empty prefix must not leave a leading slash.
  EXPECT_EQ(car.descriptor.path, "sst/level0/" + name);
  EXPECT_EQ(car.object_path.text(), "pre/ns/sst/level0/" + name);
  EXPECT_EQ((*bloom_sidecar(bare, file_id, "edges-fwd", "KNOWS", f))->object_path.text(), "ns/sst/level0/" + name);
  EXPECT_EQ(car.body.view(), f.encode());
  EXPECT_EQ(car.descriptor.size_bytes, 36u + 32u * 2);
  EXPECT_EQ(car.descriptor.key_count, 2u);
  EXPECT_EQ(car.descriptor.bits_per_key, 10);
  EXPECT_EQ(car.descriptor.block_count, 2u);
  EXPECT_EQ(car.descriptor.xxhash3_64, xxh3_64(car.body.view().substr(0, car.body.size() - 8)));
  auto back = BloomFilter::decode(car.descriptor.path, car.body.span());
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->may_contain(id_of(7, 8)));
}

}  // namespace
}  // namespace zorbel
