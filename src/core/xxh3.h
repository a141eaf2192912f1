// XXH3-64 with seed 0 and the default secret: the checksum of the engine's
// own file formats and the hash of bloom filters and sketches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zorbel {

uint64_t xxh3_64(const void* data, size_t len);

inline uint64_t xxh3_64(std::span<const uint8_t> bytes) { return xxh3_64(bytes.data(), bytes.size()); }
inline uint64_t xxh3_64(std::string_view s) { return xxh3_64(s.data(), s.size()); }

}  // namespace zorbel
