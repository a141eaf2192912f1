#include "storage/read/node_cache.h"

namespace zorbel {
namespace {

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_sub(uint64_t a, uint64_t b) { return a < b ? 0 : a - b; }

// What one heap block costs beyond the bytes asked for: the allocator's
// header and rounding.
constexpr uint64_t kBlockOverhead = 16;
// An ordered map's entry: a block of the tree node's links and colour and
// the key and value slots.
constexpr uint64_t kTreeNode = 32 + kBlockOverhead;

// The heap bytes of a text: none while it fits in its own slot.
uint64_t text_bytes(const std::string& s) {
  return s.size() < sizeof(std::string) / 2 ? 0 : sat_add(s.size(), 1 + kBlockOverhead);
}

uint64_t entry_bytes(const std::string& name, const PropertyValue& v);

// The bytes a value holds outside its own slot: texts, byte strings,
// vectors, and the elements of lists and maps with their slots.
uint64_t payload_bytes(const PropertyValue& v) {
  using K = PropertyValue::Kind;
  switch (v.kind()) {
    case K::Str: return text_bytes(v.as_str());
    case K::Bytes: return v.as_bytes().empty() ? 0 : sat_add(v.as_bytes().size(), kBlockOverhead);
    case K::Vec:
      if (v.as_vec().empty()) return 0;
      return v.as_vec().size() > UINT64_MAX / 8 ? UINT64_MAX : 4 * v.as_vec().size() + kBlockOverhead;
    case K::List: {
      uint64_t c = kBlockOverhead;
      for (const PropertyValue& e : v.as_list()) c = sat_add(c, sat_add(sizeof(PropertyValue), payload_bytes(e)));
      return c;
    }
    case K::Map: {
      uint64_t c = 0;
      for (const auto& [name, e] : v.as_map()) c = sat_add(c, entry_bytes(name, e));
      return c;
    }
    default: return 0;
  }
}

// One entry of a property map.
uint64_t entry_bytes(const std::string& name, const PropertyValue& v) {
  return sat_add(kTreeNode + sizeof(std::string) + sizeof(PropertyValue), sat_add(text_bytes(name), payload_bytes(v)));
}

}  // namespace

// The key's share of an entry: the tree node and the key's slot.
uint64_t NodeCache::key_charge(const NodeCacheKey& key) {
  return sat_add(kTreeNode + sizeof(NodeCacheKey), text_bytes(key.label));
}

// The value's share: its slot, and for a node its label and properties.
uint64_t NodeCache::value_charge(const std::optional<NodeView>& value) {
  uint64_t c = sizeof(std::optional<NodeView>);
  if (!value) return c;
  c = sat_add(c, text_bytes(value->label));
  for (const auto& [name, v] : value->properties) c = sat_add(c, entry_bytes(name, v));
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
