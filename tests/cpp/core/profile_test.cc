/*
 * Checks the profiling table: recording by name, counting through registered events, and timing
 * spans that obey a switch. The tests work on shared state reached through free functions, so they
 * use entry names of their own and restore the switch through a scoped guard. Saturation is
 * reached by planting an entry close to its limit.
 */
#include "core/profile.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zorbel {
namespace {

// Forces the switch for one test and puts back what it was.
class ProfileSwitch {
 public:
  // The old state is read in the initializer, before the body changes the switch; the destructor
  // needs it to undo the change.
  explicit ProfileSwitch(bool on) : was_(profile::enabled()) { profile::detail::set_enabled_for_testing(on); }
  ~ProfileSwitch() { profile::detail::set_enabled_for_testing(was_); }

 private:
  bool was_;
};

TEST(Profile, SwitchIsOnOnlyForExactlyOne) {
  EXPECT_TRUE(profile::detail::switch_from_value("1"));
  // Near misses: there is no trimming, no prefix match and no reading of other words for true.
  for (const char* v : {"0", "true", "yes", " 1", "1 ", "11", "10", "", "on"}) {
    EXPECT_FALSE(profile::detail::switch_from_value(v)) << v;
  }
  EXPECT_FALSE(profile::detail::switch_from_value(nullptr));
}

// The switch governs spans; a direct record counts even while it is off.
TEST(Profile, EventsCountWithZeroDurationWhateverTheSwitch) {
  ProfileSwitch off(false);
  profile::record("ProfileTest::event.hit", 0);
  profile::record("ProfileTest::event.hit", 0);
  auto e = profile::lookup("ProfileTest::event.hit");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->count, 2u);
  EXPECT_EQ(e->total_ns, 0u);
}

// A registered event counts without the table's lock; its counts add to
// those recorded by name, from any thread.
TEST(Profile, RegisteredEventsAddToTheirEntry) {
  ProfileSwitch off(false);
  EXPECT_FALSE(profile::lookup("ProfileTest::fast.hit"));
  profile::Event hit("ProfileTest::fast.hit");
  // Registering alone creates no visible entry; that takes a first count.
  EXPECT_FALSE(profile::lookup("ProfileTest::fast.hit"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) hit.count();
    });
  }
  for (auto& th : threads) th.join();
  profile::record("ProfileTest::fast.hit", 0);
  profile::Event same("ProfileTest::fast.hit");
  same.count();
  auto e = profile::lookup("ProfileTest::fast.hit");
  ASSERT_TRUE(e);
  // Four threads of 1000 counts, one record by name and one count through a second event of the
  // same name make 4002.
  EXPECT_EQ(e->count, 4002u);
  EXPECT_EQ(e->total_ns, 0u);
  // The pair is total time, then count. Starting one below the maximum, the second count would
  // wrap to 0 if the counter did not stop.
  profile::detail::set_entry_for_testing("ProfileTest::fast.hit", {0, UINT64_MAX - 1});
  hit.count();
  hit.count();
  EXPECT_EQ(profile::lookup("ProfileTest::fast.hit")->count, UINT64_MAX);
}

TEST(Profile, SpansRecordOnlyWhenOn) {
  {
    // Declared before the span, so the span is destroyed while the switch is still off.
    ProfileSwitch off(false);
    profile::ProfileSpan span("ProfileTest::off_span");
  }
  EXPECT_FALSE(profile::lookup("ProfileTest::off_span"));

  ProfileSwitch on(true);
  { profile::ProfileSpan span("ProfileTest::span"); }
  auto once = profile::lookup("ProfileTest::span");
  ASSERT_TRUE(once);
  EXPECT_EQ(once->count, 1u);
  EXPECT_LT(once->total_ns, static_cast<profile::u128>(1'000'000'000));

  // The same name text from another call site, held in a different buffer,
  // adds to the same entry.
  static const char kOther[] = "ProfileTest::span";
  {
    // The size without the terminating null, so that the text equals the earlier name.
    profile::ProfileSpan span(std::string_view(kOther, sizeof kOther - 1));
    span.finish();
    span.finish();  // only once
  }
  EXPECT_EQ(profile::lookup("ProfileTest::span")->count, 2u);
}

TEST(Profile, CountersSaturate) {
  const profile::u128 max_total = ~static_cast<profile::u128>(0);
  profile::detail::set_entry_for_testing("ProfileTest::full", {100, UINT64_MAX});
  profile::record("ProfileTest::full", 5);
  auto e = profile::lookup("ProfileTest::full");
  EXPECT_EQ(e->count, UINT64_MAX);
  EXPECT_EQ(e->total_ns, 105u);

  // The sum would pass the 128-bit maximum and wrap to 5; the total stops at the maximum while the
  // count still goes up to 2.
  profile::record("ProfileTest::long", max_total - 1);
  profile::record("ProfileTest::long", 7);
  e = profile::lookup("ProfileTest::long");
  EXPECT_EQ(e->count, 2u);
  EXPECT_TRUE(e->total_ns == max_total);
}

}  // namespace
}  // namespace zorbel
