// Edge file writer: exact bytes, encodings, limits and summaries, checked
// through the reader and the raw bytes.
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "edge_file_test_util.h"
#include "storage/sst/edges/encoding.h"
#include "storage/sst/edges/fence_index.h"
#include "storage/sst/edges/writer.h"

namespace zorbel {
namespace {

using namespace zorbel::testing;
using edges::SectionKind;

// Two digits make one byte, so "5156" gives the bytes 0x51 and 0x56. The bound `i + 1 < h.size()`
// drops an odd digit at the end.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The sizes of the blocks of the one zstd frame `f`, as their headers give
// them: the stored size of a raw or compressed block, 1 for an RLE block.
std::vector<size_t> zstd_block_sizes(const std::string& f) {
  const auto* p = reinterpret_cast<const uint8_t*>(f.data());
  // The descriptor follows the four magic bytes of the frame and decides which optional header
  // fields come after it. `f` must hold at least these five bytes.
  const uint8_t descriptor = p[4];
  const size_t content_size_flag = descriptor >> 6;
  const bool single_segment = (descriptor >> 5) & 1;
  const size_t dictionary_sizes[] = {0, 1, 2, 4};
  // A content size flag of 0 means a one-byte size in a single-segment frame and no size field at
  // all in others.
  const size_t content_sizes[] = {single_segment ? size_t{1} : size_t{0}, 2, 4, 8};
  // The first block starts after magic, descriptor, window byte (left out in a single-segment
  // frame), dictionary id and content size. A descriptor of 0x60 has size flag 1 and the
  // single-segment bit, so the blocks begin at 5 + 0 + 0 + 2 = 7.
  size_t at = 5 + (single_segment ? 0 : 1) + dictionary_sizes[descriptor & 3] + content_sizes[content_size_flag];
  std::vector<size_t> sizes;
  for (bool last = false; !last && at + 3 <= f.size();) {
    // A block header is three bytes, little-endian: bit 0 marks the last block, bits 1 and 2 give
    // the type, the rest is the size. The value 133 is a last block of type 2 (compressed) with 16
    // stored bytes.
    const uint32_t header = p[at] | (p[at + 1] << 8) | (p[at + 2] << 16);
    last = header & 1;
    // The size in an RLE header is the length after decoding. Only the one repeated byte is
    // stored, so stepping by the header's size would miss the next block.
    const size_t size = ((header >> 1) & 3) == 1 ? 1 : header >> 3;
    sizes.push_back(size);
    at += 3 + size;
  }
  return sizes;
}

EdgeSstSummary write_ok(const std::vector<EdgeSstRecord>& records, const EdgeFileShape& shape = {},
                        bool inverse = false) {
  auto r = write_edge_sst("KNOWS", shape, records, inverse);
  // EXPECT rather than ASSERT, since gtest's fatal assertions need a function that returns void. A
  // refused write is therefore reported here before `value()` is reached.
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return std::move(r).value();
}

EdgeSstReader open_ok(const EdgeSstSummary& s) {
  auto r = EdgeSstReader::open(s.bytes);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return std::move(r).value();
}

// The partner block of key k as stored.
std::string block_of(const EdgeSstReader& r, uint64_t k) {
  const std::string file = r.bytes().to_string();
  const edges::SectionEntry* offs = nullptr;
  const edges::SectionEntry* parts = nullptr;
  for (const auto& e : r.sections()) {
    if (e.kind == SectionKind::Offsets) offs = &e;
    if (e.kind == SectionKind::Partners) parts = &e;
  }
  // Offsets are little-endian integers of the width the file itself declares, so the entry `i`
  // lies at `i * w` in its section.
  const auto w = edges::width_bytes(r.offset_width());
  auto at = [&](uint64_t i) { return sst::load_le(reinterpret_cast<const uint8_t*>(file.data()) + offs->offset + i * w, w); };
  // The entry after a key's own is the end of its block, which holds for the last key too because
  // the offsets carry one closing entry. With offsets 0 and 11, block 0 is the first 11 bytes of
  // the partners section.
  return file.substr(parts->offset + at(k), at(k + 1) - at(k));
}

// Ids compare as unsigned bytes from the first: a difference in either
// half, in a byte with the high bit set, or in the last byte decides.
TEST(EdgeSstWriter, IdComparisonsFollowTheByteOrder) {
  // Starts from an all-zero id and sets the bytes given as pairs of position and value.
  auto id = [](std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
    EdgeId out{};
    for (auto [at, v] : bytes) out[at] = v;
    return out;
  };
  // The values 0x80 and 0xFF would sort below 0x01 if bytes were compared as signed. Pairs such as
  // {0: 1} against {0: 1, 8: 0xFF} agree in the first half, so the second half has to decide.
  const std::vector<EdgeId> ids = {
      id({}),           id({{15, 1}}),          id({{8, 1}}),           id({{8, 0x80}}),
      id({{7, 1}}),     id({{0, 1}}),           id({{0, 0x7F}}),        id({{0, 0x80}}),
      id({{0, 0xFF}}),  id({{0, 0xFF}, {15, 0xFF}}), id({{0, 1}, {8, 0xFF}}), id({{3, 0x80}, {12, 2}}),
  };
  // Each id meets every other in both orders and also itself, with EdgeId's own operators as the
  // reference.
  for (const EdgeId& a : ids) {
    for (const EdgeId& b : ids) {
      EXPECT_EQ(edge_id_less(a, b), a < b);
      EXPECT_EQ(edge_id_equal(a, b), a == b);
    }
  }
}

// Pins the whole file byte for byte, so a change to the layout or to a checksum shows up here even
// when writer and reader still agree with each other.
TEST(EdgeSstWriter, EmptyFileExactBytes) {
  auto s = write_ok({});
  const std::string expected = unhex(
      "515645444745000001004000000000007640a76593e04f91171d2ffe6036ea0d16681c65cea26cc0910839a985baf545"
      "16681c65cea26cc0910839a985baf5450000000100400000000000000000000000000000000000c294d3380580062d00"
      "02004000000000000000030000000000000000006b282fb28b655deb0003004300000000000000000000000000000000"
      "00c294d3380580062d000400430000000000000000000000000000000000c294d3380580062d00040000000000000000"
      "000000000000000000000018000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000000000000000000000009099d2bd7c546941dd000000515645444745feef");
  // The length is asserted first, so a file of another size stops here instead of printing two
  // long binary strings.
  ASSERT_EQ(s.bytes.size(), 288u);
  EXPECT_EQ(s.bytes.view(), expected);
  EXPECT_EQ(s.key_count, 0u);
  EXPECT_EQ(s.edge_count, 0u);
  EXPECT_EQ(s.degree_histogram.sum_degree, 0u);
  for (uint32_t c : s.degree_histogram.counts) EXPECT_EQ(c, 0u);
  EXPECT_FALSE(s.bloom.has_value());

  auto inv = write_ok({}, {}, true);
  // Equality, not a bit test: an empty inverse file carries the inverse flag and no other.
  EXPECT_EQ(open_ok(inv).flags(), edges::kFlagInverse);
  auto r = open_ok(s);
  EXPECT_EQ(r.decode_edges()->size(), 0u);
  EXPECT_FALSE(r.partners(make_id(0))->has_value());
}

// One key with one partner per case, so the block is a degree byte, a tag and the partner. The
// split form stores the high part as a varint and the other 8 bytes as they are; the dense form
// stores all 16 bytes.
TEST(EdgeSstWriter, SplitAndDenseBlocks) {
  struct Case {
    EdgeId partner;
    uint8_t tag;
    size_t block_len;
  };
  // Bytes 0 to 6 read little-endian give 2^48 - 1 + 2^48 = 2^49 - 1, the largest value that fits
  // the 49 bits of seven varint groups. One more needs an eighth byte, and the tie at 16 bytes
  // goes to dense.
  EdgeId just_below{};  // high part 2^49 - 1: a 7-byte varint, 15 bytes against 16
  for (int i = 0; i < 6; ++i) just_below[i] = 0xff;
  just_below[6] = 0x01;
  EdgeId at_limit{};  // high part 2^49: an 8-byte varint, 16 bytes, dense
  at_limit[6] = 0x02;
  const Case cases[] = {
      {make_id(0, 77), edges::kSplitTag, 1 + 1 + 1 + 8},
      {just_below, edges::kSplitTag, 1 + 1 + 7 + 8},
      {at_limit, edges::kDenseTag, 1 + 1 + 16},
  };
  for (const auto& c : cases) {
    auto s = write_ok({rec(make_id(1), c.partner)});
    auto r = open_ok(s);
    const std::string b = block_of(r, 0);
    ASSERT_EQ(b.size(), c.block_len);
    // The tag comes after the degree, which is a varint and takes one byte for a degree of 1.
    EXPECT_EQ(static_cast<uint8_t>(b[1]), c.tag);
    auto p = r.partners(make_id(1));
    ASSERT_TRUE(p.ok() && p->has_value());
    EXPECT_EQ((*p)->partners, std::vector<EdgeId>{c.partner});
  }
}

// Up to a degree of 1024 the smaller split form is used. One partner more makes the block dense
// although split would still be smaller, and the file's flag records that this happened.
TEST(EdgeSstWriter, SplitLimitFlag) {
  for (uint64_t degree : {1024u, 1025u}) {
    std::vector<EdgeSstRecord> recs;
    for (uint64_t j = 0; j < degree; ++j) recs.push_back(rec(make_id(5), make_id(0, j)));  // high part 0: split is smaller
    auto s = write_ok(recs);
    auto r = open_ok(s);
    const bool exceeded = degree > 1024;
    EXPECT_EQ((r.flags() & edges::kFlagSplitLimitExceeded) != 0, exceeded);
    // The tag is at index 2 here, not 1, because a degree of 1024 or 1025 takes two varint bytes.
    EXPECT_EQ(static_cast<uint8_t>(block_of(r, 0)[2]), exceeded ? edges::kDenseTag : edges::kSplitTag);
    auto p = r.partners(make_id(5));
    ASSERT_TRUE(p.ok() && p->has_value());
    ASSERT_EQ((*p)->partners.size(), degree);
    EXPECT_EQ((*p)->partners.back(), make_id(0, degree - 1));
  }
}

// Bucket `i` counts the keys whose degree lies from 2^i up to 2^(i+1) - 1: degree 1 falls in
// bucket 0, degrees 2 and 3 in bucket 1, degree 1024 in bucket 10. The sum is 1 + 2 + 3 + 1024 =
// 1030.
TEST(EdgeSstWriter, DegreeHistogram) {
  std::vector<EdgeSstRecord> recs;
  const uint64_t degrees[] = {1, 2, 3, 1024};
  for (uint64_t k = 0; k < 4; ++k) {
    for (uint64_t j = 0; j < degrees[k]; ++j) recs.push_back(rec(make_id(k + 1), make_id(9, j)));
  }
  auto s = write_ok(recs);
  EXPECT_EQ(s.degree_histogram.counts[0], 1u);
  EXPECT_EQ(s.degree_histogram.counts[1], 2u);
  EXPECT_EQ(s.degree_histogram.counts[10], 1u);
  EXPECT_EQ(s.degree_histogram.max_degree, 1024u);
  EXPECT_EQ(s.degree_histogram.sum_degree, 1030u);
  EXPECT_EQ(s.key_count, 4u);
  EXPECT_EQ(s.edge_count, 1030u);
}

// 65,536 keys have no fence; 65,537 have 257 entries, and keys at both edges
// of every probed window are found.
TEST(EdgeSstWriter, FenceIndexThreshold) {
  for (uint64_t keys : {65536u, 65537u}) {
    std::vector<EdgeSstRecord> recs;
    // Only even ids from 2 up are stored, so that an absent id can be probed next to every stored
    // one. The lsn `k + 1` differs per key, which shows a lookup that lands on a neighbour.
    for (uint64_t k = 0; k < keys; ++k) recs.push_back(rec(make_id(2 * k + 2), make_id(0, k), k + 1));
    auto s = write_ok(recs);
    auto r = open_ok(s);
    if (keys == 65536) {
      EXPECT_FALSE(r.fence().has_value());
      continue;
    }
    ASSERT_TRUE(r.fence().has_value());
    EXPECT_EQ(r.fence()->stride, 256u);
    ASSERT_EQ(r.fence()->entries.size(), 257u);
    // One entry per 256 keys gives entries for keys 0, 256 and so on to 65536. The last one covers
    // a single key and points at its byte position, 16 bytes per key.
    EXPECT_EQ(r.fence()->entries.back().key_offset, 65536u * 16);
    // The probes sit on both sides of window borders (255 and 256, 511 and 512, 65279 and 65280),
    // in the middle of the file, and on the lone key of the last window.
    for (uint64_t k : {0u, 1u, 255u, 256u, 257u, 511u, 512u, 32767u, 32768u, 65279u, 65280u, 65535u, 65536u}) {
      auto p = r.partners(make_id(2 * k + 2));
      ASSERT_TRUE(p.ok()) << p.error().to_string();
      ASSERT_TRUE(p->has_value()) << "key " << k;
      EXPECT_EQ((*p)->partners, std::vector<EdgeId>{make_id(0, k)});
      EXPECT_EQ((*p)->lsns, std::vector<uint64_t>{k + 1});
      // Each key has exactly one edge, so the index of a key's first edge equals the key's own
      // index.
      EXPECT_EQ((*p)->first_edge_index, k);
      // Odd ids fall between stored keys.
      auto gap = r.partners(make_id(2 * k + 3));
      ASSERT_TRUE(gap.ok());
      EXPECT_FALSE(gap->has_value());
    }
    // Ids below the first key and above the last one fall outside all windows and must come back
    // as absent, not as an error.
    EXPECT_FALSE(r.partners(make_id(1))->has_value());
    EXPECT_FALSE(r.partners(make_id(UINT64_MAX))->has_value());
  }
}

// 1025 rows are one full batch and a second batch of one row, so reading row 1024 needs the step
// from one batch to the next.
TEST(EdgeSstWriter, OverflowStreamBatchesOf1024) {
  std::vector<EdgeSstRecord> recs;
  for (uint64_t j = 0; j < 1025; ++j) {
    auto r = rec(make_id(1), make_id(0, j));
    r.overflow_json = "{\"n\":" + std::to_string(j) + "}";
    recs.push_back(r);
  }
  auto s = write_ok(recs);
  auto r = open_ok(s);
  EXPECT_TRUE(r.flags() & edges::kFlagProperties);
  auto stream = r.property_stream("__overflow_json");
  ASSERT_TRUE(stream.ok()) << stream.error().to_string();
  ASSERT_TRUE(stream->has_value());
  ASSERT_EQ((*stream)->size(), 1025u);
  EXPECT_EQ((**stream)[1024], std::optional<std::string>("{\"n\":1024}"));
}

// A property stream is a frame index, the schema's frame, one frame per
// batch of 1024 rows and the end marker's frame; each batch frame alone
// decompresses to one record batch message, its texts in a block of their own, and the index says where each
// starts, its first row and the IPC bytes in all.
TEST(EdgeSstWriter, PropertyStreamsAreIndexedFrames) {
  std::vector<EdgeSstRecord> recs;
  // 2500 edges at seven per key make 358 keys, the last with a single edge. Every fifth text is
  // missing, so the batches hold nulls as well.
  for (uint64_t j = 0; j < 2500; ++j) {
    auto r = rec(make_id(j / 7), make_id(0, j));
    if (j % 5 != 0) r.overflow_json = "{\"n\":" + std::to_string(j) + "}";
    recs.push_back(r);
  }
  auto s = write_ok(recs);
  auto c = CraftedFile::from(s.bytes.to_string());
  const std::string& body = c.find(SectionKind::PropertyStream, "__overflow_json")->body;
  const auto length = edges::frame_index_length(as_bytes(body));
  ASSERT_TRUE(length.has_value());
  // The parser gets only the index bytes, plus the body size and row count of the stream they
  // describe.
  auto frames = edges::parse_frame_index(as_bytes(body).first(*length), body.size(), recs.size(), "__overflow_json");
  ASSERT_TRUE(frames.ok()) << frames.error().to_string();
  // The list holds the first row of each batch and then the total, so the last batch runs from
  // 2048 to 2500 and has 452 rows.
  EXPECT_EQ(frames->rows, (std::vector<uint64_t>{0, 1024, 2048, 2500}));
  EXPECT_EQ(frames->decoded, zstd_stream_decompress(body).size());
  const auto frame = [&](uint64_t begin, uint64_t end) { return body.substr(begin, end - begin); };
  const auto one_frame = [](const std::string& f) {
    // zstd reports the size of the first frame in the buffer. If that equals the whole buffer, the
    // piece is exactly one frame with nothing after it.
    return ZSTD_findFrameCompressedSize(f.data(), f.size()) == f.size();
  };
  // The schema frame, then the batches', then the end marker's.
  EXPECT_TRUE(one_frame(frame(*length, frames->offsets[0])));
  for (size_t i = 0; i < frames->count(); ++i) {
    // There is one offset more than there are batches: the last is both the end of the last
    // batch's frame and the start of the end marker's.
    const std::string f = frame(frames->offsets[i], frames->offsets[i + 1]);
    ASSERT_TRUE(one_frame(f)) << i;
    // The message's texts are coded in blocks apart from what precedes
    // them (metadata, validity bits, 32-bit offsets).
    EXPECT_GE(zstd_block_sizes(f).size(), 2u) << i;
    arrow::io::BufferReader message(arrow::Buffer::FromString(zstd_stream_decompress(f)));
    auto parsed = arrow::ipc::ReadMessage(&message);
    ASSERT_TRUE(parsed.ok() && *parsed != nullptr) << i;
    EXPECT_EQ((*parsed)->type(), arrow::ipc::MessageType::RECORD_BATCH) << i;
    // The read position is at the end of the buffer, so the frame holds no second message and no
    // stray bytes.
    EXPECT_EQ(*message.Tell(), *message.GetSize()) << i;
  }
  EXPECT_EQ(zstd_stream_decompress(frame(frames->offsets.back(), body.size())),
            std::string("\xff\xff\xff\xff\0\0\0\0", 8));

  // Each key's first edge in the edge starts, at the narrowest width.
  const std::string& starts = c.find(SectionKind::EdgeStarts)->body;
  // Three bytes per entry and one closing entry after the last key: 3 * 359 = 1077 bytes.
  ASSERT_EQ(starts.size(), 3 * (s.key_count + 1));
  for (uint64_t k = 0; k <= s.key_count; ++k) {
    // Key 357 starts at edge 2499. The closing entry would be 7 * 358 = 2506, so it is capped at
    // the 2500 edges there are.
    EXPECT_EQ(sst::load_le(as_bytes(starts).data() + 3 * k, 3), std::min<uint64_t>(7 * k, recs.size())) << k;
  }
}

// One zstd frame of `message` at `level`, its first block ending where the
// texts (the last buffer, `texts` bytes padded to 64) begin.
std::string frame_at_level(const std::string& message, size_t texts, int level) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> c(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, level);
  // The checksum adds to the frame's length, and the caller compares lengths with the stored
  // frame, so this setting counts as much as the level does.
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_checksumFlag, 1);
  // With the size known up front, zstd can write it into the frame header. The two steps below
  // must then feed exactly this many bytes.
  ZSTD_CCtx_setPledgedSrcSize(c.get(), message.size());
  // The extra 64 bytes leave room for the block that the flush adds, since the bound is meant for
  // compression in one go.
  std::string out(ZSTD_compressBound(message.size()) + 64, '\0');
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // The input first stops where the texts begin. The texts' length is rounded up to a multiple of
  // 64: 100 bytes of text occupy 128 at the end of the message.
  ZSTD_inBuffer in{message.data(), message.size() - (texts + 63) / 64 * 64, 0};
  // A flush closes the current block but keeps the frame open; zero means that all of the block
  // has been written out.
  while (ZSTD_compressStream2(c.get(), &o, &in, ZSTD_e_flush) != 0) {
  }
  // `in.pos` stays where the flush left it, so raising the size feeds just the texts into the same
  // frame.
  in.size = message.size();
  while (ZSTD_compressStream2(c.get(), &o, &in, ZSTD_e_end) != 0) {
  }
  out.resize(o.pos);
  return out;
}

// A stream's batches are stored at the level that stores its first batch
// smaller: the fastest for numbers, level 3 for texts that repeat words.
// Either way each frame decodes to the same batch.
TEST(EdgeSstWriter, PropertyStreamLevelIsTheOneThatStoresTheFirstBatchSmaller) {
  std::mt19937_64 rng(7);
  const std::vector<std::string> words = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                                          "hotel", "india", "juliett", "kilo", "lima", "mike", "november"};
  for (const bool prose : {false, true}) {
    std::vector<EdgeSstRecord> recs;
    for (uint64_t j = 0; j < 3000; ++j) {
      auto r = rec(make_id(1), make_id(0, j));
      std::string text;
      if (prose) {
        // The bound is drawn anew on each pass, so a text has 4 to 11 words and short ones are
        // more frequent. Moving the draw out of the loop would change all the data that follows.
        for (size_t w = 0; w < 4 + rng() % 8; ++w) text += (w ? " " : "") + words[rng() % words.size()];
      } else {
        text = std::to_string(rng() % 1000000007);
      }
      r.overflow_json = "{\"t\":\"" + text + "\"}";
      recs.push_back(r);
    }
    auto s = write_ok(recs);
    auto c = CraftedFile::from(s.bytes.to_string());
    const std::string& body = c.find(SectionKind::PropertyStream, "__overflow_json")->body;
    const auto length = edges::frame_index_length(as_bytes(body));
    ASSERT_TRUE(length.has_value());
    auto frames =
        edges::parse_frame_index(as_bytes(body).first(*length), body.size(), recs.size(), "__overflow_json");
    ASSERT_TRUE(frames.ok()) << frames.error().to_string();
    const std::string first = body.substr(frames->offsets[0], frames->offsets[1] - frames->offsets[0]);
    const std::string message = zstd_stream_decompress(first);
    size_t texts = 0;
    // Only the 1024 rows of the first batch count, as that batch alone decides the level. Every
    // record here has a text, so the dereference holds.
    for (size_t j = 0; j < 1024; ++j) texts += recs[j].overflow_json->size();
    const std::string fast = frame_at_level(message, texts, 1);
    const std::string slow = frame_at_level(message, texts, 3);
    EXPECT_EQ(zstd_stream_decompress(fast), message);
    EXPECT_EQ(first.size(), std::min(fast.size(), slow.size())) << prose;
    // Makes sure the two kinds of data really pull in different directions; otherwise the check
    // above could pass with one fixed level.
    EXPECT_EQ(prose, slow.size() < fast.size());

    auto stream = open_ok(s).property_stream("__overflow_json");
    ASSERT_TRUE(stream.ok() && stream->has_value());
    for (size_t j = 0; j < recs.size(); ++j) ASSERT_EQ((**stream)[j], recs[j].overflow_json) << j;
  }
}

TEST(EdgeSstWriter, DeclaredStreamsOnlyWhenSomeEdgeHasAValue) {
  EdgeFileShape shape{"Person", "Person", {"since", "weight"}};
  std::vector<EdgeSstRecord> recs;
  for (uint64_t j = 0; j < 3; ++j) {
    auto r = rec(make_id(1), make_id(0, j));
    // One slot per property of the shape, in the shape's order; an empty slot means the edge has
    // no value for it.
    r.declared_values = {std::nullopt, std::nullopt};
    if (j == 1) r.declared_values[0] = "2020";
    recs.push_back(r);
  }
  auto s = write_ok(recs, shape);
  auto r = open_ok(s);
  EXPECT_EQ(r.src_label_digest(), edges::name_digest("Person"));
  // Asks for all three names, with the stored one in the middle. The names without a stream are
  // left out of the answer and do not fail the call.
  std::vector<std::string> names = {"weight", "since", "__overflow_json"};
  auto streams = r.property_streams(names);
  ASSERT_TRUE(streams.ok());
  ASSERT_EQ(streams->size(), 1u);
  EXPECT_EQ((*streams)[0].first, "since");
  EXPECT_EQ((*streams)[0].second, (DecodedPropertyStream{std::nullopt, "2020", std::nullopt}));
  // No stream at all: the properties flag stays clear.
  recs[1].declared_values[0].reset();
  EXPECT_FALSE(open_ok(write_ok(recs, shape)).flags() & edges::kFlagProperties);
}

TEST(EdgeSstWriter, DeclaredEdgeType) {
  EdgeTypeDef def{"LIKES", "User", "Post", {{"since", DataType::Kind::Int64, true, false}}};
  auto r = rec(make_id(1), make_id(2));
  r.declared_values = {"7"};
  // Written as an inverse file on purpose: the source and destination labels checked below still
  // stand as the definition gives them, not swapped.
  auto s = write_edge_sst("LIKES", &def, std::vector<EdgeSstRecord>{r}, true);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_TRUE(s->column_stats.empty());
  auto opened = EdgeSstReader::open(s->bytes);
  EXPECT_EQ(opened->edge_type_digest(), edges::name_digest("LIKES"));
  EXPECT_EQ(opened->src_label_digest(), edges::name_digest("User"));
  EXPECT_EQ(opened->dst_label_digest(), edges::name_digest("Post"));
  EXPECT_EQ(*opened->property_stream("since").value(), DecodedPropertyStream{"7"});
  // Undeclared: "_" labels, only the overflow stream.
  auto u = write_edge_sst("LIKES", static_cast<const EdgeTypeDef*>(nullptr), std::vector<EdgeSstRecord>{rec(make_id(1), make_id(2))}, false);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(EdgeSstReader::open(u->bytes)->src_label_digest(), edges::name_digest("_"));
}

TEST(EdgeSstWriter, InputErrors) {
  EdgeFileShape shape{"A", "B", {"p"}};
  // Fills up the declared values with empty slots, so that a case fails for its order and not for
  // its count of values.
  auto with_values = [](EdgeSstRecord r, size_t n) {
    r.declared_values.resize(n);
    return r;
  };
  struct Case {
    std::vector<EdgeSstRecord> records;
    const char* message;
  };
  const Case cases[] = {
      {{with_values(rec(make_id(2), make_id(1)), 1), with_values(rec(make_id(1), make_id(1)), 1)},
       "edge SST records must be sorted by key_id ascending"},
      {{with_values(rec(make_id(2), make_id(1)), 1), with_values(rec(make_id(2), make_id(1)), 1)},
       "edge SST partners within a key must be sorted ascending and unique"},
      {{with_values(rec(make_id(2), make_id(2)), 1), with_values(rec(make_id(2), make_id(1)), 1)},
       "edge SST partners within a key must be sorted ascending and unique"},
      // The declared count is checked before the order.
      {{with_values(rec(make_id(2), make_id(1)), 1), with_values(rec(make_id(1), make_id(1)), 2)},
       "edge SST record carries 2 declared properties; writer expects 1 (edge_type KNOWS)"},
  };
  for (const auto& c : cases) {
    auto r = write_edge_sst("KNOWS", shape, c.records, false);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().to_string(), std::string("invariant violation: ") + c.message);
  }
  // The same partner under two keys is fine.
  EXPECT_TRUE(write_edge_sst("KNOWS", shape,
                             std::vector<EdgeSstRecord>{with_values(rec(make_id(1), make_id(1)), 1),
                                                        with_values(rec(make_id(2), make_id(1)), 1)},
                             false)
                  .ok());
  // A declared name of 255 bytes is written, 256 is refused.
  EdgeFileShape long_names{"A", "B", {std::string(255, 'x')}};
  auto r = with_values(rec(make_id(1), make_id(1)), 1);
  // A property without any value gets no stream, so a value is needed for the long name to reach
  // the file as a section name.
  r.declared_values[0] = "1";
  EXPECT_TRUE(write_edge_sst("KNOWS", long_names, std::vector<EdgeSstRecord>{r}, false).ok());
  long_names.properties[0] += "x";
  auto too_long = write_edge_sst("KNOWS", long_names, std::vector<EdgeSstRecord>{r}, false);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().to_string(),
            "invariant violation: section name '" + long_names.properties[0] + "' exceeds 255 bytes");
}

TEST(EdgeSstWriter, BloomOnlyForLargeFiles) {
  auto small = write_ok({rec(make_id(1), make_id(2))});
  EXPECT_FALSE(small.bloom.has_value());

  std::vector<EdgeSstRecord> recs;
  std::mt19937_64 rng(3);
  for (uint64_t k = 0; k < 12000; ++k) {
    // `j` is the low part of the partner, so the two partners of a key differ even if the random
    // high parts are equal.
    for (uint64_t j = 0; j < 2; ++j) recs.push_back(rec(make_id(k + 1), make_id(rng() | 1ull << 63, j)));
  }
  // The high parts are random, so about half of the pairs come out in the wrong order. Swapping
  // them keeps the partners of a key ascending, which the writer demands.
  for (uint64_t k = 0; k < 12000; ++k) {
    if (recs[2 * k + 1].partner < recs[2 * k].partner) std::swap(recs[2 * k].partner, recs[2 * k + 1].partner);
  }
  auto big = write_ok(recs);
  ASSERT_GE(big.bytes.size(), kEdgeBloomMinFileBytes);
  ASSERT_TRUE(big.bloom.has_value());
  EXPECT_EQ(big.bloom->key_count(), 12000u);
  // Ten bits per key in blocks of 256 bits, rounded up: 120000 bits need 469 blocks.
  EXPECT_EQ(big.bloom->blocks().size(), (12000u * 10 + 255) / 256);
  // A bloom filter may claim an absent key but must not miss a stored one, so only the stored keys
  // are checked.
  for (uint64_t k = 0; k < 12000; ++k) ASSERT_TRUE(big.bloom->may_contain(make_id(k + 1)));
}

TEST(EdgeSstWriter, InverseFromForwardRecordsMatchesSwappedCopies) {
  // Random ids with skewed out-degrees, declared values, overflow texts and
  // tombstones; large enough for a bloom side-car.
  EdgeTypeDef def{"KNOWS", "Person", "Person", {{"since", DataType::Kind::Int64, true, false}}};
  std::mt19937_64 rng(11);
  std::vector<EdgeId> ids;
  for (int i = 0; i < 3000; ++i) ids.push_back(make_id(rng(), rng()));
  // The set drops repeated pairs and yields them by source and then destination, which is the
  // order the forward records must have.
  std::set<std::pair<EdgeId, EdgeId>> pairs;
  while (pairs.size() < 20000) {
    // Cubing a fraction below 1 favours low indexes and stays below the size: 0.5 becomes 0.125,
    // index 375 of 3000. A few sources thus get many edges.
    const size_t src = static_cast<size_t>(std::pow(static_cast<double>(rng() % 1000000) / 1e6, 3) * ids.size());
    pairs.emplace(ids[src], ids[rng() % ids.size()]);
  }
  std::vector<EdgeSstRecord> forward;
  for (const auto& [src, dst] : pairs) {
    EdgeSstRecord r = rec(src, dst, 1 + rng() % 1000, rng() % 17 == 0);
    r.declared_values = {std::nullopt};
    if (!r.tombstone && rng() % 3 == 0) r.declared_values[0] = std::to_string(rng() % 100);
    if (!r.tombstone && rng() % 2 == 0) r.overflow_json = "{\"w\":" + std::to_string(rng() % 10) + "}";
    forward.push_back(std::move(r));
  }
  std::vector<size_t> order(forward.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so records with the same partner keep their ascending keys. Once the two ids change
  // places, those keys are the partners within one key and have to be sorted.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return forward[a].partner < forward[b].partner; });
  std::vector<EdgeSstRecord> swapped;
  for (size_t i : order) {
    swapped.push_back(forward[i]);
    std::swap(swapped.back().key, swapped.back().partner);
  }
  // The ordinary writer on swapped copies serves as the reference for the inverse writer, which
  // gets the forward records untouched and only the order to visit them in.
  auto copied = write_edge_sst("KNOWS", &def, swapped, true);
  ASSERT_TRUE(copied.ok()) << copied.error().to_string();
  auto in_place = write_inverse_edge_sst("KNOWS", &def, forward, order);
  ASSERT_TRUE(in_place.ok()) << in_place.error().to_string();
  ASSERT_TRUE(in_place->bloom.has_value());
  EXPECT_EQ(in_place->bytes, copied->bytes);
  EXPECT_EQ(in_place->key_count, copied->key_count);
  EXPECT_EQ(in_place->tombstone_count, copied->tombstone_count);
  EXPECT_EQ(in_place->degree_histogram.counts, copied->degree_histogram.counts);
  EXPECT_EQ(in_place->bloom->blocks(), copied->bloom->blocks());

  // Orders that miss a record, name one past the end, or leave the records
  // in forward order (not sorted by partner) are refused.
  std::vector<size_t> short_order(order.begin(), order.end() - 1);
  std::vector<size_t> past_end = order;
  // Valid positions end at `size() - 1`, so this is the smallest index out of range. The list
  // keeps its full length, so the length alone cannot give it away.
  past_end[5] = forward.size();
  std::vector<size_t> unsorted(forward.size());
  for (size_t i = 0; i < unsorted.size(); ++i) unsorted[i] = i;
  for (const auto* bad : {&short_order, &past_end, &unsorted}) {
    auto r = write_inverse_edge_sst("KNOWS", &def, forward, *bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Invariant);
  }
}

}  // namespace
}  // namespace zorbel
