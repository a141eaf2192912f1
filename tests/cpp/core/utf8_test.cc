#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace zorbel {
namespace {

TEST(Utf8, AsciiAndValidityAgreeOnEveryPlaceOfAWideByte) {
  // A byte at 0x80 or above at each place of texts of several lengths, so
  // that it falls in the whole words and in the tail of the ASCII check.
  for (size_t n : {0, 1, 7, 8, 9, 16, 23}) {
    const std::string plain(n, 'a');
    EXPECT_TRUE(is_ascii(plain)) << n;
    EXPECT_TRUE(is_valid_utf8(plain)) << n;
    for (size_t at = 0; at < n; ++at) {
      std::string stray = plain;
      stray[at] = static_cast<char>(0x80);
      EXPECT_FALSE(is_ascii(stray)) << n << " " << at;
      EXPECT_FALSE(is_valid_utf8(stray)) << n << " " << at;
      std::string wide = plain;
      wide.replace(at, 1, "\xc3\xa4");
      EXPECT_FALSE(is_ascii(wide)) << n << " " << at;
      EXPECT_TRUE(is_valid_utf8(wide)) << n << " " << at;
    }
  }
  EXPECT_TRUE(is_ascii(std::string("\x00\x7f", 2)));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
}

}  // namespace
}  // namespace zorbel
