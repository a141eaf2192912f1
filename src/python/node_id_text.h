// Reading a node id from its UUID text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zorbel::py {

using UuidBytes = std::array<uint8_t, 16>;

// Reads a UUID in one of its four text forms (32 hex digits; 8-4-4-4-12 with
// hyphens; that form in braces; that form after "urn:uuid:"), hex digits in
// either case. On failure the reason, e.g. "invalid length: expected length
// 32 for simple format, found 3".
Result<UuidBytes, std::string> parse_uuid_text(std::string_view text);

}  // namespace zorbel::py
