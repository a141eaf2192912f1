#include "core/profile.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace zorbel::profile {
namespace {

// The process-wide switch: unknown until first asked, then off or on.
enum : uint8_t { kUnknown = 0, kOff = 1, kOn = 2 };
std::atomic<uint8_t> g_switch{kUnknown};

struct Table {
  std::mutex mu;
  std::unordered_map<std::string_view, Entry> entries;
  // Counts of registered events, added to the entry of their name when it
  // is looked up; the counters are never freed (events hold pointers).
  std::unordered_map<std::string_view, std::unique_ptr<std::atomic<uint64_t>>> events;
};

// Created on first use and never destroyed, so spans that end during process
// exit still find it.
Table& table() {
  static Table* t = new Table();
  return *t;
}

constexpr u128 kMaxTotal = ~static_cast<u128>(0);

}  // namespace

namespace detail {

bool switch_from_value(const char* value) { return value != nullptr && value[0] == '1' && value[1] == '\0'; }

void set_enabled_for_testing(bool on) { g_switch.store(on ? kOn : kOff, std::memory_order_relaxed); }

void set_entry_for_testing(std::string_view name, Entry entry) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.entries[name] = entry;
  if (auto it = t.events.find(name); it != t.events.end()) it->second->store(0, std::memory_order_relaxed);
}

}  // namespace detail

bool enabled() {
  uint8_t s = g_switch.load(std::memory_order_relaxed);
  if (s == kUnknown) {
    s = detail::switch_from_value(std::getenv("ZORBEL_PROFILE_DUMP")) ? kOn : kOff;
    g_switch.store(s, std::memory_order_relaxed);
  }
  return s == kOn;
}

void record(std::string_view name, u128 nanoseconds) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  Entry& e = t.entries[name];
  if (e.count != UINT64_MAX) ++e.count;
  e.total_ns = (kMaxTotal - e.total_ns < nanoseconds) ? kMaxTotal : e.total_ns + nanoseconds;
}

std::optional<Entry> lookup(std::string_view name) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.entries.find(name);
  auto ev = t.events.find(name);
  const uint64_t events = ev == t.events.end() ? 0 : ev->second->load(std::memory_order_relaxed);
  if (it == t.entries.end() && events == 0) return std::nullopt;
  Entry e = it == t.entries.end() ? Entry{} : it->second;
  e.count = UINT64_MAX - e.count < events ? UINT64_MAX : e.count + events;
  return e;
}

Event::Event(std::string_view name) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto& slot = t.events[name];
  if (!slot) slot = std::make_unique<std::atomic<uint64_t>>(0);
  counter_ = slot.get();
}

void ProfileSpan::finish() {
  if (!start_) return;
  auto now = std::chrono::steady_clock::now();
  u128 ns = 0;
  if (now > *start_) {
    ns = static_cast<u128>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - *start_).count());
  }
  start_.reset();
  record(name_, ns);
}

}  // namespace zorbel::profile
