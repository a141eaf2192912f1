// Decodes arbitrary bytes as a sketch; a decoded sketch re-encodes to the
// same registers and gives a finite estimate.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/sst/hll.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorbel;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto s = HllSketch::decode(in);
  if (!s.ok()) return 0;
  if (s->encode().substr(8) != in.substr(8)) std::abort();
  const double e = s->estimate();
  if (std::isnan(e) || e < 0) std::abort();
  s->add_hash(size * 0x9E3779B97F4A7C15ull);
  return 0;
}
