// The body of a unique-property index side-car: a count, then one entry per
// distinct text (length, UTF-8 bytes, 16-byte node id) in ascending byte
// order. No header, version or checksum.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/node_id.h"

namespace zorbel {

using UniqueIndexMap = std::map<std::string, NodeId, std::less<>>;

std::string encode_unique_index_body(const UniqueIndexMap& index);

// A body cut short or a text that is not UTF-8 is StorageError::Invariant.
// Bytes after the last entry are ignored; a repeated text keeps its last id.
StorageResult<UniqueIndexMap> decode_unique_index_sidecar(std::span<const uint8_t> body);
StorageResult<UniqueIndexMap> decode_unique_index_sidecar(std::string_view body);

}  // namespace zorbel
