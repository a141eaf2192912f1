// The edge file ("QVEDGE"): header, section bodies, section table, fixed
// tail and footer. Shared by the writer and the reader.
//
//   header (64) | bodies ... | section table | fixed tail (85) |
//   xxh3 of table+tail (8) | footer_len (4) | footer magic (8)
//
// Integers are little-endian; ids are 16 raw bytes ordered as big-endian
// unsigned strings.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace zorbel {

// A node id as stored in edge files: 16 raw bytes, compared bytewise.
using EdgeId = std::array<uint8_t, 16>;

// The bytewise order of edge ids, as two 8-byte big-endian numbers: the
// comparisons a writer makes per edge, without a call to memcmp.
inline uint64_t edge_id_half(const EdgeId& id, size_t at) {
  uint64_t v;
  std::memcpy(&v, id.data() + at, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}
inline bool edge_id_equal(const EdgeId& a, const EdgeId& b) {
  uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a.data(), 8);
  std::memcpy(&a1, a.data() + 8, 8);
  std::memcpy(&b0, b.data(), 8);
  std::memcpy(&b1, b.data() + 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}
inline bool edge_id_less(const EdgeId& a, const EdgeId& b) {
  const uint64_t a0 = edge_id_half(a, 0), b0 = edge_id_half(b, 0);
  if (a0 != b0) return a0 < b0;
  return edge_id_half(a, 8) < edge_id_half(b, 8);
}

namespace edges {

inline constexpr char kHeaderMagic[8] = {'Q', 'V', 'E', 'D', 'G', 'E', '\0', '\0'};
inline constexpr char kFooterMagic[8] = {'Q', 'V', 'E', 'D', 'G', 'E', '\xFE', '\xEF'};
inline constexpr uint8_t kFormatMajor = 1;
inline constexpr uint8_t kFormatMinor = 0;
inline constexpr size_t kHeaderSize = 64;
inline constexpr size_t kFixedTailSize = 85;
// Checksum, footer_len and footer magic after the tail.
inline constexpr size_t kFooterTrailerSize = 20;
inline constexpr size_t kSectionEntryFixedSize = 29;

inline constexpr uint32_t kFlagProperties = 1u << 0;
inline constexpr uint32_t kFlagTombstones = 1u << 1;
inline constexpr uint32_t kFlagSplitLimitExceeded = 1u << 2;
inline constexpr uint32_t kFlagInverse = 1u << 3;
inline constexpr uint32_t kKnownFlags = 0xF;

enum class SectionKind : uint16_t {
  Keys = 0x0001,
  Offsets = 0x0002,
  Partners = 0x0003,
  Lsns = 0x0004,
  Tombstones = 0x0005,
  FenceIndex = 0x0006,
  // The edge index of each key's first edge, key_count + 1 entries (the
  // last: edge_count) of the narrowest of the Offsets widths that holds
  // edge_count; written when the file has keys, so that a lookup finds a
  // key's rows in the Lsns, Tombstones and property streams without
  // counting the degrees of the keys before it.
  EdgeStarts = 0x0007,
  PropertyStream = 0x0100,
};

enum class SectionCodec : uint8_t { Raw = 0, Zstd = 1 };

inline constexpr uint8_t kDenseTag = 0x10;
inline constexpr uint8_t kSplitTag = 0x01;

// A fence index is written when a file has more keys than this.
inline constexpr uint64_t kFenceThreshold = 65536;
inline constexpr uint32_t kFenceStride = 256;
inline constexpr size_t kFenceEntrySize = 24;

// Keys of a degree above max(1024, 4 * floor(sqrt(distinct keys))) are
// always written dense.
inline constexpr uint64_t kMinSplitLimit = 1024;

inline constexpr std::string_view kOverflowStreamName = "__overflow_json";

// Width of one Offsets entry in bytes: 3, 4, 5 or 6.
enum class OffsetWidth : uint8_t { W24 = 3, W32 = 4, W40 = 5, W48 = 6 };
inline size_t width_bytes(OffsetWidth w) { return static_cast<size_t>(w); }

struct SectionEntry {
  SectionKind kind;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint8_t codec = 0;
  uint64_t xxhash = 0;
  std::string name;

  uint64_t end() const { return offset + length; }
};

struct FixedTail {
  uint32_t section_count = 0;
  uint64_t key_count = 0;
  uint64_t edge_count = 0;
  uint8_t offsets_bits = 24;
  EdgeId min_key{};
  EdgeId max_key{};
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  uint64_t schema_version_min = 0;
  uint64_t schema_version_max = 0;
};

struct FenceEntry {
  EdgeId key;
  uint64_t key_offset;  // byte offset of the key inside the Keys body
};

// First 16 bytes of the BLAKE3 hash of the name.
EdgeId name_digest(std::string_view name);

// Appends the 29 + name bytes of one table entry.
void append_section_entry(std::string& out, const SectionEntry& e);
// Appends the 85 bytes of the fixed tail.
void append_fixed_tail(std::string& out, const FixedTail& t);
// Reads the fixed tail from its 85 bytes.
FixedTail read_fixed_tail(const uint8_t* p);

}  // namespace edges
}  // namespace zorbel
