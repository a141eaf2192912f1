// Lowering of any query that parses: it ends in a plan or a lowering error,
// never a crash; a plan equals its copy (unless it holds a NaN literal, which
// equals nothing) and has a text form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "query/parser/grammar.h"
#include "query/plan/logical_plan.h"
#include "query/plan/lower.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto query = zorbel::parse_query(text);
  if (!query.ok()) return 0;
  auto plan = zorbel::plan::lower_union_query(*query);
  if (!plan.ok()) {
    if (plan.error().message.empty()) __builtin_trap();
    return 0;
  }
  const std::string printed = zorbel::plan::plan_to_text(*plan);
  if (printed.empty()) __builtin_trap();
  const zorbel::plan::LogicalPlan copy = plan->clone();
  if (printed.find("NaN") == std::string::npos && !(copy == *plan)) __builtin_trap();
  if (zorbel::plan::plan_to_text(copy) != printed) __builtin_trap();
  return 0;
}
