/*
 * Checks the functions that read or change an encoded write record directly in its text, with the
 * full encoder and decoder as the reference. A property set in the text must give the same bytes
 * as encoding the changed map, and properties read from it must equal the decoded ones. The
 * functions return false for a record or value they do not handle; that is an accepted answer,
 * while a wrong result is not. Members read from a record point into its text, so the text has to
 * outlive them.
 */
#include "query/exec/write/set_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/write_record.h"

namespace zorbel::writer {
namespace {

using V = PropertyValue;

// Uses EXPECT_TRUE because ASSERT_TRUE returns without a value and so does not compile in a
// function returning a string; after a failed encoding the caller goes on with whatever out holds.
std::string encoded(const PropertyMap& properties, uint64_t schema_version) {
  std::string out;
  EXPECT_TRUE(encode_write_record_into(NodeWriteRecord{properties, schema_version}, out).ok());
  return out;
}

// Setting a property in a record gives the bytes of the record decoded,
// changed and encoded again.
TEST(SetInRecord, GivesTheBytesOfTheRecordEncodedAgain) {
  const std::vector<PropertyMap> records = {
      {},
      {{"age", V::i64(41)}},
      {{"age", V::i64(-7)}, {"name", V::str("Ann")}, {"score", V::f64(12.5)}},
      {{"a", V::f64(1e300)}, {"m", V::f64(-0.0)}, {"z", V::str("caf\xc3\xa9")}},
      {{"b", V::i64(INT64_MIN)}, {"c", V::i64(INT64_MAX)}, {"d", V::f64(3.0)}, {"e", V::str("")}},
      {{"active", V::boolean(false)}, {"bio", V::null()}, {"name", V::str("Bo")}, {"t", V::boolean(true)}},
  };
  // Over the records above, these keys replace a member or go in at either end or in between: in
  // the record with a, m and z, the empty key goes first, "aa" after "a", "m" replaces a float and
  // "zz" goes last.
  const std::vector<std::pair<std::string, V>> changes = {
      {"age", V::i64(42)},       {"", V::str("first")},    {"aa", V::f64(0.1)},     {"name", V::str("q\"\\\n")},
      {"zz", V::null()},         {"score", V::boolean(true)}, {"m", V::f64(1e-7)}, {"b", V::str("\x01")},
  };
  for (const PropertyMap& properties : records) {
    for (uint64_t version : {uint64_t{0}, uint64_t{1}, uint64_t{18446744073709551}}) {
      const std::string record = encoded(properties, version);
      for (const auto& [key, value] : changes) {
        SCOPED_TRACE(record + " with " + key);
        PropertyMap changed = properties;
        changed.insert_or_assign(key, value);
        // The old content must be replaced, not appended to.
        std::string out = "junk";
        ASSERT_TRUE(set_in_record(record, key, value, out));
        // The result carries schema version 1 whatever the record had, so records of version 0 and
        // 18446744073709551 are compared with the same bytes.
        EXPECT_EQ(out, encoded(changed, 1));
      }
    }
  }
}

TEST(SetInRecord, DeclinesWhatItDoesNotReadAsWritten) {
  // The hand-written texts each leave the encoder's form in one place, such as a misspelt literal,
  // keys out of order or repeated, a space, or a version with a leading zero or too large for 64
  // bits. The encoded ones hold a list, a date or a string with a tab.
  const std::vector<std::string> records = {
      encoded({{"l", V::list({V::i64(1)})}}, 1),
      "{\"properties\":{\"a\":tru},\"schema_version\":1}",
      "{\"properties\":{\"a\":nulls},\"schema_version\":1}",
      "{\"properties\":{\"a\":False},\"schema_version\":1}",
      encoded({{"s", V::str("a\tb")}}, 1),
      encoded({{"d", V::date(3)}}, 1),
      "{\"properties\":{\"b\":1,\"a\":2},\"schema_version\":1}",
      "{\"properties\":{\"a\":1,\"a\":2},\"schema_version\":1}",
      "{\"properties\": {\"a\":1},\"schema_version\":1}",
      "{\"schema_version\":1,\"properties\":{\"a\":1}}",
      "{\"properties\":{\"a\":1}}",
      "{\"properties\":{\"a\":1},\"schema_version\":01}",
      "{\"properties\":{\"a\":1},\"schema_version\":1} ",
      "{\"properties\":{\"a\":1},\"schema_version\":99999999999999999999}",
      "{\"properties\":{\"a\":1},\"schema_version\":1,\"x\":2}",
      "[{\"a\":1},1]",
  };
  for (const std::string& record : records) {
    SCOPED_TRACE(record);
    std::string out;
    EXPECT_FALSE(set_in_record(record, "a", V::i64(1), out));
    PropertyMap into;
    EXPECT_FALSE(read_record_properties(record, {"a"}, into));
    // A decline must leave the map empty, even where "a" itself is well formed and only the
    // version after it is not.
    EXPECT_TRUE(into.empty());
  }
  // Values other than null, booleans, numbers and strings are encoded with
  // the whole record.
  std::string out;
  const std::string plain = encoded({{"a", V::i64(1)}}, 1);
  EXPECT_FALSE(set_in_record(plain, "a", V::list({V::i64(1)}), out));
  EXPECT_FALSE(set_in_record(plain, "a", V::date(1), out));
  EXPECT_FALSE(set_in_record(plain, "a", V::vec({0.5f}), out));
}

TEST(ReadRecordProperties, ReadsOnlyTheNamedProperties) {
  const std::string record = encoded({{"age", V::i64(3)}, {"name", V::str("Ann")}, {"score", V::f64(2.0)}}, 0);
  PropertyMap into;
  // A name the record lacks is no failure: "zip" gives true and simply no entry.
  ASSERT_TRUE(read_record_properties(record, {"age", "score", "zip"}, into));
  EXPECT_EQ(into, (PropertyMap{{"age", V::i64(3)}, {"score", V::f64(2.0)}}));
  into.clear();
  ASSERT_TRUE(read_record_properties(record, {}, into));
  EXPECT_TRUE(into.empty());
}

// A record read once gives its members by name and sets a property as
// set_in_record does from the text.
TEST(ReadRecordMembers, FindsMembersAndSetsLikeTheText) {
  const std::string record = encoded({{"age", V::i64(3)}, {"name", V::str("Ann")}, {"score", V::f64(2.5)}}, 0);
  RecordMembers members;
  ASSERT_TRUE(read_record_members(record, members));
  ASSERT_EQ(members.count, 3u);
  ASSERT_NE(find_member(members, "age"), nullptr);
  EXPECT_EQ(find_member(members, "age")->value(), V::i64(3));
  EXPECT_EQ(find_member(members, "name")->value(), V::str("Ann"));
  EXPECT_EQ(find_member(members, "score")->value(), V::f64(2.5));
  // Names are compared whole, so a prefix of "age" does not find it.
  EXPECT_EQ(find_member(members, "ag"), nullptr);
  EXPECT_EQ(find_member(members, "zip"), nullptr);
  for (const auto& [key, value] : std::vector<std::pair<std::string, PropertyValue>>{
           {"age", V::i64(4)}, {"a", V::str("x")}, {"zzz", V()}, {"name", V::f64(1.0)}}) {
    std::string from_text, from_members;
    ASSERT_TRUE(set_in_record(record, key, value, from_text));
    ASSERT_TRUE(set_in_members(members, key, value, from_members));
    EXPECT_EQ(from_members, from_text) << key;
  }
  std::string out;
  EXPECT_FALSE(set_in_members(members, "age", V::list({V::i64(1)}), out));
  // This text is a temporary gone at the end of the statement, so members must not be looked at
  // until the next successful read fills them again.
  EXPECT_FALSE(read_record_members(encoded({{"l", V::list({V::i64(1)})}}, 0), members));
  // Booleans and nulls are read in place too (members point into the text).
  const std::string literals = encoded({{"a", V::boolean(true)}, {"b", V::null()}, {"c", V::boolean(false)}}, 1);
  ASSERT_TRUE(read_record_members(literals, members));
  ASSERT_EQ(members.count, 3u);
  EXPECT_EQ(find_member(members, "a")->value(), V::boolean(true));
  EXPECT_EQ(find_member(members, "b")->value(), V());
  EXPECT_EQ(find_member(members, "c")->value(), V::boolean(false));
}

// The in-place reading of a whole record gives what decoding it gives, or
// declines; its schema version too.
TEST(ReadCompactWriteRecord, AgreesWithTheDecoder) {
  const std::vector<std::string> records = {
      encoded({}, 0),
      encoded({{"active", V::boolean(true)}, {"age", V()}, {"name", V::str("Ann")}, {"score", V::f64(0.5)}}, 1),
      encoded({{"x", V::boolean(false)}}, 9999999999999999999u),
      encoded({{"s", V::str("a\tb")}, {"t", V::boolean(true)}}, 1),
      encoded({{"d", V::date(3)}}, 2),
      "{\"properties\":{\"b\":true,\"a\":null},\"schema_version\":1}",
      "{\"properties\":{\"a\":true},\"schema_version\":01}",
  };
  for (const std::string& record : records) {
    SCOPED_TRACE(record);
    CompactEntry entries[kCompactEntries];
    size_t count = 0;
    uint64_t version = 0;
    StorageResult<NodeWriteRecord> decoded = decode_node_write_record(record);
    // Any decline passes here, so a reader that declined everything would pass the loop; the calls
    // after it fix which records must be read and which declined.
    if (!read_compact_write_record(record, entries, count, version)) continue;
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(version, decoded->schema_version);
    PropertyMap read;
    put_compact_entries(entries, count, nullptr, read);
    EXPECT_EQ(read, decoded->properties);
  }
  CompactEntry entries[kCompactEntries];
  size_t count = 0;
  uint64_t version = 0;
  EXPECT_TRUE(read_compact_write_record(records[1], entries, count, version));
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(version, 1u);
  EXPECT_TRUE(read_compact_write_record(records[2], entries, count, version));
  // This has nineteen digits, and any such number fits in 64 bits, whose maximum is
  // 18446744073709551615.
  EXPECT_EQ(version, 9999999999999999999u);
  // A version of twenty digits is left to the decoder.
  EXPECT_FALSE(read_compact_write_record(encoded({}, 18446744073709551615u), entries, count, version));
  EXPECT_FALSE(read_compact_write_record(records[3], entries, count, version));
  EXPECT_FALSE(read_compact_write_record(records[5], entries, count, version));
}

}  // namespace
}  // namespace zorbel::writer
