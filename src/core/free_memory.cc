/*
 * Counts the process's minor page faults and steers the glibc allocator; without glibc the counter
 * reads 0 and the other two calls do nothing.
 */
#include "core/free_memory.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace zorbel {

uint64_t fresh_page_bytes() {
#if defined(__GLIBC__)
  static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_minflt) * page;
#else
  return 0;
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void configure_allocator() {
#if defined(__GLIBC__)
  constexpr int kArenas = 2;
  constexpr int kMappedFrom = 1 << 20;
  // One of these variables, or a glibc.malloc. tunable, means the environment already sets the
  // allocator up, so both mallopt calls are skipped and its values stand.
  for (const char* own : {"MALLOC_ARENA_MAX", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_"}) {
    if (std::getenv(own) != nullptr) return;
  }
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr) return;
  mallopt(M_ARENA_MAX, kArenas);
  mallopt(M_MMAP_THRESHOLD, kMappedFrom);
#endif
}

}  // namespace zorbel
