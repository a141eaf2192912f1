// Encodings inside an edge file: LEB128 varints, Offsets entries and
// partner blocks (dense: 16-byte ids; split: varint deltas of the ids' first
// 8 bytes read little-endian, then the last 8 bytes raw).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "storage/sst/edges/format.h"

namespace zorbel::edges {

using ByteSpan = std::span<const uint8_t>;

size_t varint_len(uint64_t v);
void append_varint(std::string& out, uint64_t v);

struct Varint {
  uint64_t value;
  size_t len;
};
// Up to 10 bytes at `pos`; errors are StorageError::Invariant.
StorageResult<Varint> read_varint(ByteSpan body, size_t pos);

// Entry k of an Offsets body.
StorageResult<uint64_t> read_offset(ByteSpan offsets, uint64_t k, OffsetWidth w);

// The first 8 bytes of an id as a little-endian integer (the split block's
// high part).
uint64_t id_high_part(const EdgeId& id);

// Body bytes of the split encoding of these partners.
uint64_t split_body_size(std::span<const EdgeId> partners);
// Appends count, tag and body of one block.
void append_partner_block(std::string& out, std::span<const EdgeId> partners, bool split);

// Decodes the block at `offset`, appending its partners to `out`; returns the
// bytes the block used.
StorageResult<uint64_t> decode_partner_block(ByteSpan partners, uint64_t offset, std::vector<EdgeId>& out);

}  // namespace zorbel::edges
