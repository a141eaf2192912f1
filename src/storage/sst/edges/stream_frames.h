// A property stream stored as frames: zstd frames that decompress, one
// after another, to the stream's Arrow IPC bytes, led by a skippable frame
// that indexes them. The rows of one record batch are then reached by
// decompressing the one frame that holds them, while a decoder that reads
// the body as one zstd stream skips the index and gets the IPC stream whole.
//
//   index frame | schema frame | batch frame 0 .. F - 1 | end-of-stream frame
//
// The index frame is a zstd skippable frame: its magic (u32), the length of
// its content (u32), then the content:
//   "QVFRAMES" | u64 F | u64 IPC bytes | F + 1 entries of (u64 offset,
//   u64 row) | u64 XXH3-64 of the content before it
// The IPC bytes are what the frames decompress to in all. Entry i < F gives where batch frame i starts in
// the section body and the stream row its first row is; entry F where the
// end-of-stream frame starts and the stream's row count. The schema frame
// runs from the end of the index frame to entry 0's offset.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace zorbel::edges {

// The zstd magic of the index frame (a skippable frame's) and its tag.
inline constexpr uint32_t kFrameIndexMagic = 0x184D2A5E;
inline constexpr char kFrameIndexTag[8] = {'Q', 'V', 'F', 'R', 'A', 'M', 'E', 'S'};
// Magic and content length.
inline constexpr size_t kSkippableHeaderSize = 8;

// Whether zstd frames of `compressed` bytes can decompress to `declared`
// bytes: every block that yields bytes takes at least four (a three-byte
// header and one repeated byte) and yields at most 128 KiB. A frame header
// claiming more is damaged, and is refused before room is made for it.
inline bool zstd_can_hold(uint64_t compressed, unsigned long long declared) {
  constexpr unsigned long long kBlockMax = 128 * 1024;
  return declared <= (static_cast<unsigned long long>(compressed) / 4 + 1) * kBlockMax;
}

struct StreamFrames {
  // F + 1 entries each: where batch frame i starts in the body (the last:
  // where the end-of-stream frame starts), and its first row (the last: the
  // stream's rows).
  std::vector<uint64_t> offsets;
  std::vector<uint64_t> rows;
  // The bytes of the IPC stream the frames hold.
  uint64_t decoded = 0;

  size_t count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  // The frame holding `row`, below rows.back().
  size_t frame_of(uint64_t row) const;
  // The memory the index takes held, estimated.
  uint64_t weight() const { return 64 + 16 * offsets.size(); }
};

// The index frame of `frames`.
std::string encode_frame_index(const StreamFrames& frames);

// The length of the index frame a body starts with, given at least its
// first kSkippableHeaderSize bytes; nothing when the body does not start
// with one (a stream stored as one frame).
std::optional<uint64_t> frame_index_length(std::span<const uint8_t> head);

// The index of the stream `name` from its index frame (exactly the
// frame's bytes), checked against the body's length and the file's
// edge_count: Corrupted "<edges>" when it does not hold together.
StorageResult<StreamFrames> parse_frame_index(std::span<const uint8_t> index_frame, uint64_t body_length,
                                              uint64_t edge_count, const std::string& name);

}  // namespace zorbel::edges
