// NodeCache: the second-level cache of node lookups, shared by every
// snapshot of a writer session. It maps (manifest version, label, id) to the
// result of an uncached lookup: the node, or the fact that it does not exist
// in that version.
//
// Entries are charged by an estimate, computed from sizes and lengths, of
// the memory they really hold: the map's tree node with the key and value
// slots, texts too long to keep inline, and per property its map entry,
// name and what its value holds, so that the budget bounds the memory the
// cache takes.
// When an insertion would exceed the budget, entries go in order
// of (version, label), oldest manifest versions first, until the new entry
// fits or the cache is empty; an entry heavier than the whole budget still
// goes in alone. The cache is never cleared: each commit or flush makes a
// new manifest version, whose keys no older entry matches.
//
// An entry may hold part of a node: the view read with only some of its
// properties (insert_part). It answers only lookups that ask for some of
// those, and a whole node inserted later replaces it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "storage/sst/views.h"

namespace zorbel {

struct NodeCacheKey {
  uint64_t version = 0;
  std::string label;
  NodeId id;
  friend auto operator<=>(const NodeCacheKey&, const NodeCacheKey&) = default;
  friend bool operator==(const NodeCacheKey&, const NodeCacheKey&) = default;
};

// A copy of `view` with only the properties named in `names` (ascending).
NodeView node_view_with(const NodeView& view, const std::vector<std::string>& names);

struct NodeCacheStats {
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
  std::atomic<uint64_t> inserts{0};
  std::atomic<uint64_t> evictions{0};
};

class NodeCache {
 public:
  // A budget of 0 is raised to 1.
  explicit NodeCache(uint64_t budget_bytes) : budget_bytes_(budget_bytes == 0 ? 1 : budget_bytes) {}
  NodeCache(const NodeCache&) = delete;
  NodeCache& operator=(const NodeCache&) = delete;

  // Not cached: nothing. Cached: the node, or an absent node; with `only`
  // (ascending) the node carries just those of its properties. An entry of
  // part of a node is cached only for an `only` among its properties.
  std::optional<std::optional<NodeView>> get(const NodeCacheKey& key,
                                             const std::vector<std::string>* only = nullptr);
  // Stores the result under the key, replacing what is there, and evicts to
  // respect the budget.
  void insert(const NodeCacheKey& key, const std::optional<NodeView>& value);
  // Stores `view`, read with only the properties named in `names`
  // (ascending), unless the key holds a whole node already.
  void insert_part(const NodeCacheKey& key, const NodeView& view, const std::vector<std::string>& names);

  static uint64_t key_charge(const NodeCacheKey& key);
  static uint64_t value_charge(const std::optional<NodeView>& value);

  uint64_t budget_bytes() const { return budget_bytes_; }
  uint64_t used_bytes() const;
  size_t size() const;
  const NodeCacheStats& stats() const { return stats_; }

 private:
  const uint64_t budget_bytes_;
  mutable std::mutex mu_;
  // Ordered by (version, label, id): the first entry is always a victim of
  // the smallest (version, label).
  struct Entry {
    std::optional<NodeView> value;
    // For part of a node, the names of the properties it was read with.
    std::optional<std::vector<std::string>> part;
  };
  void store(const NodeCacheKey& key, Entry entry);
  static uint64_t entry_charge(const NodeCacheKey& key, const Entry& entry);
  std::map<NodeCacheKey, Entry> entries_;
  uint64_t used_bytes_ = 0;
  NodeCacheStats stats_;
};

}  // namespace zorbel
