// StatScalar: a typed statistic value (a column minimum or maximum of a
// sorted file, and the constant of a property predicate).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zorbel {

class StatScalar {
 public:
  // The variant order; the names are those of the matching DataType variants.
  enum class Kind : uint8_t {
    Bool = 0,
    Int32 = 1,
    Int64 = 2,
    Float32 = 3,
    Float64 = 4,
    Utf8 = 5,
    LargeUtf8 = 6,
    Binary = 7,
    Date32 = 8,
    TimestampMicrosUtc = 9,
  };
  static constexpr size_t kKindCount = 10;

  // Payloads by kind: the variant index is the Kind.
  using Value = std::variant<bool, int32_t, int64_t, float, double, std::string, std::string,
                             std::vector<uint8_t>, int32_t, int64_t>;

  static StatScalar boolean(bool v) { return StatScalar(Value(std::in_place_index<0>, v)); }
  static StatScalar int32(int32_t v) { return StatScalar(Value(std::in_place_index<1>, v)); }
  static StatScalar int64(int64_t v) { return StatScalar(Value(std::in_place_index<2>, v)); }
  static StatScalar float32(float v) { return StatScalar(Value(std::in_place_index<3>, v)); }
  static StatScalar float64(double v) { return StatScalar(Value(std::in_place_index<4>, v)); }
  static StatScalar utf8(std::string v) { return StatScalar(Value(std::in_place_index<5>, std::move(v))); }
  static StatScalar large_utf8(std::string v) {
    return StatScalar(Value(std::in_place_index<6>, std::move(v)));
  }
  static StatScalar binary(std::vector<uint8_t> v) {
    return StatScalar(Value(std::in_place_index<7>, std::move(v)));
  }
  static StatScalar date32(int32_t days) { return StatScalar(Value(std::in_place_index<8>, days)); }
  static StatScalar timestamp_micros_utc(int64_t micros) {
    return StatScalar(Value(std::in_place_index<9>, micros));
  }

  explicit StatScalar(Value v) : value_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }

  // Payload accessors; each requires the matching kind.
  bool as_bool() const { return std::get<0>(value_); }
  int32_t as_int32() const { return std::get<1>(value_); }
  int64_t as_int64() const { return std::get<2>(value_); }
  float as_float32() const { return std::get<3>(value_); }
  double as_float64() const { return std::get<4>(value_); }
  // The text of a Utf8 or LargeUtf8 value.
  const std::string& as_text() const {
    return kind() == Kind::Utf8 ? std::get<5>(value_) : std::get<6>(value_);
  }
  const std::vector<uint8_t>& as_binary() const { return std::get<7>(value_); }
  int32_t as_date32() const { return std::get<8>(value_); }
  int64_t as_timestamp_micros() const { return std::get<9>(value_); }

  // True when a and b are of the same kind and a is strictly smaller: false
  // before true; integers signed; floats by IEEE less-than (false with NaN);
  // texts and byte strings by unsigned bytes, a proper prefix first.
  static bool less_than(const StatScalar& a, const StatScalar& b);

  // The variant's name ("Bool", "Int32", ...).
  static const char* kind_name(Kind k);

  friend bool operator==(const StatScalar&, const StatScalar&) = default;

 private:
  Value value_;
};

}  // namespace zorbel
