/*
 * Caches node lookups under a mutex, including lookups that found no node, and estimates the bytes
 * each entry takes. An entry is either whole or a part, which records the property names it was
 * loaded with. Both kinds of insert go through store(), which replaces the key's entry, adjusts
 * used_bytes_ and evicts from the front of the map, not by recency. Charges are recomputed from
 * the entries when they leave, not stored with them.
 */
#include "storage/read/node_cache.h"

#include <algorithm>

#include "core/property_bytes.h"

namespace zorbel {
namespace {

// Sums stop at UINT64_MAX, so a huge charge cannot wrap round to a small one; likewise sat_sub(3,
// 5) gives 0.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_sub(uint64_t a, uint64_t b) { return a < b ? 0 : a - b; }

// An ordered map's entry: a block of the tree node's links and colour and
// the key and value slots.
constexpr uint64_t kTreeNode = 32 + 16;

}  // namespace

// The key's share of an entry: the tree node and the key's slot.
uint64_t NodeCache::key_charge(const NodeCacheKey& key) {
  return sat_add(kTreeNode + sizeof(NodeCacheKey), text_heap_bytes(key.label));
}

// The value's share: its slot, and for a node its label and properties.
uint64_t NodeCache::value_charge(const std::optional<NodeView>& value) {
  uint64_t c = sizeof(std::optional<NodeView>);
  if (!value) return c;
  c = sat_add(c, text_heap_bytes(value->label));
  for (const auto& [name, v] : value->properties) c = sat_add(c, property_entry_bytes(name, v));
  return c;
}

// Names the view lacks are skipped. The end hint makes each insertion cheap when `names` ascends;
// another order gives the same map, only more slowly.
NodeView node_view_with(const NodeView& view, const std::vector<std::string>& names) {
  NodeView out{view.label, view.id, {}, view.lsn, view.schema_version};
  for (const std::string& name : names) {
    auto it = view.properties.find(name);
    if (it != view.properties.end()) out.properties.emplace_hint(out.properties.end(), it->first, it->second);
  }
  return out;
}

uint64_t NodeCache::entry_charge(const NodeCacheKey& key, const Entry& entry) {
  uint64_t c = sat_add(key_charge(key), value_charge(entry.value));
  if (entry.part) {
    for (const std::string& name : *entry.part) c = sat_add(c, sizeof(std::string) + text_heap_bytes(name));
  }
  return c;
}

// An empty outer optional is a miss; an empty inner one is a hit saying that no node is there. A
// part holding {age, name} answers a request for {name}, but not one for {age, city}, nor a null
// `only`, which asks for every property. Both name lists must be sorted, as std::includes
// requires.
std::optional<std::optional<NodeView>> NodeCache::get(const NodeCacheKey& key,
                                                      const std::vector<std::string>* only) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  const bool answers = it != entries_.end() &&
                       (!it->second.part || (only != nullptr && std::includes(it->second.part->begin(),
                                                                               it->second.part->end(),
                                                                               only->begin(), only->end())));
  if (!answers) {
    stats_.misses.fetch_add(1);
    return std::nullopt;
  }
  stats_.hits.fetch_add(1);
  const std::optional<NodeView>& value = it->second.value;
  if (only == nullptr || !value) return value;
  return std::optional<NodeView>(node_view_with(*value, *only));
}

void NodeCache::insert(const NodeCacheKey& key, const std::optional<NodeView>& value) {
  stats_.inserts.fetch_add(1);
  store(key, Entry{value, std::nullopt});
}

void NodeCache::insert_part(const NodeCacheKey& key, const NodeView& view, const std::vector<std::string>& names) {
  stats_.inserts.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto existing = entries_.find(key);
    // A whole entry already answers whatever this part could, so it is not replaced by less.
    if (existing != entries_.end() && !existing->second.part) return;
  }
  store(key, Entry{view, names});
}

void NodeCache::store(const NodeCacheKey& key, Entry entry) {
  // Computed before the entry is moved into the map, and outside the lock, since it reads only the
  // arguments.
  const uint64_t charge = entry_charge(key, entry);
  std::lock_guard<std::mutex> lock(mu_);
  auto existing = entries_.find(key);
  // The entry being replaced stops counting before room is sought: with 100 used, an old charge of
  // 30 and a new one of 50, the loop tests 120, not 150.
  if (existing != entries_.end()) used_bytes_ = sat_sub(used_bytes_, entry_charge(key, existing->second));
  while (sat_add(used_bytes_, charge) > budget_bytes_ && !entries_.empty()) {
    auto victim = entries_.begin();
    if (victim->first == key) break;
    used_bytes_ = sat_sub(used_bytes_, entry_charge(victim->first, victim->second));
    entries_.erase(victim);
    stats_.evictions.fetch_add(1);
  }
  entries_.insert_or_assign(key, std::move(entry));
  used_bytes_ = sat_add(used_bytes_, charge);
}

uint64_t NodeCache::used_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return used_bytes_;
}

size_t NodeCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace zorbel
