// Random node ids for the benchmarks, as users make them.
#pragma once

#include <cstdint>
#include <random>

#include "core/node_id.h"

namespace zorbel::bench {

// A random version-4 id.
inline NodeId uuid4(std::mt19937_64& rng) {
  NodeId::Bytes b{};
  const uint64_t hi = rng();
  const uint64_t lo = rng();
  for (int k = 0; k < 8; ++k) {
    b[k] = static_cast<uint8_t>(hi >> (56 - 8 * k));
    b[8 + k] = static_cast<uint8_t>(lo >> (56 - 8 * k));
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return NodeId(b);
}

}  // namespace zorbel::bench
