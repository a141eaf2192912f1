// The memtable snapshot object ("memtable_snapshot.bin"): the whole memtable
// as of one commit, so that an open replays only the log written after it.
//
// Layout, integers little-endian, no padding:
//   u32 version (4)
//   u64 lsn      last lsn of the commit after which the image was taken
//   u64 count
//   count entries in memtable key order:
//     key   u32 0, u64 L + label, u64 16 + id            (node)
//           u32 1, u64 T + edge type, u64 16 + src, u64 16 + dst  (edge)
//     u64 lsn
//     value u32 0, u64 P + write-record JSON (upsert) | u32 1 (tombstone)
//   u64 wal_seq  number of the log segment that commit wrote
//   u32 CRC-32 (IEEE) of every byte before it
//
// Version 3 images, written before, are read too; they carry wal_seq
// between lsn and count (u32 3, u64 lsn, u64 wal_seq, u64 count, the
// entries, the CRC-32). Version 4 keeps the head of the first version
// (version, lsn, count, then the entries) and puts what it adds after the
// last entry, so a reader that knows only that head still decodes the
// entries whole, finds the version it does not load, and replays the log.
// An image of any other version is not decoded (open then replays the log).
//
// The image is the memtable rebuilt from the manifest's log segments up to
// and including segment `wal_seq`. It is valid for a manifest only while
// that manifest still lists segment `wal_seq` with last lsn `lsn`: a flush
// drops every segment from the manifest, and with it the image's claim, so a
// stale image can never stand in for newer state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/result.h"
#include "storage/memtable/memtable.h"

namespace zorbel {

inline constexpr uint32_t kMemtableSnapshotVersion = 4;
// The earlier layout, with wal_seq before the count.
inline constexpr uint32_t kMemtableSnapshotVersionSeqFirst = 3;

// What an image says of itself besides its entries.
struct MemtableSnapshotHeader {
  uint32_t version = kMemtableSnapshotVersion;
  uint64_t lsn = 0;
  uint64_t wal_seq = 0;
  uint64_t count = 0;
};

// The exact size of the image of `entries`.
uint64_t memtable_snapshot_size(const MemtableEntries& entries);

// The image of `entries`, built in one buffer of exactly its size.
Bytes encode_memtable_snapshot(uint64_t lsn, uint64_t wal_seq, const MemtableEntries& entries);

struct DecodedMemtableSnapshot {
  MemtableSnapshotHeader header;
  // Present only for versions 4 and 3; other versions are not decoded.
  std::optional<Memtable> memtable;
};

// Decodes an image; upsert payloads share `image`. Fails with the decoder's
// message, also when the entries decode but the checksum does not match.
Result<DecodedMemtableSnapshot, std::string> decode_memtable_snapshot(const Bytes& image);

}  // namespace zorbel
