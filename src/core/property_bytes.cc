#include "core/property_bytes.h"

namespace zorbel {
namespace {

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// What one heap block costs beyond the bytes asked for: the allocator's
// header and rounding.
constexpr uint64_t kBlockOverhead = 16;
// An ordered map's tree node: its links and colour, in a block of its own.
constexpr uint64_t kTreeNode = 32 + kBlockOverhead;

}  // namespace

uint64_t text_heap_bytes(std::string_view s) {
  return s.size() < sizeof(std::string) / 2 ? 0 : sat_add(s.size(), 1 + kBlockOverhead);
}

uint64_t property_heap_bytes(const PropertyValue& v) {
  using K = PropertyValue::Kind;
  switch (v.kind()) {
    case K::Str: return text_heap_bytes(v.as_str());
    case K::Bytes: return v.as_bytes().empty() ? 0 : sat_add(v.as_bytes().size(), kBlockOverhead);
    case K::Vec:
      if (v.as_vec().empty()) return 0;
      return v.as_vec().size() > UINT64_MAX / 8 ? UINT64_MAX : 4 * v.as_vec().size() + kBlockOverhead;
    case K::List: {
      uint64_t c = kBlockOverhead;
      for (const PropertyValue& e : v.as_list()) c = sat_add(c, sat_add(sizeof(PropertyValue), property_heap_bytes(e)));
      return c;
    }
    case K::Map: {
      uint64_t c = 0;
      for (const auto& [name, e] : v.as_map()) c = sat_add(c, property_entry_bytes(name, e));
      return c;
    }
    default: return 0;
  }
}

uint64_t property_entry_bytes(std::string_view name, const PropertyValue& v) {
  return sat_add(kTreeNode + sizeof(std::string) + sizeof(PropertyValue),
                 sat_add(text_heap_bytes(name), property_heap_bytes(v)));
}

}  // namespace zorbel
