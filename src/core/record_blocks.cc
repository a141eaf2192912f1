/*
 * Packs records into shared blocks that double from 4 KiB up to 64 KiB, and copies a record above
 * 8 KiB into its own buffer.
 */
#include "core/record_blocks.h"

#include <algorithm>
#include <cstring>

namespace zorbel {

Bytes RecordBlocks::keep(std::string_view record) {
  constexpr std::size_t kFirstBlock = 4096;
  constexpr std::size_t kLargestBlock = 64 * 1024;
  const std::size_t size = record.size();
  if (size > kLargestBlock / 8) return Bytes::copy_of(record);
  if (block_ == nullptr || size_ - used_ < size) {
    size_ = block_ == nullptr ? kFirstBlock : std::min(kLargestBlock, size_ * 2);
    // Drops only this object's share of the old block; its unused tail is abandoned.
    block_ = std::make_shared_for_overwrite<uint8_t[]>(size_);
    used_ = 0;
  }
  uint8_t* at = block_.get() + used_;
  std::memcpy(at, record.data(), size);
  used_ += size;
  return Bytes::borrowed(block_, at, size);
}

}  // namespace zorbel
