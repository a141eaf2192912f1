#include "core/node_id.h"
#include "core/utf8.h"

#include <array>
#include <chrono>
#include <cstring>
#include <random>

namespace zorbel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The value of each byte as a hexadecimal digit, -1 for the others.
constexpr std::array<int8_t, 256> kDigitValue = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(hex_digit_value(static_cast<char>(c)));
  return t;
}();

// Where the two digits of each byte start: in the 32-digit form, and in the
// hyphenated 8-4-4-4-12 form.
constexpr uint8_t kSimpleStarts[NodeId::kSize] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30};
constexpr uint8_t kHyphenatedStarts[NodeId::kSize] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

// Reads 32 hexadecimal digits, with hyphens at offsets 8, 13, 18 and 23
// when `hyphenated`.
bool read_digits(std::string_view s, bool hyphenated, NodeId::Bytes& out) {
  if (hyphenated && (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')) return false;
  const uint8_t* starts = hyphenated ? kHyphenatedStarts : kSimpleStarts;
  int invalid = 0;  // negative once any digit is not one
  for (size_t i = 0; i < NodeId::kSize; ++i) {
    const int hi = kDigitValue[static_cast<uint8_t>(s[starts[i]])];
    const int lo = kDigitValue[static_cast<uint8_t>(s[starts[i] + 1])];
    invalid |= hi | lo;
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return invalid >= 0;
}

// Length of the UTF-8 sequence that starts with byte c (1 for stray bytes).
size_t utf8_sequence_length(unsigned char c) {
  if (c >= 0xF0 && c < 0xF8) return 4;
  if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
  if (c >= 0xC0) return 2;
  return 1;
}

// Finds the first fault of a text that did not parse.
NodeIdParseError explain(std::string_view text) {
  std::string_view inner = text;
  size_t offset = 0;
  bool simple = true;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    inner = text.substr(1, text.size() - 2);
    offset = 1;
    simple = false;
  } else if (text.substr(0, 9) == "urn:uuid:") {
    inner = text.substr(9);
    offset = 9;
    simple = false;
  }

  size_t hyphens = 0;
  for (size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c == '-') {
      ++hyphens;
    } else if (hex_digit_value(c) < 0) {
      size_t len = std::min(utf8_sequence_length(static_cast<unsigned char>(c)), inner.size() - i);
      return {"invalid character: found `" + std::string(inner.substr(i, len)) + "` at " +
              std::to_string(i + offset + 1)};
    }
  }
  if (hyphens == 0 && simple) {
    return {"invalid length: expected length 32 for simple format, found " + std::to_string(text.size())};
  }
  if (hyphens != 4) {
    return {"invalid group count: expected 5, found " + std::to_string(hyphens + 1)};
  }
  static constexpr size_t kGroupLengths[5] = {8, 4, 4, 4, 12};
  size_t group = 0;
  size_t start = 0;
  for (size_t i = 0; i <= inner.size(); ++i) {
    if (i == inner.size() || inner[i] == '-') {
      size_t len = i - start;
      if (len != kGroupLengths[group]) {
        return {"invalid group length in group " + std::to_string(group) + ": expected " +
                std::to_string(kGroupLengths[group]) + ", found " + std::to_string(len)};
      }
      ++group;
      start = i + 1;
    }
  }
  // Every group has its length, so the text would have parsed.
  return {"invalid length: expected length 36, found " + std::to_string(text.size())};
}

}  // namespace

NodeId NodeId::from_bytes(const uint8_t* p) {
  Bytes b;
  std::memcpy(b.data(), p, kSize);
  return NodeId(b);
}

void NodeId::write_to(char* out) const {
  // Each byte's two digits at their fixed place, from a table: large
  // exports write millions of ids.
  static constexpr std::array<std::array<char, 2>, 256> kDigits = [] {
    std::array<std::array<char, 2>, 256> t{};
    for (size_t b = 0; b < 256; ++b) t[b] = {kHex[b >> 4], kHex[b & 0xF]};
    return t;
  }();
  static constexpr std::array<uint8_t, kSize> kAt = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < kSize; ++i) std::memcpy(out + kAt[i], kDigits[bytes_[i]].data(), 2);
  out[8] = out[13] = out[18] = out[23] = '-';
}

void NodeId::append_to(std::string& out) const {
  char text[kTextSize];
  write_to(text);
  out.append(text, kTextSize);
}

std::string NodeId::to_string() const {
  std::string out;
  out.reserve(36);
  append_to(out);
  return out;
}

std::string NodeId::debug_string() const { return "NodeId(" + to_string() + ")"; }

Result<NodeId, NodeIdParseError> parse_node_id(std::string_view text) {
  NodeId::Bytes bytes;
  bool ok = false;
  switch (text.size()) {
    case 32: ok = read_digits(text, false, bytes); break;
    case 36: ok = read_digits(text, true, bytes); break;
    case 38:
      ok = text.front() == '{' && text.back() == '}' && read_digits(text.substr(1, 36), true, bytes);
      break;
    case 45: ok = text.substr(0, 9) == "urn:uuid:" && read_digits(text.substr(9), true, bytes); break;
    default: break;
  }
  if (ok) return NodeId(bytes);
  return Err(explain(text));
}

NodeId new_uuid_v7() {
  // Per-thread generator state: the millisecond of the last id and a 12-bit
  // counter that orders ids made within that millisecond.
  struct State {
    std::mt19937_64 rng{std::random_device{}()};
    uint64_t last_ms = 0;
    uint32_t counter = 0;
  };
  thread_local State state;

  uint64_t now_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
  uint64_t r = state.rng();
  if (now_ms > state.last_ms) {
    state.last_ms = now_ms;
    state.counter = static_cast<uint32_t>(r & 0x7FF);  // leave headroom for increments
  } else if (++state.counter > 0xFFF) {
    // Counter exhausted: borrow the next millisecond.
    ++state.last_ms;
    state.counter = static_cast<uint32_t>(r & 0x7FF);
  }
  uint64_t ms = state.last_ms & 0xFFFFFFFFFFFFull;
  uint64_t tail = state.rng();

  NodeId::Bytes b;
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  b[6] = static_cast<uint8_t>(0x70 | (state.counter >> 8));
  b[7] = static_cast<uint8_t>(state.counter & 0xFF);
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(tail >> (8 * i));
  b[8] = static_cast<uint8_t>(0x80 | (b[8] & 0x3F));  // RFC 4122 variant
  return NodeId(b);
}

Status<CoreError> validate_property_name(std::string_view name) {
  if (name.size() == 1) return Ok();
  if (name.empty()) return Err(CoreError::schema("property name must be non-empty"));
  std::string n(name);
  if (name.substr(0, 2) == "__") {
    return Err(CoreError::schema("property name '" + n + "' uses the reserved '__' prefix"));
  }
  if (name.substr(0, 5) == "prop_") {
    return Err(CoreError::schema("property name '" + n + "' uses the reserved 'prop_' prefix"));
  }
  if (name == "lsn" || name == "tombstone" || name == "node_id") {
    return Err(CoreError::schema("property name '" + n + "' collides with an engine-managed column"));
  }
  return Ok();
}

}  // namespace zorbel
