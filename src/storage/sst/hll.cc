/*
 * Estimates how many distinct values a column holds, using a HyperLogLog sketch of one byte per
 * register. The hll_hash functions turn a value into 64 bits, add_hash keeps the highest rank seen
 * per register, and estimate reads the count from how the ranks are spread. Sketches of equal
 * precision can be merged, and encode and decode carry them to and from bytes. The hash functions
 * and the byte layout are part of the stored format: changing either makes older sketches
 * incompatible with new ones.
 */
#include "storage/sst/hll.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>

#include <arrow/api.h>

#include "core/xxh3.h"

namespace zorbel {

namespace {
constexpr char kMagic[4] = {'H', 'L', 'L', '+'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderLen = 8;

// sigma and tau of the improved raw estimator (Ertl, "New cardinality
// estimation algorithms for HyperLogLog sketches"): they replace the
// linear-counting switch and the bias tables of the classic estimator.
double sigma(double x) {
  // The series diverges at 1, which means every register is zero; infinity makes estimate return 0
  // for an empty sketch.
  if (x == 1.0) return std::numeric_limits<double>::infinity();
  double y = 1.0;
  double z = x;
  for (;;) {
    x *= x;
    double z_old = z;
    z += x * y;
    y += y;
    // Stops once a term is too small to change the double. For x = 0.5 the sums run 0.5, 0.75,
    // 0.875, 0.890625 and soon settle.
    if (z == z_old) return z;
  }
}

double tau(double x) {
  // An argument of 1 means no register holds the top rank, so there is nothing to correct for.
  if (x == 0.0 || x == 1.0) return 0.0;
  double y = 1.0;
  double z = 1.0 - x;
  for (;;) {
    x = std::sqrt(x);
    double z_old = z;
    y *= 0.5;
    z -= (1.0 - x) * (1.0 - x) * y;
    if (z == z_old) return z / 3.0;
  }
}
}  // namespace

HllSketch::HllSketch(uint8_t precision)
    : precision_(precision), registers_(size_t{1} << precision, 0) {
  assert(precision >= kMinPrecision && precision <= kMaxPrecision);
}

bool HllSketch::is_empty() const {
  return std::all_of(registers_.begin(), registers_.end(), [](uint8_t r) { return r == 0; });
}

// The top p bits pick the register and the other 64 - p bits give the rank, the position of their
// first set bit counted from 1. With p = 14 and remaining bits starting 001, countl_zero gives 16,
// because the 14 cleared bits count too, and the rank is 16 - 14 + 1 = 3. If the remaining bits
// are all zero the rank is 65 - p, one above what any other value reaches.
void HllSketch::add_hash(uint64_t h) {
  const unsigned p = precision_;
  const size_t index = static_cast<size_t>(h >> (64 - p));
  const uint64_t w = h & ((uint64_t{1} << (64 - p)) - 1);
  const uint8_t rank =
      w == 0 ? static_cast<uint8_t>(65 - p) : static_cast<uint8_t>(std::countl_zero(w) - p + 1);
  registers_[index] = std::max(registers_[index], rank);
}

// Taking the larger rank gives the registers that adding both sets of hashes to one sketch would
// have given, so merging the same sketch twice changes nothing. The precisions must match because
// register index and rank both depend on them.
void HllSketch::merge(const HllSketch& other) {
  assert(other.precision_ == precision_);
  for (size_t i = 0; i < registers_.size(); ++i) {
    registers_[i] = std::max(registers_[i], other.registers_[i]);
  }
}

double HllSketch::estimate() const {
  const unsigned q = 64 - precision_;  // ranks run from 0 to q + 1
  const double m = static_cast<double>(registers_.size());
  std::vector<double> counts(q + 2, 0.0);
  // decode does not check register values, so a rank above q + 1 is counted as q + 1 to keep the
  // index in bounds.
  for (uint8_t r : registers_) counts[std::min<unsigned>(r, q + 1)] += 1.0;
  double z = m * tau(1.0 - counts[q + 1] / m);
  // Running from q down to 1 halves counts[k] k times in all, giving it the weight 2^-k. With 16
  // registers and a single hash of rank 1, z ends near 179.0 and the estimate is about 1.03.
  for (unsigned k = q; k >= 1; --k) z = 0.5 * (z + counts[k]);
  z += m * sigma(counts[0] / m);
  const double alpha_inf = 0.5 / std::log(2.0);
  return alpha_inf * m * m / z;
}

std::string HllSketch::encode() const {
  std::string out;
  out.reserve(kHeaderLen + registers_.size());
  out.append(kMagic, 4);
  out.push_back(static_cast<char>(kVersion));
  out.push_back(static_cast<char>(precision_));
  // Two zero bytes fill the header up to kHeaderLen; decode does not look at them.
  out.append(2, '\0');
  out.append(reinterpret_cast<const char*>(registers_.data()), registers_.size());
  return out;
}

StorageResult<HllSketch> HllSketch::decode(std::string_view bytes) {
  return decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The order of the checks matters: the length first, so that the header bytes can be read, and the
// precision before it is used as a shift. Precision 14, for example, calls for 16384 registers and
// 16392 bytes in total.
StorageResult<HllSketch> HllSketch::decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderLen) {
    return Err(StorageError::invariant("HLL sketch too short: " + std::to_string(bytes.size()) + " bytes"));
  }
  if (std::memcmp(bytes.data(), kMagic, 4) != 0) {
    return Err(StorageError::invariant("HLL sketch has invalid magic"));
  }
  if (bytes[4] != kVersion) {
    return Err(StorageError::invariant("HLL sketch unsupported version " + std::to_string(bytes[4])));
  }
  const uint8_t p = bytes[5];
  if (p < kMinPrecision || p > kMaxPrecision) {
    return Err(StorageError::invariant("HLL sketch precision " + std::to_string(p) + " out of range"));
  }
  const size_t want = size_t{1} << p;
  if (bytes.size() - kHeaderLen != want) {
    return Err(StorageError::invariant("HLL sketch register count mismatch: declared " +
                                       std::to_string(want) + " bytes, got " +
                                       std::to_string(bytes.size() - kHeaderLen)));
  }
  return HllSketch(p, std::vector<uint8_t>(bytes.begin() + kHeaderLen, bytes.end()));
}

namespace {

// The cast to ArrayT is unchecked, so the caller must have compared the array's type first. Nulls
// are skipped and do not count as a value.
template <typename ArrayT, typename F>
void fold(HllSketch& sketch, const arrow::Array& array, F hash) {
  const auto& a = static_cast<const ArrayT&>(array);
  for (int64_t i = 0; i < a.length(); ++i) {
    if (a.IsNull(i)) continue;
    sketch.add_hash(hash(a.GetView(i)));
  }
}

bool is_utc_micros(const arrow::DataType& t) {
  if (t.id() != arrow::Type::TIMESTAMP) return false;
  const auto& ts = static_cast<const arrow::TimestampType&>(t);
  return ts.unit() == arrow::TimeUnit::MICRO && ts.timezone() == "UTC";
}

}  // namespace

// Adds a batch's values to the sketches, which are keyed by column name. A property without a
// sketch, without a column in the batch or with a column of another Arrow type is passed over
// without an error, leaving its sketch as it was.
void HllSketch::update_from_batch(std::map<std::string, HllSketch, std::less<>>& sketches,
                                  std::span<const PropertyDef> properties, const arrow::RecordBatch& batch) {
  using K = DataType::Kind;
  for (const PropertyDef& def : properties) {
    const std::string column = "prop_" + def.name;
    auto it = sketches.find(column);
    if (it == sketches.end()) continue;
    const std::shared_ptr<arrow::Array> array = batch.GetColumnByName(column);
    if (!array) continue;
    HllSketch& s = it->second;
    const arrow::Type::type id = array->type_id();
    auto bytes_hash = [](std::string_view v) { return hll_hash_bytes(v); };
    switch (def.data_type.kind) {
      case K::Bool:
        if (id == arrow::Type::BOOL) fold<arrow::BooleanArray>(s, *array, hll_hash_bool);
        break;
      case K::Int32:
        if (id == arrow::Type::INT32) fold<arrow::Int32Array>(s, *array, hll_hash_i32);
        break;
      case K::Date32:
        if (id == arrow::Type::DATE32) fold<arrow::Date32Array>(s, *array, hll_hash_i32);
        break;
      case K::Int64:
        if (id == arrow::Type::INT64) fold<arrow::Int64Array>(s, *array, hll_hash_i64);
        break;
      case K::TimestampMicrosUtc:
        // The type id alone does not tell unit or time zone, and the raw integers compare only
        // when both agree.
        if (is_utc_micros(*array->type())) fold<arrow::TimestampArray>(s, *array, hll_hash_i64);
        break;
      case K::Float32:
        if (id == arrow::Type::FLOAT) fold<arrow::FloatArray>(s, *array, hll_hash_f32);
        break;
      case K::Float64:
        if (id == arrow::Type::DOUBLE) fold<arrow::DoubleArray>(s, *array, hll_hash_f64);
        break;
      case K::Utf8:
        if (id == arrow::Type::STRING) fold<arrow::StringArray>(s, *array, bytes_hash);
        break;
      case K::LargeUtf8:
        if (id == arrow::Type::LARGE_STRING) fold<arrow::LargeStringArray>(s, *array, bytes_hash);
        break;
      case K::Binary:
        if (id == arrow::Type::BINARY) fold<arrow::BinaryArray>(s, *array, bytes_hash);
        break;
      case K::FloatVector:
      case K::Json: break;
    }
  }
}

uint64_t hll_hash_bool(bool v) {
  const uint8_t b = v ? 1 : 0;
  return xxh3_64(&b, 1);
}

// The bytes are laid out lowest first by shifting, so 1 becomes 01 00 00 00 and the hash is the
// same whatever the machine's byte order.
uint64_t hll_hash_i32(int32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
  return xxh3_64(b, 4);
}

uint64_t hll_hash_i64(int64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  return xxh3_64(b, 8);
}

// All NaN patterns are folded into one so that they count as a single value. Other values go by
// their bits, so 0.0 and -0.0 count as two.
uint64_t hll_hash_f32(float v) {
  const uint32_t bits = std::isnan(v) ? 0x7FC00000u : std::bit_cast<uint32_t>(v);
  return hll_hash_i32(static_cast<int32_t>(bits));
}

uint64_t hll_hash_f64(double v) {
  const uint64_t bits = std::isnan(v) ? 0x7FF8000000000000ull : std::bit_cast<uint64_t>(v);
  return hll_hash_i64(static_cast<int64_t>(bits));
}

uint64_t hll_hash_bytes(std::string_view v) { return xxh3_64(v); }

}  // namespace zorbel
