#include "core/xxh3.h"

#include <xxhash.h>

namespace zorbel {

uint64_t xxh3_64(const void* data, size_t len) {
  // XXH3 reads nothing when len is 0, but a null pointer is still best avoided.
  static const char kEmpty = 0;
  return XXH3_64bits(len == 0 ? &kEmpty : data, len);
}

}  // namespace zorbel
