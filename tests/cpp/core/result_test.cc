/*
 * Checks that Result holds a value, an error or a move-only object, and that a callee's error
 * reaches the caller.
 */
#include "core/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zorbel {
namespace {

Result<int, std::string> Half(int x) {
  if (x % 2) return Err(std::string("odd"));
  return x / 2;
}

Result<int, std::string> Quarter(int x) {
  ZORBEL_ASSIGN_OR_RETURN(int h, Half(x));
  return Half(h);
}

Status<std::string> Check(int x) {
  ZORBEL_TRY(Half(x));
  return Ok();
}

TEST(Result, ValuesErrorsAndPropagation) {
  EXPECT_EQ(*Quarter(8), 2);
  // Half(6) gives 3, so the first step passes and the odd 3 fails in the second.
  EXPECT_EQ(Quarter(6).error(), "odd");
  EXPECT_TRUE(Check(2).ok());
  EXPECT_FALSE(Check(3).ok());
  Result<std::unique_ptr<int>, std::string> owned = std::make_unique<int>(7);
  EXPECT_EQ(**owned, 7);
}

}  // namespace
}  // namespace zorbel
