// Removing log segments once no manifest can list them (after a flush, at
// open, and when writers race) and sorted files no manifest references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/hooked_store.h"
#include "storage/log/unreferenced_files.h"
#include "storage/log/wal.h"
#include "storage/log/wal_removal.h"
#include "storage/session/flush.h"
#include "storage/session/ingest.h"
#include "storage/session_fixture.h"
#include "storage/store/memory_store.h"
#include "storage/store/paths.h"

namespace zorbel {
namespace {

using testing::expect_ok;
using testing::id_of;
using testing::lookup;
using testing::node_record;

// The numbers of the segments present.
std::vector<uint64_t> segments(const NamespaceStore& ns) {
  std::vector<uint64_t> out;
  for (const auto& [location, seq] : expect_ok(list_wal_segments(ns))) out.push_back(seq);
  return out;
}

void commit_node(WriterSession& s, uint8_t n) {
  expect_ok(s.upsert_node("P", id_of(n), node_record(n)));
  ASSERT_TRUE(expect_ok(s.commit_batch()).has_value());
}

void flush(WriterSession& s) { expect_ok(s.flush(s.manifest().manifest.schema)); }

// Every node 1..n of label P reads back with its value.
void expect_nodes(const WriterSession& s, uint8_t n) {
  for (uint8_t i = 1; i <= n; ++i) {
    auto node = lookup(s, "P", id_of(i));
    ASSERT_TRUE(node.has_value()) << "node " << int(i);
    EXPECT_EQ(node->properties, node_record(i).properties) << "node " << int(i);
  }
}

struct Namespace {
  std::shared_ptr<MemoryObjectStore> memory = std::make_shared<MemoryObjectStore>();
  std::shared_ptr<testing::HookedStore> hooked = std::make_shared<testing::HookedStore>(memory);
  NamespaceStore ns{hooked, "", "acme"};
  NamespaceStore direct{memory, "", "acme"};  // past the hooks

  std::unique_ptr<WriterSession> open() { return expect_ok(WriterSession::open(ns)); }
  std::unique_ptr<WriterSession> open_direct() { return expect_ok(WriterSession::open(direct)); }

  // Runs `race` once, before the first get through the hooks of a location
  // containing `part`; the flag says whether it ran.
  std::shared_ptr<bool> before_first_get(std::string part, std::function<void()> race) {
    auto ran = std::make_shared<bool>(false);
    hooked->before_get = [ran, part = std::move(part), race = std::move(race)](const ObjectPath& location) {
      if (*ran || location.text().find(part) == std::string::npos) return;
      *ran = true;
      race();
    };
    return ran;
  }
};

TEST(LogRemoval, AfterAFlushOnlyAnEmptySegmentHoldsTheNumbering) {
  Namespace n;
  auto s = n.open();
  for (uint8_t i = 1; i <= 3; ++i) commit_node(*s, i);
  EXPECT_EQ(segments(n.ns), (std::vector<uint64_t>{1, 2, 3}));
  flush(*s);
  // The flush itself deletes nothing.
  EXPECT_EQ(segments(n.ns), (std::vector<uint64_t>{1, 2, 3}));
  expect_ok(s->remove_unlisted_log());
  EXPECT_EQ(segments(n.ns), (std::vector<uint64_t>{4}));
  auto empty = expect_ok(decode_wal_segment(n.ns, 4));
  EXPECT_TRUE(empty.records.empty());
  expect_nodes(*s, 3);

  // Later commits number past it; a second removal leaves only its own.
  commit_node(*s, 4);
  EXPECT_EQ(segments(n.ns), (std::vector<uint64_t>{4, 5}));
  expect_ok(s->remove_unlisted_log());  // segment 5 is listed: only 4 goes
  EXPECT_EQ(segments(n.ns), (std::vector<uint64_t>{5, 6}));
  s.reset();

  auto reopened = n.open();
  expect_nodes(*reopened, 4);
  EXPECT_EQ(reopened->next_seq(), 7u);
}

TEST(LogRemoval, ManySegmentsGoSideBySideAndAFailureNamesTheLowest) {
  // Segments 1..24 with 24 holding the numbering; none listed.
  Namespace n;
  const auto put_all = [&] {
    for (uint64_t seq = 1; seq <= 24; ++seq) expect_ok(put_empty_segment(n.direct, seq));
  };
  put_all();
  expect_ok(delete_unlisted_segments(n.ns, expect_ok(list_wal_segments(n.ns)), 24, Manifest{}));
  EXPECT_EQ(segments(n.ns), (std::vector<uint64_t>{24}));

  // Deleting 5 and 17 fails: the error names 5, both stay, and so does
  // every segment at the bound or above; the first segment goes.
  put_all();
  n.hooked->fail_delete = [&](const ObjectPath& location) {
    return location == wal_segment_key(n.ns, 5) || location == wal_segment_key(n.ns, 17);
  };
  auto failed = delete_unlisted_segments(n.ns, expect_ok(list_wal_segments(n.ns)), 20, Manifest{});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().to_string().find(wal_segment_key(n.ns, 5).text()), std::string::npos)
      << failed.error().to_string();
  const std::vector<uint64_t> left = segments(n.ns);
  for (uint64_t seq : {5, 17, 20, 21, 22, 23, 24}) {
    EXPECT_NE(std::find(left.begin(), left.end(), seq), left.end()) << seq;
  }
  EXPECT_NE(left.front(), 1u);
}

TEST(LogRemoval, AnOpenRemovesWhatAnInterruptedRemovalLeft) {
  Namespace n;
  {
    auto s = n.open();
    for (uint8_t i = 1; i <= 3; ++i) commit_node(*s, i);
    flush(*s);  // the process ends before removing anything
  }
  auto s = n.open();
  // The highest stays, so no later writer reuses a number below it.
  EXPECT_EQ(segments(n.ns), (std::vector<uint64_t>{3}));
  expect_nodes(*s, 3);
  commit_node(*s, 4);
  EXPECT_EQ(segments(n.ns), (std::vector<uint64_t>{3, 4}));
  s.reset();
  // Segment 4 is listed: the open keeps it, replays it, and lets 3 go.
  auto again = n.open();
  EXPECT_EQ(segments(n.ns), (std::vector<uint64_t>{4}));
  expect_nodes(*again, 4);
}

TEST(LogRemoval, AnOpenRemovesSegmentsOfFailedCommitsButNotListedOnes) {
  testing::MemoryNamespace n;
  {
    auto s = n.open();
    commit_node(*s, 1);
    // The segment of this commit is written, its manifest is not.
    n.faulty->fail_puts_containing("/manifest/");
    const auto mark = s->stage_mark();
    expect_ok(s->upsert_node("P", id_of(2), node_record(2)));
    ASSERT_FALSE(s->commit_batch().ok());
    n.faulty->clear_faults();
    s->drop_staged_after(mark);
    commit_node(*s, 3);  // past the failed one's segment
  }
  const std::vector<uint64_t> before = segments(n.ns);
  ASSERT_EQ(before.size(), 3u);
  auto s = n.open();
  // The failed commit's segment lies between two listed ones and goes.
  EXPECT_EQ(segments(n.ns), (std::vector<uint64_t>{before[0], before[2]}));
  EXPECT_TRUE(lookup(*s, "P", id_of(1)).has_value());
  EXPECT_FALSE(lookup(*s, "P", id_of(2)).has_value());
  EXPECT_TRUE(lookup(*s, "P", id_of(3)).has_value());
}

TEST(LogRemoval, AnOpenWhoseSegmentALaterWriterRemovedClaimsAgain) {
  Namespace n;
  {
    auto s = n.open_direct();
    for (uint8_t i = 1; i <= 3; ++i) commit_node(*s, i);
  }
  // This open claims a manifest listing segments 1-3. Before it reads them,
  // another writer opens, adds a node, flushes and removes the segments.
  const auto raced = n.before_first_get("/wal/", [&] {
    auto other = n.open_direct();
    commit_node(*other, 4);
    flush(*other);
    expect_ok(other->remove_unlisted_log());
  });
  auto s = n.open();
  ASSERT_TRUE(*raced);
  expect_nodes(*s, 4);
  n.hooked->before_get = nullptr;
  commit_node(*s, 5);
  s.reset();
  expect_nodes(*n.open_direct(), 5);
}

TEST(LogRemoval, AMissingSegmentWithThePointerInPlaceFailsAsBefore) {
  Namespace n;
  {
    auto s = n.open_direct();
    commit_node(*s, 1);
    commit_node(*s, 2);
  }
  ASSERT_TRUE(n.memory->delete_object(wal_segment_key(n.direct, 1)).ok());
  auto opened = WriterSession::open(n.direct);
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().is_not_found()) << opened.error().to_string();
}

TEST(LogRemoval, AnOpenKeepsSegmentsOfAWriterThatOpenedAfterIt) {
  Namespace n;
  {
    auto s = n.open_direct();
    for (uint8_t i = 1; i <= 2; ++i) commit_node(*s, i);
    flush(*s);  // segments 1 and 2 are left for an open to remove
  }
  // After this open's claim, a second writer opens and commits twice before
  // the first one removes anything.
  const auto raced = n.before_first_get("memtable_snapshot", [&] {
    auto other = n.open_direct();
    commit_node(*other, 3);
    commit_node(*other, 4);
  });
  auto stale = n.open();
  ASSERT_TRUE(*raced);
  stale.reset();
  auto s = n.open_direct();
  expect_nodes(*s, 4);
}

TEST(LogRemoval, AFencedWritersRemovalKeepsTheNewerWritersSegments) {
  Namespace n;
  auto first = n.open_direct();
  for (uint8_t i = 1; i <= 3; ++i) commit_node(*first, i);
  flush(*first);
  // A second writer opens and commits before the first removes its log.
  {
    auto second = n.open_direct();
    commit_node(*second, 4);
    commit_node(*second, 5);
    expect_ok(first->remove_unlisted_log());
  }
  first.reset();
  expect_nodes(*n.open_direct(), 5);
}

TEST(FileRemoval, AnOpenRemovesTheUploadsOfAFlushThatNeverCommitted) {
  testing::MemoryNamespace n;
  {
    auto s = n.open();
    commit_node(*s, 1);
    n.faulty->fail_puts_containing("/manifest/", 100);
    ASSERT_FALSE(s->flush(s->manifest().manifest.schema).ok());
    n.faulty->clear_faults();
  }
  ASSERT_FALSE(expect_ok(list_sorted_file_objects(n.ns)).empty());
  {
    auto s = n.open();
    EXPECT_TRUE(expect_ok(list_sorted_file_objects(n.ns)).empty());
    expect_nodes(*s, 1);  // from the log
    commit_node(*s, 2);
    flush(*s);
  }
  const size_t files = expect_ok(list_sorted_file_objects(n.ns)).size();
  EXPECT_EQ(files, 1u);  // the node file
  auto s = n.open();
  EXPECT_EQ(expect_ok(list_sorted_file_objects(n.ns)).size(), files);
  expect_nodes(*s, 2);
}

TEST(FileRemoval, AnOpenKeepsTheFilesOfAWriterThatOpenedAfterIt) {
  Namespace n;
  {
    auto s = n.open_direct();
    commit_node(*s, 1);
    flush(*s);
  }
  const auto raced = n.before_first_get("memtable_snapshot", [&] {
    auto other = n.open_direct();
    commit_node(*other, 2);
    flush(*other);
  });
  auto stale = n.open();
  ASSERT_TRUE(*raced);
  stale.reset();
  expect_nodes(*n.open_direct(), 2);
}

}  // namespace
}  // namespace zorbel
