#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/wal_entry.h"
#include "storage/session_fixture.h"
#include "storage/log/staged_log.h"
#include "storage/log/wal.h"

namespace zorbel {
namespace {

using testing::id_of;

WalEntry entry(uint64_t lsn, size_t payload_bytes) {
  if (payload_bytes == 0) return WalEntry{MemKey::edge("K", id_of(1), id_of(2)), WalTombstone{}, lsn};
  return WalEntry{MemKey::node("P", id_of(static_cast<uint8_t>(lsn))),
                  WalUpsert{Bytes(std::string(payload_bytes, static_cast<char>('a' + lsn % 26)))}, lsn};
}

// The segment encode_wal_segment makes of the entries, each record the
// encoded entry.
std::string expected_segment(const std::vector<WalEntry>& entries) {
  std::vector<WalRecord> records;
  for (const WalEntry& e : entries) records.push_back(WalRecord{e.lsn, encode_wal_entry(e)});
  return encode_wal_segment(records).value().to_string();
}

// Records appended together (encoded side by side) give the segment that
// appending them one by one gives, after records appended singly, with
// tombstones among them, and many enough to be split between threads.
TEST(StagedLog, RecordsAppendedTogetherGiveTheSameSegment) {
  for (size_t many : {size_t{0}, size_t{3}, size_t{20000}}) {
    SCOPED_TRACE(many);
    StagedLog log;
    std::vector<WalEntry> staged = {entry(1, 5), entry(2, 0)};
    for (const WalEntry& e : staged) log.append(e);
    std::vector<PendingInsert> inserts;
    for (size_t i = 0; i < many; ++i) {
      const uint64_t lsn = 3 + i;
      WalEntry e = i % 7 == 3 ? entry(lsn, 0) : entry(lsn, 1 + i % 300);
      const auto* up = std::get_if<WalUpsert>(&e.op);
      inserts.push_back(PendingInsert{e.key, lsn, up ? std::optional<Bytes>(up->payload) : std::nullopt});
      staged.push_back(std::move(e));
    }
    log.append_many(inserts);
    EXPECT_EQ(log.count(), staged.size());
    EXPECT_EQ(log.first_lsn(), 1u);
    EXPECT_EQ(log.last_lsn(), staged.size());
    EXPECT_EQ(log.segment().value().to_string(), expected_segment(staged));
  }
}

// The segment built in place equals the one encoded from the records, with
// records of every size (the buffer grows several times), when a segment is
// taken midway (a failed commit) and staging goes on, and after a clear.
// Segments handed out earlier keep their bytes.
TEST(StagedLog, SegmentEqualsTheEncodedRecordsAndStaysUnchanged) {
  StagedLog log;
  std::vector<WalEntry> staged;
  EXPECT_EQ(log.segment().value().to_string(), expected_segment(staged));

  const size_t sizes[] = {10, 0, 1500000, 3000000, 0, 2500000, 7, 4194304, 1, 0};
  Bytes midway;
  std::string midway_bytes;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    staged.push_back(entry(i + 1, sizes[i]));
    if (i % 2 == 0) {
      log.append(staged.back());
    } else {
      const auto* up = std::get_if<WalUpsert>(&staged.back().op);
      log.append(staged.back().key, up ? &up->payload : nullptr, staged.back().lsn);
    }
    if (i == 4) {
      midway = log.segment().value();
      midway_bytes = midway.to_string();
      EXPECT_EQ(midway_bytes, expected_segment(staged));
    }
  }
  EXPECT_EQ(log.count(), staged.size());
  EXPECT_EQ(log.first_lsn(), 1u);
  EXPECT_EQ(log.last_lsn(), staged.size());
  const Bytes whole = log.segment().value();
  EXPECT_EQ(whole.to_string(), expected_segment(staged));
  EXPECT_EQ(midway.to_string(), midway_bytes);
  auto decoded = decode_wal_segment_bytes(1, whole);
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  ASSERT_EQ(decoded->records.size(), staged.size());

  // A retry of the same batch gives the same bytes.
  EXPECT_EQ(log.segment().value().to_string(), whole.to_string());

  log.clear();
  EXPECT_TRUE(log.empty());
  std::vector<WalEntry> next = {entry(20, 5), entry(21, 0)};
  for (const WalEntry& e : next) log.append(e);
  EXPECT_EQ(log.segment().value().to_string(), expected_segment(next));
  EXPECT_EQ(whole.to_string(), expected_segment(staged));
}

// A large buffer kept by a clear for the next batch gives that batch's
// segment byte for byte, shorter or longer than the last one, while a
// segment handed out before the clear keeps its bytes; a buffer still held
// by such a segment is not written over.
TEST(StagedLog, AKeptLargeBufferGivesTheNextSegments) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "segment held" : "segment let go");
    StagedLog log;
    std::vector<WalEntry> staged;
    for (uint64_t lsn = 1; lsn <= 5; ++lsn) staged.push_back(entry(lsn, 9000000));
    for (const WalEntry& e : staged) log.append(e);
    std::optional<Bytes> first = log.segment().value();
    const std::string first_bytes = first->to_string();
    // A large segment starts on a page, to be written from where it is.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first->data()) % 4096, 0u);
    if (!held) first.reset();
    log.clear(true);
    for (const std::vector<WalEntry>& next : {std::vector<WalEntry>{entry(6, 3), entry(7, 0)},
                                              std::vector<WalEntry>{entry(8, 9000000), entry(9, 12000000),
                                                                    entry(10, 9000000), entry(11, 9000000)}}) {
      for (const WalEntry& e : next) log.append(e);
      EXPECT_EQ(log.segment().value().to_string(), expected_segment(next));
      log.clear(true);
    }
    if (held) {
      EXPECT_EQ(first->to_string(), first_bytes);
    }
    EXPECT_EQ(first_bytes, expected_segment(staged));
  }
}

}  // namespace
}  // namespace zorbel
