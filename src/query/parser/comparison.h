// Which binary operators compare.
#pragma once

#include "query/parser/ast.h"

namespace zorbel {

// =, <>, <, >, <= and >=: the comparisons, which also chain (`a < b <= c`
// reads as `a < b AND b <= c`).
constexpr bool is_comparison(BinaryOp op) {
  switch (op) {
    case BinaryOp::Eq:
    case BinaryOp::Neq:
    case BinaryOp::Lt:
    case BinaryOp::Gt:
    case BinaryOp::Le:
    case BinaryOp::Ge: return true;
    default: return false;
  }
}

}  // namespace zorbel
