// Helpers for edge-file tests: ids, records, a re-assembler that rebuilds
// a file from edited parts with consistent checksums, and the layout that
// files had before edge starts and streams stored as frames.
#pragma once

#include <zstd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/xxh3.h"
#include "storage/sst/edges/format.h"
#include "storage/sst/edges/reader.h"
#include "storage/sst/edges/writer.h"
#include "storage/sst/le.h"

namespace zorbel::testing {

// An id whose first 8 bytes hold `hi` and last 8 bytes `lo`, both big-endian,
// so ids order like (hi, lo).
inline EdgeId make_id(uint64_t hi, uint64_t lo = 0) {
  EdgeId id{};
  for (int i = 0; i < 8; ++i) {
    id[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    id[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  return id;
}

inline EdgeSstRecord rec(EdgeId key, EdgeId partner, uint64_t lsn = 1, bool tombstone = false) {
  EdgeSstRecord r;
  r.key = key;
  r.partner = partner;
  r.lsn = lsn;
  r.tombstone = tombstone;
  return r;
}

inline std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A file taken apart: header, sections with their bodies, tail. build()
// lays the bodies out from offset 64 and writes table, tail and footer with
// fresh checksums; the hooks may break any of it on purpose.
struct CraftedFile {
  struct Section {
    edges::SectionEntry entry;
    std::string body;
  };
  std::string header;
  std::vector<Section> sections;
  edges::FixedTail tail;
  std::function<void(std::vector<edges::SectionEntry>&)> edit_table;
  bool keep_section_checksums = false;
  std::function<void(std::string&)> edit_table_bytes;  // table and tail bytes before the footer

  static CraftedFile from(const std::string& file) {
    auto r = EdgeSstReader::open(Bytes(file));
    CraftedFile c;
    c.header = file.substr(0, 64);
    for (const auto& e : r->sections()) c.sections.push_back({e, file.substr(e.offset, e.length)});
    c.tail.section_count = static_cast<uint32_t>(r->sections().size());
    c.tail.key_count = r->key_count();
    c.tail.edge_count = r->edge_count();
    c.tail.offsets_bits = static_cast<uint8_t>(8 * edges::width_bytes(r->offset_width()));
    c.tail.min_key = r->min_key();
    c.tail.max_key = r->max_key();
    c.tail.min_lsn = r->min_lsn();
    c.tail.max_lsn = r->max_lsn();
    return c;
  }

  Section* find(edges::SectionKind kind, const std::string& name = "") {
    for (auto& s : sections) {
      if (s.entry.kind == kind && s.entry.name == name) return &s;
    }
    return nullptr;
  }

  std::string build() const {
    std::string f = header;
    std::vector<edges::SectionEntry> table;
    for (const auto& s : sections) {
      edges::SectionEntry e = s.entry;
      e.offset = f.size();
      e.length = s.body.size();
      if (!keep_section_checksums) e.xxhash = xxh3_64(s.body);
      f += s.body;
      table.push_back(e);
    }
    if (edit_table) edit_table(table);
    std::string tt;
    for (const auto& e : table) edges::append_section_entry(tt, e);
    edges::append_fixed_tail(tt, tail);
    if (edit_table_bytes) edit_table_bytes(tt);
    f += tt;
    sst::append_u64(f, xxh3_64(tt));
    sst::append_u32(f, static_cast<uint32_t>(tt.size() + 20));
    f.append(edges::kFooterMagic, 8);
    return f;
  }
};

// A property stream's body decompressed as one zstd stream by a standard
// decoder, whatever frames it holds: the IPC stream a reader of the body as
// stored gets. Empty when the body does not decode.
inline std::string zstd_stream_decompress(const std::string& body) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  std::string out;
  char buffer[1 << 16];
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  size_t last = 0;
  for (;;) {
    ZSTD_outBuffer o{buffer, sizeof buffer, 0};
    last = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(last)) return {};
    out.append(buffer, o.pos);
    // Done once the input is taken and the decoder holds nothing back.
    if (in.pos == in.size && o.pos < o.size) break;
  }
  return last == 0 ? out : std::string();
}

// `file` as it was written before edge starts and streams stored as
// frames: no edge starts section, each property stream one zstd frame.
inline std::string legacy_edge_file(const std::string& file) {
  CraftedFile c = CraftedFile::from(file);
  std::vector<CraftedFile::Section> kept;
  for (CraftedFile::Section& s : c.sections) {
    if (s.entry.kind == edges::SectionKind::EdgeStarts) continue;
    if (s.entry.kind == edges::SectionKind::PropertyStream) {
      const std::string ipc = zstd_stream_decompress(s.body);
      std::string frame(ZSTD_compressBound(ipc.size()), '\0');
      frame.resize(ZSTD_compress(frame.data(), frame.size(), ipc.data(), ipc.size(), 3));
      s.body = std::move(frame);
    }
    kept.push_back(std::move(s));
  }
  c.sections = std::move(kept);
  c.tail.section_count = static_cast<uint32_t>(c.sections.size());
  return c.build();
}

}  // namespace zorbel::testing
