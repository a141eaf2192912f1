// BLAKE3 against digests computed with the reference implementation: inputs
// of bytes i % 251 on both sides of the block, chunk and tree boundaries.
#include "core/blake3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/xxh3.h"

namespace zorbel {
namespace {

// The period 251 shares no factor with the 64-byte block or the 1024-byte chunk, so neighbouring
// blocks and chunks differ in content and mixing up their order would change the digest. Byte 250
// is 250, byte 251 is 0 again.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

// Writes two lowercase digits for each byte, high half first, to match the spelling of the
// expected digests: 0xaf becomes "af".
std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

struct Vector {
  size_t len;
  const char* digest;
};

// 1024 bytes fill one chunk and 1025 start a second, hence the pairs n and n + 1. The lengths
// 31744 and 102400 are 31 and 100 chunks, neither a power of two, so their trees are uneven.
const Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b"},
    {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98"},
    {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

TEST(Blake3, MatchesReferenceDigests) {
  for (const auto& v : kVectors) {
    auto in = pattern(v.len);
    EXPECT_EQ(hex(blake3_hash(in)), v.digest) << "length " << v.len;
  }
}

TEST(Blake3, IncrementalUpdatesInAnyPiecesAgree) {
  for (const auto& v : kVectors) {
    auto in = pattern(v.len);
    // Pieces of 1 and 7 bytes leave blocks partly filled between calls, 64 and 1024 end exactly on
    // block and chunk edges, and 4099 spans four chunks and three bytes more.
    for (size_t piece : {1u, 7u, 64u, 1000u, 1024u, 4099u}) {
      Blake3Hasher h;
      // The last piece is cut to what remains: 1025 bytes in pieces of 1000 arrive as 1000 and 25.
      // For length 0 the loop does not run, so a hasher that was never updated must give the
      // digest of the empty input.
      for (size_t pos = 0; pos < in.size(); pos += piece) {
        h.update(std::span<const uint8_t>(in).subspan(pos, std::min(piece, in.size() - pos)));
      }
      ASSERT_EQ(hex(h.finalize()), v.digest) << "length " << v.len << " piece " << piece;
    }
  }
}

TEST(Blake3, ExtendedOutput) {
  // The size of the buffer sets how much output is asked for. 131 bytes are two 64-byte output
  // blocks and 3 bytes, so the output must continue across blocks and stop inside one; its first
  // 32 bytes equal the plain digest for length 1025 in the table.
  std::vector<uint8_t> out(131);
  Blake3Hasher h;
  h.update(pattern(1025));
  h.finalize(out);
  EXPECT_EQ(hex(out),
            "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a"
            "994e52bf255de60035742ec71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b3e2c3f7d"
            "722aa4cdc98d16deb554e5627be8f955c98e1d5f9565a9194cad0c4285f93700062d9595adb992ae68ff"
            "12800ab67a");
  EXPECT_EQ(hex(blake3_hash(std::string_view("edges"))),
            "b18648f77c8ac916233894cf0387f0d5fdbe7f15e93ef8fbaa587e2ba1b523e7");
}

// XXH3 handles inputs of 0, 1 to 3 and 4 to 8 bytes by separate rules; the lengths 0, 1 and 6 used
// here touch each of them once.
TEST(Xxh3, SeedZeroDigests) {
  EXPECT_EQ(xxh3_64(std::string_view()), 0x2d06800538d394c2u);
  EXPECT_EQ(xxh3_64(std::string_view("a")), 0xe6c632b61e964e1fu);
  EXPECT_EQ(xxh3_64(std::string_view("QVEDGE")), 0x5e56c58967bbbb33u);
}

}  // namespace
}  // namespace zorbel
