/*
 * Runs StatScalar::less_than over a table of pairs, each with the answer it must give. The
 * relation is strict and holds within one kind only, so false can mean greater, equal or not
 * comparable, and a caller can't take it as the reverse order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/stat_scalar.h"

namespace zorbel {
namespace {

using S = StatScalar;

TEST(RecordsStatScalar, LessThanOrdersWithinOneKindOnly) {
  // NaN is given on either side of 1.0 and must answer false both times, so neither operand may be
  // sorted below the other.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    S a, b;
    bool less;
  } cases[] = {
      {S::boolean(false), S::boolean(true), true},
      {S::boolean(true), S::boolean(false), false},
      {S::boolean(true), S::boolean(true), false},
      {S::int32(-5), S::int32(3), true},
      {S::date32(-1), S::date32(0), true},
      {S::int64(std::numeric_limits<int64_t>::min()), S::int64(0), true},
      {S::timestamp_micros_utc(5), S::timestamp_micros_utc(5), false},
      {S::float32(-0.5f), S::float32(0.25f), true},
      {S::float64(nan), S::float64(1.0), false},
      {S::float64(1.0), S::float64(nan), false},
      {S::float64(-0.0), S::float64(0.0), false},
      {S::utf8("ab"), S::utf8("abc"), true},
      {S::utf8("abc"), S::utf8("ab"), false},
      {S::utf8("Z"), S::utf8("a"), true},
      {S::utf8("\x7f"), S::utf8("\xc3\xa9"), true},  // unsigned bytes
      {S::large_utf8(""), S::large_utf8("a"), true},
      {S::binary({0x01}), S::binary({0xff}), true},
      {S::binary({0xff}), S::binary({0x01, 0x00}), false},
      // Different kinds are never ordered, even where the payloads would be.
      {S::int32(1), S::int64(2), false},
      {S::int64(1), S::int32(2), false},
      {S::utf8("a"), S::large_utf8("b"), false},
      {S::int32(1), S::date32(2), false},
      {S::float32(1.0f), S::float64(2.0), false},
  };
  for (const auto& c : cases) {
    // Kind names are printed on a failure because the table's rows carry no label; the payloads
    // are not shown.
    EXPECT_EQ(S::less_than(c.a, c.b), c.less)
        << S::kind_name(c.a.kind()) << " vs " << S::kind_name(c.b.kind());
  }
}

}  // namespace
}  // namespace zorbel
