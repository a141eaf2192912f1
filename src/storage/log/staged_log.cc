#include "storage/log/staged_log.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "core/parallel_chunks.h"
#include "storage/log/wal.h"

namespace zorbel {
namespace {

constexpr size_t kMinCapacity = size_t{64} << 10;
// Buffers up to this size are kept from one batch to the next.
constexpr size_t kKeepCapacity = size_t{32} << 20;

// Blocks of kMapFrom bytes or more are pages of their own, mapped and grown
// by remapping (without copying), and start on a page: a large segment is
// written to the disk straight from them. Smaller ones come from malloc.
constexpr size_t kMapFrom = size_t{1} << 20;

size_t page_rounded(size_t n) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

struct StagedLog::Buffer {
  uint8_t* data = nullptr;
  size_t size = 0;  // header and records; the footer is written past it
  size_t capacity = 0;

  explicit Buffer(size_t cap) {
    reserve(cap);
    size = kWalHeaderSize;
  }
  ~Buffer() { release(data, capacity); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Makes the block hold `cap` bytes, keeping the records and a footer
  // written past them.
  void reserve(size_t cap) {
    void* moved = nullptr;
    if (cap < kMapFrom && capacity < kMapFrom) {
      moved = std::realloc(data, cap);
    } else if (capacity >= kMapFrom && cap >= kMapFrom) {
      moved = ::mremap(data, page_rounded(capacity), page_rounded(cap), MREMAP_MAYMOVE);
      if (moved == MAP_FAILED) moved = nullptr;
    } else {
      moved = cap < kMapFrom ? std::malloc(cap) : map(cap);
      if (moved != nullptr) {
        if (data != nullptr) std::memcpy(moved, data, std::min({size + kWalFooterSize, cap, capacity}));
        release(data, capacity);
      }
    }
    if (moved == nullptr) throw std::bad_alloc();
    data = static_cast<uint8_t*>(moved);
    capacity = cap;
  }

  static void* map(size_t cap) {
    void* p = ::mmap(nullptr, page_rounded(cap), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  static void release(uint8_t* data, size_t capacity) {
    if (data == nullptr) return;
    if (capacity >= kMapFrom) {
      ::munmap(data, page_rounded(capacity));
    } else {
      std::free(data);
    }
  }
};

StagedLog::StagedLog() = default;
StagedLog::~StagedLog() = default;

void StagedLog::unshare(size_t capacity) {
  auto fresh = std::make_shared<Buffer>(std::max(capacity, kMinCapacity));
  if (buf_) {
    std::memcpy(fresh->data, buf_->data, buf_->size);
    fresh->size = buf_->size;
  }
  buf_ = std::move(fresh);
}

uint8_t* StagedLog::extend(size_t n) {
  const size_t used = buf_ ? buf_->size : kWalHeaderSize;
  const size_t need = used + n + kWalFooterSize;
  if (!buf_ || buf_.use_count() > 1) {
    unshare(std::max(need, buf_ ? buf_->capacity : 0));
  } else if (need > buf_->capacity) {
    buf_->reserve(std::max({need, buf_->capacity * 2, kMinCapacity}));
  }
  uint8_t* at = buf_->data + buf_->size;
  buf_->size += n;
  return at;
}

void StagedLog::append(const MemKey& key, const Bytes* payload, uint64_t lsn) {
  const size_t n = wal_entry_encoded_size(key, payload);
  uint8_t* record = extend(kWalRecordHeaderSize + n);
  encode_wal_entry_into(key, payload, lsn, record + kWalRecordHeaderSize);
  if (n > std::numeric_limits<uint32_t>::max() && oversized_ == 0) oversized_ = n;
  frame_wal_record(record, lsn, n);
  if (count_ == 0) first_lsn_ = lsn;
  last_lsn_ = lsn;
  ++count_;
}

void StagedLog::append(const WalEntry& entry) {
  const auto* up = std::get_if<WalUpsert>(&entry.op);
  append(entry.key, up ? &up->payload : nullptr, entry.lsn);
}

void StagedLog::append_many(std::span<const PendingInsert> inserts) {
  if (inserts.empty()) return;
  // Where each record starts, then room for all of them at once.
  std::vector<size_t> starts(inserts.size() + 1);
  for (size_t i = 0; i < inserts.size(); ++i) {
    const PendingInsert& insert = inserts[i];
    const size_t n = wal_entry_encoded_size(insert.key, insert.payload ? &*insert.payload : nullptr);
    if (n > std::numeric_limits<uint32_t>::max() && oversized_ == 0) oversized_ = n;
    starts[i + 1] = starts[i] + kWalRecordHeaderSize + n;
  }
  uint8_t* base = extend(starts.back());
  for_each_chunk(inserts.size(), 4096, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const PendingInsert& insert = inserts[i];
      uint8_t* record = base + starts[i];
      const size_t n = starts[i + 1] - starts[i] - kWalRecordHeaderSize;
      encode_wal_entry_into(insert.key, insert.payload ? &*insert.payload : nullptr, insert.lsn,
                            record + kWalRecordHeaderSize);
      frame_wal_record(record, insert.lsn, n);
    }
  });
  if (count_ == 0) first_lsn_ = inserts.front().lsn;
  last_lsn_ = inserts.back().lsn;
  count_ += inserts.size();
}

StorageResult<Bytes> StagedLog::segment() {
  if (count_ > std::numeric_limits<uint32_t>::max()) return Err(wal_too_many_records(count_));
  if (oversized_ != 0) return Err(wal_payload_too_large(oversized_));
  extend(0);  // a buffer of our own with room for the footer
  encode_wal_header(buf_->data, static_cast<uint32_t>(count_), count_ == 0 ? 0 : first_lsn_);
  encode_wal_footer(buf_->data, buf_->size);
  return Bytes::borrowed(buf_, buf_->data, buf_->size + kWalFooterSize);
}

StagedLog::Mark StagedLog::mark() const {
  return Mark{count_, buf_ ? buf_->size : kWalHeaderSize, first_lsn_, last_lsn_, oversized_};
}

void StagedLog::truncate(const Mark& mark) {
  if (mark.count >= count_) return;
  if (mark.count == 0) {
    clear();
    return;
  }
  // Only the length shrinks: the bytes of the kept records stay where they
  // are, and a holder of an earlier segment keeps its own length.
  buf_->size = mark.bytes;
  count_ = mark.count;
  first_lsn_ = mark.first_lsn;
  last_lsn_ = mark.last_lsn;
  oversized_ = mark.oversized;
}

size_t StagedLog::capacity() const { return buf_ ? buf_->capacity : 0; }

bool StagedLog::keeps_large_buffer() const { return count_ == 0 && capacity() > kKeepCapacity; }

void StagedLog::clear(bool keep_large) {
  if (buf_ && buf_.use_count() == 1 && (keep_large || buf_->capacity <= kKeepCapacity)) {
    buf_->size = kWalHeaderSize;
  } else {
    buf_.reset();
  }
  count_ = 0;
  first_lsn_ = 0;
  last_lsn_ = 0;
  oversized_ = 0;
}

}  // namespace zorbel
