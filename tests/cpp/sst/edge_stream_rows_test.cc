// Reading the rows of a property stream in part: a good share of the rows
// is decompressed in place into one buffer, a few rows batch by batch; both
// give every wanted row as the whole read does, and a damaged stream fails
// with the same error either way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edge_file_test_util.h"

namespace zorbel {
namespace {

using namespace zorbel::testing;
using edges::SectionKind;

// `n` edges of one key range over many record batches; overflow texts with
// nulls and non-ASCII text.
std::string stream_file(size_t n) {
  std::vector<EdgeSstRecord> recs;
  for (uint64_t j = 0; j < n; ++j) {
    EdgeSstRecord r = rec(make_id(j / 3), make_id(1000000 + j), j + 1);
    if (j % 11 != 0) {
      r.overflow_json = "{\"name\":\"n\xc3\xa9" + std::to_string(j) + "\",\"w\":" + std::to_string(j * 0.5) + "}";
    }
    recs.push_back(std::move(r));
  }
  auto w = write_edge_sst("T", EdgeFileShape{}, recs, false);
  EXPECT_TRUE(w.ok());
  return std::string(reinterpret_cast<const char*>(w->bytes.data()), w->bytes.size());
}

std::vector<uint64_t> every(size_t n, size_t step) {
  std::vector<uint64_t> rows;
  for (uint64_t r = 0; r < n; r += step) rows.push_back(r);
  return rows;
}

TEST(EdgeStreamRows, PartialReadsGiveTheWholeReadsRows) {
  const size_t n = 5000;  // several batches of 1024 rows
  auto r = EdgeSstReader::open(Bytes(stream_file(n)));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto whole = r->property_texts("__overflow_json");
  ASSERT_TRUE(whole.ok() && whole->has_value());
  // All rows and every third (in place), a few rows far apart and the
  // first rows only (batch by batch).
  for (const std::vector<uint64_t>& wanted :
       {every(n, 1), every(n, 3), std::vector<uint64_t>{7, 2100, 4999}, std::vector<uint64_t>{0, 5}}) {
    auto part = r->property_texts("__overflow_json", wanted);
    ASSERT_TRUE(part.ok()) << part.error().to_string();
    ASSERT_TRUE(part->has_value());
    for (uint64_t row : wanted) {
      EXPECT_EQ((**part)[row], (**whole)[row]) << "row " << row << " of " << wanted.size();
    }
    EXPECT_GT((*part)->weight(), 0u);
  }
}

// The stream's compressed bytes changed inside its frame (checksums
// fixed): every partial read that reaches the damage fails, the same way.
TEST(EdgeStreamRows, DamageIsReportedAlikeWhateverTheShare) {
  const size_t n = 5000;
  const std::string file = stream_file(n);
  int failed = 0;
  for (const double at : {0.3, 0.6, 0.95}) {
    CraftedFile c = CraftedFile::from(file);
    CraftedFile::Section* s = c.find(SectionKind::PropertyStream, "__overflow_json");
    ASSERT_NE(s, nullptr);
    const size_t pos = static_cast<size_t>(static_cast<double>(s->body.size()) * at);
    for (size_t i = pos; i < pos + 16 && i < s->body.size(); ++i) s->body[i] = static_cast<char>(s->body[i] ^ 0x5a);
    auto r = EdgeSstReader::open(Bytes(c.build()));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // The last row wanted alone (batch by batch) and every row (in place).
    auto few = r->property_texts("__overflow_json", std::vector<uint64_t>{0, n - 1});
    auto all = r->property_texts("__overflow_json", every(n, 1));
    ASSERT_EQ(few.ok(), all.ok()) << at;
    if (!few.ok()) {
      ++failed;
      EXPECT_EQ(all.error().to_string(), few.error().to_string()) << at;
    }
  }
  EXPECT_GT(failed, 0);
}

// The file `c` of `n` edges opens, and a read of its last row alone and a
// read of every row both fail, with the same error.
void expect_failing_alike(const CraftedFile& c, size_t n) {
  auto r = EdgeSstReader::open(Bytes(c.build()));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto few = r->property_texts("__overflow_json", std::vector<uint64_t>{0, n - 1});
  auto all = r->property_texts("__overflow_json", every(n, 1));
  ASSERT_FALSE(few.ok());
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().to_string(), few.error().to_string());
}

// A stream cut short inside its frame fails alike too.
TEST(EdgeStreamRows, TruncatedFrameIsReportedAlike) {
  const size_t n = 5000;
  CraftedFile c = CraftedFile::from(stream_file(n));
  CraftedFile::Section* s = c.find(SectionKind::PropertyStream, "__overflow_json");
  ASSERT_NE(s, nullptr);
  s->body.resize(s->body.size() / 2);
  expect_failing_alike(c, n);
}

// A frame that declares fewer bytes than it holds: a read of every row
// goes past the declared size, and fails as a read of the last row alone.
TEST(EdgeStreamRows, FrameLongerThanDeclaredIsReportedAlike) {
  const size_t n = 5000;
  CraftedFile c = CraftedFile::from(stream_file(n));
  CraftedFile::Section* s = c.find(SectionKind::PropertyStream, "__overflow_json");
  ASSERT_NE(s, nullptr);
  std::string& frame = s->body;
  const auto fhd = static_cast<uint8_t>(frame[4]);
  const bool single_segment = (fhd & 0x20) != 0;
  const size_t dict_bytes[] = {0, 1, 2, 4};
  const size_t at = 5 + (single_segment ? 0 : 1) + dict_bytes[fhd & 3];
  const size_t fcs_bytes[] = {single_segment ? 1u : 0u, 2, 4, 8};
  const size_t width = fcs_bytes[fhd >> 6];
  ASSERT_GE(width, 2u);  // the writer declares the size
  uint64_t declared = 0;
  for (size_t i = 0; i < width; ++i) declared |= static_cast<uint64_t>(static_cast<uint8_t>(frame[at + i])) << (8 * i);
  declared -= 4096;
  for (size_t i = 0; i < width; ++i) frame[at + i] = static_cast<char>(declared >> (8 * i));
  expect_failing_alike(c, n);
}

}  // namespace
}  // namespace zorbel
