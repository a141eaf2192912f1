// Estimates of the memory that property values and property maps hold,
// computed from sizes and lengths: the heap blocks behind texts, byte
// strings, vectors, lists and maps, with each block's allocator overhead.
// Caches and memory budgets charge by them. Sums saturate at UINT64_MAX.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/property_value.h"

namespace zorbel {

// The heap bytes of a text: none while it fits in its own slot.
uint64_t text_heap_bytes(std::string_view s);

// The bytes a value holds outside its own slot.
uint64_t property_heap_bytes(const PropertyValue& v);

// One entry of a property map: its tree node, the name and value slots, and
// what the name and the value hold outside them.
uint64_t property_entry_bytes(std::string_view name, const PropertyValue& v);

}  // namespace zorbel
