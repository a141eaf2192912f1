// Memtable images as tests take them apart and put them together again:
// little-endian fields, and the earlier layout (version 3) that stores still
// hold, made from an image of the current one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/crc32.h"
#include "storage/log/memtable_snapshot.h"

namespace zorbel::testing {

// Writes the n-byte little-endian `v` at `at`.
inline void put_le(std::string& s, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

inline uint64_t get_le(std::string_view s, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

// The image in the layout of version 3: u32 version, u64 lsn, u64 wal_seq,
// u64 count, the entries, the CRC-32 of everything before it; made from an
// image of the current layout (version, lsn, count, entries, wal_seq,
// CRC-32).
inline std::string seq_first_layout(std::string_view image) {
  const std::string_view entries = image.substr(20, image.size() - 20 - 12);
  std::string out(4 + 8 + 8 + 8, '\0');
  put_le(out, 0, kMemtableSnapshotVersionSeqFirst, 4);
  put_le(out, 4, get_le(image, 4, 8), 8);                   // lsn
  put_le(out, 12, get_le(image, image.size() - 12, 8), 8);  // wal_seq
  put_le(out, 20, get_le(image, 12, 8), 8);                 // count
  out += entries;
  std::string crc(4, '\0');
  put_le(crc, 0, crc32_ieee(0, out.data(), out.size()), 4);
  return out + crc;
}

}  // namespace zorbel::testing
