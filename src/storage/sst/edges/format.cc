/*
 * Appends section table entries and the fixed tail as little-endian bytes, reads the tail back,
 * and cuts a name's hash to a 16-byte id. The order of the append calls is the stored layout, so
 * append_fixed_tail and read_fixed_tail have to change together.
 */
#include "storage/sst/edges/format.h"

#include <cstring>

#include "core/blake3.h"
#include "storage/sst/le.h"

namespace zorbel::edges {

EdgeId name_digest(std::string_view name) {
  const auto full = blake3_hash(name);
  EdgeId d;
  std::memcpy(d.data(), full.data(), d.size());
  return d;
}

void append_section_entry(std::string& out, const SectionEntry& e) {
  sst::append_u16(out, static_cast<uint16_t>(e.kind));
  sst::append_u64(out, e.offset);
  sst::append_u64(out, e.length);
  out.push_back(static_cast<char>(e.codec));
  out.push_back('\0');
  sst::append_u64(out, e.xxhash);
  // The length takes one byte, so a name must be at most 255 bytes for the entry to read back.
  out.push_back(static_cast<char>(e.name.size()));
  out += e.name;
}

void append_fixed_tail(std::string& out, const FixedTail& t) {
  sst::append_u32(out, t.section_count);
  sst::append_u64(out, t.key_count);
  sst::append_u64(out, t.edge_count);
  out.push_back(static_cast<char>(t.offsets_bits));
  out.append(reinterpret_cast<const char*>(t.min_key.data()), 16);
  out.append(reinterpret_cast<const char*>(t.max_key.data()), 16);
  sst::append_u64(out, t.min_lsn);
  sst::append_u64(out, t.max_lsn);
  sst::append_u64(out, t.schema_version_min);
  sst::append_u64(out, t.schema_version_max);
}

// `p` must have 85 readable bytes. The positions are running sums: 4 + 8 + 8 puts offsets_bits at
// 20, the two keys at 21 and 37, and the last field at 77 to 85.
FixedTail read_fixed_tail(const uint8_t* p) {
  FixedTail t;
  t.section_count = sst::load_u32(p);
  t.key_count = sst::load_u64(p + 4);
  t.edge_count = sst::load_u64(p + 12);
  t.offsets_bits = p[20];
  std::memcpy(t.min_key.data(), p + 21, 16);
  std::memcpy(t.max_key.data(), p + 37, 16);
  t.min_lsn = sst::load_u64(p + 53);
  t.max_lsn = sst::load_u64(p + 61);
  t.schema_version_min = sst::load_u64(p + 69);
  t.schema_version_max = sst::load_u64(p + 77);
  return t;
}

}  // namespace zorbel::edges
