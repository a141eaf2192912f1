// Reading ZORBEL_ environment variables.
//
// Two kinds of values:
//   - a switch is off only when the variable is exactly "0"; unset, empty,
//     "00", " 0", "false" or bytes that are not text all leave it on;
//   - a number is an optional single leading "+" followed by ASCII digits
//     that fit an unsigned 64-bit integer; anything else (unset, empty, a
//     sign alone, "-", spaces, letters, overflow) means the default.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorbel {

// Reads one variable: its value, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment (getenv).
EnvLookup process_env();

// True unless `value` is exactly "0".
bool switch_is_on(const std::optional<std::string>& value);

// The accepted number, or nothing when `value` is not one.
std::optional<uint64_t> parse_setting_number(std::string_view value);

// `mib` × 2^20, saturating at 2^64 − 1.
uint64_t mib_to_bytes(uint64_t mib);

}  // namespace zorbel
