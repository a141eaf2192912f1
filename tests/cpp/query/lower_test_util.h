// Helpers of the lowering tests: parse and lower a query text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "query/parser/grammar.h"
#include "query/parser/printer.h"
#include "query/plan/logical_plan.h"
#include "query/plan/lower.h"

namespace zorbel::plan::testing {

// Parses `text` (which must parse) and lowers it.
inline Result<LogicalPlan, LowerError> lower_text(std::string_view text) {
  auto parsed = parse_query(text);
  if (!parsed.ok()) {
    ADD_FAILURE() << "parse failed: " << parse_failure_text(parsed.error());
    return Err(LowerError(LowerErrorKind::InvalidPattern, "parse failed", Span{}));
  }
  return lower_union_query(*parsed);
}

// The text form of the lowered plan, or the failure text of lowering.
inline std::string plan_of(std::string_view text) {
  auto plan = lower_text(text);
  if (!plan.ok()) return lower_failure_text(plan.error());
  return plan_to_text(*plan);
}

// One lowering case: a query and its plan text, or its failure text.
struct Case {
  const char* query;
  const char* expected;
};

inline void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(plan_of(c.query), c.expected) << c.query;
}

}  // namespace zorbel::plan::testing
