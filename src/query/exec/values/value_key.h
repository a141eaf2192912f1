// value_key: the canonical key text of a runtime value. Grouping, DISTINCT
// and the hash joins treat two values as the same exactly when their key
// texts are equal.
#pragma once

#include <optional>
#include <string>

#include "query/exec/values/value.h"

namespace zorbel {

// "<null>", "true", "i:5", "f:1.5000000000", "s:text", "[i:1,i:2]",
// "{a:i:1}", "n:<uuid>", "r:TYPE:<src>-><dst>", "d:3", "dt:4", "b:<len>",
// "v:<len>", "p:[...]".
std::string value_key(const RuntimeValue& value);

// The key of `=` for hash tables: two values that `=` finds equal have equal
// keys (equal keys still need that test: large integers share the key of the
// float they round to, and a NaN inside a list equals nothing). Nothing for a
// value that `=` finds equal to no value (Null, NaN, bytes, vectors, paths).
std::optional<std::string> equality_key(const RuntimeValue& value);
void append_value_key(std::string& out, const RuntimeValue& value);

}  // namespace zorbel
