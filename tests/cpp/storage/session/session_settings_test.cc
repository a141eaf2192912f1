#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "storage/session/settings.h"
#include "storage/session/thread_pool.h"

namespace zorbel {
namespace {

EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kMax = UINT64_MAX;

TEST(SessionSettings, DefaultsWhenNothingIsSet) {
  const SessionSettings s = SessionSettings::read(fake_env({}));
  EXPECT_TRUE(s.adjacency);
  EXPECT_TRUE(s.node_cache);
  EXPECT_TRUE(s.sst_cache);
  EXPECT_EQ(s.adjacency_budget_bytes, 512 * kMiB);
  EXPECT_EQ(s.node_cache_budget_bytes, 256 * kMiB);
  EXPECT_EQ(s.sst_cache_budget_bytes, 268435456u);
  EXPECT_EQ(s.memtable_snapshot_every, 0u);
}

TEST(SessionSettings, SwitchIsOffOnlyForExactlyZero) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"0", false},      {"0 ", true},    {" 0", true},
      {"00", true},         {"off", true},     {"false", true}, {"", true},
      {"1", true},          {"\xff\xfe", true},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) {
      vars["ZORBEL_NODE_CACHE"] = *c.value;
      vars["ZORBEL_SST_CACHE"] = *c.value;
      vars["ZORBEL_ADJACENCY"] = *c.value;
    }
    const SessionSettings s = SessionSettings::read(fake_env(vars));
    const std::string shown = c.value ? "'" + *c.value + "'" : "unset";
    EXPECT_EQ(s.node_cache, c.on) << shown;
    EXPECT_EQ(s.sst_cache, c.on) << shown;
    EXPECT_EQ(s.adjacency, c.on) << shown;
  }
}

TEST(SessionSettings, BudgetParsingTable) {
  struct Case {
    std::string value;
    uint64_t bytes;
  };
  const uint64_t dflt = 256 * kMiB;
  const Case cases[] = {
      {"+64", 64 * kMiB},
      {"64", 64 * kMiB},
      {"0", 0},
      {"-64", dflt},
      {"64MiB", dflt},
      {"12a", dflt},
      {"", dflt},
      {"+", dflt},
      {"-", dflt},
      {"++64", dflt},
      {" 64", dflt},
      {"64 ", dflt},
      {"6 4", dflt},
      {"\xd9\xa3", dflt},  // a non-ASCII digit
      {"17592186044415", 17592186044415ull * kMiB},  // largest value that does not saturate
      {"17592186044416", kMax},                      // saturates
      {"18446744073709551615", kMax},                // 2^64 - 1 is a number
      {"18446744073709551616", dflt},                // 2^64 overflows: default
      {"99999999999999999999999", dflt},
  };
  for (const Case& c : cases) {
    const SessionSettings s =
        SessionSettings::read(fake_env({{"ZORBEL_SST_CACHE_BUDGET_MIB", c.value}}));
    EXPECT_EQ(s.sst_cache_budget_bytes, c.bytes) << "'" << c.value << "'";
  }
}

TEST(SessionSettings, EachBudgetReadsItsOwnVariable) {
  const SessionSettings s = SessionSettings::read(fake_env({
      {"ZORBEL_ADJACENCY_BUDGET_MIB", "18446744073709551615"},
      {"ZORBEL_NODE_CACHE_BUDGET_MIB", "+1"},
      {"ZORBEL_SST_CACHE_BUDGET_MIB", "2"},
  }));
  EXPECT_EQ(s.adjacency_budget_bytes, kMax);
  EXPECT_EQ(s.node_cache_budget_bytes, kMiB);
  EXPECT_EQ(s.sst_cache_budget_bytes, 2 * kMiB);

  const SessionSettings d = SessionSettings::read(
      fake_env({{"ZORBEL_ADJACENCY_BUDGET_MIB", "18446744073709551616"}}));
  EXPECT_EQ(d.adjacency_budget_bytes, 512 * kMiB);
}

TEST(SessionSettings, SnapshotEveryIsAPlainNumber) {
  struct Case {
    std::string value;
    uint64_t every;
  };
  const Case cases[] = {
      {"3", 3}, {"+3", 3}, {"0", 0}, {"-3", 0}, {"3x", 0}, {"", 0},
      {"18446744073709551615", kMax}, {"18446744073709551616", 0},
  };
  for (const Case& c : cases) {
    const SessionSettings s =
        SessionSettings::read(fake_env({{"ZORBEL_MEMTABLE_SNAPSHOT_EVERY", c.value}}));
    EXPECT_EQ(s.memtable_snapshot_every, c.every) << "'" << c.value << "'";
  }
}

TEST(SessionSettings, ReadsTheProcessEnvironment) {
  ::setenv("ZORBEL_MEMTABLE_SNAPSHOT_EVERY", "+7", 1);
  ::setenv("ZORBEL_NODE_CACHE", "0", 1);
  const SessionSettings s = SessionSettings::from_process_env();
  ::unsetenv("ZORBEL_MEMTABLE_SNAPSHOT_EVERY");
  ::unsetenv("ZORBEL_NODE_CACHE");
  EXPECT_EQ(s.memtable_snapshot_every, 7u);
  EXPECT_FALSE(s.node_cache);
}

TEST(ThreadPool, RunsTasksConcurrentlyAndReturnsResults) {
  ThreadPool pool(2);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // Both tasks wait on the same gate: they can only finish if they run at once.
  auto a = pool.submit([open] { open.wait(); return 1; });
  auto b = pool.submit([&gate] { gate.set_value(); return 2; });
  EXPECT_EQ(a.get() + b.get(), 3);
}

}  // namespace
}  // namespace zorbel
