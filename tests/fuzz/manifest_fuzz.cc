// Manifest bodies and pointers from arbitrary bytes: reading ends in a value
// or an error value, and a value that reads writes back to a text that reads
// to the same text again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto m = zorbel::Manifest::from_json(text);
  if (m.ok()) {
    const std::string once = m->to_json();
    auto again = zorbel::Manifest::from_json(once);
    if (!again.ok() || again->to_json() != once) __builtin_trap();
  } else if (m.error().message.empty()) {
    __builtin_trap();
  }

  auto p = zorbel::ManifestPointer::from_json(text);
  if (p.ok()) {
    auto again = zorbel::ManifestPointer::from_json(p->to_json());
    if (!again.ok() || !(*again == *p)) __builtin_trap();
  }
  return 0;
}
