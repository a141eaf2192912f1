/*
 * Writes and reads back the index that lets a reader find a single frame of a property stream
 * without decoding the stream from its start. The encoder lays out a magic and length, then a tag,
 * the counts, one (offset, first row) pair per frame plus a closing pair, and a checksum. Parsing
 * takes the same bytes, with the length found from the first eight, and accepts them only if they
 * agree with the body length and the edge count. Row lookups rely on the order that parsing
 * checks.
 */
#include "storage/sst/edges/stream_frames.h"

#include <algorithm>
#include <cstring>

#include "core/xxh3.h"
#include "storage/sst/le.h"

namespace zorbel::edges {

namespace {

StorageError corrupted(std::string detail) { return StorageError::corrupted("<edges>", std::move(detail)); }

// Tag, frame count, IPC bytes and checksum around the entries.
constexpr size_t kIndexFixedSize = 8 + 8 + 8 + 8;
constexpr size_t kIndexEntrySize = 16;

}  // namespace

// The closing entry is left out of the search, so a row at or past the end gives the last frame.
// Where frames without rows repeat a start, the last of them wins: with rows {0, 100, 100, 250},
// row 100 gives frame 2, which holds [100, 250). Needs at least one frame, or the subtraction
// wraps.
size_t StreamFrames::frame_of(uint64_t row) const {
  const auto after = std::upper_bound(rows.begin(), rows.end() - 1, row);
  return static_cast<size_t>(after - rows.begin()) - 1;
}

std::string encode_frame_index(const StreamFrames& frames) {
  std::string content(kFrameIndexTag, sizeof kFrameIndexTag);
  sst::append_u64(content, frames.count());
  sst::append_u64(content, frames.decoded);
  for (size_t i = 0; i < frames.offsets.size(); ++i) {
    sst::append_u64(content, frames.offsets[i]);
    sst::append_u64(content, frames.rows[i]);
  }
  // The hash is computed before the append, so it covers everything but itself.
  sst::append_u64(content, xxh3_64(content));
  std::string out;
  out.reserve(kSkippableHeaderSize + content.size());
  sst::append_u32(out, kFrameIndexMagic);
  sst::append_u32(out, static_cast<uint32_t>(content.size()));
  out += content;
  return out;
}

std::optional<uint64_t> frame_index_length(std::span<const uint8_t> head) {
  if (head.size() < kSkippableHeaderSize || sst::load_u32(head.data()) != kFrameIndexMagic) return std::nullopt;
  return kSkippableHeaderSize + sst::load_u32(head.data() + 4);
}

StorageResult<StreamFrames> parse_frame_index(std::span<const uint8_t> index_frame, uint64_t body_length,
                                              uint64_t edge_count, const std::string& name) {
  const auto bad = [&](const std::string& what) {
    return Err(corrupted("property stream " + name + " frame index " + what));
  };
  const std::optional<uint64_t> length = frame_index_length(index_frame);
  // The span must be exactly the index frame, not the whole body.
  if (!length || *length != index_frame.size() || *length > body_length) return bad("is cut short");
  const std::span<const uint8_t> content = index_frame.subspan(kSkippableHeaderSize);
  if (content.size() < kIndexFixedSize || std::memcmp(content.data(), kFrameIndexTag, 8) != 0) {
    return bad("is not one");
  }
  const uint64_t count = sst::load_u64(content.data() + 8);
  // Bounding the count first keeps the multiplication from overflowing. Three frames take 32 + 16
  // * 4 = 96 bytes, and 3 is below 96 / 16 = 6.
  if (count >= content.size() / kIndexEntrySize ||
      content.size() != kIndexFixedSize + kIndexEntrySize * (count + 1)) {
    return bad("holds " + std::to_string(content.size()) + " bytes, not what its frame count takes");
  }
  const size_t checked = content.size() - 8;
  if (xxh3_64(content.data(), checked) != sst::load_u64(content.data() + checked)) return bad("checksum mismatch");
  StreamFrames frames;
  frames.decoded = sst::load_u64(content.data() + 16);
  frames.offsets.resize(count + 1);
  frames.rows.resize(count + 1);
  for (uint64_t i = 0; i <= count; ++i) {
    frames.offsets[i] = sst::load_u64(content.data() + 24 + kIndexEntrySize * i);
    frames.rows[i] = sst::load_u64(content.data() + 32 + kIndexEntrySize * i);
  }
  // Every frame holds bytes, the schema frame before the first and the
  // end-of-stream frame after the last included; rows start at 0, never go
  // back and add up to the file's edges.
  uint64_t at = *length;
  for (uint64_t i = 0; i <= count; ++i) {
    if (frames.offsets[i] <= at) return bad("entry " + std::to_string(i) + " does not start a frame in order");
    if (i > 0 && frames.rows[i] < frames.rows[i - 1]) return bad("entry " + std::to_string(i) + " goes back in rows");
    at = frames.offsets[i];
  }
  // The closing offset is where the end-of-stream frame starts, so at least one byte must follow
  // it.
  if (at >= body_length) return bad("runs past the stream's " + std::to_string(body_length) + " bytes");
  if (frames.rows.front() != 0 || frames.rows.back() != edge_count) {
    return bad("covers rows [" + std::to_string(frames.rows.front()) + ", " + std::to_string(frames.rows.back()) +
               "), not the file's " + std::to_string(edge_count) + " edges");
  }
  return frames;
}

}  // namespace zorbel::edges
