// Write-ahead-log segments: one object per committed batch.
//
// Layout (integers little-endian):
//   "QVWL" | u16 version 0 | u16 reserved 0 | u32 record count | u64 first lsn
//   records: u32 payload length | u32 crc32(lsn bytes, payload) | u64 lsn | payload
//   "QVEL" | u32 crc32 of everything before "QVEL"
// A segment of n records with payload lengths L1..Ln is 28 + sum(16 + Li)
// bytes. Payloads are opaque here (they are encoded WalEntry values).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/bytes.h"
#include "storage/store/paths.h"

namespace zorbel {

struct WalRecord {
  uint64_t lsn = 0;
  Bytes payload;
};

// The records of one batch in staging order, and the number of the segment
// they are written as. A decoded segment has the same shape.
struct WalBatch {
  std::vector<WalRecord> records;
  uint64_t next_seq = 0;
};

// The fixed parts of the format, for code that builds a segment in place.
inline constexpr size_t kWalHeaderSize = 20;
inline constexpr size_t kWalFooterSize = 8;
inline constexpr size_t kWalRecordHeaderSize = 16;

// Writes the header of a segment of `count` records at `out`.
void encode_wal_header(uint8_t* out, uint32_t count, uint64_t first_lsn);
// Writes the footer of the `size` bytes at `data` (header and records) at
// data + size: "QVEL" and their CRC-32.
void encode_wal_footer(uint8_t* data, size_t size);
// Frames the record whose payload of `length` bytes lies at out + 16: writes
// its length, its checksum and its lsn at `out`. `length` must be below 4 GiB.
void frame_wal_record(uint8_t* out, uint64_t lsn, size_t length);
// The error for a segment beyond the format's limits: more records than a
// u32 counts, or a payload of 4 GiB or more (the first such length).
StorageError wal_too_many_records(size_t count);
StorageError wal_payload_too_large(size_t length);

// The segment bytes of `records`. Fails only beyond the format's limits
// (more than 2^32 - 1 records, or a payload of 4 GiB or more).
StorageResult<Bytes> encode_wal_segment(std::span<const WalRecord> records);

// Validates and decodes segment bytes read as segment `seq`. The records'
// payloads share `data`. Any format violation is Corrupted at "wal#<seq>".
StorageResult<WalBatch> decode_wal_segment_bytes(uint64_t seq, const Bytes& data);

// Encodes the batch and puts it create-only as segment `batch.next_seq`.
// A taken number is a Precondition error.
StorageResult<ObjectPath> write_wal_segment(const NamespaceStore& ns, const WalBatch& batch);
// Puts encoded segment bytes create-only as segment `seq`, as above.
StorageResult<ObjectPath> put_wal_segment(const NamespaceStore& ns, uint64_t seq, Bytes segment);

// Fetches segment `seq` and decodes it.
StorageResult<WalBatch> decode_wal_segment(const NamespaceStore& ns, uint64_t seq);

// Every segment below the namespace's "wal" prefix (recursively, by file
// name) as (location, number), sorted by number. Objects whose name is not
// a hexadecimal number followed by ".wal" are not segments and are skipped.
StorageResult<std::vector<std::pair<ObjectPath, uint64_t>>> list_wal_segments(const NamespaceStore& ns);

}  // namespace zorbel
