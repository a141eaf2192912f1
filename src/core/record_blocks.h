// Buffers for many encoded records: each record is copied into a shared
// block, each block twice as large as the one before up to a limit, so that
// writing many records allocates (and freeing them later lets go of) a block
// per many records instead of one per record. A block lives as long as any
// record in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/bytes.h"

namespace zorbel {

class RecordBlocks {
 public:
  // A buffer holding a copy of `record`: a slice of the current block, or an
  // allocation of its own for a record too large to share one.
  Bytes keep(std::string_view record);

 private:
  std::shared_ptr<uint8_t[]> block_;
  std::size_t size_ = 0;
  std::size_t used_ = 0;
};

}  // namespace zorbel
