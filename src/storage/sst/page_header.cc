/*
 * Decodes the Thrift compact-protocol header of a Parquet page straight from its bytes.
 * read_page_header runs a Cursor over them: `fields` walks a struct and passes each field's id and
 * type to a callback, which must consume exactly that value, by reading or skipping it, or the
 * next field is misread. Nested structs use the same cursor with a callback of their own, so its
 * position after the outer stop byte is the header's length. Any failed read returns false up the
 * whole chain and ends as nullopt.
 */
#include "storage/sst/page_header.h"

namespace zorbel {
namespace {

// Compact-protocol field types.
enum : uint8_t {
  kTrue = 1,
  kFalse = 2,
  kByte = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kSet = 10,
  kMap = 11,
  kStruct = 12,
};

// Bounds the recursion of `skip` and `fields`, so deeply nested input fails instead of using up
// the stack.
constexpr int kMaxDepth = 8;

class Cursor {
 public:
  Cursor(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  size_t pos() const { return pos_; }

  bool byte(uint8_t& out) {
    if (pos_ >= n_) return false;
    out = p_[pos_++];
    return true;
  }
  // Seven bits per byte, lowest first, with the top bit set while more follow: ac 02 is 44 + (2 <<
  // 7) = 300. A tenth byte that still announces another fails the read.
  bool varint(uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b;
      if (!byte(b)) return false;
      out |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool zigzag(int64_t& out) {
    uint64_t v;
    if (!varint(v)) return false;
    // The lowest bit holds the sign, so 0, 1, 2, 3 decode to 0, -1, 1, -2; for 3 that is 1 ^ -1.
    out = static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
    return true;
  }
  bool i32(int32_t& out) {
    int64_t v;
    if (!zigzag(v) || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
  }
  bool skip_bytes(uint64_t k) {
    // Compares with what is left instead of adding to pos_, as a huge `k` could wrap the sum. pos_
    // never passes n_, so the subtraction cannot wrap.
    if (k > n_ - pos_) return false;
    pos_ += static_cast<size_t>(k);
    return true;
  }

  // Skips one value of `type`.
  bool skip(uint8_t type, int depth) {
    if (depth > kMaxDepth) return false;
    uint64_t v;
    switch (type) {
      case kTrue:
      // A boolean field's value is its type code, so no bytes follow it.
      case kFalse: return true;
      case kByte: return skip_bytes(1);
      case kI16:
      case kI32:
      case kI64: return varint(v);
      case kDouble: return skip_bytes(8);
      case kBinary: return varint(v) && skip_bytes(v);
      case kList:
      case kSet: {
        uint8_t h;
        if (!byte(h)) return false;
        // The high half is the size and the low half the element type: 0x35 is three i32 values. A
        // size of 15 means that the real one follows as a varint.
        uint64_t size = h >> 4;
        if (size == 15 && !varint(size)) return false;
        const uint8_t elem = h & 0x0f;
        for (uint64_t i = 0; i < size; ++i) {
          // Booleans in a list take a byte each.
          if ((elem == kTrue || elem == kFalse) ? !skip_bytes(1) : !skip(elem, depth + 1)) return false;
        }
        return true;
      }
      case kMap: {
        uint64_t size;
        if (!varint(size)) return false;
        // An empty map is this one byte; reading a key and value type here would eat into the next
        // field.
        if (size == 0) return true;
        uint8_t kv;
        if (!byte(kv)) return false;
        for (uint64_t i = 0; i < size; ++i) {
          if (!skip(kv >> 4, depth + 1) || !skip(kv & 0x0f, depth + 1)) return false;
        }
        return true;
      }
      case kStruct: return fields(depth + 1, [&](int16_t, uint8_t t) { return skip(t, depth + 1); });
      default: return false;
    }
  }

  // Reads the fields of a struct up to its stop byte, handing each field's
  // id and type to `field`, which reads or skips its value.
  template <typename Field>
  bool fields(int depth, Field&& field) {
    if (depth > kMaxDepth) return false;
    // Local to each call, so ids in a nested struct count from 0 again and the outer struct's
    // count is kept.
    int16_t last = 0;
    for (;;) {
      uint8_t h;
      if (!byte(h)) return false;
      if (h == 0) return true;
      const uint8_t type = h & 0x0f;
      int16_t id;
      // A nonzero high half is the step from the previous id: 0x15 first gives id 1 of type i32,
      // and 0x25 after it gives id 3. Zero means that the full id follows.
      if (h >> 4) {
        id = static_cast<int16_t>(last + (h >> 4));
      } else {
        int64_t v;
        if (!zigzag(v) || v < INT16_MIN || v > INT16_MAX) return false;
        id = static_cast<int16_t>(v);
      }
      last = id;
      if (!field(id, type)) return false;
    }
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

}  // namespace

// `n` may reach past the header; reading stops at the outer stop byte and header_size tells where
// that was.
std::optional<PageHeader> read_page_header(const uint8_t* p, size_t n) {
  Cursor c(p, n);
  PageHeader h;
  // Stays -1 when the header has no type field, which then ends as Other.
  int32_t type = -1;
  // Checks the type before reading, so a known field of another type rejects the header.
  auto int_field = [&](uint8_t t, int32_t& out) { return t == kI32 && c.i32(out); };
  const bool ok = c.fields(0, [&](int16_t id, uint8_t t) {
    switch (id) {
      case 1: return int_field(t, type);
      case 2: return int_field(t, h.uncompressed_size);
      case 3: return int_field(t, h.compressed_size);
      case 4: {
        int32_t crc = 0;
        if (!int_field(t, crc)) return false;
        // The wire type is signed; the cast keeps the bits, so -1 becomes 0xffffffff.
        h.crc = static_cast<uint32_t>(crc);
        return true;
      }
      case 5:  // v1 data page
      case 7:  // dictionary page: its first two fields are a v1 data page's
        if (t != kStruct) return false;
        return c.fields(1, [&](int16_t f, uint8_t ft) {
          switch (f) {
            case 1: return int_field(ft, h.num_values);
            case 2: return int_field(ft, h.encoding);
            default: return c.skip(ft, 2);
          }
        });
      case 8:  // v2 data page
        if (t != kStruct) return false;
        return c.fields(1, [&](int16_t f, uint8_t ft) {
          switch (f) {
            case 1: return int_field(ft, h.num_values);
            case 2: return int_field(ft, h.num_nulls);
            case 3: return int_field(ft, h.num_rows);
            case 4: return int_field(ft, h.encoding);
            case 5: return int_field(ft, h.def_levels_size);
            case 6: return int_field(ft, h.rep_levels_size);
            case 7:
              if (ft != kTrue && ft != kFalse) return false;
              // The value comes from the field's type alone, and nothing is read from the cursor.
              h.values_compressed = ft == kTrue;
              return true;
            default: return c.skip(ft, 2);
          }
        });
      // Fields not used here are skipped by type, so they do not make the header unreadable.
      default: return c.skip(t, 1);
    }
  });
  if (!ok) return std::nullopt;
  switch (type) {
    case 0: h.type = PageHeader::Type::DataV1; break;
    case 2: h.type = PageHeader::Type::Dictionary; break;
    case 3: h.type = PageHeader::Type::DataV2; break;
    default: h.type = PageHeader::Type::Other; break;
  }
  // Sizes are signed on the wire, so a negative one has to be refused before it can serve as a
  // length.
  if (h.uncompressed_size < 0 || h.compressed_size < 0) return std::nullopt;
  h.header_size = c.pos();
  return h;
}

}  // namespace zorbel
