// Decodes arbitrary bytes as a unique-index side-car; a decoded map encodes
// to a body that decodes to the same map.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/sst/unique_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorbel;
  auto m = decode_unique_index_sidecar(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m.ok()) return 0;
  auto again = decode_unique_index_sidecar(encode_unique_index_body(*m));
  if (!again.ok() || *again != *m) std::abort();
  return 0;
}
