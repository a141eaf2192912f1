/*
 * Turns environment variables into a SessionSettings. Variables are read through an EnvLookup
 * callable, so `read` works the same on the real environment from process_env as on any other
 * source. Each switch, byte budget and count goes through one small parser; an unset or malformed
 * number falls back to its default instead of failing.
 */
#include "storage/settings.h"

#include <cstdlib>
#include <limits>

namespace zorbel {

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    // Copied because a later change to the environment may invalidate getenv's pointer.
    return std::string(v);
  };
}

// Only the exact text "0" switches off: unset, empty, "false" and "00" all count as on.
bool switch_is_on(const std::optional<std::string>& value) {
  return !(value.has_value() && *value == "0");
}

std::optional<uint64_t> parse_setting_number(std::string_view value) {
  // A lone "+" becomes empty here and is refused by the next check.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so n never wraps: with n = 1844674407370955161 a last digit of 5
    // gives exactly the maximum, and 6 is refused.
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

uint64_t mib_to_bytes(uint64_t mib) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Saturates: 2^44 MiB would be 2^64 bytes, and the shift would leave 0.
  if (mib > (kMax >> 20)) return kMax;
  return mib << 20;
}

namespace {

uint64_t number_or(const EnvLookup& env, const char* name, uint64_t fallback) {
  const std::optional<std::string> v = env(name);
  if (!v) return fallback;
  return parse_setting_number(*v).value_or(fallback);
}

uint64_t budget_bytes(const EnvLookup& env, const char* name, uint64_t default_mib) {
  const std::optional<std::string> v = env(name);
  if (v) {
    // A parsed 0 is a real budget of zero bytes, not a request for the default.
    if (std::optional<uint64_t> mib = parse_setting_number(*v)) return mib_to_bytes(*mib);
  }
  return mib_to_bytes(default_mib);
}

}  // namespace

SessionSettings SessionSettings::read(const EnvLookup& env) {
  SessionSettings s;
  s.adjacency = switch_is_on(env("ZORBEL_ADJACENCY"));
  s.adjacency_budget_bytes =
      budget_bytes(env, "ZORBEL_ADJACENCY_BUDGET_MIB", kDefaultAdjacencyBudgetMib);
  s.node_cache = switch_is_on(env("ZORBEL_NODE_CACHE"));
  s.node_cache_budget_bytes =
      budget_bytes(env, "ZORBEL_NODE_CACHE_BUDGET_MIB", kDefaultNodeCacheBudgetMib);
  s.sst_cache = switch_is_on(env("ZORBEL_SST_CACHE"));
  s.sst_cache_budget_bytes =
      budget_bytes(env, "ZORBEL_SST_CACHE_BUDGET_MIB", kDefaultSstCacheBudgetMib);
  s.memtable_snapshot_every = number_or(env, "ZORBEL_MEMTABLE_SNAPSHOT_EVERY", 0);
  return s;
}

}  // namespace zorbel
