// Ordering, equality and the operators of the query engine over runtime
// values. Everything here is a pure function of its operands.
#pragma once

#include <cstddef>
#include <string_view>

#include "query/exec/values/errors.h"
#include "query/exec/values/value.h"
#include "query/parser/ast.h"
#include "storage/sst/predicate.h"  // Ordering

namespace zorbel {

// The largest text and list that `+` builds. Repeated doubling (s + s in a
// chain of WITH clauses) would otherwise exhaust memory.
inline constexpr std::size_t kMaxConcatTextBytes = std::size_t{1} << 28;
inline constexpr std::size_t kMaxConcatListLength = std::size_t{1} << 24;

// The ordering of comparisons, ORDER BY, BETWEEN, min and max. Null on either
// side, and any pair of kinds that has no order, is Incomparable. Integers
// and floats compare numerically (NaN is incomparable), texts by bytes, dates
// and datetimes among themselves.
Ordering compare_values(const RuntimeValue& left, const RuntimeValue& right);

// The equality of `=`, `<>`, IN and the simple CASE. Null, Bytes, Vector and
// Path equal nothing; numbers mix; lists compare their elements and maps
// their values by structural identity; nodes by id, relationships by key.
bool values_equal(const RuntimeValue& left, const RuntimeValue& right);

// Structural identity: same kind and equal payloads (floats by IEEE
// equality, so NaN is not identical to itself; Null is identical to Null).
bool values_identical(const RuntimeValue& left, const RuntimeValue& right);
bool maps_identical(const ValueMap& left, const ValueMap& right);

// A binary operator on two evaluated operands; errors carry `span`.
EvalResult<RuntimeValue> apply_binary_op(BinaryOp op, const RuntimeValue& left,
                                         const RuntimeValue& right, Span span);

// The three-valued AND of two operands (anything but a Bool is unknown).
RuntimeValue three_valued_and(const RuntimeValue& left, const RuntimeValue& right);

// `element IN list`: Bool, or Null when the element is Null, the list is not
// a list, or no entry matched and one was Null.
RuntimeValue eval_in_list(const RuntimeValue& element, const RuntimeValue& list);

// Whether `needle` occurs in `hay` (bytes), in time linear in their sizes.
bool contains_bytes(std::string_view hay, std::string_view needle);

// STARTS WITH, ENDS WITH, CONTAINS (byte-wise); Null unless both are texts.
RuntimeValue string_predicate(StringOp op, const RuntimeValue& left, const RuntimeValue& right);

}  // namespace zorbel
