/*
 * Converts between the in-memory map and its flat byte form, where each text is preceded by its
 * length. Encoding follows the map's order, which makes the entries ascending. Decoding checks the
 * bytes left before each read and gives up with an error naming the entry at fault.
 */
#include "storage/sst/unique_index.h"

#include <cstring>

#include "storage/sst/le.h"
#include "core/utf8.h"

namespace zorbel {

namespace {
constexpr const char* kDecodePrefix = "unique-index side-car decode failed: ";

StorageError decode_error(const std::string& detail) {
  return StorageError::invariant(kDecodePrefix + detail);
}
}  // namespace

std::string encode_unique_index_body(const UniqueIndexMap& index) {
  // The exact final size, so the string is allocated once: 8 for the count, then 8 for a length,
  // 16 for an id and the text itself. One entry "ab" takes 8 + 24 + 2 = 34 bytes.
  size_t size = 8;
  for (const auto& [text, id] : index) size += 24 + text.size();
  std::string out;
  out.reserve(size);
  sst::append_u64(out, index.size());
  for (const auto& [text, id] : index) {
    sst::append_u64(out, text.size());
    out += text;
    out.append(reinterpret_cast<const char*>(id.data()), NodeId::kSize);
  }
  return out;
}

StorageResult<UniqueIndexMap> decode_unique_index_sidecar(std::string_view body) {
  return decode_unique_index_sidecar(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

StorageResult<UniqueIndexMap> decode_unique_index_sidecar(std::span<const uint8_t> body) {
  size_t pos = 0;
  // Cannot wrap below zero, because pos advances only past bytes already checked to be present.
  auto remaining = [&] { return body.size() - pos; };
  if (remaining() < 8) return Err(decode_error("body ends before the entry count"));
  const uint64_t n = sst::load_u64(body.data());
  pos = 8;
  UniqueIndexMap index;
  for (uint64_t e = 0; e < n; ++e) {
    if (remaining() < 8) {
      return Err(decode_error("body ends before the text length of entry " + std::to_string(e)));
    }
    const uint64_t m = sst::load_u64(body.data() + pos);
    pos += 8;
    // Compares against what is left instead of computing pos + m, which could overflow for a huge
    // length.
    if (m > remaining()) return Err(decode_error("body ends inside the text of entry " + std::to_string(e)));
    std::string text(reinterpret_cast<const char*>(body.data() + pos), m);
    pos += m;
    if (auto bad = utf8_error(text)) {
      return Err(decode_error("text of entry " + std::to_string(e) + " is not UTF-8: " + *bad));
    }
    if (remaining() < 16) return Err(decode_error("body ends inside the node id of entry " + std::to_string(e)));
    const NodeId id = NodeId::from_bytes(body.data() + pos);
    pos += 16;
    index.insert_or_assign(std::move(text), id);
  }
  return index;
}

}  // namespace zorbel
