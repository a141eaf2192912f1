// WalEntry: one staged mutation as the write-ahead log stores it (key,
// operation, log sequence number), in a fixed-width little-endian encoding:
//
//   u32 key variant (0 Node, 1 Edge)
//     Node: u64 L, label bytes | u64 16, id bytes
//     Edge: u64 T, edge-type bytes | u64 16, src bytes | u64 16, dst bytes
//   u32 op variant (0 Upsert, 1 Tombstone)
//     Upsert: u64 P, write-record JSON bytes
//   u64 lsn
//
// A node entry takes 44 + L bytes of key and lsn, an edge entry 68 + T, plus
// 4 for a tombstone or 12 + P for an upsert.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/bytes.h"
#include "core/mem_key.h"
#include "core/result.h"

namespace zorbel {

struct WalUpsert {
  Bytes payload;  // the write-record JSON
  friend bool operator==(const WalUpsert&, const WalUpsert&) = default;
};
struct WalTombstone {
  friend bool operator==(const WalTombstone&, const WalTombstone&) = default;
};
// Upsert (variant 0) or Tombstone (variant 1).
using WalOp = std::variant<WalUpsert, WalTombstone>;

struct WalEntry {
  MemKey key;
  WalOp op;
  uint64_t lsn = 0;
  friend bool operator==(const WalEntry&, const WalEntry&) = default;
};

// The exact encoded size of an entry.
size_t wal_entry_encoded_size(const WalEntry& entry);

// Encodes an entry into one buffer of exactly its encoded size.
Bytes encode_wal_entry(const WalEntry& entry);

// Writes the encoding of an entry at `out`, which must have room for
// wal_entry_encoded_size(entry) bytes.
void encode_wal_entry_into(const WalEntry& entry, uint8_t* out);

// The same for an entry given by its parts: its key, the write-record JSON of
// an upsert (nullptr for a tombstone) and its lsn.
size_t wal_entry_encoded_size(const MemKey& key, const Bytes* payload);
void encode_wal_entry_into(const MemKey& key, const Bytes* payload, uint64_t lsn, uint8_t* out);

// Why an entry did not decode; `message` is one of
//   "io error: unexpected end of file"
//   "invalid value: integer `N`, expected variant index 0 <= i < 2"
//   "UUID parsing failed: invalid length: expected 16 bytes, found N"
//   "invalid utf-8 sequence in label" / "... in edge type"
struct WalEntryDecodeError {
  std::string message;
  friend bool operator==(const WalEntryDecodeError&, const WalEntryDecodeError&) = default;
};

// Decodes an entry from the payload of one log record. Bytes after the lsn
// are ignored. An upsert's payload shares `data`. Every length is checked
// against what remains before anything is taken.
Result<WalEntry, WalEntryDecodeError> decode_wal_entry(const Bytes& data);

// An entry as decode_wal_entry reads it, with an upsert's payload as a view
// of the input (absent for a tombstone), for a caller that copies what it
// keeps.
struct WalEntryView {
  MemKey key;
  std::optional<std::string_view> payload;
  uint64_t lsn = 0;
};
Result<WalEntryView, WalEntryDecodeError> decode_wal_entry_view(std::string_view data);

}  // namespace zorbel
