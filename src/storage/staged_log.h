// Encodes the log records of an open batch into shared buffers.
//
// Entries are encoded back to back into large buffers instead of one
// allocation each: a batch of a million records makes a few dozen
// allocations, and committing it releases a few large blocks rather than
// scattering a million small holes between the long-lived memtable entries
// (which slows down every later allocation of the process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/wal_entry.h"
#include "storage/wal.h"

namespace zorbel {

class StagedLog {
 public:
  // Encodes `entry` (its lsn included) as the next record. Records of a
  // buffer that fills up are moved to the end of `records`.
  void append(const WalEntry& entry, std::vector<WalRecord>& records);
  // Moves every record not yet in `records` to its end, in staging order.
  void seal(std::vector<WalRecord>& records);
  // Records appended and not yet sealed.
  size_t open_count() const { return refs_.size(); }
  void clear();

 private:
  static constexpr size_t kBufferBytes = size_t{4} << 20;

  struct Ref {
    uint64_t lsn;
    size_t offset;
    size_t length;
  };
  std::string buffer_;     // being filled
  std::vector<Ref> refs_;  // its records
};

}  // namespace zorbel
