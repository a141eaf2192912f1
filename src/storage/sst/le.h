// Little-endian integer access for the sorted-file formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorbel::sst {

// Shifts build the number, so the result is the same on hosts of either byte order and p needs no
// alignment. width must be at most 8; bytes 34 12 with width 2 give 0x1234.
inline uint64_t load_le(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}
inline uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>(load_le(p, 2)); }
inline uint32_t load_u32(const uint8_t* p) { return static_cast<uint32_t>(load_le(p, 4)); }
inline uint64_t load_u64(const uint8_t* p) { return load_le(p, 8); }

// Bits of v above width bytes are dropped without a check.
inline void append_le(std::string& out, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
inline void append_u16(std::string& out, uint16_t v) { append_le(out, v, 2); }
inline void append_u32(std::string& out, uint32_t v) { append_le(out, v, 4); }
inline void append_u64(std::string& out, uint64_t v) { append_le(out, v, 8); }

// The caller provides width writable bytes at p.
inline void store_le(uint8_t* p, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace zorbel::sst
