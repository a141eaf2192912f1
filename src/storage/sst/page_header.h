// The header in front of every page of a Parquet column chunk, read from its
// compact-protocol bytes: the few fields a reader of single values needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zorbel {

struct PageHeader {
  enum class Type : uint8_t { DataV1, Dictionary, DataV2, Other };
  Type type = Type::Other;
  int32_t uncompressed_size = 0;
  int32_t compressed_size = 0;
  int32_t num_values = 0;
  int32_t num_nulls = 0;     // v2
  int32_t num_rows = 0;      // v2
  int32_t encoding = -1;     // parquet::Encoding::type of the values
  int32_t def_levels_size = 0;  // v2: bytes of the definition levels
  int32_t rep_levels_size = 0;  // v2: bytes of the repetition levels
  bool values_compressed = true;  // v2
  std::optional<uint32_t> crc;    // CRC-32 of the page after the header
  size_t header_size = 0;    // bytes of the header itself
};

// The header at the start of p[0, n); nothing when the bytes are not a
// whole header (or nest deeper than any header does).
std::optional<PageHeader> read_page_header(const uint8_t* p, size_t n);

}  // namespace zorbel
