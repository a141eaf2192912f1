// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320): the checksum of the
// log segments. Same values and composition rule as zlib's crc32: start from
// 0, and crc32_ieee(crc32_ieee(0, a), b) is the checksum of a followed by b.
//
// On processors with carry-less multiplication the bulk of the input is
// folded 64 bytes at a time; short inputs and tails go through tables;
// elsewhere zlib computes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zorbel {

uint32_t crc32_ieee(uint32_t crc, const void* data, size_t len);

inline uint32_t crc32_ieee(std::string_view s) { return crc32_ieee(0, s.data(), s.size()); }

// The checksum of a followed by b, from the checksums of a and of b and
// the length of b (zlib's crc32_combine): checksums of pieces taken side by
// side join into the checksum of the whole.
uint32_t crc32_ieee_combine(uint32_t crc_a, uint32_t crc_b, uint64_t len_b);

// crc32_ieee(0, data, len) of a large input, its pieces checksummed on a
// few threads and joined in order.
uint32_t crc32_ieee_parallel(const void* data, size_t len);

// zlib's computation alone (the reference for tests).
uint32_t crc32_ieee_portable(uint32_t crc, const void* data, size_t len);

}  // namespace zorbel
