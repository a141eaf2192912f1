/*
 * Turns a memtable into one checksummed byte image and back. Encoding passes over the entries
 * twice, once to add up the exact size and once to write, so the size arithmetic and the writing
 * must change together. Decoding reads the version alone first, then walks a slice that leaves out
 * the checksum and fills a local memtable, which reaches the result only once the trailing CRC
 * matches. Decoding failures come back as message strings.
 */
#include "storage/log/memtable_snapshot.h"

#include <string>
#include <utility>

#include "core/crc32.h"
#include "core/record_blocks.h"
#include "core/utf8.h"

namespace zorbel {
namespace {

constexpr size_t kHeaderSize = 20;   // version, lsn, count
constexpr size_t kTrailerSize = 12;  // wal_seq, checksum
constexpr size_t kChecksumSize = 4;

// Mirrors, field by field, what the encoder writes for one entry. A node with a 5-byte label and a
// 100-byte payload takes 4 + (8 + 5 + 8 + 16) + 8 + (4 + 8 + 100) = 161 bytes; a tombstone's value
// is just its 4-byte tag.
uint64_t entry_size(const MemKey& key, const MemValue& value) {
  uint64_t n = 4;  // key variant
  if (key.is_node()) {
    n += 8 + key.as_node().label.size() + 8 + 16;
  } else {
    n += 8 + key.as_edge().edge_type.size() + 2 * (8 + 16);
  }
  n += 8;  // lsn
  n += value.payload ? 4 + 8 + value.payload->size() : 4;
  return n;
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }
  void bytes(std::string_view b) {
    u64(b.size());
    out_.append(b);
  }
  void id(const NodeId& id) {
    u64(NodeId::kSize);
    out_.append(reinterpret_cast<const char*>(id.data()), NodeId::kSize);
  }

 private:
  // Shifting makes the byte order independent of the host: 0x0102 with n = 4 is written as 02 01
  // 00 00.
  void le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  std::string& out_;
};

class Reader {
 public:
  explicit Reader(const Bytes& data) : data_(data) {}

  bool u32(uint32_t& v) {
    uint64_t w;
    if (!le(4, w)) return false;
    v = static_cast<uint32_t>(w);
    return true;
  }
  bool u64(uint64_t& v) { return le(8, v); }
  size_t remaining() const { return data_.size() - pos_; }
  // A length-prefixed slice; the length is checked against what remains.
  bool slice(Bytes& out) {
    uint64_t len;
    if (!u64(len)) return false;
    // Comparing with what remains, rather than adding len to pos_, keeps a huge length from
    // wrapping around and passing.
    if (len > remaining()) return false;
    out = data_.slice(pos_, len);
    pos_ += len;
    return true;
  }

 private:
  bool le(size_t n, uint64_t& v) {
    if (remaining() < n) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(data_.data()[pos_ + i]) << (8 * i);
    pos_ += n;
    return true;
  }
  // Held by reference, so the bytes must outlive the reader.
  const Bytes& data_;
  size_t pos_ = 0;
};

const char kEof[] = "io error: unexpected end of file";

std::string bad_variant(uint32_t v) {
  return "invalid value: integer `" + std::to_string(v) + "`, expected variant index 0 <= i < 2";
}

Result<NodeId, std::string> read_id(Reader& r) {
  Bytes b;
  if (!r.slice(b)) return Err(std::string(kEof));
  // from_bytes gets a bare pointer without a length, so the size has to be settled before the
  // call.
  if (b.size() != NodeId::kSize) {
    return Err("UUID parsing failed: invalid length: expected 16 bytes, found " +
               std::to_string(b.size()));
  }
  return NodeId::from_bytes(b.data());
}

Result<std::string, std::string> read_text(Reader& r, const char* what) {
  Bytes b;
  if (!r.slice(b)) return Err(std::string(kEof));
  if (!is_valid_utf8(b.view())) return Err(std::string("invalid utf-8 sequence in ") + what);
  return b.to_string();
}

Result<MemKey, std::string> read_key(Reader& r) {
  uint32_t variant;
  if (!r.u32(variant)) return Err(std::string(kEof));
  if (variant == 0) {
    ZORBEL_ASSIGN_OR_RETURN(std::string label, read_text(r, "label"));
    ZORBEL_ASSIGN_OR_RETURN(NodeId id, read_id(r));
    return MemKey::node(std::move(label), id);
  }
  if (variant == 1) {
    ZORBEL_ASSIGN_OR_RETURN(std::string edge_type, read_text(r, "edge type"));
    ZORBEL_ASSIGN_OR_RETURN(NodeId src, read_id(r));
    ZORBEL_ASSIGN_OR_RETURN(NodeId dst, read_id(r));
    return MemKey::edge(std::move(edge_type), src, dst);
  }
  return Err(bad_variant(variant));
}

}  // namespace

uint64_t memtable_snapshot_size(const MemtableEntries& entries) {
  uint64_t n = kHeaderSize + kTrailerSize;
  entries.for_each([&](const MemKey& k, const MemValue& v) { n += entry_size(k, v); });
  return n;
}

Bytes encode_memtable_snapshot(uint64_t lsn, uint64_t wal_seq, const MemtableEntries& entries) {
  std::string out;
  // The reserve covers the whole image, checksum included, so the appends below need no
  // reallocation.
  out.reserve(memtable_snapshot_size(entries));
  Writer w(out);
  w.u32(kMemtableSnapshotVersion);
  w.u64(lsn);
  w.u64(entries.size());
  entries.for_each([&](const MemKey& key, const MemValue& value) {
    if (key.is_node()) {
      w.u32(0);
      w.bytes(key.as_node().label);
      w.id(key.as_node().id);
    } else {
      w.u32(1);
      w.bytes(key.as_edge().edge_type);
      w.id(key.as_edge().src);
      w.id(key.as_edge().dst);
    }
    w.u64(value.lsn);
    if (value.payload) {
      w.u32(0);
      w.bytes(value.payload->view());
    } else {
      w.u32(1);
    }
  });
  w.u64(wal_seq);
  // The CRC is computed before u32 appends it, so it covers everything from the version through
  // wal_seq.
  w.u32(crc32_ieee(0, out.data(), out.size()));
  return Bytes(std::move(out));
}

Result<DecodedMemtableSnapshot, std::string> decode_memtable_snapshot(const Bytes& image) {
  DecodedMemtableSnapshot out;
  MemtableSnapshotHeader& h = out.header;
  {
    // A reader of its own lets an unknown version return successfully, with no memtable, before
    // anything that depends on the layout is checked. The caller tells that case from a decoded
    // image by the empty optional.
    Reader version(image);
    if (!version.u32(h.version)) return Err(std::string(kEof));
    if (h.version != kMemtableSnapshotVersion && h.version != kMemtableSnapshotVersionSeqFirst) return out;
  }
  const bool seq_first = h.version == kMemtableSnapshotVersionSeqFirst;
  // Everything but the checksum, which ends the image.
  if (image.size() < kChecksumSize) return Err(std::string(kEof));
  const Bytes data = image.slice(0, image.size() - kChecksumSize);
  Reader r(data);
  uint32_t version_again;
  // Only steps over the version. The result can be ignored: if fewer than four bytes precede the
  // checksum, this read leaves the position alone and the lsn read after it fails as well.
  r.u32(version_again);
  // The short-circuit order is the field order: wal_seq is consumed between lsn and count only in
  // the older layout, and after the entries otherwise.
  if (!r.u64(h.lsn) || (seq_first && !r.u64(h.wal_seq)) || !r.u64(h.count)) return Err(std::string(kEof));
  // The count is not trusted for sizing anything: entries are decoded one
  // by one and every length is checked against what remains.
  // Values are copied into small shared blocks rather than held as slices
  // of the image, which one entry that outlives the others would keep whole.
  Memtable memtable;
  RecordBlocks blocks;
  for (uint64_t i = 0; i < h.count; ++i) {
    ZORBEL_ASSIGN_OR_RETURN(MemKey key, read_key(r));
    uint64_t lsn;
    if (!r.u64(lsn)) return Err(std::string(kEof));
    uint32_t op;
    if (!r.u32(op)) return Err(std::string(kEof));
    std::optional<Bytes> payload;
    if (op == 0) {
      Bytes b;
      if (!r.slice(b)) return Err(std::string(kEof));
      payload = blocks.keep(b.view());
    } else if (op != 1) {
      return Err(bad_variant(op));
    }
    memtable.insert(std::move(key), lsn, std::move(payload));
  }
  if (!seq_first && !r.u64(h.wal_seq)) return Err(std::string(kEof));
  uint32_t stored = 0;
  for (size_t i = 0; i < kChecksumSize; ++i) {
    stored |= static_cast<uint32_t>(image.data()[data.size() + i]) << (8 * i);
  }
  // Checked last, so damage that breaks the structure is reported by the read that hit it, and a
  // mismatch here means the entries parsed but some byte differs.
  if (stored != crc32_ieee(0, data.data(), data.size())) return Err(std::string("checksum mismatch"));
  out.memtable = std::move(memtable);
  return out;
}

}  // namespace zorbel
