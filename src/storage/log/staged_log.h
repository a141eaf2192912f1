// The log segment of the open batch, built as its records are staged.
//
// Each staged mutation is encoded once, straight into its place in the
// segment (record frame, WalEntry, checksum), in one buffer that grows in
// place: committing a batch puts that buffer as the segment without copying
// the records again, and the buffer is reused for the next batch. A segment
// handed out stays unchanged: a buffer still shared with one (a store that
// kept the bytes of a failed commit) is copied before it changes again. A
// large buffer starts on a page, so that a store can write the segment to
// the disk straight from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/bytes.h"
#include "core/error.h"
#include "core/mem_key.h"
#include "core/wal_entry.h"
#include "storage/memtable/memtable.h"

namespace zorbel {

class StagedLog {
 public:
  StagedLog();
  ~StagedLog();
  StagedLog(const StagedLog&) = delete;
  StagedLog& operator=(const StagedLog&) = delete;

  // Appends the record of one mutation: the WalEntry of `key`, the
  // write-record JSON of an upsert (`payload`; nullptr for a tombstone) and
  // `lsn`.
  void append(const MemKey& key, const Bytes* payload, uint64_t lsn);
  void append(const WalEntry& entry);
  // Appends the records of `inserts` in order, as append() of each would,
  // encoding them side by side.
  void append_many(std::span<const PendingInsert> inserts);

  size_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  uint64_t first_lsn() const { return first_lsn_; }
  uint64_t last_lsn() const { return last_lsn_; }

  // The segment of every record appended since the last clear, byte for
  // byte what encode_wal_segment gives for them. Fails beyond the format's
  // limits.
  StorageResult<Bytes> segment();

  // A point in the staged records that truncate() goes back to.
  struct Mark {
    size_t count = 0;
    size_t bytes = 0;
    uint64_t first_lsn = 0;
    uint64_t last_lsn = 0;
    size_t oversized = 0;
  };
  Mark mark() const;
  // Forgets the records appended after `mark` was taken. A segment handed
  // out before stays unchanged: the next append copies a shared buffer.
  void truncate(const Mark& mark);

  // Forgets every record. A buffer that nothing else shares is kept for the
  // next batch when it is of moderate size, or of any size with
  // `keep_large`.
  void clear(bool keep_large = false);
  // The bytes of the buffer, and whether it is one kept by a clear although
  // larger than moderate.
  size_t capacity() const;
  bool keeps_large_buffer() const;

 private:
  struct Buffer;
  // Room for `n` more bytes at the end (plus the footer), in a buffer that
  // nothing else shares; returns where they go and counts them as used.
  uint8_t* extend(size_t n);
  void unshare(size_t capacity);

  std::shared_ptr<Buffer> buf_;
  size_t count_ = 0;
  uint64_t first_lsn_ = 0;
  uint64_t last_lsn_ = 0;
  // The first payload too long for the format, when one was staged.
  size_t oversized_ = 0;
};

}  // namespace zorbel
