// Reading the rows of a property stream in part: a good share of the rows
// is decompressed in place into one buffer, a few rows batch by batch; both
// give every wanted row as the whole read does, and a damaged stream fails
// with the same error either way.
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/api.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "edge_file_test_util.h"
#include "storage/sst/edges/stream_feed.h"

namespace zorbel {
namespace {

using namespace zorbel::testing;
using edges::SectionKind;

// `n` edges of one key range over many record batches; overflow texts with
// nulls and non-ASCII text. With `legacy`, laid out as before frames (each
// stream one zstd frame).
std::string stream_file(size_t n, bool legacy = false) {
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
  const std::string file = w->bytes.to_string();
  return legacy ? legacy_edge_file(file) : file;
}

std::vector<uint64_t> every(size_t n, size_t step) {
  std::vector<uint64_t> rows;
  for (uint64_t r = 0; r < n; r += step) rows.push_back(r);
  return rows;
}

// `file` with 16 bytes of its overflow stream's stored body changed at the
// share `at` of the body (checksums fixed).
std::string with_stream_damaged(const std::string& file, double at) {
  CraftedFile c = CraftedFile::from(file);
  CraftedFile::Section* s = c.find(SectionKind::PropertyStream, "__overflow_json");
  EXPECT_NE(s, nullptr);
  if (s == nullptr) return file;
  const size_t pos = static_cast<size_t>(static_cast<double>(s->body.size()) * at);
  for (size_t i = pos; i < pos + 16 && i < s->body.size(); ++i) s->body[i] = static_cast<char>(s->body[i] ^ 0x5a);
  return c.build();
}

TEST(EdgeStreamRows, PartialReadsGiveTheWholeReadsRows) {
  const size_t n = 5000;  // several batches of 1024 rows
  for (bool legacy : {false, true}) {
  SCOPED_TRACE(legacy);
  auto r = EdgeSstReader::open(Bytes(stream_file(n, legacy)));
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
}

// A whole read of a stream stored as frames (its frames decompressed
// apart) gives the rows a stream of one frame gives; damage to any of its
// frames fails the whole read.
TEST(EdgeStreamRows, WholeReadOfFramesGivesTheRowsOfOneFrame) {
  const size_t n = 5000;
  const std::string file = stream_file(n);
  auto framed = EdgeSstReader::open(Bytes(file));
  auto single = EdgeSstReader::open(Bytes(stream_file(n, true)));
  ASSERT_TRUE(framed.ok() && single.ok());
  ASSERT_NE(framed->stream_frames("__overflow_json"), nullptr);
  auto rows = framed->property_texts("__overflow_json");
  auto expected = single->property_texts("__overflow_json");
  ASSERT_TRUE(rows.ok() && rows->has_value()) << rows.error().to_string();
  ASSERT_TRUE(expected.ok() && expected->has_value());
  ASSERT_EQ((*rows)->size(), n);
  for (uint64_t row = 0; row < n; ++row) ASSERT_EQ((**rows)[row], (**expected)[row]) << row;
  for (const double at : {0.1, 0.5, 0.99}) {
    auto r = EdgeSstReader::open(Bytes(with_stream_damaged(file, at)));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_FALSE(r->property_texts("__overflow_json").ok()) << at;
  }
}

// The stream's compressed bytes changed inside its frame (checksums
// fixed): every partial read that reaches the damage fails, the same way.
TEST(EdgeStreamRows, DamageIsReportedAlikeWhateverTheShare) {
  const size_t n = 5000;
  for (bool legacy : {false, true}) {
  SCOPED_TRACE(legacy);
  const std::string file = stream_file(n, legacy);
  int failed = 0;
  for (const double at : {0.3, 0.6, 0.95}) {
    auto r = EdgeSstReader::open(Bytes(with_stream_damaged(file, at)));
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
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy);
    CraftedFile c = CraftedFile::from(stream_file(n, legacy));
    CraftedFile::Section* s = c.find(SectionKind::PropertyStream, "__overflow_json");
    ASSERT_NE(s, nullptr);
    s->body.resize(s->body.size() / 2);
    expect_failing_alike(c, n);
  }
}

// A frame that declares fewer bytes than it holds: a read of every row
// goes past the declared size, and fails as a read of the last row alone.
TEST(EdgeStreamRows, FrameLongerThanDeclaredIsReportedAlike) {
  const size_t n = 5000;
  CraftedFile c = CraftedFile::from(stream_file(n, /*legacy=*/true));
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

// The overflow stream of `n` rows in batches of 1000 "x" texts, zstd
// compressed; with `invalid`, the offsets of the second batch end below
// where they start (the IPC framing passes, validation does not). The
// frame's bytes near its end are damaged.
std::string stream_damaged_late(size_t n, bool invalid) {
  constexpr int64_t kBatch = 1000;
  auto schema = arrow::schema({arrow::field("__overflow_json", arrow::utf8())});
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto writer = arrow::ipc::MakeStreamWriter(sink, schema).ValueOrDie();
  for (int64_t b = 0; b < static_cast<int64_t>(n) / kBatch; ++b) {
    std::string offsets(sizeof(int32_t) * (kBatch + 1), '\0');
    for (int64_t i = 0; i <= kBatch; ++i) {
      const int32_t at = invalid && b == 1 && i == kBatch ? 0 : static_cast<int32_t>(i);
      std::memcpy(offsets.data() + sizeof(int32_t) * i, &at, sizeof(at));
    }
    auto array = std::make_shared<arrow::StringArray>(kBatch, arrow::Buffer::FromString(offsets),
                                                      arrow::Buffer::FromString(std::string(kBatch, 'x')));
    EXPECT_TRUE(writer->WriteRecordBatch(*arrow::RecordBatch::Make(schema, kBatch, {array})).ok());
  }
  EXPECT_TRUE(writer->Close().ok());
  const std::string ipc = sink->Finish().ValueOrDie()->ToString();
  std::string frame(ZSTD_compressBound(ipc.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), ipc.data(), ipc.size(), 1));
  for (size_t i = frame.size() * 9 / 10; i < frame.size() * 9 / 10 + 16; ++i) frame[i] = static_cast<char>(frame[i] ^ 0x5a);
  return frame;
}

// A read of every row reads its batches before checking them: an invalid
// batch is still reported before a failure later in the stream, as by a
// read that checks each batch as it goes.
TEST(EdgeStreamRows, AnInvalidBatchIsReportedBeforeALaterFailure) {
  const size_t n = 5000;
  std::string errors[2];
  for (bool invalid : {false, true}) {
    SCOPED_TRACE(invalid);
    CraftedFile c = CraftedFile::from(stream_file(n));
    CraftedFile::Section* s = c.find(SectionKind::PropertyStream, "__overflow_json");
    ASSERT_NE(s, nullptr);
    s->body = stream_damaged_late(n, invalid);
    expect_failing_alike(c, n);
    auto r = EdgeSstReader::open(Bytes(c.build()));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    auto all = r->property_texts("__overflow_json", every(n, 1));
    ASSERT_FALSE(all.ok());
    errors[invalid] = all.error().to_string();
  }
  // The late damage fails on its own, otherwise than the second batch.
  EXPECT_NE(errors[0], errors[1]);
  EXPECT_NE(errors[1].find("holds an invalid record batch"), std::string::npos) << errors[1];
}

// A read of every row through a feed: a thread reading rows from the feed
// meanwhile gets the rows the read gives, up to an invalid batch, and none
// past it; the read ends as it does without a feed, with the same error.
TEST(EdgeStreamRows, AFeedHandsOverTheRowsAsTheyAreRead) {
  const size_t n = 5000;
  struct Case {
    const char* name;
    std::string file;
  };
  std::vector<Case> cases{{"sound", stream_file(n)}};
  for (bool invalid : {false, true}) {
    CraftedFile c = CraftedFile::from(stream_file(n));
    CraftedFile::Section* s = c.find(SectionKind::PropertyStream, "__overflow_json");
    ASSERT_NE(s, nullptr);
    s->body = stream_damaged_late(n, invalid);
    cases.push_back({invalid ? "invalid second batch" : "late damage", c.build()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = EdgeSstReader::open(Bytes(c.file));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const auto plain = r->property_texts("__overflow_json", every(n, 1));
    StreamFeed feed;
    // Rows in ranges across batch ends, the last one past the stream's end.
    const std::vector<std::pair<uint64_t, uint64_t>> ranges{{0, 700}, {700, 2300}, {2300, 4100}, {4100, n}, {0, n + 1}};
    std::vector<std::optional<std::vector<std::optional<std::string>>>> seen(ranges.size());
    std::thread reader([&] {
      for (size_t i = 0; i < ranges.size(); ++i) {
        std::optional<TextCursor> rows = feed.rows(ranges[i].first, ranges[i].second);
        if (!rows) continue;
        seen[i].emplace();
        for (uint64_t row = ranges[i].first; row < ranges[i].second; ++row) {
          const auto text = (*rows)[row];
          seen[i]->push_back(text ? std::optional<std::string>(*text) : std::nullopt);
        }
      }
    });
    const auto fed = r->property_texts("__overflow_json", every(n, 1), &feed);
    feed.close();
    reader.join();
    ASSERT_EQ(fed.ok(), plain.ok());
    if (!fed.ok()) {
      EXPECT_EQ(fed.error().to_string(), plain.error().to_string());
    }
    // The sound stream's rows are its own; a damaged one holds "x" texts,
    // and rows of the invalid batch (rows 1000 to 1999) never come.
    for (size_t i = 0; i < ranges.size(); ++i) {
      const auto [begin, end] = ranges[i];
      const bool invalid = std::string(c.name) == "invalid second batch" && begin < 2000 && end > 1000;
      if (end > n || invalid) {
        EXPECT_FALSE(seen[i].has_value()) << i;
        continue;
      }
      if (plain.ok()) {
        ASSERT_TRUE(seen[i].has_value()) << i;
      }
      if (!seen[i]) continue;
      for (uint64_t row = begin; row < end; ++row) {
        const auto want = plain.ok() ? (**plain)[row] : std::optional<std::string_view>("x");
        EXPECT_EQ((*seen[i])[row - begin], want ? std::optional<std::string>(*want) : std::nullopt) << row;
      }
    }
  }
}

}  // namespace
}  // namespace zorbel
