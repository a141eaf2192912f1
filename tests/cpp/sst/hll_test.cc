/*
 * Tests a HyperLogLog sketch from single hashes up to whole Arrow batches. A value is hashed to 64
 * bits, the top bits of the hash pick a register, and the register keeps the largest rank seen.
 * Since a maximum ignores repeats, adding a value again changes nothing, and several tests rely on
 * this by comparing registers exactly instead of estimates. The serialized form and its decode
 * errors are checked as well, including which error wins when input is wrong in two ways.
 */
#include "storage/sst/hll.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zorbel {
namespace {

// With precision 10 the top 10 bits choose the register and 54 bits remain. The rank is one more
// than the number of leading zeros in those 54 bits, so it runs from 1 to 55.
TEST(HllSketch, RankOfHashes) {
  HllSketch s(10);
  s.add_hash(uint64_t{5} << 54);  // register 5, low 54 bits all zero
  EXPECT_EQ(s.registers()[5], 55);
  s.add_hash((uint64_t{7} << 54) | (uint64_t{1} << 53));  // highest remaining bit set
  EXPECT_EQ(s.registers()[7], 1);
  s.add_hash((uint64_t{7} << 54) | 1);  // lowest bit only: rank 54, register keeps the maximum
  EXPECT_EQ(s.registers()[7], 54);
  // Bit 40 has 13 zeros above it in the 54-bit field, giving rank 14, which must not replace the
  // 54 already stored.
  s.add_hash((uint64_t{7} << 54) | (uint64_t{1} << 40));
  EXPECT_EQ(s.registers()[7], 54);
  // Zero marks an untouched register, as the smallest rank a hash can give is 1.
  EXPECT_EQ(s.registers()[0], 0);
}

TEST(HllSketch, EncodeDecodeRoundTrip) {
  HllSketch s(10);
  for (int i = 0; i < 500; ++i) s.add_hash(hll_hash_i64(i));
  std::string bytes = s.encode();
  // An 8-byte header is followed by one byte per register, 2^10 = 1024 of them.
  ASSERT_EQ(bytes.size(), 8u + 1024u);
  // The header is the magic, version 1, precision 10 and two zero bytes. The explicit length is
  // needed because the literal contains NUL characters, which would otherwise end the string
  // early.
  EXPECT_EQ(bytes.substr(0, 8), std::string("HLL+\x01\x0a\0\0", 8));
  bytes[6] = '\x7f';  // reserved bytes are not checked
  bytes[7] = '\x01';
  auto back = HllSketch::decode(bytes);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->precision(), 10);
  EXPECT_EQ(back->registers(), s.registers());
}

TEST(HllSketch, DecodeErrors) {
  // Takes the register count separately from the precision, so a case can make the two disagree.
  auto header = [](char version, char p, size_t regs) {
    std::string b = std::string("HLL+", 4) + version + p + std::string(2, '\0');
    return b + std::string(regs, '\0');
  };
  struct Case {
    std::string bytes;
    const char* message;
  };
  // The cases also fix the order of the checks. Seven zero bytes lack the magic too, yet the
  // length error is reported. Precision 19 with no registers also has a wrong count, yet the range
  // error comes first. Precision 3 comes with its matching 2^3 = 8 registers, so only the range
  // can fail.
  const Case cases[] = {
      {std::string(7, '\0'), "invariant violation: HLL sketch too short: 7 bytes"},
      {std::string("HLL-\x01\x0a\0\0", 8), "invariant violation: HLL sketch has invalid magic"},
      {header(2, 10, 1024), "invariant violation: HLL sketch unsupported version 2"},
      {header(1, 3, 8), "invariant violation: HLL sketch precision 3 out of range"},
      {header(1, 19, 0), "invariant violation: HLL sketch precision 19 out of range"},
      {header(1, 10, 1023),
       "invariant violation: HLL sketch register count mismatch: declared 1024 bytes, got 1023"},
  };
  for (const auto& c : cases) {
    auto r = HllSketch::decode(c.bytes);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Invariant);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // Precisions 4 and 18 are the ends of the accepted range, with 2^4 = 16 and 2^18 = 262144
  // registers.
  EXPECT_TRUE(HllSketch::decode(header(1, 4, 16)).ok());
  EXPECT_TRUE(HllSketch::decode(header(1, 18, 1 << 18)).ok());
}

// Numbers are hashed as their little-endian bytes at full width, so 258 (0x0102) becomes 02 01 and
// six zeros. NaNs are first reduced to one bit pattern, otherwise differing payloads would count
// as distinct values. The two zeros keep their own bytes and so count as two.
TEST(HllSketch, ValueHashesFollowTheByteRules) {
  EXPECT_EQ(hll_hash_f64(std::nan("1")), hll_hash_f64(-std::numeric_limits<double>::quiet_NaN()));
  EXPECT_NE(hll_hash_f64(0.0), hll_hash_f64(-0.0));
  EXPECT_EQ(hll_hash_f32(std::nanf("7")), hll_hash_i32(0x7FC00000));
  EXPECT_EQ(hll_hash_i32(-1), hll_hash_bytes(std::string(4, '\xff')));
  EXPECT_EQ(hll_hash_i64(258), hll_hash_bytes(std::string("\x02\x01\0\0\0\0\0\0", 8)));
  EXPECT_EQ(hll_hash_bool(true), hll_hash_bytes(std::string("\x01", 1)));
  EXPECT_EQ(hll_hash_bool(false), hll_hash_bytes(std::string("\0", 1)));

  HllSketch s(10);
  s.add_hash(hll_hash_bytes(""));  // the empty string is a value
  EXPECT_FALSE(s.is_empty());
}

// The relative standard error is 1.04 / sqrt(2^p): 0.8% at p = 14, where the
// estimate must land within 3%, and 3.25% at p = 10 (the node files'
// precision), where 10% is three standard errors.
TEST(HllSketch, EstimatesWithinThreePercent) {
  for (auto [p, bound] : {std::pair<uint8_t, double>{14, 0.03}, {10, 0.10}}) {
    for (int64_t n : {int64_t{1000}, int64_t{100000}, int64_t{1000000}}) {
      HllSketch s(p);
      // The multiplication maps each index to a different integer, so the true distinct count is
      // exactly n.
      for (int64_t i = 0; i < n; ++i) s.add_hash(hll_hash_i64(i * 7919 + 3));
      // Folding the same values again changes nothing.
      auto before = s.registers();
      for (int64_t i = 0; i < std::min<int64_t>(n, 1000); ++i) s.add_hash(hll_hash_i64(i * 7919 + 3));
      EXPECT_EQ(before, s.registers());
      // The error is relative to n: at precision 10 and a million values, the estimate may be off
      // by just under 100000.
      const double err = std::abs(s.estimate() - static_cast<double>(n)) / static_cast<double>(n);
      EXPECT_LT(err, bound) << "p=" << int(p) << " n=" << n << " estimate " << s.estimate();
    }
  }
  // An empty sketch must give exactly zero, not a small positive estimate.
  EXPECT_EQ(HllSketch(10).estimate(), 0.0);
}

}  // namespace
}  // namespace zorbel

#include <arrow/api.h>

namespace zorbel {
namespace {

// Builds an int64 column in which nullopt becomes a null slot. EXPECT is used because the ASSERT
// macros cannot be used in a function that returns a value.
std::shared_ptr<arrow::Array> ints(std::vector<std::optional<int64_t>> v) {
  arrow::Int64Builder b;
  for (auto x : v) EXPECT_TRUE((x ? b.Append(*x) : b.AppendNull()).ok());
  return b.Finish().ValueOrDie();
}

// Each property is matched to the batch column named "prop_" plus its name, and the sketches are
// keyed by that column name.
TEST(HllSketch, UpdateFromBatch) {
  const std::vector<PropertyDef> props = {
      {"n", DataType::Kind::Int64, true, false},     {"flag", DataType::Kind::Bool, true, false},
      {"f", DataType::Kind::Float64, true, false},   {"s", DataType::Kind::Utf8, true, false},
      {"wrong", DataType::Kind::Int32, true, false}, {"none", DataType::Kind::Int64, true, false},
      {"j", DataType::Kind::Json, true, false},
  };
  arrow::BooleanBuilder flags;
  arrow::DoubleBuilder floats;
  arrow::StringBuilder strings;
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(flags.Append(i % 2 == 0).ok());
  // Six floats with four distinct values: the two zeros stay apart, the two NaNs merge and 1.0
  // repeats.
  for (double d : {0.0, -0.0, std::nan("1"), -std::nan("2"), 1.0, 1.0}) EXPECT_TRUE(floats.Append(d).ok());
  for (const char* t : {"", "a", "a", "b", "c", "d"}) EXPECT_TRUE(strings.Append(t).ok());
  auto schema = arrow::schema({arrow::field("prop_n", arrow::int64()), arrow::field("prop_flag", arrow::boolean()),
                               arrow::field("prop_f", arrow::float64()), arrow::field("prop_s", arrow::utf8()),
                               arrow::field("prop_wrong", arrow::int64()), arrow::field("prop_none", arrow::int64()),
                               arrow::field("prop_j", arrow::utf8())});
  // Finish hands over the builder's contents and resets it, so the array is kept in a variable to
  // serve both the text and the JSON column.
  const auto texts = strings.Finish().ValueOrDie();
  auto batch = arrow::RecordBatch::Make(
      schema, 6,
      {ints({1, std::nullopt, 2, 2, 3, std::nullopt}), flags.Finish().ValueOrDie(), floats.Finish().ValueOrDie(),
       texts, ints({1, 2, 3, 4, 5, 6}), ints({std::nullopt, std::nullopt, std::nullopt,
                                                                      std::nullopt, std::nullopt, std::nullopt}),
       texts});
  ASSERT_TRUE(batch->ValidateFull().ok());
  std::map<std::string, HllSketch, std::less<>> sketches;
  // Columns that should be ignored get a sketch too, so an empty one at the end shows that the
  // update skipped the column.
  for (const char* c : {"prop_n", "prop_flag", "prop_f", "prop_s", "prop_wrong", "prop_none", "prop_j"}) {
    sketches.emplace(c, HllSketch(10));
  }
  HllSketch::update_from_batch(sketches, props, *batch);
  // Keeps a copy so that folding the same batch a second time can be shown to leave the registers
  // as they were.
  auto after_first = sketches;
  HllSketch::update_from_batch(sketches, props, *batch);
  for (const auto& [name, s] : sketches) EXPECT_EQ(s.registers(), after_first.at(name).registers()) << name;

  // Builds the expected sketch from the distinct hashes alone. Equal registers prove that the
  // right values were folded, which an approximate estimate could not.
  auto expect = [&](const char* column, std::vector<uint64_t> hashes) {
    HllSketch want(10);
    for (uint64_t h : hashes) want.add_hash(h);
    EXPECT_EQ(sketches.at(column).registers(), want.registers()) << column;
  };
  // Of the six slots, two are null and one repeats 2, leaving three hashes.
  expect("prop_n", {hll_hash_i64(1), hll_hash_i64(2), hll_hash_i64(3)});
  expect("prop_flag", {hll_hash_bool(true), hll_hash_bool(false)});
  expect("prop_f", {hll_hash_f64(0.0), hll_hash_f64(-0.0), hll_hash_f64(std::nan("")), hll_hash_f64(1.0)});
  expect("prop_s", {hll_hash_bytes(""), hll_hash_bytes("a"), hll_hash_bytes("b"), hll_hash_bytes("c"),
                    hll_hash_bytes("d")});
  EXPECT_TRUE(sketches.at("prop_wrong").is_empty());  // int64 array for an Int32 declaration
  EXPECT_TRUE(sketches.at("prop_none").is_empty());   // all null
  EXPECT_TRUE(sketches.at("prop_j").is_empty());      // JSON is never sketched
}

}  // namespace
}  // namespace zorbel
