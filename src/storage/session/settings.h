// Settings of a writer session read from the ZORBEL_ environment variables
// (switches and numbers as core/env.h reads them). Budgets are numbers of
// MiB, multiplied by 2^20 with saturation.
#pragma once

#include <cstdint>

#include "core/env.h"

namespace zorbel {

struct SessionSettings {
  static constexpr uint64_t kDefaultAdjacencyBudgetMib = 512;
  static constexpr uint64_t kDefaultNodeCacheBudgetMib = 256;
  static constexpr uint64_t kDefaultSstCacheBudgetMib = 256;

  bool adjacency = true;
  uint64_t adjacency_budget_bytes = kDefaultAdjacencyBudgetMib << 20;
  bool node_cache = true;
  uint64_t node_cache_budget_bytes = kDefaultNodeCacheBudgetMib << 20;
  bool sst_cache = true;
  uint64_t sst_cache_budget_bytes = kDefaultSstCacheBudgetMib << 20;
  // Commits between memtable snapshots; 0 = never.
  uint64_t memtable_snapshot_every = 0;

  static SessionSettings read(const EnvLookup& env);
  static SessionSettings from_process_env() { return read(process_env()); }
};

}  // namespace zorbel
