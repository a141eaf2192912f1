// The engine side of a Client: the writer session behind its lock, the
// store handle and names, and the Client's own sorted-file cache. Every
// method here runs without the interpreter lock and touches no Python
// object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "python/failure.h"

namespace zorbel::py {

struct CacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t inserts = 0;
  uint64_t usage_bytes = 0;
};

class ClientRecord {
 public:
  // Parses the URI, opens the namespace's writer session and builds the
  // cache of `cache_bytes` bytes.
  static Result<std::unique_ptr<ClientRecord>, Failure> open(const std::string& uri,
                                                            uint64_t cache_bytes);
  ~ClientRecord();

  CacheStats cache_stats() const;
  std::string store_repr() const;
  std::string namespace_prefix() const;

 private:
  ClientRecord() = default;
};

}  // namespace zorbel::py
