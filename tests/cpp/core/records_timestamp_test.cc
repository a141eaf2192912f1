/*
 * Checks the text form of UtcTimestamp in both directions. timestamp_text writes one canonical
 * form ending in Z, while parse_timestamp_text reads that form and many looser ones, turning
 * offsets into UTC. The written texts tried here must read back unchanged, and refused texts give
 * an error that timestamp_parse_message turns into fixed wording.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/timestamp.h"

namespace zorbel {
namespace {

// The fraction takes the fewest of 0, 3, 6 or 9 digits that still hold the value exactly:
// 1'500'000 ns is 1.5 ms, which three digits can't hold, so six are written as .001500, and
// 123'456'700 needs nine.
TEST(RecordsTimestamp, WritesFractionWithZeroThreeSixOrNineDigits) {
  const UtcTimestamp base = UtcTimestamp::from_civil(2024, 5, 1, 12, 30, 45);
  struct Case {
    uint32_t nanos;
    const char* text;
  } cases[] = {
      {0, "2024-05-01T12:30:45Z"},
      {250'000'000, "2024-05-01T12:30:45.250Z"},
      {1'000'000, "2024-05-01T12:30:45.001Z"},
      {1'500'000, "2024-05-01T12:30:45.001500Z"},
      {1'000, "2024-05-01T12:30:45.000001Z"},
      {1, "2024-05-01T12:30:45.000000001Z"},
      {123'456'700, "2024-05-01T12:30:45.123456700Z"},
  };
  for (const auto& c : cases) {
    UtcTimestamp t = base;
    t.nanos = c.nanos;
    EXPECT_EQ(timestamp_text(t), c.text);
    auto back = parse_timestamp_text(c.text);
    // A failed parse must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, t) << c.text;
  }
}

TEST(RecordsTimestamp, WritesYearsOutsideFourDigitsWithSign) {
  EXPECT_EQ(timestamp_text(UtcTimestamp{0, 0}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(timestamp_text(UtcTimestamp::from_civil(0, 1, 1, 0, 0, 0)), "0000-01-01T00:00:00Z");
  EXPECT_EQ(timestamp_text(UtcTimestamp::from_civil(-1, 12, 31, 23, 59, 59)), "-0001-12-31T23:59:59Z");
  EXPECT_EQ(timestamp_text(UtcTimestamp::from_civil(10000, 1, 1, 0, 0, 0)), "+10000-01-01T00:00:00Z");
  // Nanos count forward from the second even before the epoch, so -1 s plus 999'000'000 ns is one
  // millisecond before 1970.
  EXPECT_EQ(timestamp_text(UtcTimestamp{-1, 999'000'000}), "1969-12-31T23:59:59.999Z");
  for (const char* text : {"-0001-12-31T23:59:59Z", "+10000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"}) {
    auto t = parse_timestamp_text(text);
    ASSERT_TRUE(t.ok()) << text;
    EXPECT_EQ(timestamp_text(*t), text);
  }
}

// An offset is subtracted from the local time: 14:00 at +02:00 is 12:00 UTC, and 01:00 at +23:59
// falls on the previous day at 01:01. Second 60 carries into the next minute, so 11:59:60 equals
// noon.
TEST(RecordsTimestamp, ReadsRelaxedFormsAndConvertsToUtc) {
  const UtcTimestamp noon = UtcTimestamp::from_civil(2024, 5, 1, 12, 0, 0);
  struct Case {
    const char* text;
    UtcTimestamp want;
  } cases[] = {
      {"2024-05-01T12:00:00Z", noon},
      {"2024-05-01t12:00:00z", noon},
      {"2024-05-01 12:00:00Z", noon},
      {"2024-05-01T12:00:00 UTC", noon},
      {"2024-05-01T12:00:00utc  ", noon},
      {"2024-05-01T14:00:00+02:00", noon},
      {"2024-05-01T14:00:00+0200", noon},
      {"2024-05-01T14:00:00 +02 00", noon},
      {"2024-05-01T10:00:00-02:00", noon},
      {"2024-05-01T10:00:00\xE2\x88\x92" "02:00", noon},
      {"2024 - 05 - 01T12 : 00 : 00 Z", noon},
      {"2024-5-1T12:0:0Z", noon},
      {"+2024-05-01T12:00:00Z", noon},
      {"2024-05-01T12:00:00.5Z", UtcTimestamp{noon.seconds, 500'000'000}},
      {"2024-05-01T12:00:00.1234567891Z", UtcTimestamp{noon.seconds, 123'456'789}},
      {"2024-05-01T01:00:00+23:59", UtcTimestamp::from_civil(2024, 4, 30, 1, 1, 0)},
      {"2024-05-01T11:59:60Z", noon},
  };
  for (const auto& c : cases) {
    auto t = parse_timestamp_text(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << timestamp_parse_message(t.error());
    EXPECT_EQ(*t, c.want) << c.text;
  }
}

// An offset of +01 lacks its minutes and counts as ended early. The unsigned year 20245 has a
// digit where the dash belongs, whereas +10000 with its sign is read. Second 61 is out of range
// although 60 is accepted.
TEST(RecordsTimestamp, RefusesWithTheParserMessage) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"2024-05-01T12:00:00+24:00", "input is out of range"},
      {"2024-05-01T12:00:00-24:00", "input is out of range"},
      {"2024-05-01T12:00:00+01:60", "input is out of range"},
      {"2024-05-01T12:00:00", "premature end of input"},
      {"2024-05-01T12:00:00.", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"", "premature end of input"},
      {"2024-05-01T12:00:00+01", "premature end of input"},
      {"2024-05-01X12:00:00Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00.xZ", "input contains invalid characters"},
      {"2024-05-01T12:00:00 EST", "input contains invalid characters"},
      {"20245-05-01T12:00:00Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00Z x", "trailing input"},
      {"2024-13-01T12:00:00Z", "input is out of range"},
      {"2024-02-30T12:00:00Z", "input is out of range"},
      {"2023-02-29T12:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T12:60:00Z", "input is out of range"},
      {"2024-05-01T12:00:61Z", "input is out of range"},
      {"+262144-01-01T00:00:00Z", "input is out of range"},
      {"-99999999999999999999-01-01T00:00:00Z", "input is out of range"},
  };
  for (const auto& c : cases) {
    auto t = parse_timestamp_text(c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(timestamp_parse_message(t.error()), c.message) << c.text;
  }
  // A leap year's 29 February reads.
  EXPECT_TRUE(parse_timestamp_text("2024-02-29T00:00:00Z").ok());
}

}  // namespace
}  // namespace zorbel
