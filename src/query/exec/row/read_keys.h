// Which properties of a variable an expression reads.
#pragma once

#include <set>
#include <string>

#include "query/parser/ast.h"

namespace zorbel {

// Adds to `keys` the properties of `variable` that `expr` reads as
// `variable.key`. False when it may read the variable in another way: as a
// value of its own, or inside a form not looked into (comprehensions,
// pattern predicates).
bool property_keys_read(const Expr& expr, const std::string& variable, std::set<std::string>& keys);

}  // namespace zorbel
