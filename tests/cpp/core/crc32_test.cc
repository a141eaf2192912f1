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

}  // namespace
}  // namespace zorbel
