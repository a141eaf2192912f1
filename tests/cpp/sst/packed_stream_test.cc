// Row chunks packed while a stream is read unpack to the rows they were
// given (nulls, empty and non-ASCII texts, chunks across batches, a short
// last chunk); chunks not seen from their first row, or not wanted, are
// not packed; damaged or mismatched packed bytes are refused.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/sst/edges/packed_stream.h"
#include "storage/sst/edges/stream_frames.h"

namespace zorbel {
namespace {

using Rows = std::vector<std::optional<std::string>>;

Rows make_rows(size_t n) {
  Rows rows(n);
  for (size_t i = 0; i < n; ++i) {
    if (i % 11 == 3) continue;  // null
    if (i % 13 == 5) {
      rows[i] = "";
    } else if (i % 7 == 0) {
      rows[i] = "{\"t\":\"\xc3\xa9t\xc3\xa9 " + std::to_string(i) + "\"}";
    } else {
      rows[i] = "{\"w\":" + std::to_string(i * 3) + "}";
    }
  }
  return rows;
}

std::shared_ptr<arrow::StringArray> column(const Rows& rows, size_t begin, size_t end) {
  arrow::StringBuilder b;
  for (size_t i = begin; i < end; ++i) {
    EXPECT_TRUE((rows[i] ? b.Append(*rows[i]) : b.AppendNull()).ok());
  }
  std::shared_ptr<arrow::StringArray> out;
  EXPECT_TRUE(b.Finish(&out).ok());
  return out;
}

struct Kept {
  std::mutex mutex;
  std::map<uint64_t, std::string> chunks;
};

// Packs `rows` handed over in batches of `batches` sizes (cycled) from row
// `start` on, chunks of `chunk_rows`, skipping the batch at `gap` if any.
std::map<uint64_t, std::string> pack(const Rows& rows, uint64_t chunk_rows, std::vector<size_t> batches,
                                     size_t start = 0, std::optional<size_t> gap = std::nullopt,
                                     std::optional<uint64_t> unwanted = std::nullopt) {
  Kept kept;
  {
    ChunkPacker packer(
        chunk_rows, rows.size(),
        [&](uint64_t chunk, std::string packed) {
          std::lock_guard<std::mutex> lock(kept.mutex);
          EXPECT_TRUE(kept.chunks.emplace(chunk, std::move(packed)).second) << chunk;
        },
        [&](uint64_t chunk) { return chunk != unwanted; });
    size_t at = start;
    for (size_t b = 0; at < rows.size(); ++b) {
      const size_t end = std::min(rows.size(), at + batches[b % batches.size()]);
      if (gap != b) packer.add(at, column(rows, at, end), {});
      at = end;
    }
  }
  return std::move(kept.chunks);
}

void expect_chunk(const Rows& rows, uint64_t chunk_rows, uint64_t chunk, const std::string& packed) {
  const uint64_t first = chunk * chunk_rows;
  const uint64_t n = std::min<uint64_t>(chunk_rows, rows.size() - first);
  const PropertyRowChunk got = *unpack_row_chunk(packed, first, n);
  EXPECT_EQ(got.first, first);
  ASSERT_EQ(static_cast<uint64_t>(got.rows->length()), n);
  ASSERT_TRUE(got.rows->ValidateFull().ok());
  EXPECT_GE(got.weight, static_cast<uint64_t>(got.rows->value_data()->size()) + 4 * n);
  for (uint64_t i = 0; i < n; ++i) {
    const auto& want = rows[first + i];
    ASSERT_EQ(got.rows->IsNull(static_cast<int64_t>(i)), !want.has_value()) << first + i;
    if (want) {
      ASSERT_EQ(got.rows->GetView(static_cast<int64_t>(i)), *want) << first + i;
    }
  }
}

TEST(PackedStream, ChunksUnpackToTheRowsGiven) {
  const Rows rows = make_rows(5300);
  for (uint64_t chunk_rows : {uint64_t{1024}, uint64_t{500}, uint64_t{7000}}) {
    for (const std::vector<size_t>& batches : std::vector<std::vector<size_t>>{{1024}, {700, 300, 2000}, {1}}) {
      SCOPED_TRACE(std::to_string(chunk_rows) + " rows, batches of " + std::to_string(batches[0]));
      const auto kept = pack(rows, chunk_rows, batches);
      ASSERT_EQ(kept.size(), (rows.size() + chunk_rows - 1) / chunk_rows);
      for (const auto& [chunk, packed] : kept) expect_chunk(rows, chunk_rows, chunk, packed);
    }
  }
}

TEST(PackedStream, OnlyChunksSeenWholeAndWantedArePacked) {
  const Rows rows = make_rows(5300);
  // From row 1500 on: chunk 1 (rows 1024..2047) began before and is passed over.
  auto kept = pack(rows, 1024, {700}, 1500);
  EXPECT_EQ(kept.size(), 4u);
  for (uint64_t chunk : {2, 3, 4, 5}) {
    ASSERT_TRUE(kept.count(chunk)) << chunk;
    expect_chunk(rows, 1024, chunk, kept[chunk]);
  }
  // Batch 4 (rows 2800..3499) is missing: chunk 2 is not whole.
  kept = pack(rows, 1024, {700}, 0, 4);
  EXPECT_EQ(kept.count(2), 0u);
  EXPECT_EQ(kept.count(3), 0u);  // it began inside the missing batch
  for (uint64_t chunk : {0, 1, 4}) EXPECT_EQ(kept.count(chunk), 1u) << chunk;
  // A chunk not wanted is left out.
  kept = pack(rows, 1024, {300}, 0, std::nullopt, 3);
  EXPECT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept.count(3), 0u);
}

TEST(PackedStream, DamagedOrMismatchedChunksAreRefused) {
  const Rows rows = make_rows(2048);
  auto kept = pack(rows, 1024, {1024});
  std::string packed = kept[1];
  EXPECT_FALSE(unpack_row_chunk(packed, 1024, 1000).ok());
  auto wrong = unpack_row_chunk(packed, 1024, 1025);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), StorageError::Kind::Invariant);
  EXPECT_FALSE(unpack_row_chunk(packed.substr(0, packed.size() / 2), 1024, 1024).ok());
  EXPECT_FALSE(unpack_row_chunk("", 1024, 1024).ok());
  packed[packed.size() / 2] = static_cast<char>(packed[packed.size() / 2] ^ 0x5a);
  const auto flipped = unpack_row_chunk(packed, 1024, 1024);
  if (flipped.ok()) {
    ASSERT_TRUE(flipped->rows->Validate().ok());  // a flip may still decode; it never reads out of bounds
  }
}

}  // namespace
}  // namespace zorbel

namespace zorbel {
namespace {

// A frame whose header claims far more bytes than its blocks can make is
// refused before room is made for what it claims: here one repeated-byte
// block of 128 KiB under a header declaring 4 GiB.
TEST(PackedStream, FramesClaimingMoreThanTheirBlocksMakeAreRefused) {
  std::string frame = {'\x28', '\xB5', '\x2F', '\xFD', '\xE0'};  // magic; single segment, 8-byte size
  for (int i = 0; i < 8; ++i) frame.push_back(i == 4 ? '\x01' : '\0');  // 1 << 32, little-endian
  frame += {'\x03', '\0', '\x10', 'x'};  // last block, repeated byte, 128 KiB of 'x'
  EXPECT_FALSE(edges::zstd_can_hold(frame.size(), 1ull << 32));
  const auto refused = unpack_row_chunk(frame, 0, 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().to_string().find("no size"), std::string::npos);

  struct Case {
    uint64_t compressed;
    unsigned long long declared;
    bool holds;
  };
  for (const Case& c : {Case{17, 128 * 1024, true}, Case{17, 5 * 128 * 1024, true}, Case{17, 5 * 128 * 1024 + 1, false},
                        Case{0, 1, true}, Case{4096, 1ull << 31, false}, Case{1 << 20, 1ull << 32, true}}) {
    EXPECT_EQ(edges::zstd_can_hold(c.compressed, c.declared), c.holds) << c.compressed << " " << c.declared;
  }
}

}  // namespace
}  // namespace zorbel
