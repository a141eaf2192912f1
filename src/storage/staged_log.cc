/*
 * Packs encoded records into one growing buffer and notes where each one starts; sealing turns the
 * buffer into shared bytes and hands out one slice per record.
 */
#include "storage/staged_log.h"

#include <utility>

namespace zorbel {

void StagedLog::append(const WalEntry& entry, std::vector<WalRecord>& records) {
  const size_t n = wal_entry_encoded_size(entry);
  // An entry larger than kBufferBytes still goes in whole, alone in its buffer.
  if (!buffer_.empty() && buffer_.size() + n > kBufferBytes) seal(records);
  const size_t offset = buffer_.size();
  buffer_.resize(offset + n);
  encode_wal_entry_into(entry, reinterpret_cast<uint8_t*>(buffer_.data() + offset));
  refs_.push_back(Ref{entry.lsn, offset, n});
}

void StagedLog::seal(std::vector<WalRecord>& records) {
  if (refs_.empty()) return;
  const Bytes sealed(std::move(buffer_));
  for (const Ref& r : refs_) records.push_back(WalRecord{r.lsn, sealed.slice(r.offset, r.length)});
  buffer_ = std::string();
  refs_.clear();
}

void StagedLog::clear() {
  buffer_ = std::string();
  refs_.clear();
}

}  // namespace zorbel
