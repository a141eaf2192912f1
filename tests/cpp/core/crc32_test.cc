#include "core/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zorbel {
namespace {

TEST(Crc32, CheckValue) {
  EXPECT_EQ(crc32_ieee("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32_ieee(""), 0u);
}

// The folded computation agrees with the portable one for every length
// around its thresholds (64 bytes, 16-byte blocks), at unaligned starts, from
// a running checksum, and for a large buffer.
TEST(Crc32, FoldedAgreesWithPortable) {
  std::mt19937_64 rng(42);
  std::string data(70000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (size_t len = 0; len <= 600; ++len) {
    for (size_t offset : {size_t{0}, size_t{1}, size_t{7}, size_t{13}}) {
      const char* p = data.data() + offset;
      ASSERT_EQ(crc32_ieee(0, p, len), crc32_ieee_portable(0, p, len)) << len << " at " << offset;
      ASSERT_EQ(crc32_ieee(0xDEADBEEF, p, len), crc32_ieee_portable(0xDEADBEEF, p, len)) << len;
    }
  }
  EXPECT_EQ(crc32_ieee(0, data.data(), data.size()), crc32_ieee_portable(0, data.data(), data.size()));
  // Composition: the checksum of a whole equals the checksum continued
  // piece by piece.
  uint32_t running = 0;
  for (size_t at = 0; at < data.size(); at += 333) {
    const size_t n = std::min<size_t>(333, data.size() - at);
    running = crc32_ieee(running, data.data() + at, n);
  }
  EXPECT_EQ(running, crc32_ieee(0, data.data(), data.size()));
}

// Checksums of pieces join into the checksum of the whole, and a large
// input checksummed in pieces side by side gives the same value as in one
// pass, at sizes around the piece length.
TEST(Crc32, PiecesJoinIntoTheWhole) {
  std::mt19937_64 rng(7);
  std::string data((size_t{4} << 20) * 3 + 12345, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (size_t cut : {size_t{0}, size_t{1}, size_t{1000}, data.size() / 2, data.size()}) {
    const uint32_t a = crc32_ieee(0, data.data(), cut);
    const uint32_t b = crc32_ieee(0, data.data() + cut, data.size() - cut);
    EXPECT_EQ(crc32_ieee_combine(a, b, data.size() - cut), crc32_ieee(data)) << cut;
  }
  const size_t piece = size_t{4} << 20;
  for (size_t len : {size_t{0}, size_t{100}, 2 * piece - 1, 2 * piece, 2 * piece + 1, 3 * piece, data.size()}) {
    EXPECT_EQ(crc32_ieee_parallel(data.data(), len), crc32_ieee(0, data.data(), len)) << len;
  }
}

}  // namespace
}  // namespace zorbel
