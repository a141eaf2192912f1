// What a writer session keeps between calls beside its memtable: the values
// a committed batch replaced go with the commit, the layouts scans made of a
// memtable copy go when the copy is replaced, a large log buffer kept for
// the next batch counts against the sorted-file cache's budget, and an open
// keeps the values it replayed but not the log they came in.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/write_record.h"
#include "storage/hooked_store.h"
#include "storage/session/flush.h"
#include "storage/session/ingest.h"
#include "storage/session_fixture.h"
#include "storage/store/object_store.h"
#include "storage/store/uri.h"
#include "storage/temp_dir.h"

namespace zorbel {
namespace {

using testing::expect_ok;
using testing::id_of;
using testing::MemoryNamespace;
using testing::node_record;

// The encoded record of node_record(n), in a buffer whose release `alive`
// observes.
Bytes observed_payload(int64_t n, std::weak_ptr<const void>& alive) {
  auto text = std::make_shared<const std::string>(expect_ok(encode_write_record(node_record(n))).to_string());
  alive = text;
  return Bytes::borrowed(text, reinterpret_cast<const uint8_t*>(text->data()), text->size());
}

TEST(WriterSessionKeptMemory, ACommitLetsGoOfTheValuesItsBatchReplaced) {
  MemoryNamespace mem;
  auto s = mem.open();
  std::weak_ptr<const void> first;
  s->upsert_node_encoded("P", id_of(1), observed_payload(1, first));
  expect_ok(s->commit_batch());
  (void)s->memtable();  // the update is done
  EXPECT_FALSE(first.expired());  // the memtable holds it

  std::weak_ptr<const void> second;
  s->upsert_node_encoded("P", id_of(1), observed_payload(2, second));
  expect_ok(s->commit_batch());
  (void)s->memtable();
  EXPECT_TRUE(first.expired());  // replaced, and not kept for the next batch
  EXPECT_FALSE(second.expired());
  EXPECT_EQ(testing::lookup(*s, "P", id_of(1))->properties.at("n"), PropertyValue::i64(2));
}

// A large batch is done with what it replaced when its commit returns, not
// some time after, so that the memory a caller sees after the call is what
// the session keeps.
TEST(WriterSessionKeptMemory, ALargeCommitReturnsOnceItsReplacedValuesAreGone) {
  MemoryNamespace mem;
  auto s = mem.open();
  std::weak_ptr<const void> first;
  s->upsert_node_encoded("P", id_of(1), observed_payload(1, first));
  expect_ok(s->commit_batch());
  (void)s->memtable();
  ASSERT_FALSE(first.expired());

  const Bytes payload = expect_ok(encode_write_record(node_record(2)));
  s->upsert_node_encoded("P", id_of(1), payload);
  for (uint32_t i = 0; i < uint32_t{1} << 17; ++i) {
    NodeId::Bytes id{};
    for (int b = 0; b < 4; ++b) id[15 - b] = static_cast<uint8_t>(i >> (8 * b));
    s->upsert_node_encoded("P", NodeId(id), payload);
  }
  expect_ok(s->commit_batch());
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(testing::lookup(*s, "P", id_of(1))->properties.at("n"), PropertyValue::i64(2));
}

// A large batch that replaces nothing returns without waiting for its
// update; one that stages a key twice has replaced the earlier value, which
// is gone when its commit returns. Either way every read after the commit
// sees the whole batch, from the memtable, from the flushed files and after
// reopening.
TEST(WriterSessionKeptMemory, ALargeBatchOfNewKeysIsReadAfterItsCommit) {
  for (const bool staged_twice : {false, true}) {
    SCOPED_TRACE(staged_twice ? "a key staged twice" : "new keys only");
    MemoryNamespace mem;
    auto s = mem.open();
    s->upsert_node_encoded("P", id_of(1), expect_ok(encode_write_record(node_record(1))));
    expect_ok(s->commit_batch());
    std::weak_ptr<const void> earlier;
    const Bytes payload = expect_ok(encode_write_record(node_record(2)));
    const uint32_t count = uint32_t{1} << 17;
    for (uint32_t i = 0; i < count; ++i) {
      NodeId::Bytes id{};
      id[0] = 0x80;
      for (int b = 0; b < 4; ++b) id[15 - b] = static_cast<uint8_t>(i >> (8 * b));
      s->upsert_node_encoded("P", NodeId(id), i == 5 && staged_twice ? observed_payload(3, earlier) : payload);
      if (i == 9 && staged_twice) {
        id[15] = 5;
        s->upsert_node_encoded("P", NodeId(id), payload);
      }
    }
    expect_ok(s->commit_batch());
    if (staged_twice) {
      EXPECT_TRUE(earlier.expired());
    }
    NodeId::Bytes last{};
    last[0] = 0x80;
    for (int b = 0; b < 4; ++b) last[15 - b] = static_cast<uint8_t>((count - 1) >> (8 * b));
    NodeId::Bytes fifth{};
    fifth[0] = 0x80;
    fifth[15] = 5;
    auto check = [&](const WriterSession& session) {
      EXPECT_EQ(expect_ok(session.snapshot().scan_label("P")).size(), count + 1);
      for (const NodeId& id : {id_of(1), NodeId(last), NodeId(fifth)}) {
        auto got = testing::lookup(session, "P", id);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->properties.at("n"), PropertyValue::i64(id == id_of(1) ? 1 : 2));
      }
    };
    check(*s);
    (void)expect_ok(s->flush(s->manifest().manifest.schema));
    check(*s);
    s.reset();
    check(*mem.open());
  }
}

TEST(WriterSessionKeptMemory, LayoutsOfAMemtableCopyGoWhenACommitReplacesIt) {
  MemoryNamespace mem;
  auto s = mem.open();
  for (uint8_t i = 1; i <= 50; ++i) expect_ok(s->upsert_node("P", id_of(i), node_record(i)));
  expect_ok(s->commit_batch());
  std::shared_ptr<MemtableNodeRuns> runs;
  {
    const Snapshot snap = s->snapshot();
    runs = snap.memtable_node_runs;
    ASSERT_EQ(expect_ok(snap.live_node_ids("P"))->size(), 50u);
  }
  ASSERT_NE(runs, nullptr);
  EXPECT_GT(runs->held_bytes(), 0u);
  EXPECT_GE(s->sst_cache()->held_bytes(), runs->held_bytes());  // charged to the cache's budget

  expect_ok(s->upsert_node("P", id_of(51), node_record(51)));
  expect_ok(s->commit_batch());
  EXPECT_EQ(runs->held_bytes(), 0u);
  EXPECT_EQ(expect_ok(s->snapshot().live_node_ids("P"))->size(), 51u);
}

TEST(WriterSessionKeptMemory, LayoutsAreKeptOnlyWithinTheBudget) {
  MemoryNamespace mem;
  SessionSettings tiny;
  tiny.sst_cache_budget_bytes = 64;
  auto s = mem.open(tiny);
  for (uint8_t i = 1; i <= 50; ++i) expect_ok(s->upsert_node("P", id_of(i), node_record(i)));
  expect_ok(s->commit_batch());
  const Snapshot snap = s->snapshot();
  for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(expect_ok(snap.live_node_ids("P"))->size(), 50u);
  EXPECT_EQ(snap.memtable_node_runs->held_bytes(), 0u);
  EXPECT_LE(s->sst_cache()->held_bytes(), 64u);
}

// A batch of `count` records of about a mebibyte each.
void stage_large_batch(WriterSession& s, uint8_t first, int count) {
  NodeWriteRecord big;
  big.properties.emplace("blob", PropertyValue::str(std::string(1 << 20, 'x')));
  for (int i = 0; i < count; ++i) expect_ok(s.upsert_node("P", id_of(static_cast<uint8_t>(first + i)), big));
}

TEST(WriterSessionKeptMemory, AKeptLargeLogBufferCountsAgainstTheBudget) {
  struct Case {
    const char* name;
    uint64_t budget;
    bool kept;
  };
  for (const Case& c : {Case{"within the budget", uint64_t{1} << 30, true},
                        Case{"larger than the budget", uint64_t{16} << 20, false}}) {
    SCOPED_TRACE(c.name);
    // On a directory, whose puts keep no bytes of the segment.
    testing::TempDir dir;
    const NamespaceStore ns = *parse_storage_uri("file://" + dir.path() + "?ns=acme");
    SessionSettings settings;
    settings.sst_cache_budget_bytes = c.budget;
    auto s = expect_ok(WriterSession::open(ns, settings));
    // A first batch makes the memtable as large as the next one.
    stage_large_batch(*s, 0, 40);
    expect_ok(s->commit_batch());
    stage_large_batch(*s, 0, 40);
    expect_ok(s->commit_batch());
    const uint64_t held = s->sst_cache()->held_bytes();
    if (c.kept) {
      EXPECT_GE(held, uint64_t{40} << 20);
    } else {
      EXPECT_LE(held, c.budget);
    }
    // The next batch uses the buffer (and keeps it once more, charged once).
    expect_ok(s->upsert_node("P", id_of(0), node_record(1)));
    expect_ok(s->commit_batch());
    EXPECT_LE(s->sst_cache()->held_bytes(), held + (uint64_t{1} << 20));
    // A flush lets it go, and its charge with it.
    expect_ok(s->flush(s->manifest().manifest.schema));
    EXPECT_LT(s->sst_cache()->held_bytes(), uint64_t{1} << 20);
  }
}

// Hands out every object the store reads as a buffer of its own, and notes
// the log segments and memtable snapshots among them, to tell whether
// anything still holds one.
struct ObservedReads {
  std::shared_ptr<testing::HookedStore> store;
  std::vector<std::pair<std::string, std::weak_ptr<const void>>> fetched;

  explicit ObservedReads(std::shared_ptr<ObjectStore> inner)
      : store(std::make_shared<testing::HookedStore>(std::move(inner))) {
    store->after_get = [this](const ObjectPath& location, GetResult& got) {
      const std::string& path = location.text();
      if (path.find("/wal/") == std::string::npos && path.find("memtable_snapshot") == std::string::npos) return;
      auto own = std::make_shared<const std::string>(got.bytes.to_string());
      fetched.emplace_back(path, own);
      got.bytes = Bytes::borrowed(own, reinterpret_cast<const uint8_t*>(own->data()), own->size());
    };
  }

  // The log segments and memtable snapshots read so far that something
  // still holds.
  std::vector<std::string> held() const {
    std::vector<std::string> out;
    for (const auto& [path, alive] : fetched) {
      if (!alive.expired()) out.push_back(path);
    }
    return out;
  }
};

// An open replays the log into the memtable, from a memtable snapshot or
// from the segments alone. Each batch below replaces every value of the one
// before but one, so the memtable ends up with a value of every batch; it
// must hold those values, not the segments or the snapshot they came in,
// which would stay whole for one value each. The values read back from the
// memtable, from flushed files and after opening again.
TEST(WriterSessionKeptMemory, AnOpenKeepsNoneOfTheLogItReplayed) {
  for (const uint64_t snapshot_every : {uint64_t{0}, uint64_t{2}}) {
    SCOPED_TRACE(snapshot_every);
    MemoryNamespace mem;
    SessionSettings settings;
    settings.memtable_snapshot_every = snapshot_every;
    constexpr int kBatches = 4;
    constexpr uint8_t kKeys = 50;
    {
      auto s = mem.open(settings);
      for (int batch = 0; batch < kBatches; ++batch) {
        for (uint8_t k = static_cast<uint8_t>(batch); k < kKeys; ++k) {
          expect_ok(s->upsert_node("P", id_of(1, k), node_record(100 * batch + k)));
        }
        expect_ok(s->commit_batch());
      }
    }
    auto observed = std::make_shared<ObservedReads>(mem.faulty);
    const NamespaceStore ns{observed->store, "", "acme"};
    auto expect_values = [](const WriterSession& s) {
      for (uint8_t k = 0; k < kKeys; ++k) {
        const int64_t batch = std::min<int64_t>(k, kBatches - 1);
        std::optional<NodeView> node = testing::lookup(s, "P", id_of(1, k));
        ASSERT_TRUE(node.has_value()) << int{k};
        EXPECT_EQ(node->properties.at("n"), PropertyValue::i64(100 * batch + k)) << int{k};
      }
    };
    auto s = expect_ok(WriterSession::open(ns, settings));
    ASSERT_FALSE(observed->fetched.empty());
    EXPECT_EQ(observed->held(), std::vector<std::string>());
    EXPECT_EQ(s->memtable().size(), size_t{kKeys});
    expect_values(*s);
    (void)expect_ok(s->flush(s->manifest().manifest.schema));
    expect_values(*s);
    s.reset();
    expect_values(*mem.open(settings));
  }
}

}  // namespace
}  // namespace zorbel
