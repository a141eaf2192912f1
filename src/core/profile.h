// The profiling recorder: per span name, how often an operation ran and how
// long it took in total, in one table per process.
//
// Timing is on only when ZORBEL_PROFILE_DUMP is exactly "1" (read once per
// process); with it off a span costs one read of a cached flag. Span names are
// static texts such as "Snapshot::lookup_node"; events add a suffix
// ("Snapshot::lookup_node.l1_hit") and are recorded with
// profile::record(name, 0), which counts whatever the switch says.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zorbel::profile {

using u128 = unsigned __int128;

struct Entry {
  u128 total_ns = 0;   // saturates at 2^128 - 1
  uint64_t count = 0;  // saturates at 2^64 - 1
};

// Whether profiling is on (ZORBEL_PROFILE_DUMP is exactly "1").
bool enabled();

// Adds one recording of `nanoseconds` under `name`, whatever the switch
// says. `name` must outlive the process's use of the table (a literal).
void record(std::string_view name, u128 nanoseconds);

// The entry recorded under `name`, if any.
std::optional<Entry> lookup(std::string_view name);

// An event counted on a hot path: the name is registered once, and each
// count() is one relaxed atomic add, with no lock. The counts show in the
// entry of the name as recordings of 0 ns, like record(name, 0). Meant as a
// function-local static: `static profile::Event hit("X.hit"); hit.count();`
class Event {
 public:
  explicit Event(std::string_view name);
  void count() { counter_->fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t>* counter_;
};

// A scope guard timing its scope under a name when profiling is on.
class ProfileSpan {
 public:
  explicit ProfileSpan(std::string_view name) : name_(name) {
    if (enabled()) start_ = std::chrono::steady_clock::now();
  }
  ~ProfileSpan() { finish(); }
  ProfileSpan(const ProfileSpan&) = delete;
  ProfileSpan& operator=(const ProfileSpan&) = delete;

  // Records the elapsed time (once); later calls do nothing.
  void finish();

 private:
  std::string_view name_;
  std::optional<std::chrono::steady_clock::time_point> start_;
};

namespace detail {
// How a value of ZORBEL_PROFILE_DUMP sets the switch (nullptr: unset).
bool switch_from_value(const char* value);
// Test hooks: force the switch, and overwrite an entry.
void set_enabled_for_testing(bool on);
void set_entry_for_testing(std::string_view name, Entry entry);
}  // namespace detail

}  // namespace zorbel::profile
