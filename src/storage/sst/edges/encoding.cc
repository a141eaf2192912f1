/*
 * Converts between partner lists and the bytes of an edge file, along with the varints and offset
 * entries around them. A partner block is a varint count, a tag byte and a body, and
 * decode_partner_block picks the body's reader by that tag. In split blocks writer and reader keep
 * the same running high part, starting at 0, so entries can only be read in order from the block's
 * start. Readers check the remaining bytes before each load and return an error when too few are
 * left.
 */
#include "storage/sst/edges/encoding.h"

#include <cstring>

#include "storage/sst/le.h"

namespace zorbel::edges {

namespace {
StorageError corrupted(std::string detail) { return StorageError::corrupted("<edges>", std::move(detail)); }

std::string hex2(uint8_t v) {
  static const char* d = "0123456789abcdef";
  return {d[v >> 4], d[v & 15]};
}
}  // namespace

// Must agree with append_varint: 127 takes one byte, 128 takes two.
size_t varint_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC 0x02.
void append_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

StorageResult<Varint> read_varint(ByteSpan body, size_t pos) {
  uint64_t value = 0;
  for (size_t i = 0; i < 10; ++i) {
    // Compares by subtraction so that pos + i cannot wrap; the first test keeps the subtraction
    // from going below zero.
    if (pos >= body.size() || body.size() - pos <= i) {
      return Err(StorageError::invariant("varint truncated: read past end of buffer"));
    }
    const uint8_t b = body[pos + i];
    // Nine bytes carry 63 bits, so the tenth may add only bit 63: its value must be 0 or 1, with
    // no continuation bit.
    if (i == 9) {
      if (b & 0x80) return Err(StorageError::invariant("varint overflows u64"));
      if ((b & 0x7F) > 1) {
        return Err(StorageError::invariant("varint overflows u64: top byte sets bits beyond bit 63"));
      }
    }
    value |= uint64_t{b & 0x7Fu} << (7 * i);
    // Longer forms than needed are accepted: 0x80 0x00 reads as 0 with len 2. Callers must advance
    // by len, not by varint_len(value).
    if ((b & 0x80) == 0) return Varint{value, i + 1};
  }
  return Err(StorageError::invariant("varint overflows u64"));  // unreachable: the tenth byte decides
}

StorageResult<uint64_t> read_offset(ByteSpan offsets, uint64_t k, OffsetWidth w) {
  const uint64_t wb = width_bytes(w);
  // k comes from a counted loop below key_count + 1, so k * wb cannot wrap
  // for any body that fits in memory; guard anyway.
  if (k > offsets.size() / wb || offsets.size() - k * wb < wb) {
    return Err(StorageError::invariant("offset read out of bounds: cursor=" + std::to_string(k * wb) +
                                       " need=" + std::to_string(wb) + " len=" + std::to_string(offsets.size())));
  }
  return sst::load_le(offsets.data() + k * wb, wb);
}

uint64_t id_high_part(const EdgeId& id) { return sst::load_u64(id.data()); }

// Leaves out the count and tag, and must follow the split branch of append_partner_block entry by
// entry.
uint64_t split_body_size(std::span<const EdgeId> partners) {
  uint64_t size = 0;
  uint64_t prev = 0;
  for (const EdgeId& p : partners) {
    const uint64_t high = id_high_part(p);
    size += varint_len(high - prev) + 8;
    prev = high;
  }
  return size;
}

void append_partner_block(std::string& out, std::span<const EdgeId> partners, bool split) {
  append_varint(out, partners.size());
  if (!split) {
    out.push_back(static_cast<char>(kDenseTag));
    for (const EdgeId& p : partners) out.append(reinterpret_cast<const char*>(p.data()), 16);
    return;
  }
  out.push_back(static_cast<char>(kSplitTag));
  uint64_t prev = 0;
  for (const EdgeId& p : partners) {
    const uint64_t high = id_high_part(p);
    // The difference is taken modulo 2^64, so high parts need not ascend: 5 followed by 3 stores
    // 2^64 - 2 in ten bytes, and the decoder's wrapping addition returns to 3.
    append_varint(out, high - prev);
    out.append(reinterpret_cast<const char*>(p.data()) + 8, 8);
    prev = high;
  }
}

StorageResult<uint64_t> decode_partner_block(ByteSpan body, uint64_t offset, std::vector<EdgeId>& out) {
  if (offset > body.size()) return Err(StorageError::invariant("varint truncated: read past end of buffer"));
  ZORBEL_ASSIGN_OR_RETURN(Varint count, read_varint(body, offset));
  size_t pos = offset + count.len;
  if (pos >= body.size()) return Err(StorageError::invariant("partner block truncated: missing tag"));
  const uint8_t tag = body[pos++];
  const uint64_t n = count.value;
  const uint64_t left = body.size() - pos;
  if (tag == kDenseTag) {
    // Divides rather than computing 16 * n, which could wrap for a damaged count and pass.
    if (n > left / 16) {
      // 16 * n may not fit in 64 bits; print it as the 128-bit product.
      const unsigned __int128 need = static_cast<unsigned __int128>(n) * 16;
      std::string need_text;
      unsigned __int128 v = need;
      // std::to_string has no 128-bit overload. The digits come out lowest first, hence the
      // insertion at the front.
      do {
        need_text.insert(need_text.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
      } while (v != 0);
      return Err(StorageError::invariant("dense block truncated: need " + need_text + " bytes, have " +
                                         std::to_string(left)));
    }
    const size_t start = out.size();
    out.resize(start + n);
    // With n = 0 the vector's data pointer may be null, which memcpy does not allow even for zero
    // bytes.
    if (n > 0) std::memcpy(out.data() + start, body.data() + pos, n * 16);
    pos += n * 16;
  } else if (tag == kSplitTag) {
    // Every split entry takes at least 9 bytes: never reserve beyond that.
    out.reserve(out.size() + std::min<uint64_t>(n, left / 9));
    uint64_t high = 0;
    // An error partway leaves the entries decoded so far in `out`, so callers must not use what
    // was appended after a failure. The dense branch checks its size before it appends.
    for (uint64_t j = 0; j < n; ++j) {
      ZORBEL_ASSIGN_OR_RETURN(Varint delta, read_varint(body, pos));
      pos += delta.len;
      // The varint was read from inside the body, so pos is at most its size and the subtraction
      // cannot wrap.
      if (body.size() - pos < 8) {
        return Err(StorageError::invariant(j == 0 ? "split block truncated: bot64[0]"
                                                  : "split block truncated: bot64[j]"));
      }
      high += delta.value;
      EdgeId id;
      sst::store_le(id.data(), high, 8);
      std::memcpy(id.data() + 8, body.data() + pos, 8);
      pos += 8;
      out.push_back(id);
    }
  } else {
    return Err(corrupted("unknown partner block tag 0x" + hex2(tag)));
  }
  // Includes count and tag: a dense block of two partners uses 1 + 1 + 32 = 34 bytes.
  return static_cast<uint64_t>(pos - offset);
}

}  // namespace zorbel::edges
