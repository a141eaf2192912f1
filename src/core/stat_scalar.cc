/*
 * Orders two typed statistic values of the same kind and names the kinds. The kind picks the
 * accessor, and the text and byte-string kinds share one byte-wise comparison.
 */
#include "core/stat_scalar.h"

#include <algorithm>
#include <cstring>

namespace zorbel {

namespace {

template <typename Bytes>
bool bytes_less(const Bytes& a, const Bytes& b) {
  const size_t n = std::min(a.size(), b.size());
  // An empty container may hand out a null data pointer, which memcmp must not receive even for
  // zero bytes; the lengths then decide alone.
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

}  // namespace

bool StatScalar::less_than(const StatScalar& a, const StatScalar& b) {
  // Values of different kinds are unordered, even when they share a payload type as Int32 and
  // Date32 do: both directions give false, so false does not imply greater or equal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Bool: return !a.as_bool() && b.as_bool();
    case Kind::Int32: return a.as_int32() < b.as_int32();
    case Kind::Int64: return a.as_int64() < b.as_int64();
    case Kind::Float32: return a.as_float32() < b.as_float32();
    case Kind::Float64: return a.as_float64() < b.as_float64();
    case Kind::Utf8:
    case Kind::LargeUtf8: return bytes_less(a.as_text(), b.as_text());
    case Kind::Binary: return bytes_less(a.as_binary(), b.as_binary());
    case Kind::Date32: return a.as_date32() < b.as_date32();
    case Kind::TimestampMicrosUtc: return a.as_timestamp_micros() < b.as_timestamp_micros();
  }
  return false;
}

const char* StatScalar::kind_name(Kind k) {
  switch (k) {
    case Kind::Bool: return "Bool";
    case Kind::Int32: return "Int32";
    case Kind::Int64: return "Int64";
    case Kind::Float32: return "Float32";
    case Kind::Float64: return "Float64";
    case Kind::Utf8: return "Utf8";
    case Kind::LargeUtf8: return "LargeUtf8";
    case Kind::Binary: return "Binary";
    case Kind::Date32: return "Date32";
    case Kind::TimestampMicrosUtc: return "TimestampMicrosUtc";
  }
  return "";
}

}  // namespace zorbel
