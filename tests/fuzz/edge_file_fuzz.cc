// Opens arbitrary bytes as an edge file, from memory and by ranges, and,
// when that succeeds, exercises every read: each must end in a value or an
// error value. Each input is tried twice: as given, and with its section
// and footer checksums recomputed, so that mutations reach the decoders
// behind the checksums.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/xxh3.h"
#include "storage/sst/edges/reader.h"
#include "storage/sst/le.h"

namespace {

using namespace zorbel;

// Rewrites every section checksum that lies inside the file, then the
// footer checksum. Leaves inputs without a plausible footer alone.
std::string with_fixed_checksums(std::string f) {
  const size_t len = f.size();
  if (len < 64 + 105) return f;
  auto* p = reinterpret_cast<uint8_t*>(f.data());
  const uint64_t footer_len = sst::load_u32(p + len - 12);
  if (footer_len < 105 || footer_len > len) return f;
  const uint64_t table_start = len - footer_len;
  const uint64_t tail_start = len - 105;
  const uint32_t count = sst::load_u32(p + tail_start);
  uint64_t pos = table_start;
  for (uint32_t i = 0; i < count && pos + 29 <= tail_start; ++i) {
    const uint64_t off = sst::load_u64(p + pos + 2);
    const uint64_t n = sst::load_u64(p + pos + 10);
    if (off <= len && n <= len - off) sst::store_le(p + pos + 20, xxh3_64(p + off, n), 8);
    pos += 29 + p[pos + 28];
  }
  sst::store_le(p + len - 20, xxh3_64(p + table_start, footer_len - 20), 8);
  return f;
}

// The input read by ranges; a range past its end is an error.
class InputRanges final : public EdgeFileSource {
 public:
  explicit InputRanges(std::string bytes) : bytes_(std::move(bytes)) {}
  StorageResult<Bytes> read(uint64_t offset, uint64_t length) const override {
    if (offset > bytes_.size() || length > bytes_.size() - offset) {
      return Err(StorageError::corrupted("<input>", "range past the end"));
    }
    return Bytes(bytes_.substr(offset, length));
  }

 private:
  std::string bytes_;
};

// The first and the last frame of each stream stored as frames, and the
// lookups of the file's first and last key.
void exercise_frames(const EdgeSstReader& r) {
  (void)r.partners(r.min_key());
  (void)r.partners(r.max_key());
  for (const auto& s : r.sections()) {
    if (s.kind != edges::SectionKind::PropertyStream) continue;
    if (const edges::StreamFrames* frames = r.stream_frames(s.name); frames && frames->count() > 0) {
      (void)r.property_frame(s.name, 0);
      (void)r.property_frame(s.name, frames->count() - 1);
    }
  }
}

void exercise(std::string bytes) {
  auto ranged = EdgeSstReader::open_by_ranges(std::make_shared<InputRanges>(bytes), bytes.size());
  if (ranged.ok() && ranged->has_value()) exercise_frames(**ranged);
  auto opened = EdgeSstReader::open(Bytes(std::move(bytes)));
  if (!opened.ok()) return;
  const EdgeSstReader& r = *opened;
  exercise_frames(r);
  auto edges = r.decode_edges();
  if (edges.ok()) {
    for (size_t i = 0; i < edges->size() && i < 64; ++i) (void)r.partners((*edges)[i].key);
  }
  // The first and the last edge's rows alone, read as far as they lie.
  std::vector<uint64_t> ends;
  if (r.edge_count() > 0) ends = {0, r.edge_count() - 1};
  for (const auto& s : r.sections()) {
    if (s.kind != edges::SectionKind::PropertyStream) continue;
    (void)r.property_stream(s.name);
    (void)r.property_texts(s.name, ends);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  exercise(input);
  exercise(with_fixed_checksums(std::move(input)));
  return 0;
}
