// Decodes arbitrary bytes as a bloom side-car; a decoded filter must probe
// safely and encode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/sst/bloom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorbel;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto f = BloomFilter::decode("fuzz", in);
  if (!f.ok()) return 0;
  std::array<uint8_t, 16> id{};
  for (size_t i = 0; i < 16 && i < size; ++i) id[i] = data[size - 1 - i];
  (void)f->may_contain(id);
  // Reserved header bytes are not kept, so compare what the format keeps.
  const std::string again = f->encode();
  if (again.size() != size || again.substr(16, size - 24) != in.substr(16, size - 24)) std::abort();
  return 0;
}
