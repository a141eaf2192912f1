// HllSketch: a HyperLogLog sketch of the distinct values of one property
// column, serialised as "HLL+" bytes into the column's statistics.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/schema.h"

namespace arrow {
class RecordBatch;
}

namespace zorbel {

class HllSketch {
 public:
  static constexpr uint8_t kMinPrecision = 4;
  static constexpr uint8_t kMaxPrecision = 18;
  // The precision node files sketch their columns with (1024 registers).
  static constexpr uint8_t kDefaultPrecision = 10;

  // All 2^precision registers zero. precision must lie in [4, 18].
  explicit HllSketch(uint8_t precision = kDefaultPrecision);

  uint8_t precision() const { return precision_; }
  const std::vector<uint8_t>& registers() const { return registers_; }
  bool is_empty() const;

  // Folds one 64-bit hash into the registers.
  void add_hash(uint64_t h);
  // Registers become the pairwise maximum; both sketches must share a precision.
  void merge(const HllSketch& other);

  // Estimated number of distinct hashes folded in.
  double estimate() const;

  // Folds every non-null value of each sketched column of a node batch into
  // its sketch. Sketches are keyed by column name ("prop_" + property name);
  // properties without a sketch or column, vector and JSON properties, and
  // columns of an unexpected array type are skipped.
  static void update_from_batch(std::map<std::string, HllSketch, std::less<>>& sketches,
                                std::span<const PropertyDef> properties, const arrow::RecordBatch& batch);

  // "HLL+", version 1, precision, two zero bytes, then the registers.
  std::string encode() const;
  static StorageResult<HllSketch> decode(std::span<const uint8_t> bytes);
  static StorageResult<HllSketch> decode(std::string_view bytes);

 private:
  HllSketch(uint8_t precision, std::vector<uint8_t> registers)
      : precision_(precision), registers_(std::move(registers)) {}

  uint8_t precision_;
  std::vector<uint8_t> registers_;
};

// The hashes of single column values as sketches fold them: XXH3-64 of the
// value's little-endian bytes, NaN canonicalised, strings as their bytes.
uint64_t hll_hash_bool(bool v);
uint64_t hll_hash_i32(int32_t v);
uint64_t hll_hash_i64(int64_t v);
uint64_t hll_hash_f32(float v);
uint64_t hll_hash_f64(double v);
uint64_t hll_hash_bytes(std::string_view v);

}  // namespace zorbel
