/*
 * Checks base64 encoding and decoding against fixed texts: bytes go to padded text and back, and a
 * table of good and damaged texts goes through one helper that folds a byte count or an error text
 * into a single string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.h"

namespace zorbel {
namespace {

std::string decode_message(std::string_view text) {
  std::vector<uint8_t> out;
  auto st = base64_decode(text, out);
  if (st.ok()) return "ok:" + std::to_string(out.size());
  return st.error().to_string();
}

TEST(RecordsBase64, EncodesPaddedStandardAlphabet) {
  std::vector<uint8_t> key(16);
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i * 17 + 3);
  const std::string text = base64_encode(key.data(), key.size());
  // Five full groups of three bytes and one byte over make 6 * 4 = 24 symbols, the last two of
  // them pads.
  EXPECT_EQ(text.size(), 24u);
  EXPECT_EQ(text.substr(22), "==");
  std::vector<uint8_t> back;
  ASSERT_TRUE(base64_decode(text, back).ok());
  EXPECT_EQ(back, key);

  // The 24 bits split into 62, 63, 62, 63, the two values where base64 alphabets differ. One byte
  // alone gives 62 and 48, two give 62, 63 and 60, with the missing low bits filled with zeros.
  const uint8_t all_ones[3] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(all_ones, 3), "+/+/");
  EXPECT_EQ(base64_encode(all_ones, 1), "+w==");
  EXPECT_EQ(base64_encode(all_ones, 2), "+/8=");
  EXPECT_EQ(base64_encode(all_ones, 0), "");
}

TEST(RecordsBase64, DecodeErrorsCarryTheDecoderMessage) {
  // Leftover bits must be zero: in AB== the B sets a bit below the single byte, so it is refused
  // although length and padding are right. Five symbols fail on length, since one symbol beyond a
  // group of four cannot hold a byte.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"AAAAAAAAAAAAAAAAAAAAAA", "Invalid padding"},          // 22 symbols, no padding
      {"AAAAAAAAAAAAAAAAAAAAAA=", "Invalid padding"},         // one pad short
      {"AAAAAAAAAAAAAAAAAAAAAAA", "Invalid padding"},
      {"AAAAAAAAAAAAAAAAAAAAAA==", "ok:16"},
      {"AAAAAAAAAAAAAAAA", "ok:12"},
      {"", "ok:0"},
      {"AAAAA", "Invalid input length: 5"},
      {"A", "Invalid input length: 1"},
      {"AAAA\n", "Invalid symbol 10, offset 4."},
      {"AA*A", "Invalid symbol 42, offset 2."},
      {"AA=AAAAA", "Invalid symbol 61, offset 2."},
      {"A===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"AA=A", "Invalid symbol 61, offset 2."},
      {"AB==", "Invalid last symbol 66, offset 1."},
      {"AAB=", "Invalid last symbol 66, offset 2."},
      {"AAAAAB==", "Invalid last symbol 66, offset 5."},
      {"AAAA-AAA", "Invalid symbol 45, offset 4."},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_message(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zorbel
