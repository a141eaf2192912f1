// Standard base64 (RFC 4648 alphabet, with padding), as the metadata records
// write 16-byte keys. Decoding is strict: padding must be canonical and the
// unused low bits of the last symbol must be zero.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zorbel {

// Appends the padded base64 text of `bytes`.
void append_base64(std::string& out, const uint8_t* bytes, size_t len);
std::string base64_encode(const uint8_t* bytes, size_t len);

// A refused base64 text. `to_string` gives the decoder's message:
// "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {len}",
// "Invalid last symbol {byte}, offset {offset}." or "Invalid padding".
struct Base64Error {
  enum class Kind : uint8_t { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind;
  size_t offset = 0;  // offset of the byte, or the length for InvalidLength
  uint8_t byte = 0;

  std::string to_string() const;
  friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

// Decodes `text` into `out` (cleared first).
Status<Base64Error> base64_decode(std::string_view text, std::vector<uint8_t>& out);

}  // namespace zorbel
