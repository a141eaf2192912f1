// Optimisation of every query that lowers, with an empty catalogue: it ends
// (at most eight rounds), never crashes, and its result has a text form and
// an estimate. Odd-sized inputs also run the multiway-join rewrite.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "query/cost/cardinality.h"
#include "query/cost/statistics.h"
#include "query/optimize/optimizer.h"
#include "query/parser/grammar.h"
#include "query/plan/logical_plan.h"
#include "query/plan/lower.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto query = zorbel::parse_query(text);
  if (!query.ok()) return 0;
  auto plan = zorbel::plan::lower_union_query(*query);
  if (!plan.ok()) return 0;
  const char* on = size % 2 == 1 ? "1" : "0";
  setenv("ZORBEL_WCOJ", on, 1);
  setenv("ZORBEL_FACTORIZE", on, 1);
  const zorbel::plan::StatisticsCatalog catalog;
  int rounds = 0;
  zorbel::plan::LogicalPlan optimized = zorbel::plan::optimize(std::move(*plan), catalog, rounds);
  if (rounds < 1 || rounds > zorbel::plan::kMaxOptimizeRounds) __builtin_trap();
  if (zorbel::plan::plan_to_text(optimized).empty()) __builtin_trap();
  (void)zorbel::plan::cardinality::estimate(optimized, catalog);
  return 0;
}
