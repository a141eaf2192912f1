// Node ids and the property-name rule.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace zorbel {

// A node identifier: the 16 bytes of a UUID in text order. Ids order as
// their bytes, unsigned, first byte first, which is also the order of their
// text forms.
class NodeId {
 public:
  static constexpr size_t kSize = 16;
  using Bytes = std::array<uint8_t, kSize>;

  constexpr NodeId() : bytes_{} {}  // the all-zero id
  constexpr explicit NodeId(const Bytes& bytes) : bytes_(bytes) {}
  // Reads 16 bytes from p.
  static NodeId from_bytes(const uint8_t* p);

  const Bytes& bytes() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }

  // The lowercase hyphenated form: 8-4-4-4-12 hexadecimal digits.
  std::string to_string() const;
  // The length of the hyphenated form.
  static constexpr size_t kTextSize = 36;
  // Appends the hyphenated form to out.
  void append_to(std::string& out) const;
  // Writes the hyphenated form to out[0, kTextSize).
  void write_to(char* out) const;
  // "NodeId(" + to_string() + ")".
  std::string debug_string() const;

  // Unsigned big-endian order of the 16 bytes, compared 8 bytes at a time.
  friend std::strong_ordering operator<=>(const NodeId& a, const NodeId& b) {
    const uint64_t a0 = a.be64(0), b0 = b.be64(0);
    if (a0 != b0) return a0 <=> b0;
    return a.be64(8) <=> b.be64(8);
  }
  // Two 8-byte loads a side, not a call to memcmp.
  friend bool operator==(const NodeId& a, const NodeId& b) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.bytes_.data(), 8);
    std::memcpy(&a1, a.bytes_.data() + 8, 8);
    std::memcpy(&b0, b.bytes_.data(), 8);
    std::memcpy(&b1, b.bytes_.data() + 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }

 private:
  // The 8 bytes at `at` as a big-endian number: one load and a byte swap.
  uint64_t be64(size_t at) const {
    uint64_t v;
    std::memcpy(&v, bytes_.data() + at, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }

  Bytes bytes_;
};

// A 64-bit finalizer: every bit of `x` reaches every bit of the result, so
// that tables indexing by the low bits spread keys that differ anywhere.
inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Hash of a node id for hash tables: both halves of the id mixed, so ids
// that differ only in their leading or only in their trailing bytes (time
// ordered ids, ids made from counters) still spread over every bit.
struct NodeIdHash {
  std::size_t operator()(const NodeId& id) const {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, id.data(), 8);
    std::memcpy(&b, id.data() + 8, 8);
    return static_cast<std::size_t>(mix64(a ^ mix64(b)));
  }
};

// Why a text is not a UUID; `reason` is one of
//   "invalid character: found `C` at P"
//   "invalid length: expected length 32 for simple format, found N"
//   "invalid group count: expected 5, found N"
//   "invalid group length in group G: expected E, found N"
struct NodeIdParseError {
  std::string reason;
  friend bool operator==(const NodeIdParseError&, const NodeIdParseError&) = default;
};

// Parses a UUID text in one of four forms, hexadecimal digits of either case:
// 32 digits; the hyphenated 8-4-4-4-12 form; that form between "{" and "}";
// that form after "urn:uuid:". Nothing is trimmed.
Result<NodeId, NodeIdParseError> parse_node_id(std::string_view text);

// A fresh time-ordered (version 7) UUID: 48 bits of Unix milliseconds, then
// a counter that keeps ids of one thread increasing within a millisecond, then
// random bits.
NodeId new_uuid_v7();

// Checks a property name against the reserved names: it must be non-empty,
// must not start with "__" or "prop_" and must not be "lsn", "tombstone" or
// "node_id". Fails with a CoreError of kind Schema.
Status<CoreError> validate_property_name(std::string_view name);

}  // namespace zorbel
