#include "storage/read/node_cache.h"

namespace zorbel {
namespace {

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_sub(uint64_t a, uint64_t b) { return a < b ? 0 : a - b; }

// The bytes a value holds outside its own slot: texts, byte strings,
// vectors, and the elements of lists and maps (each element 32 more, map
// entries also their names).
uint64_t payload_bytes(const PropertyValue& v) {
  using K = PropertyValue::Kind;
  switch (v.kind()) {
    case K::Str: return v.as_str().size();
    case K::Bytes: return v.as_bytes().size();
    case K::Vec: return v.as_vec().size() > UINT64_MAX / 4 ? UINT64_MAX : 4 * v.as_vec().size();
    case K::List: {
      uint64_t c = 0;
      for (const PropertyValue& e : v.as_list()) c = sat_add(c, sat_add(32, payload_bytes(e)));
      return c;
    }
    case K::Map: {
      uint64_t c = 0;
      for (const auto& [name, e] : v.as_map()) c = sat_add(c, sat_add(sat_add(64, name.size()), payload_bytes(e)));
      return c;
    }
    default: return 0;
  }
}

}  // namespace

uint64_t NodeCache::key_charge(const NodeCacheKey& key) { return sat_add(key.label.size(), 32); }

uint64_t NodeCache::value_charge(const std::optional<NodeView>& value) {
  if (!value) return 32;
  uint64_t c = sat_add(128, value->label.size());
  for (const auto& [name, v] : value->properties) {
    c = sat_add(c, sat_add(sat_add(name.size(), 64), payload_bytes(v)));
  }
  return c;
}

std::optional<std::optional<NodeView>> NodeCache::get(const NodeCacheKey& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    stats_.misses.fetch_add(1);
    return std::nullopt;
  }
  stats_.hits.fetch_add(1);
  return it->second;
}

void NodeCache::insert(const NodeCacheKey& key, const std::optional<NodeView>& value) {
  const uint64_t charge = sat_add(key_charge(key), value_charge(value));
  stats_.inserts.fetch_add(1);
  std::lock_guard<std::mutex> lock(mu_);
  auto existing = entries_.find(key);
  if (existing != entries_.end()) {
    used_bytes_ = sat_sub(used_bytes_, sat_add(value_charge(existing->second), key_charge(key)));
  }
  while (sat_add(used_bytes_, charge) > budget_bytes_ && !entries_.empty()) {
    auto victim = entries_.begin();
    if (victim->first == key) break;
    used_bytes_ = sat_sub(used_bytes_, sat_add(key_charge(victim->first), value_charge(victim->second)));
    entries_.erase(victim);
    stats_.evictions.fetch_add(1);
  }
  entries_.insert_or_assign(key, value);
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
