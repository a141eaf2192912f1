#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wal_entry.h"
#include "session_fixture.h"
#include "storage/staged_log.h"

namespace zorbel {
namespace {

using testing::id_of;

WalEntry entry(uint64_t lsn, size_t payload_bytes) {
  if (payload_bytes == 0) return WalEntry{MemKey::edge("K", id_of(1), id_of(2)), WalTombstone{}, lsn};
  return WalEntry{MemKey::node("P", id_of(static_cast<uint8_t>(lsn))),
                  WalUpsert{Bytes(std::string(payload_bytes, static_cast<char>('a' + lsn % 26)))}, lsn};
}

// Records keep their staging order and their exact encoding across buffer
// boundaries and across seals made in between (a failed commit).
TEST(StagedLog, RecordsKeepOrderAndEncodingAcrossBuffers) {
  StagedLog log;
  std::vector<WalRecord> records;
  std::vector<WalEntry> staged;
  const size_t sizes[] = {10, 0, 1500000, 3000000, 0, 2500000, 7, 4194304, 1, 0};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    staged.push_back(entry(i + 1, sizes[i]));
    log.append(staged.back(), records);
    if (i == 4) {
      log.seal(records);
      EXPECT_EQ(records.size(), 5u);
      EXPECT_EQ(log.open_count(), 0u);
    }
  }
  EXPECT_LT(records.size(), staged.size());  // some are still in the open buffer
  log.seal(records);
  ASSERT_EQ(records.size(), staged.size());
  for (size_t i = 0; i < staged.size(); ++i) {
    EXPECT_EQ(records[i].lsn, staged[i].lsn);
    EXPECT_EQ(records[i].payload, encode_wal_entry(staged[i])) << "record " << i;
  }
  log.seal(records);
  EXPECT_EQ(records.size(), staged.size());
}

}  // namespace
}  // namespace zorbel
