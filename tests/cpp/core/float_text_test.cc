/*
 * Checks the JSON text of doubles in two ways: against a short table of literals, and against a
 * second, slower formatter written here on top of std::to_chars. The sweep feeds both formatters
 * the same values and wants identical strings. Its generator has a fixed seed, so a failing value
 * comes up again on the next run.
 */
#include "core/float_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace zorbel {
namespace {

std::string json(double v) {
  std::string out;
  append_float_json(out, v);
  return out;
}

// The JSON form built from first principles: the shortest round-trip digits
// (scientific to_chars), then decimal notation for exponents -5..15 and
// exponent notation otherwise.
std::string reference(double v) {
  // The sign is taken from the sign bit, since -0.0 < 0 is false, and the rest works on the
  // absolute value. Zero leaves early, giving "0.0" or "-0.0".
  std::string out;
  if (std::signbit(v)) out += '-';
  if (v == 0) return out + "0.0";
  char tmp[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double. It
  // adds no terminating null, so the text is bounded by res.ptr.
  auto res = std::to_chars(tmp, tmp + sizeof tmp, std::fabs(v), std::chars_format::scientific);
  std::string text(tmp, res.ptr);
  const size_t e = text.find('e');
  std::string digits;
  for (size_t i = 0; i < e; ++i) {
    if (text[i] != '.') digits += text[i];
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // digits holds the significant digits without the point, and exp is the power of ten of the
  // first one: 123456.789 gives "123456789" and 5.
  const int exp = std::stoi(text.substr(e + 1));
  const int n = static_cast<int>(digits.size());
  // 1.5e-7 has digits "15" and exponent -7 and becomes "1.5e-7"; 1e16 has a single digit, so it
  // gets no point: "1e+16".
  if (exp < -5 || exp > 15) {
    out += digits[0];
    if (n > 1) out += "." + digits.substr(1);
    return out + "e" + (exp < 0 ? "-" : "+") + std::to_string(std::abs(exp));
  }
  // Whole numbers are padded with zeros up to the units and keep a ".0": 1e15 has one digit and
  // gets 15 zeros.
  if (exp >= n - 1) return out + digits + std::string(static_cast<size_t>(exp - n + 1), '0') + ".0";
  if (exp >= 0) return out + digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
  // For 1e-5 four zeros follow the point, giving "0.00001".
  return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
}

TEST(FloatText, JsonForms) {
  // The literal ending in 993 has no exact double and is rounded to the one ending in 992 before
  // any formatting.
  const std::pair<double, const char*> cases[] = {
      {0.5, "0.5"},          {61728.0, "61728.0"},     {-2.5, "-2.5"},
      {1e-5, "0.00001"},     {1.5e-7, "1.5e-7"},       {1e16, "1e+16"},
      {1e15, "1000000000000000.0"}, {-0.0, "-0.0"},    {0.0, "0.0"},
      {123456.789, "123456.789"},   {0.1, "0.1"},      {9007199254740993.0, "9007199254740992.0"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(json(v), text) << v;
}

// Every double, by random bit patterns and by values typical of data
// (integers, binary and decimal fractions, the window's edges), is written
// as the reference writes it.
TEST(FloatText, JsonAgreesWithTheShortestDigitsEverywhere) {
  std::mt19937_64 rng(5);
  // JSON has no form for infinities and NaN, which random bits can produce, so they are skipped. A
  // failed ASSERT leaves just this lambda; the sweep goes on.
  auto check = [](double v) {
    if (!std::isfinite(v)) return;
    ASSERT_EQ(json(v), reference(v)) << std::hexfloat << v;
  };
  for (int i = 0; i < 300000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    check(v);
    // Exponents near the decimal window.
    const double m = std::ldexp(static_cast<double>(rng() >> 11) / 9007199254740992.0 + 0.5,
                                static_cast<int>(rng() % 80) - 25);
    // m is a factor from 0.5 to 1.5 times a power of two from -25 to 54, about 1.5e-8 to 2.7e16,
    // so both ends of the decimal window are crossed.
    check(m);
    check(-m);
    check(static_cast<double>(static_cast<int64_t>(rng() % 20000000000000000ull)));
    check(static_cast<double>(rng() % 1000000) * 0.5);
    check(static_cast<double>(rng() % 1000000) * 0.1);
    check(static_cast<double>(rng() % 100000) / 1024.0);
  }
  for (double edge : {1e-5, 1e15, 1e16, 9007199254740992.0, 1e-6, 0.0001}) {
    double v = edge;
    // Starts 50 doubles below the edge and checks 100 neighbours in a row, so the edge itself is
    // the 51st and both sides are covered.
    for (int i = 0; i < 50; ++i) v = std::nextafter(v, 0.0);
    for (int i = 0; i < 100; ++i, v = std::nextafter(v, std::numeric_limits<double>::infinity())) check(v);
  }
}

}  // namespace
}  // namespace zorbel
