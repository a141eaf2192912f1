/*
 * Drives the rewrite passes over a plan towards a fixed point and reads the environment switches
 * that steer them. The shorter overloads of the entry point fill in the options and a round
 * counter and end in the last one, which holds the loop. Each round works on a clone, so its
 * result can be compared with the plan it started from. Switch text is checked as UTF-8, trimmed
 * at both ends and lowered before it is matched.
 */
#include "query/optimize/optimizer.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "core/utf8.h"
#include "query/optimize/closing_hops.h"
#include "query/optimize/decorrelation.h"
#include "query/optimize/hash_join.h"
#include "query/optimize/multiway_join.h"
#include "query/optimize/normalize.h"
#include "query/optimize/plan_walk.h"
#include "query/optimize/pushdown.h"
#include "query/optimize/required_properties.h"

namespace zorbel::plan {

namespace {

// The length of the Unicode White_Space character starting at `s[i]`, or 0.
size_t white_space_at(std::string_view s, size_t i) {
  // Reads zero past the end, so a sequence cut short by the end of the text matches nothing.
  const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : 0; };
  const uint8_t c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    const uint8_t d = b(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Whether the text ends with a White_Space character; its length.
size_t white_space_before(std::string_view s, size_t end) {
  // Tries each length, since the start of the last character is unknown: for a trailing E3 80 80,
  // lengths 1 and 2 begin on 80 and give 0, and length 3 matches.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (white_space_at(s.substr(0, end), end - len) == len) return len;
  }
  return 0;
}

}  // namespace

bool switch_on(std::optional<std::string_view> value) {
  if (!value || !is_valid_utf8(*value)) return false;
  std::string_view s = *value;
  while (!s.empty()) {
    const size_t n = white_space_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const size_t n = white_space_before(s, s.size());
    if (n == 0) break;
    s.remove_suffix(n);
  }
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

bool env_switch_on(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  return switch_on(std::string_view(value));
}

bool factorize_enabled() { return env_switch_on("ZORBEL_FACTORIZE"); }

LogicalPlan optimize(LogicalPlan plan, const StatisticsCatalog& catalog) {
  int rounds = 0;
  return optimize(std::move(plan), catalog, rounds);
}

OptimizeOptions optimize_options_from_env() {
  OptimizeOptions options;
  options.multiway_join = env_switch_on("ZORBEL_WCOJ") && factorize_enabled();
  return options;
}

LogicalPlan optimize(LogicalPlan plan, const StatisticsCatalog& catalog, int& rounds) {
  return optimize(std::move(plan), catalog, optimize_options_from_env(), rounds);
}

LogicalPlan optimize(LogicalPlan plan, const StatisticsCatalog& catalog, const OptimizeOptions& options,
                     int& rounds) {
  LogicalPlan previous = rewrite_edge_type_count(std::move(plan));
  for (rounds = 1;; ++rounds) {
    LogicalPlan p = previous.clone();
    p = rewrite_property_lookup(std::move(p), catalog);
    p = push_down_predicates(std::move(p), {});
    p = normalize_filters(std::move(p));
    p = orient_closing_hops(std::move(p));
    // These three change only plans that hold the operators they rewrite;
    // any other plan they would rebuild exactly as it is.
    if (holds_any<CrossProduct>(p)) p = introduce_hash_joins(std::move(p), catalog);
    if (holds_any<SemiApply>(p)) p = decorrelation::decorrelate(std::move(p), catalog);
    // Tested on the plan as it now stands, so hash joins introduced earlier in this round are
    // ordered in it too.
    if (holds_any<HashJoin>(p)) p = order_hash_join_inputs(std::move(p), catalog);
    if (options.multiway_join) p = multiway_join::rewrite(std::move(p));
    {
      // Gathered after the other passes, so that the properties are those the rewritten operators
      // need.
      RequiredProperties required;
      collect_required_properties(p, required);
      p = push_down_properties(std::move(p), required);
    }
    // A plan that no pass changes returns with `rounds` at 1; one that settles in the first round
    // needs a second to show it. At the limit the plan is returned even if it still changed.
    if (p == previous || rounds == kMaxOptimizeRounds) return p;
    previous = std::move(p);
  }
}

}  // namespace zorbel::plan
