// A writer process is killed with SIGKILL at random moments while it commits
// batch after batch; after every kill the namespace must open, hold every
// batch the writer had acknowledged, and hold each batch whole or not at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "storage/session_fixture.h"
#include "storage/session/ingest.h"
#include "storage/store/uri.h"
#include "storage/temp_dir.h"

namespace zorbel {
namespace {

using testing::expect_ok;

// What the writer reports for each acknowledged commit.
struct Ack {
  uint32_t round;
  uint32_t batch;
  uint32_t size;
  uint32_t unused;
  uint64_t last_lsn;
};
// The struct crosses the pipe as raw bytes, so both ends rely on this exact size: four 4-byte
// fields and one 8-byte field, 24 bytes with no hidden padding.
static_assert(sizeof(Ack) == 24);

// Gives each node of the test its own id, so no upsert replaces an earlier node and a batch's node
// count can be compared with its size. Round 3, batch 258, i 300 starts with the bytes 3, 0, 0, 1,
// 2, 1, 44. The round must fit in one byte and i in two.
NodeId crash_id(uint32_t round, uint32_t batch, uint32_t i) {
  NodeId::Bytes b{};
  b[0] = static_cast<uint8_t>(round);
  for (int k = 0; k < 4; ++k) b[1 + k] = static_cast<uint8_t>(batch >> (24 - 8 * k));
  b[5] = static_cast<uint8_t>(i >> 8);
  b[6] = static_cast<uint8_t>(i);
  return NodeId(b);
}

int64_t int_property(const NodeView& n, const char* name) {
  return n.properties.at(name).as_i64();
}

SessionSettings writer_settings() {
  SessionSettings s;
  s.memtable_snapshot_every = 4;  // the image is written (and killed) too
  return s;
}

// The writer: commits batches of 1 to 500 upserts until it is killed,
// reporting each acknowledged batch on `fd`. Never returns.
[[noreturn]] void run_writer(const std::string& uri, uint32_t round, int fd) {
  // Failures leave through _exit, which skips the exit handlers and stdio buffers inherited from
  // the forked test process. Each has its own code.
  auto ns = parse_storage_uri(uri);
  if (!ns.ok()) ::_exit(2);
  auto opened = WriterSession::open(*ns, writer_settings());
  if (!opened.ok()) ::_exit(3);
  WriterSession& s = **opened;
  std::mt19937 rng(round);
  for (uint32_t batch = 0;; ++batch) {
    const uint32_t size = 1 + rng() % 500;
    for (uint32_t i = 0; i < size; ++i) {
      NodeWriteRecord r;
      r.properties.emplace("round", PropertyValue::i64(round));
      r.properties.emplace("batch", PropertyValue::i64(batch));
      // Every node carries the size of its batch, so any one survivor tells how many there should
      // be.
      r.properties.emplace("size", PropertyValue::i64(size));
      if (!s.upsert_node("Crash", crash_id(round, batch, i), r).ok()) ::_exit(4);
    }
    auto receipt = s.commit_batch();
    if (!receipt.ok() || !receipt->has_value()) ::_exit(5);
    // Sent only after the commit has returned. A kill in between leaves a stored batch without an
    // ack, which the test accepts.
    const Ack ack{round, batch, size, 0, (*receipt)->last_lsn};
    if (::write(fd, &ack, sizeof ack) != sizeof ack) ::_exit(6);
  }
}

TEST(WriterSessionCrash, KilledWritersLoseNoAcknowledgedBatchAndNoBatchHalfway) {
  testing::TempDir dir;
  const std::string uri = "file://" + dir.path() + "?ns=crash";
  std::mt19937 rng(20240611);
  // Kept across rounds, so each reopen also checks the batches of all earlier rounds.
  std::map<std::pair<uint32_t, uint32_t>, Ack> acked;
  size_t rounds_killed_while_writing = 0;

  for (uint32_t round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_writer(uri, round, fds[1]);
    }
    ::close(fds[1]);
    // Waits 0 to 249999 microseconds, so a kill may also land before the first commit and leave
    // the round without acks.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 250000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer stopped by itself with status " << status;

    size_t acks_this_round = 0;
    Ack ack;
    // Reading ends at end of file, which comes only because the writer is dead and the parent has
    // closed its own write end; otherwise this would block.
    while (::read(fds[0], &ack, sizeof ack) == static_cast<ssize_t>(sizeof ack)) {
      acked[{ack.round, ack.batch}] = ack;
      ++acks_this_round;
    }
    ::close(fds[0]);
    if (acks_this_round > 0) ++rounds_killed_while_writing;

    // Every reopen succeeds and shows whole batches only.
    auto ns = parse_storage_uri(uri);
    ASSERT_TRUE(ns.ok());
    auto opened = WriterSession::open(*ns, writer_settings());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    auto nodes = expect_ok((*opened)->snapshot().scan_label("Crash"));

    struct Seen {
      uint32_t size = 0;
      uint32_t count = 0;
      std::set<uint64_t> lsns;
    };
    std::map<std::pair<uint32_t, uint32_t>, Seen> seen;
    for (const NodeView& n : nodes) {
      Seen& s = seen[{static_cast<uint32_t>(int_property(n, "round")),
                      static_cast<uint32_t>(int_property(n, "batch"))}];
      s.size = static_cast<uint32_t>(int_property(n, "size"));
      ++s.count;
      s.lsns.insert(n.lsn);
    }
    for (const auto& [key, s] : seen) {
      EXPECT_EQ(s.count, s.size) << "batch " << key.first << "/" << key.second << " is partial";
      // Three nodes with lsns 7 to 9 give 9 - 7 + 1 = 3 and pass; 7, 8 and 10 give 4 and fail.
      EXPECT_EQ(*s.lsns.rbegin() - *s.lsns.begin() + 1, s.count)
          << "batch " << key.first << "/" << key.second << " has gaps in its lsns";
    }
    for (const auto& [key, a] : acked) {
      auto it = seen.find(key);
      // Must stop the test here, since the checks below dereference the iterator.
      ASSERT_NE(it, seen.end()) << "acknowledged batch " << key.first << "/" << key.second
                                << " is lost";
      EXPECT_EQ(it->second.count, a.size);
      EXPECT_EQ(*it->second.lsns.rbegin(), a.last_lsn);
    }
  }
  RecordProperty("acknowledged_batches", static_cast<int>(acked.size()));
  RecordProperty("rounds_killed_while_writing", static_cast<int>(rounds_killed_while_writing));
  // Without these two checks the test would pass even if every kill came before the first
  // acknowledged commit.
  EXPECT_GT(acked.size(), 0u);
  EXPECT_GT(rounds_killed_while_writing, 0u);
}

}  // namespace
}  // namespace zorbel
