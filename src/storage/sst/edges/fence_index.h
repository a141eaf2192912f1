// The fence index of an edge file: every 256th key with its byte offset in
// the Keys body, so that a lookup compares one window of keys.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "storage/sst/edges/format.h"

namespace zorbel::edges {

struct FenceIndex {
  uint32_t stride = kFenceStride;
  std::vector<FenceEntry> entries;
};

// The section body for `keys` (16 bytes each, ascending), or nothing when the
// file has at most kFenceThreshold keys.
std::optional<std::string> build_fence_index(std::span<const uint8_t> keys_body, uint64_t key_count);

// Parses a body: u32 stride, u32 count, count entries of 24 bytes.
StorageResult<FenceIndex> parse_fence_index(std::span<const uint8_t> body);

// Checks that the entries name real keys of the Keys body: the first entry is
// key 0, offsets are multiples of 16 and strictly ascending inside the body,
// and each entry's key equals the key stored at its offset. With that, a
// window lookup can never skip a key.
StorageStatus verify_fence_index(const FenceIndex& fence, std::span<const uint8_t> keys_body,
                                 uint64_t key_count);
// The part of that check that needs no key: where the entries point.
StorageStatus verify_fence_positions(const FenceIndex& fence, uint64_t key_count);

struct KeyWindow {
  uint64_t begin;  // key indexes [begin, end)
  uint64_t end;
};
// The key indexes that may hold `key`.
KeyWindow fence_window(const FenceIndex& fence, const EdgeId& key, uint64_t key_count);
// Checks the entries at the ends of window `w` against `keys`, the keys
// from w.begin on, one past w.end included when w.end < key_count (fence
// positions verified): the rest of verify_fence_index, for one window.
StorageStatus verify_fence_window(const FenceIndex& fence, const KeyWindow& w, std::span<const uint8_t> keys);

}  // namespace zorbel::edges
