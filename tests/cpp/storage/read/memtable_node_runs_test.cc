// What the label scans keep of a published memtable copy: kept for that
// copy alone, rebuilt for another, and let go of once a scan meets another.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "storage/memtable/memtable.h"
#include "storage/read/memtable_node_runs.h"
#include "storage/session_fixture.h"

namespace zorbel {
namespace {

using testing::id_of;
using Source = MemtableNodeRuns::Source;

TEST(MemtableNodeRuns, KeptForOneCopyOnly) {
  Memtable m;
  m.insert(MemKey::node("P", id_of(1)), 1, Bytes::copy_of("{}"));
  const MemtableEntries a = m.entries();
  MemtableNodeRuns runs(std::make_shared<CacheBudget>(uint64_t{1} << 30));
  int builds = 0;
  const auto build = [&] {
    ++builds;
    return std::make_shared<const Source>();
  };
  const auto fail = [&] {
    ++builds;
    return std::shared_ptr<const Source>();
  };
  std::shared_ptr<const Source> p = runs.get(a, "P", build);
  EXPECT_EQ(runs.get(MemtableEntries(a), "P", build), p);  // another handle on the same copy
  EXPECT_EQ(builds, 1);
  EXPECT_NE(runs.get(a, "Q", build), p);
  EXPECT_EQ(builds, 2);
  // A source that could not be made is asked for again.
  EXPECT_EQ(runs.get(a, "R", fail), nullptr);
  EXPECT_EQ(runs.get(a, "R", fail), nullptr);
  EXPECT_EQ(builds, 4);

  // Merges and live ids answer for the same manifest version and layout.
  const MemtableNodeRuns::Layout layout{{1}, {2, 3}};
  auto picks = std::make_shared<const std::vector<MemtableNodeRuns::Pick>>(1, MemtableNodeRuns::Pick{0, 0});
  auto ids = std::make_shared<const std::vector<NodeId>>(1, id_of(1));
  runs.keep_picks(a, "P", 7, layout, picks);
  runs.keep_live_ids(a, "P", 7, ids);
  EXPECT_EQ(runs.picks(a, "P", 7, layout), picks);
  EXPECT_EQ(runs.picks(a, "P", 8, layout), nullptr);
  EXPECT_EQ(runs.picks(a, "P", 7, {{1}, {2, 2}}), nullptr);
  EXPECT_EQ(runs.picks(a, "Q", 7, layout), nullptr);
  EXPECT_EQ(runs.live_ids(a, "P", 7), ids);
  EXPECT_EQ(runs.live_ids(a, "P", 8), nullptr);

  // A commit makes another copy: nothing kept for the first one answers.
  m.insert(MemKey::node("P", id_of(2)), 2, Bytes::copy_of("{}"));
  const MemtableEntries b = m.entries();
  EXPECT_EQ(runs.picks(b, "P", 7, layout), nullptr);
  EXPECT_EQ(runs.live_ids(b, "P", 7), nullptr);
  const std::weak_ptr<const Source> first = p;
  p.reset();
  std::shared_ptr<const Source> second = runs.get(b, "P", build);
  EXPECT_EQ(builds, 5);
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(runs.picks(a, "P", 7, layout), nullptr);
}

TEST(MemtableNodeRuns, LetsGoOnceAScanMeetsAnotherCopy) {
  Memtable m;
  m.insert(MemKey::node("P", id_of(1)), 1, Bytes::copy_of("{}"));
  const MemtableEntries a = m.entries();
  MemtableNodeRuns runs(std::make_shared<CacheBudget>(uint64_t{1} << 30));
  std::weak_ptr<const Source> kept = runs.get(a, "P", [] { return std::make_shared<const Source>(); });
  EXPECT_FALSE(kept.expired());
  runs.forget_unless(a);
  EXPECT_FALSE(kept.expired());
  // A flush leaves an empty memtable.
  runs.forget_unless(MemtableEntries());
  EXPECT_TRUE(kept.expired());
  runs.forget_unless(MemtableEntries());
}

}  // namespace
}  // namespace zorbel
