// The scalar functions a query may call, and reading a node id from a value.
#pragma once

#include <string_view>

#include "core/node_id.h"
#include "query/exec/values/errors.h"
#include "query/exec/values/value.h"

namespace zorbel {

// Calls the function `name` (already lower-cased) on the evaluated
// arguments. The set of names is closed: id, abs, type, keys, size, length,
// head, last, tail, trim, labels, vector, tolower, toupper, tofloat,
// coalesce, tostring, tointeger, properties and the internal __path and
// __label_eq. Errors carry `span`, the call's.
EvalResult<RuntimeValue> call_function(std::string_view name, ValueList args, Span span);

// A Node's id, or a UUID text (32 digits, hyphenated, braced or after
// "urn:uuid:") read as one; anything else fails with `span`.
EvalResult<NodeId> node_id_from_value(const RuntimeValue& value, Span span);

}  // namespace zorbel
