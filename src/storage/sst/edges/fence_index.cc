/*
 * Builds, parses, checks and searches a sparse index over an edge file's sorted 16-byte keys.
 * Parsing checks only the body's size, so the positions must be verified before fence_window's
 * result can be relied on. From there a reader can compare every entry with the whole Keys body,
 * or load just one window and check the entries at its ends.
 */
#include "storage/sst/edges/fence_index.h"

#include <algorithm>
#include <cstring>

#include "storage/sst/le.h"

namespace zorbel::edges {

namespace {
StorageError corrupted(std::string detail) { return StorageError::corrupted("<edges>", std::move(detail)); }
StorageError disagrees(size_t i, const FenceEntry& e) {
  return corrupted("fence entry " + std::to_string(i) + " disagrees with the key at offset " +
                   std::to_string(e.key_offset));
}
}  // namespace

std::optional<std::string> build_fence_index(std::span<const uint8_t> keys_body, uint64_t key_count) {
  if (key_count <= kFenceThreshold) return std::nullopt;
  // Rounds up to the number of entries the loop below writes, since the parser derives the body
  // size from it: with a stride of 256, 600 keys give 3 entries, for keys 0, 256 and 512.
  const uint64_t count = (key_count + kFenceStride - 1) / kFenceStride;
  std::string body;
  body.reserve(8 + kFenceEntrySize * count);
  sst::append_u32(body, kFenceStride);
  sst::append_u32(body, static_cast<uint32_t>(count));
  for (uint64_t k = 0; k < key_count; k += kFenceStride) {
    body.append(reinterpret_cast<const char*>(keys_body.data() + 16 * k), 16);
    sst::append_u64(body, 16 * k);
  }
  return body;
}

StorageResult<FenceIndex> parse_fence_index(std::span<const uint8_t> body) {
  if (body.size() < 8) {
    return Err(corrupted("fence index header truncated (" + std::to_string(body.size()) + " bytes)"));
  }
  FenceIndex f;
  // Kept as read: the checks and fence_window work from the entries' own offsets, not from the
  // stride.
  f.stride = sst::load_u32(body.data());
  const uint64_t count = sst::load_u32(body.data() + 4);
  const uint64_t expected = 8 + kFenceEntrySize * count;
  // Checked before the resize, so a damaged count cannot ask for more entries than the body holds.
  if (body.size() != expected) {
    return Err(corrupted("fence index size mismatch: expected " + std::to_string(expected) + ", got " +
                         std::to_string(body.size())));
  }
  f.entries.resize(count);
  const uint8_t* p = body.data() + 8;
  for (FenceEntry& e : f.entries) {
    std::memcpy(e.key.data(), p, 16);
    e.key_offset = sst::load_u64(p + 16);
    p += kFenceEntrySize;
  }
  return f;
}

StorageStatus verify_fence_index(const FenceIndex& fence, std::span<const uint8_t> keys_body,
                                 uint64_t key_count) {
  if (key_count > 0 && !fence.entries.empty() && keys_body.size() / 16 < key_count) {
    return Err(corrupted("keys section holds " + std::to_string(keys_body.size()) + " bytes, expected " +
                         std::to_string(key_count) + " keys"));
  }
  // Must run before the comparisons: it keeps each offset below key_count keys, and the size check
  // above makes sure that many are present, so memcmp stays inside the body.
  ZORBEL_TRY(verify_fence_positions(fence, key_count));
  for (size_t i = 0; i < fence.entries.size(); ++i) {
    const FenceEntry& e = fence.entries[i];
    if (std::memcmp(keys_body.data() + e.key_offset, e.key.data(), 16) != 0) return Err(disagrees(i, e));
  }
  return Ok();
}

StorageStatus verify_fence_positions(const FenceIndex& fence, uint64_t key_count) {
  if (key_count == 0) {
    if (!fence.entries.empty()) return Err(corrupted("fence index lists keys of a file without keys"));
    return Ok();
  }
  if (fence.entries.empty()) return Err(corrupted("fence index has no entries for " + std::to_string(key_count) + " keys"));
  uint64_t prev = 0;
  for (size_t i = 0; i < fence.entries.size(); ++i) {
    const FenceEntry& e = fence.entries[i];
    // The first entry must be key 0, or a search could miss the keys before it; strictly rising
    // offsets keep the windows in order.
    const bool bad_position = (i == 0 ? e.key_offset != 0 : e.key_offset <= prev) || e.key_offset % 16 != 0 ||
                              e.key_offset / 16 >= key_count;
    if (bad_position) {
      return Err(corrupted("fence entry " + std::to_string(i) + " points at key offset " +
                           std::to_string(e.key_offset) + " outside the key order"));
    }
    prev = e.key_offset;
  }
  return Ok();
}

// Expects positions already verified. A fence key that differs from the stored one could have
// steered the search to the wrong window, so both ends are compared.
StorageStatus verify_fence_window(const FenceIndex& fence, const KeyWindow& w, std::span<const uint8_t> keys) {
  const auto& es = fence.entries;
  for (uint64_t end : {w.begin, w.end}) {
    // The entry pointing at key `end`, if any (entries ascend by offset).
    const auto it = std::lower_bound(es.begin(), es.end(), 16 * end,
                                     [](const FenceEntry& f, uint64_t offset) { return f.key_offset < offset; });
    // Normal when w.end equals key_count, as no verified entry points past the last key.
    if (it == es.end() || it->key_offset != 16 * end) continue;
    // `keys` starts at w.begin, so for window [256, 512) key 512 is at byte 4096, just after the
    // window's own keys.
    const uint64_t at = 16 * (end - w.begin);
    if (at + 16 > keys.size() || std::memcmp(keys.data() + at, it->key.data(), 16) != 0) {
      return Err(disagrees(static_cast<size_t>(it - es.begin()), *it));
    }
  }
  return Ok();
}

// The window runs from the last entry not greater than `key` to the next entry, or to key_count.
// With entries at 0, 256 and 512 of 600 keys, a key between the second and third gives [256, 512),
// one equal to the third gives [512, 600), and one below the first gives the empty [0, 0). Without
// entries the window is the whole file.
KeyWindow fence_window(const FenceIndex& fence, const EdgeId& key, uint64_t key_count) {
  const auto& es = fence.entries;
  // e = number of entries whose key is not greater than `key`.
  const size_t e = static_cast<size_t>(
      std::upper_bound(es.begin(), es.end(), key, [](const EdgeId& k, const FenceEntry& f) { return k < f.key; }) -
      es.begin());
  KeyWindow w;
  w.begin = es.empty() ? 0 : es[e == 0 ? 0 : e - 1].key_offset / 16;
  w.end = e == es.size() ? key_count : es[e].key_offset / 16;
  return w;
}

}  // namespace zorbel::edges
