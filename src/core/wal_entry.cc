/*
 * Turns log entries into bytes and back. Encoding takes two steps: wal_entry_encoded_size gives
 * the exact length, then encode_wal_entry_into writes through a moving pointer without bounds
 * checks, so both must change together. Decoding reads the fields in the same order through
 * Decoder, which checks what remains before each read, and the first failure ends it.
 * decode_wal_entry builds on decode_wal_entry_view and differs only in how it holds the payload.
 */
#include "core/wal_entry.h"

#include <bit>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/utf8.h"

namespace zorbel {
namespace {

// Little-endian stores; one plain store each on little-endian hosts.
template <typename T>
void put_le(uint8_t*& p, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
    p += sizeof v;
  } else {
    // Gives the same bytes as the branch above: 0x01020304 is stored as 04 03 02 01.
    for (size_t i = 0; i < sizeof v; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
  }
}

void put_u32(uint8_t*& p, uint32_t v) { put_le(p, v); }
void put_u64(uint8_t*& p, uint64_t v) { put_le(p, v); }

void put_bytes(uint8_t*& p, const void* data, size_t n) {
  put_u64(p, n);
  // The length is written even when it is 0. The copy is skipped then, because memcpy must not be
  // given a null pointer even for zero bytes.
  if (n) std::memcpy(p, data, n);
  p += n;
}

// A cursor over the input. pos_ never passes the end of data_, which keeps the subtraction in
// remaining() from wrapping. Views it returns point into the input and are valid only as long as
// that is.
class Decoder {
 public:
  explicit Decoder(std::string_view data) : data_(data) {}

  Result<uint32_t, WalEntryDecodeError> u32() {
    if (remaining() < 4) return Err(eof());
    uint32_t v = 0;
    // The cast to uint8_t comes first because char may be signed: a byte of 0x80 or more would
    // otherwise be sign-extended and set all the higher bits.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return v;
  }

  Result<uint64_t, WalEntryDecodeError> u64() {
    if (remaining() < 8) return Err(eof());
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i);
    pos_ += 8;
    return v;
  }

  // A length-prefixed byte string, as a view of the input.
  Result<std::string_view, WalEntryDecodeError> view() {
    ZORBEL_ASSIGN_OR_RETURN(uint64_t n, u64());
    // Compares n with what remains instead of testing pos_ + n, which could wrap for a huge
    // length. After this check the casts to size_t lose nothing.
    if (n > remaining()) return Err(eof());
    const std::string_view out = data_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }

  Result<std::string, WalEntryDecodeError> text(const char* what) {
    ZORBEL_ASSIGN_OR_RETURN(std::string_view b, view());
    if (!is_valid_utf8(b)) {
      return Err(WalEntryDecodeError{std::string("invalid utf-8 sequence in ") + what});
    }
    return std::string(b);
  }

  Result<NodeId, WalEntryDecodeError> id() {
    ZORBEL_ASSIGN_OR_RETURN(std::string_view b, view());
    // The length is stored although it is fixed, and it must match before from_bytes is given a
    // bare pointer that carries no size.
    if (b.size() != NodeId::kSize) {
      return Err(WalEntryDecodeError{"UUID parsing failed: invalid length: expected 16 bytes, found " +
                                     std::to_string(b.size())});
    }
    return NodeId::from_bytes(reinterpret_cast<const uint8_t*>(b.data()));
  }

  Result<uint32_t, WalEntryDecodeError> variant() {
    ZORBEL_ASSIGN_OR_RETURN(uint32_t v, u32());
    // Key and operation each have two variants, so one check serves both, and callers can treat
    // any value other than 0 as 1.
    if (v > 1) {
      return Err(WalEntryDecodeError{"invalid value: integer `" + std::to_string(v) +
                                     "`, expected variant index 0 <= i < 2"});
    }
    return v;
  }

 private:
  size_t remaining() const { return data_.size() - pos_; }
  static WalEntryDecodeError eof() { return {"io error: unexpected end of file"}; }

  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace

namespace {

// Null stands for a tombstone. Otherwise the pointer refers into `e` and must not outlive it or a
// change of its operation.
const Bytes* upsert_payload(const WalEntry& e) {
  const auto* up = std::get_if<WalUpsert>(&e.op);
  return up ? &up->payload : nullptr;
}

}  // namespace

size_t wal_entry_encoded_size(const MemKey& key, const Bytes* payload) {
  // For a node labelled "User" this adds up to 12 + (8 + 4) + (8 + 16) = 48, then 52 with the op
  // variant. An upsert adds 8 and the payload's length.
  size_t size = 4 + 8;  // key variant, lsn
  if (key.is_node()) {
    size += 8 + key.as_node().label.size() + 8 + NodeId::kSize;
  } else {
    size += 8 + key.as_edge().edge_type.size() + 2 * (8 + NodeId::kSize);
  }
  size += 4;  // op variant
  if (payload) size += 8 + payload->size();
  return size;
}

size_t wal_entry_encoded_size(const WalEntry& e) { return wal_entry_encoded_size(e.key, upsert_payload(e)); }

Bytes encode_wal_entry(const WalEntry& e) {
  std::string buf(wal_entry_encoded_size(e), '\0');
  encode_wal_entry_into(e, reinterpret_cast<uint8_t*>(buf.data()));
  return Bytes(std::move(buf));
}

void encode_wal_entry_into(const MemKey& key, const Bytes* payload, uint64_t lsn, uint8_t* p) {
  if (key.is_node()) {
    const NodeKey& k = key.as_node();
    put_u32(p, 0);
    put_bytes(p, k.label.data(), k.label.size());
    put_bytes(p, k.id.data(), NodeId::kSize);
  } else {
    const EdgeKey& k = key.as_edge();
    put_u32(p, 1);
    put_bytes(p, k.edge_type.data(), k.edge_type.size());
    put_bytes(p, k.src.data(), NodeId::kSize);
    put_bytes(p, k.dst.data(), NodeId::kSize);
  }
  // The test is on the pointer, not the length: an empty payload is still written as an upsert,
  // with length 0.
  if (payload) {
    put_u32(p, 0);
    put_bytes(p, payload->data(), payload->size());
  } else {
    put_u32(p, 1);
  }
  put_u64(p, lsn);
}

void encode_wal_entry_into(const WalEntry& e, uint8_t* p) { encode_wal_entry_into(e.key, upsert_payload(e), e.lsn, p); }

Result<WalEntryView, WalEntryDecodeError> decode_wal_entry_view(std::string_view data) {
  Decoder d(data);
  ZORBEL_ASSIGN_OR_RETURN(uint32_t key_variant, d.variant());
  // Exactly one of the two branches below fills this, so the dereference at the return is valid.
  std::optional<MemKey> key;
  if (key_variant == 0) {
    ZORBEL_ASSIGN_OR_RETURN(std::string label, d.text("label"));
    ZORBEL_ASSIGN_OR_RETURN(NodeId id, d.id());
    key.emplace(MemKey::node(std::move(label), id));
  } else {
    ZORBEL_ASSIGN_OR_RETURN(std::string edge_type, d.text("edge type"));
    ZORBEL_ASSIGN_OR_RETURN(NodeId src, d.id());
    ZORBEL_ASSIGN_OR_RETURN(NodeId dst, d.id());
    key.emplace(MemKey::edge(std::move(edge_type), src, dst));
  }
  ZORBEL_ASSIGN_OR_RETURN(uint32_t op_variant, d.variant());
  std::optional<std::string_view> payload;
  if (op_variant == 0) {
    // A payload of length 0 still sets the optional, which keeps an empty upsert distinct from a
    // tombstone.
    ZORBEL_ASSIGN_OR_RETURN(payload, d.view());
  }
  ZORBEL_ASSIGN_OR_RETURN(uint64_t lsn, d.u64());
  return WalEntryView{std::move(*key), payload, lsn};
}

Result<WalEntry, WalEntryDecodeError> decode_wal_entry(const Bytes& data) {
  ZORBEL_ASSIGN_OR_RETURN(WalEntryView entry, decode_wal_entry_view(data.view()));
  WalOp op = WalTombstone{};
  if (entry.payload) {
    // The view points into the bytes of `data`, so the pointer difference is the payload's offset.
    // For a node labelled "User" that is 4 + 12 + 24 + 4 + 8 = 52.
    op = WalUpsert{data.slice(static_cast<size_t>(entry.payload->data() - data.view().data()), entry.payload->size())};
  }
  return WalEntry{std::move(entry.key), std::move(op), entry.lsn};
}

}  // namespace zorbel
