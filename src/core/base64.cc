/*
 * Turns bytes into padded base64 text and back. Encoding packs three bytes at a time into a 24-bit
 * word and cuts it into four 6-bit indices. Decoding looks each symbol up in a table built at
 * compile time from the same alphabet, first over the quads that must be full, then over a
 * held-back last quad where padding and length are judged. Errors carry the offset in the whole
 * text.
 */
#include "core/base64.h"

#include <array>

namespace zorbel {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;
constexpr char kPad = '=';

// Indexed by any byte value, so lookups need no range check. The pad character is not in the
// alphabet and therefore maps to kInvalid too.
constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

Base64Error invalid_byte(size_t offset, uint8_t byte) {
  return {Base64Error::Kind::InvalidByte, offset, byte};
}

}  // namespace

void append_base64(std::string& out, const uint8_t* b, size_t len) {
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    const uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                          kAlphabet[v & 63]};
    out.append(quad, 4);
  }
  if (len - i == 1) {
    // The byte 0x41 gives 0x410000, whose top two 6-bit groups are both 16, so the text is "QQ==".
    const uint32_t v = uint32_t{b[i]} << 16;
    const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kPad, kPad};
    out.append(quad, 4);
  } else if (len - i == 2) {
    const uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8);
    const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                          kPad};
    out.append(quad, 4);
  }
}

std::string base64_encode(const uint8_t* bytes, size_t len) {
  std::string out;
  // Rounds up to whole quads: 16 bytes need 6 quads, 24 characters.
  out.reserve((len + 2) / 3 * 4);
  append_base64(out, bytes, len);
  return out;
}

std::string Base64Error::to_string() const {
  switch (kind) {
    case Kind::InvalidByte:
      return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
    case Kind::InvalidLength: return "Invalid input length: " + std::to_string(offset);
    case Kind::InvalidLastSymbol:
      return "Invalid last symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) +
             ".";
    case Kind::InvalidPadding: return "Invalid padding";
  }
  return {};
}

// On failure `out` may keep the bytes of the quads decoded before the fault. Empty text succeeds
// with no bytes.
Status<Base64Error> base64_decode(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const size_t rem = n % 4;

  // A single stray trailing byte (a line feed, say) is reported as itself
  // rather than as a length fault.
  if (rem == 1 && in[n - 1] != kPad && kDecode[in[n - 1]] == kInvalid) {
    return Err(invalid_byte(n - 1, in[n - 1]));
  }

  // Every complete quad but the last cannot hold padding.
  size_t body = n - rem;
  // With a length divisible by four, the final quad is left to the tail code because it may be
  // padded.
  body = rem == 0 ? (body >= 4 ? body - 4 : 0) : body;
  out.reserve(body / 4 * 3 + 3);
  for (size_t i = 0; i < body; i += 4) {
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      const uint8_t m = kDecode[in[i + j]];
      if (m == kInvalid) return Err(invalid_byte(i + j, in[i + j]));
      v = (v << 6) | m;
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }

  // The last (possibly partial, possibly padded) quad.
  size_t morsel_count = 0;
  size_t pad_count = 0;
  size_t first_pad = 0;
  uint8_t last_symbol = 0;
  uint8_t morsels[4] = {0, 0, 0, 0};
  for (size_t k = 0; body + k < n; ++k) {
    const uint8_t b = in[body + k];
    if (b == kPad) {
      // One symbol carries only 6 bits, less than a byte, so padding can start at the third
      // position at the earliest.
      if (k < 2) return Err(invalid_byte(body + k, b));
      if (pad_count == 0) first_pad = k;
      ++pad_count;
      continue;
    }
    // A symbol after padding blames the first pad, not the symbol: "QQ=Q" reports offset 2.
    if (pad_count > 0) return Err(invalid_byte(body + first_pad, kPad));
    last_symbol = b;
    const uint8_t m = kDecode[b];
    if (m == kInvalid) return Err(invalid_byte(body + k, b));
    morsels[morsel_count++] = m;
  }
  // Padding needs two symbols before it, so none was seen here and the reported sum equals the
  // text length.
  if (n != 0 && morsel_count < 2) {
    return Err(Base64Error{Base64Error::Kind::InvalidLength, body + morsel_count, 0});
  }
  if ((pad_count + morsel_count) % 4 != 0) {
    return Err(Base64Error{Base64Error::Kind::InvalidPadding, 0, 0});
  }
  const size_t tail_bytes = morsel_count * 6 / 8;
  const uint32_t v = (uint32_t{morsels[0]} << 26) | (uint32_t{morsels[1]} << 20) |
                     (uint32_t{morsels[2]} << 14) | (uint32_t{morsels[3]} << 8);
  // Masks the bits below the whole bytes. "QQ==" leaves none set and yields 0x41; "QR==" leaves
  // 0x00100000 and is refused at offset 1.
  const uint32_t unused = ~uint32_t{0} >> (tail_bytes * 8);
  if ((v & unused) != 0) {
    return Err(Base64Error{Base64Error::Kind::InvalidLastSymbol, body + morsel_count - 1, last_symbol});
  }
  for (size_t i = 0; i < tail_bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
  return Ok();
}

}  // namespace zorbel
