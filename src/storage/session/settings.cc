/*
 * Builds the session settings from a caller-supplied environment lookup, so a lookup other than
 * the process environment can be used. A number that is unset or does not parse takes its default,
 * and no error is reported.
 */
#include "storage/session/settings.h"

#include <limits>

namespace zorbel {

namespace {

uint64_t number_or(const EnvLookup& env, const char* name, uint64_t fallback) {
  const std::optional<std::string> v = env(name);
  if (!v) return fallback;
  return parse_setting_number(*v).value_or(fallback);
}

uint64_t budget_bytes(const EnvLookup& env, const char* name, uint64_t default_mib) {
  const std::optional<std::string> v = env(name);
  if (v) {
    // A parsed zero counts as set: "0" gives a budget of 0 bytes, not the default, while "64"
    // gives 67108864.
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
