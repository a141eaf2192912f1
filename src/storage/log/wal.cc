/*
 * Turns batches of log records into checksummed segment bytes and back, and puts, fetches and
 * lists those segments as objects. Writing builds the whole segment in memory, payloads first,
 * then each record's frame, then the footer, because each checksum covers bytes that must already
 * be in place. Reading goes the other way: the footer's checksum over the whole buffer is checked
 * before the header or a record is used, then the records are walked by their lengths. Encoder and
 * decoder share no table of offsets, so a layout change must be made in both.
 */
#include "storage/log/wal.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/crc32.h"

namespace zorbel {

namespace {

constexpr char kHeaderMagic[4] = {'Q', 'V', 'W', 'L'};
constexpr char kFooterMagic[4] = {'Q', 'V', 'E', 'L'};
constexpr size_t kHeaderSize = kWalHeaderSize;
constexpr size_t kFooterSize = kWalFooterSize;
constexpr size_t kRecordHeaderSize = kWalRecordHeaderSize;
constexpr uint16_t kFormatVersion = 0;

uint32_t crc(uint32_t seed, const uint8_t* data, size_t n) { return crc32_ieee(seed, data, n); }

// Bytes go out one at a time, lowest first, so the stored form depends neither on the host's byte
// order nor on the alignment of `p`: 0x1234 is stored as 34 12.
void put_u16(uint8_t* p, uint16_t v) {
  for (int i = 0; i < 2; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Runs from the highest byte down so that p[0] ends up lowest: the bytes 01 02 00 00 give 0x0201,
// which is 513.
uint32_t get_u32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The checksum of a record: over the 8 bytes of its lsn, then its payload,
// which in a segment follow each other.
uint32_t record_crc(const uint8_t* lsn_and_payload, size_t payload_length) {
  // The length field is not covered here; only the footer's checksum protects it.
  return crc(0, lsn_and_payload, 8 + payload_length);
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

StorageError corrupted(uint64_t seq, std::string detail) {
  return StorageError::corrupted("wal#" + std::to_string(seq), std::move(detail));
}

// The standard unsigned parse of hexadecimal text: an optional "+", then
// one or more digits of either case, no overflow.
std::optional<uint64_t> parse_hex_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // from_chars stops quietly at the first character that is no digit, so the comparison with the
  // end is what rejects "12x" or "0x12"; a value beyond 64 bits comes back in `ec`.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void encode_wal_header(uint8_t* p, uint32_t count, uint64_t first_lsn) {
  // The fields take 4 + 2 + 2 + 4 + 8 bytes and so end at kHeaderSize (20), where the first record
  // starts.
  std::memcpy(p, kHeaderMagic, 4);
  put_u16(p + 4, kFormatVersion);
  put_u16(p + 6, 0);
  put_u32(p + 8, count);
  put_u64(p + 12, first_lsn);
}

void encode_wal_footer(uint8_t* data, size_t size) {
  // Must run after every record is framed, since later changes to the first `size` bytes would
  // break the sum. The buffer needs kFooterSize more bytes behind them.
  const uint32_t sum = crc32_ieee_parallel(data, size);
  std::memcpy(data + size, kFooterMagic, 4);
  put_u32(data + size + 4, sum);
}

void frame_wal_record(uint8_t* p, uint64_t lsn, size_t length) {
  put_u32(p, static_cast<uint32_t>(length));
  put_u64(p + 8, lsn);
  // Comes last because record_crc reads the lsn back from p + 8, together with the payload that
  // must already lie at p + 16.
  put_u32(p + 4, record_crc(p + 8, length));
}

StorageError wal_too_many_records(size_t count) {
  return StorageError::invariant("WAL segment of " + std::to_string(count) + " records exceeds the limit of 4294967295");
}

StorageError wal_payload_too_large(size_t length) {
  return StorageError::invariant("WAL record payload of " + std::to_string(length) + " bytes exceeds the 4 GiB limit");
}

StorageResult<Bytes> encode_wal_segment(std::span<const WalRecord> records) {
  if (records.size() > std::numeric_limits<uint32_t>::max()) return Err(wal_too_many_records(records.size()));
  // The exact size is summed first so that the buffer is allocated once: payloads of 5 and 0 bytes
  // give 28 + 21 + 16 = 65.
  size_t size = kHeaderSize + kFooterSize;
  for (const WalRecord& r : records) {
    if (r.payload.size() > std::numeric_limits<uint32_t>::max()) return Err(wal_payload_too_large(r.payload.size()));
    size += kRecordHeaderSize + r.payload.size();
  }
  std::string buf(size, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(buf.data());
  // An empty batch is a valid segment of 28 bytes; its first lsn is written as 0 because there is
  // no front record to read.
  encode_wal_header(p, static_cast<uint32_t>(records.size()), records.empty() ? 0 : records.front().lsn);
  size_t at = kHeaderSize;
  for (const WalRecord& r : records) {
    // An empty payload may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!r.payload.empty()) std::memcpy(p + at + kRecordHeaderSize, r.payload.data(), r.payload.size());
    frame_wal_record(p + at, r.lsn, r.payload.size());
    at += kRecordHeaderSize + r.payload.size();
  }
  encode_wal_footer(p, at);
  return Bytes(std::move(buf));
}

StorageResult<WalBatch> decode_wal_segment_bytes(uint64_t seq, const Bytes& data) {
  const uint8_t* p = data.data();
  const size_t n = data.size();
  // An empty segment is the shortest valid one. This check also keeps the subtraction below from
  // wrapping.
  if (n < kHeaderSize + kFooterSize) return Err(corrupted(seq, "buffer too short (" + std::to_string(n) + " bytes)"));
  const size_t footer = n - kFooterSize;
  if (std::memcmp(p + footer, kFooterMagic, 4) != 0) return Err(corrupted(seq, "footer magic mismatch"));
  uint32_t declared = get_u32(p + footer + 4);
  // Checked ahead of the header so that damaged bytes are normally reported as a checksum
  // mismatch, not as an odd version or count.
  uint32_t actual = crc32_ieee_parallel(p, footer);
  if (declared != actual) {
    return Err(corrupted(seq, "footer crc mismatch: declared " + hex(declared) + ", actual " + hex(actual)));
  }
  if (std::memcmp(p, kHeaderMagic, 4) != 0) return Err(corrupted(seq, "header magic mismatch"));
  uint16_t version = get_u16(p + 4);
  if (version != kFormatVersion) {
    return Err(corrupted(seq, "unsupported WAL format version " + std::to_string(version)));
  }
  uint32_t count = get_u32(p + 8);

  WalBatch out;
  // The number is not stored in the segment, so it is taken from the caller on trust.
  out.next_seq = seq;
  // Never reserve more records than the remaining bytes can hold.
  out.records.reserve(std::min<size_t>(count, (footer - kHeaderSize) / kRecordHeaderSize));
  size_t at = kHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    // `at` never passes `footer`, because each length is checked against what remains, so this
    // subtraction cannot wrap.
    if (footer - at < kRecordHeaderSize) return Err(corrupted(seq, "truncated record at index " + std::to_string(i)));
    uint32_t len = get_u32(p + at);
    uint32_t stored = get_u32(p + at + 4);
    uint64_t lsn = get_u64(p + at + 8);
    at += kRecordHeaderSize;
    size_t remaining = footer - at;
    // Must come before the checksum, which would otherwise read `len` bytes past the end of the
    // records.
    if (len > remaining) {
      return Err(corrupted(seq, "payload short by " + std::to_string(len - remaining) + " bytes at record " +
                                    std::to_string(i)));
    }
    // `at` already points at the payload here, so the lsn that the checksum starts with lies 8
    // bytes back.
    uint32_t computed = record_crc(p + at - 8, len);
    if (computed != stored) {
      return Err(corrupted(seq, "record " + std::to_string(i) + " crc mismatch: declared " + hex(stored) +
                                    ", actual " + hex(computed)));
    }
    out.records.push_back(WalRecord{lsn, data.slice(at, len)});
    at += len;
  }
  // The loop ends by the header's count alone, so leftover bytes mean that the count and the
  // records disagree.
  if (at != footer) return Err(corrupted(seq, std::to_string(footer - at) + " trailing bytes after records"));
  return out;
}

StorageResult<ObjectPath> write_wal_segment(const NamespaceStore& ns, const WalBatch& batch) {
  ZORBEL_ASSIGN_OR_RETURN(Bytes bytes, encode_wal_segment(batch.records));
  return put_wal_segment(ns, batch.next_seq, std::move(bytes));
}

StorageResult<ObjectPath> put_wal_segment(const NamespaceStore& ns, uint64_t seq, Bytes segment) {
  ObjectPath key = wal_segment_key(ns, seq);
  PutOptions options = PutOptions::create();
  options.write_through = true;
  auto put = ns.store->put(key, std::move(segment), options);
  if (!put.ok()) {
    // A taken number gets its own error kind so that callers can tell it from a failing store;
    // put_empty_segment accepts it as success.
    if (put.error().kind == ObjectStoreError::Kind::AlreadyExists) {
      return Err(StorageError::precondition("WAL segment " + std::to_string(seq) +
                                            " already exists; another writer raced ahead"));
    }
    return Err(StorageError::object_store(std::move(put).error()));
  }
  return key;
}

StorageResult<WalBatch> decode_wal_segment(const NamespaceStore& ns, uint64_t seq) {
  auto got = ns.store->get(wal_segment_key(ns, seq));
  if (!got.ok()) return Err(StorageError::object_store(std::move(got).error()));
  return decode_wal_segment_bytes(seq, got->bytes);
}

StorageResult<std::vector<std::pair<ObjectPath, uint64_t>>> list_wal_segments(const NamespaceStore& ns) {
  auto listed = ns.store->list(wal_prefix(ns), std::nullopt);
  if (!listed.ok()) return Err(StorageError::object_store(std::move(listed).error()));
  std::vector<std::pair<ObjectPath, uint64_t>> out;
  for (ObjectMeta& meta : *listed) {
    std::string_view name = meta.location.filename();
    if (name.empty()) return Err(StorageError::invariant("WAL object has no filename: " + meta.location.text()));
    if (!name.ends_with(".wal")) continue;
    // Only this system writes segments, always under their number: a name
    // that holds no number is some other file (a copy, a backup) and must
    // not keep the namespace from opening.
    auto seq = parse_hex_u64(name.substr(0, name.size() - 4));
    if (!seq) continue;
    out.emplace_back(std::move(meta.location), *seq);
  }
  // Names that differ only in case or leading zeros, such as "a.wal" and "0A.wal", both parse to
  // 10. Both are kept, in the order they were listed.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return out;
}

}  // namespace zorbel
