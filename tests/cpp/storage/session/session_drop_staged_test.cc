// Dropping staged mutations back to a mark: what was staged before the mark
// commits, what came after never reaches the log or the memtable.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "storage/session/ingest.h"
#include "storage/session/session_lock.h"
#include "storage/session_fixture.h"

namespace zorbel {
namespace {

using testing::expect_ok;
using testing::id_of;
using testing::lookup;
using testing::MemoryNamespace;
using testing::node_record;

TEST(WriterSessionDropStaged, KeepsWhatCameBeforeTheMark) {
  MemoryNamespace mem;
  auto s = mem.open();
  expect_ok(s->upsert_node("P", id_of(1), node_record(1)));
  const WriterSession::StageMark mark = s->stage_mark();
  expect_ok(s->upsert_node("P", id_of(2), node_record(2)));
  expect_ok(s->tombstone_node("P", id_of(1)));
  ASSERT_EQ(s->staged_count(), 3u);
  const uint64_t next = s->next_lsn();

  s->drop_staged_after(mark);
  EXPECT_EQ(s->staged_count(), 1u);
  EXPECT_EQ(s->next_lsn(), next);  // lsns are never given back

  auto receipt = expect_ok(s->commit_batch());
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->record_count, 1u);
  EXPECT_EQ(receipt->last_lsn, 1u);
  EXPECT_TRUE(lookup(*s, "P", id_of(1)).has_value());
  EXPECT_FALSE(lookup(*s, "P", id_of(2)).has_value());

  // The log replays the same: one record.
  s.reset();
  auto reopened = mem.open();
  EXPECT_TRUE(lookup(*reopened, "P", id_of(1)).has_value());
  EXPECT_FALSE(lookup(*reopened, "P", id_of(2)).has_value());
}

TEST(WriterSessionDropStaged, AMarkOfAnEmptyBatchDropsEverything) {
  MemoryNamespace mem;
  auto s = mem.open();
  const WriterSession::StageMark mark = s->stage_mark();
  expect_ok(s->upsert_node("P", id_of(1), node_record(1)));
  s->drop_staged_after(mark);
  EXPECT_EQ(s->staged_count(), 0u);
  EXPECT_FALSE(expect_ok(s->commit_batch()).has_value());
  // Staging goes on normally afterwards.
  expect_ok(s->upsert_node("P", id_of(3), node_record(3)));
  auto receipt = expect_ok(s->commit_batch());
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->record_count, 1u);
  EXPECT_TRUE(lookup(*s, "P", id_of(3)).has_value());
}

// A batch whose commit failed (its segment bytes handed to the store) can
// still drop records, and the retried commit writes only the kept ones.
TEST(WriterSessionDropStaged, AfterAFailedCommit) {
  MemoryNamespace mem;
  auto s = mem.open();
  expect_ok(s->upsert_node("P", id_of(1), node_record(1)));
  const WriterSession::StageMark mark = s->stage_mark();
  expect_ok(s->upsert_node("P", id_of(2), node_record(2)));
  mem.faulty->fail_puts_containing("/wal/");
  EXPECT_FALSE(s->commit_batch().ok());
  mem.faulty->clear_faults();
  s->drop_staged_after(mark);
  expect_ok(s->upsert_node("P", id_of(4), node_record(4)));
  auto receipt = expect_ok(s->commit_batch());
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->record_count, 2u);
  s.reset();
  auto reopened = mem.open();
  EXPECT_TRUE(lookup(*reopened, "P", id_of(1)).has_value());
  EXPECT_FALSE(lookup(*reopened, "P", id_of(2)).has_value());
  EXPECT_TRUE(lookup(*reopened, "P", id_of(4)).has_value());
}

TEST(SessionLockAbandon, AWaiterThatGivesUpLetsTheNextOneIn) {
  Exclusive<int> value(0);
  std::atomic<bool> give_up{false};
  std::optional<bool> got;
  std::thread quitter;
  std::thread next;
  {
    auto held = value.lock();
    quitter = std::thread([&] { got = value.lock_unless([&] { return give_up.load(); }).has_value(); });
    while (value.waiters() != 1) std::this_thread::yield();
    next = std::thread([&] { *value.lock() += 1; });
    while (value.waiters() != 2) std::this_thread::yield();
    give_up = true;
    quitter.join();
  }
  next.join();
  EXPECT_EQ(got, false);
  EXPECT_EQ(*value.lock(), 1);
  EXPECT_EQ(value.waiters(), 0u);
}

}  // namespace
}  // namespace zorbel
