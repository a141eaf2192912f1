/*
 * Turns environment variables into switch and number settings: a lookup yields an optional string,
 * and the parsers work on that value without touching the environment themselves.
 */
#include "core/env.h"

#include <cstdlib>
#include <limits>

namespace zorbel {

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

bool switch_is_on(const std::optional<std::string>& value) {
  return !(value.has_value() && *value == "0");
}

std::optional<uint64_t> parse_setting_number(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so that n * 10 + digit cannot wrap: with n = 1844674407370955161 a
    // digit of 5 passes and 6 is rejected.
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

uint64_t mib_to_bytes(uint64_t mib) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (mib > (kMax >> 20)) return kMax;
  return mib << 20;
}

}  // namespace zorbel
