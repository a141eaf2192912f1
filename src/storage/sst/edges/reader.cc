/*
 * Opens edge files and answers partner lookups, scans and property reads, either from bytes held
 * whole or from a source read by ranges. Opening goes header, footer, fence, mandatory sections,
 * and fills the section table, tail and widths that the later methods index by without checking
 * again. A lookup narrows the keys by the fence, finds the key's position, follows its offsets to
 * a partner block, and uses the key's first edge index to reach its LSNs and tombstone bits.
 * Property reads turn a stored stream into Arrow IPC batches whose arrays view buffers kept alive
 * by an owners list. Ranged lookups fall back to whole sections where the small reads disagree.
 */
#include "storage/sst/edges/reader.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/api.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>

#include "core/parallel_chunks.h"
#include "core/touch_pages.h"
#include "core/xxh3.h"
#include "storage/sst/edges/encoding.h"
#include "storage/sst/edges/packed_stream.h"
#include "storage/sst/edges/stream_feed.h"
#include "storage/sst/edges/stream_frames.h"
#include "storage/sst/le.h"
#include "core/utf8.h"
#include "storage/sst/read_pool.h"

namespace zorbel {

using namespace edges;

namespace {

StorageError corrupted(std::string detail) { return StorageError::corrupted("<edges>", std::move(detail)); }
StorageError invariant(std::string m) { return StorageError::invariant(std::move(m)); }

// Fills from the last digit backwards, so short values are padded with zeros: 0x1f with 4 digits
// gives "001f". Digits beyond the count asked for are dropped.
std::string hex(uint64_t v, int digits) {
  static const char* d = "0123456789abcdef";
  std::string s(digits, '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[i] = d[v & 15];
  return s;
}

std::string u(uint64_t v) { return std::to_string(v); }

StorageError starts_disagree(uint64_t m, uint64_t degree, uint64_t n) {
  return corrupted("edge starts give key " + u(m) + " " + u(degree) + " edges, its partner block " + u(n));
}

StorageError checksum_mismatch(const SectionEntry& e) {
  return corrupted("section '" + e.name + "' (kind 0x" + hex(static_cast<uint16_t>(e.kind), 4) + ") xxhash mismatch");
}

// The position of `key` among the 16-byte keys of `keys`, or their count.
uint64_t key_position(std::span<const uint8_t> keys, const EdgeId& key) {
  // Only whole keys count; trailing bytes short of 16 are ignored. When the key is absent the
  // result is the count, so a caller that adds its window's begin gets the window's end.
  const uint64_t n = keys.size() / 16;
  for (uint64_t k = 0; k < n; ++k) {
    if (std::memcmp(keys.data() + 16 * k, key.data(), 16) == 0) return k;
  }
  return n;
}

// Arrow allocations of one IPC decode, refused beyond a budget: a crafted
// stream must not make the reader allocate without bound.
class BoundedPool final : public arrow::MemoryPool {
 public:
  explicit BoundedPool(int64_t budget) : budget_(budget) {}

  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    // Compared by subtraction, since used_ + size could overflow for a huge size read from a
    // stream.
    if (size < 0 || size > budget_ - used_) return arrow::Status::OutOfMemory("property stream allocation over budget");
    ARROW_RETURN_NOT_OK(base_->Allocate(size, alignment, out));
    used_ += size;
    total_ += size;
    ++count_;
    return arrow::Status::OK();
  }
  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) override {
    // Only the growth is charged: going from 100 to 160 bytes needs 60 left in the budget, and
    // shrinking gives a negative difference.
    if (new_size < 0 || new_size - old_size > budget_ - used_) {
      return arrow::Status::OutOfMemory("property stream allocation over budget");
    }
    ARROW_RETURN_NOT_OK(base_->Reallocate(old_size, new_size, alignment, ptr));
    used_ += new_size - old_size;
    if (new_size > old_size) total_ += new_size - old_size;
    return arrow::Status::OK();
  }
  // `size` must be the size last allocated or reallocated, or used_ drifts and the budget with it.
  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override {
    base_->Free(buffer, size, alignment);
    used_ -= size;
  }
  int64_t bytes_allocated() const override { return used_; }
  int64_t total_bytes_allocated() const override { return total_; }
  int64_t num_allocations() const override { return count_; }
  std::string backend_name() const override { return base_->backend_name(); }

 private:
  arrow::MemoryPool* base_ = read_memory_pool();
  int64_t budget_;
  std::atomic<int64_t> used_{0};
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> count_{0};
};

// The offsets of every key, read without a check per key once the body is
// known to hold them all; else through the checked reader.
class KeyOffsets {
 public:
  // Dividing the body by the width avoids the overflow that keys * width could have when the key
  // count is damaged. A 30-byte body at width 3 is whole for up to 10 keys.
  KeyOffsets(std::span<const uint8_t> body, uint64_t keys, OffsetWidth w)
      : body_(body), width_(w), whole_(keys <= body.size() / width_bytes(w)) {}
  // When whole_ is set nothing checks k here, so k must be below the key count given to the
  // constructor.
  StorageResult<uint64_t> at(uint64_t k) const {
    if (whole_) return sst::load_le(body_.data() + k * width_bytes(width_), width_bytes(width_));
    return read_offset(body_, k, width_);
  }

 private:
  std::span<const uint8_t> body_;
  OffsetWidth width_;
  bool whole_;
};

// The varint at `pos`: a single byte read in place, longer ones through the
// checked decoder.
StorageResult<Varint> varint_at(std::span<const uint8_t> body, size_t pos) {
  // A byte below 0x80 has no continuation bit and is the whole value, so 0x05 is 5 with length 1.
  // A position at or past the end also goes to read_varint.
  if (pos < body.size() && body[pos] < 0x80) return Varint{body[pos], 1};
  return read_varint(body, pos);
}

// Wraps a span as an Arrow buffer without copying; the span's owner outlives it.
std::shared_ptr<arrow::Buffer> wrap(std::span<const uint8_t> b) {
  return std::make_shared<arrow::Buffer>(b.data(), static_cast<int64_t>(b.size()));
}

// A zstd frame (or frames one after another) read as a stream: each read
// decompresses just as far as it needs, so a reader that stops early never
// decompresses the rest. The frame is in memory or, given a fetch, fetched
// piece by piece as reads reach it; a failed fetch fails the read and is
// kept in fetch_error(). With `whole` (a buffer of the size the frame
// declares), the bytes are decompressed into it, each at its own place, and
// reads hand out slices of it instead of fresh buffers; what a damaged frame
// yields past its declared size goes to a buffer of its own, as without.
class ZstdFrameStream final : public arrow::io::InputStream {
 public:
  // The next bytes of the frame from `offset` on.
  using Fetch = std::function<StorageResult<Bytes>(uint64_t offset)>;

  // Here length_ and fetched_ both stay 0, so decompress() sees no more input to fetch and the
  // empty fetch_ is not called. The frame is viewed, not copied: its bytes must outlive the
  // stream.
  ZstdFrameStream(std::span<const uint8_t> frame, arrow::MemoryPool* pool,
                  std::shared_ptr<arrow::Buffer> whole = nullptr)
      : dctx_(ZSTD_createDCtx()), in_{frame.data(), frame.size(), 0}, pool_(pool), whole_(std::move(whole)) {}
  // in_ starts empty, which makes the first decompress() call fetch the first piece.
  ZstdFrameStream(uint64_t frame_length, Fetch fetch, arrow::MemoryPool* pool,
                  std::shared_ptr<arrow::Buffer> whole = nullptr)
      : dctx_(ZSTD_createDCtx()),
        in_{nullptr, 0, 0},
        pool_(pool),
        whole_(std::move(whole)),
        fetch_(std::move(fetch)),
        length_(frame_length) {}
  ~ZstdFrameStream() override { ZSTD_freeDCtx(dctx_); }
  ZstdFrameStream(const ZstdFrameStream&) = delete;
  ZstdFrameStream& operator=(const ZstdFrameStream&) = delete;

  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  bool supports_zero_copy() const override { return whole_ != nullptr; }
  arrow::Result<int64_t> Tell() const override { return position_; }
  const std::optional<StorageError>& fetch_error() const { return fetch_error_; }
  // What the decoder and the piece it reads hold.
  uint64_t memory() const { return ZSTD_sizeof_DCtx(dctx_) + piece_.size(); }
  // Bytes inside `whole` are decompressed at their own place and then copied to `out`. With a
  // `whole` of 100 bytes and the position at 90, a read of 16 puts 10 through it and the other 6
  // straight into `out`.
  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override {
    // The part of the read that falls inside `whole` (none once reads have
    // passed its end).
    const int64_t in_whole =
        whole_ ? std::clamp<int64_t>(whole_->size() - position_, 0, std::max<int64_t>(nbytes, 0)) : 0;
    if (in_whole > 0) {
      ARROW_ASSIGN_OR_RAISE(int64_t got, decompress(whole_->mutable_data() + position_, in_whole));
      std::memcpy(out, whole_->data() + position_, static_cast<size_t>(got));
      position_ += got;
      // Fewer bytes than asked for means the input has ended, so the second part is not tried.
      if (got < in_whole) return got;
    }
    ARROW_ASSIGN_OR_RAISE(int64_t rest, decompress(static_cast<uint8_t*>(out) + in_whole, nbytes - in_whole));
    position_ += rest;
    return in_whole + rest;
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override {
    // A slice is handed out only when the whole request lies inside `whole`; one that crosses its
    // end gets a fresh buffer, filled by the other Read.
    if (whole_ && nbytes >= 0 && nbytes <= whole_->size() - position_) {
      ARROW_ASSIGN_OR_RAISE(int64_t got, decompress(whole_->mutable_data() + position_, nbytes));
      std::shared_ptr<arrow::Buffer> slice = arrow::SliceBuffer(whole_, position_, got);
      position_ += got;
      return slice;
    }
    // Taken from the pool, so a stream that yields more than it declared still runs against the
    // budget.
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::ResizableBuffer> buffer,
                          arrow::AllocateResizableBuffer(std::max<int64_t>(nbytes, 0), pool_));
    ARROW_ASSIGN_OR_RAISE(int64_t got, Read(nbytes, buffer->mutable_data()));
    ARROW_RETURN_NOT_OK(buffer->Resize(got, /*shrink_to_fit=*/false));
    return std::shared_ptr<arrow::Buffer>(std::move(buffer));
  }

 private:
  // Decompresses the next `nbytes` bytes of the frame (fewer where it
  // ends) into `out`; the position is the caller's to advance.
  arrow::Result<int64_t> decompress(uint8_t* out, int64_t nbytes) {
    // The constructors cannot report a failed decoder allocation, so it comes out at the first
    // read.
    if (dctx_ == nullptr) return arrow::Status::OutOfMemory("zstd decoder");
    ZSTD_outBuffer o{out, static_cast<size_t>(std::max<int64_t>(nbytes, 0)), 0};
    while (o.pos < o.size && !ended_) {
      // Refills only once the current piece is used up, because assigning piece_ releases the
      // bytes in_ points into.
      if (in_.pos == in_.size && fetched_ < length_) {
        StorageResult<Bytes> piece = fetch_(fetched_);
        if (!piece.ok()) {
          fetch_error_ = piece.error();
          return arrow::Status::IOError("zstd input: ", fetch_error_->to_string());
        }
        piece_ = std::move(piece).value();
        // An empty piece counts as the end of the input. Otherwise fetched_ would not move and the
        // same offset would be asked for again without end.
        fetched_ = piece_.empty() ? length_ : fetched_ + piece_.size();
        in_ = ZSTD_inBuffer{piece_.data(), piece_.size(), 0};
      }
      // Both positions are remembered to tell a call that made progress from one that did not; a
      // cut-off frame would otherwise loop here forever.
      const size_t in_before = in_.pos;
      const size_t out_before = o.pos;
      const size_t r = ZSTD_decompressStream(dctx_, &o, &in_);
      if (ZSTD_isError(r)) return arrow::Status::IOError("zstd decode: ", ZSTD_getErrorName(r));
      // A frame ended: the stream ends with the input, else the next frame
      // follows (a stream stored as frames).
      if (r == 0 && in_.pos == in_.size && fetched_ >= length_) {
        ended_ = true;
      } else if (in_.pos == in_before && o.pos == out_before) {
        return arrow::Status::IOError("zstd decode: the frame ends early");
      }
    }
    // Less than nbytes comes back only when the input has ended; other stops return an error
    // above.
    return static_cast<int64_t>(o.pos);
  }

  ZSTD_DCtx* dctx_;
  ZSTD_inBuffer in_;
  arrow::MemoryPool* pool_;
  std::shared_ptr<arrow::Buffer> whole_;
  Fetch fetch_;
  uint64_t length_ = 0;   // the frame's length when fetched
  uint64_t fetched_ = 0;  // the bytes fetched so far
  Bytes piece_;           // the piece `in_` reads
  std::optional<StorageError> fetch_error_;
  // Decompressed bytes handed out so far, which is also the index into whole_ where the next byte
  // belongs.
  int64_t position_ = 0;
  bool ended_ = false;
  bool closed_ = false;
};

}  // namespace

// `len` is the file's length and `head` its first bytes. A ranged open of a file too short for a
// header passes an empty head, and the length check reports it before any byte is read.
StorageStatus EdgeSstReader::read_header(std::span<const uint8_t> head, uint64_t len) {
  if (len < kHeaderSize || head.size() < kHeaderSize) {
    return Err(corrupted("edge SST header truncated (" + u(len) + " bytes)"));
  }
  const uint8_t* p = head.data();
  if (std::memcmp(p, kHeaderMagic, 8) != 0) return Err(corrupted("edge SST header magic mismatch"));
  if (p[8] != kFormatMajor) return Err(corrupted("unsupported edge SST format_major=" + u(p[8])));
  // The minor version is kept without a check; only a different major version is refused.
  format_minor_ = p[9];
  const uint16_t header_size = sst::load_u16(p + 10);
  if (header_size != kHeaderSize) {
    return Err(corrupted("edge SST header_size=" + u(header_size) + " != " + u(kHeaderSize)));
  }
  flags_ = sst::load_u32(p + 12);
  // kKnownFlags is 0xF, the lowest four bits, so a value above it has at least one other bit set
  // and a plain comparison is enough.
  if (flags_ > kKnownFlags) return Err(corrupted("edge SST sets unknown reserved flag bits in 0x" + hex(flags_, 8)));
  std::memcpy(edge_type_digest_.data(), p + 16, 16);
  std::memcpy(src_label_digest_.data(), p + 32, 16);
  std::memcpy(dst_label_digest_.data(), p + 48, 16);
  return Ok();
}

// Returns 0 once the footer is parsed, or the number of bytes needed from the file's end when
// `end` is too short to hold it. `end` must be the last bytes of the file and at least 12 long,
// which the header's 64-byte minimum gives both openers.
StorageResult<uint64_t> EdgeSstReader::read_footer(std::span<const uint8_t> end, uint64_t len) {
  const uint8_t* f = end.data() + end.size();  // one past the file's last byte
  if (std::memcmp(f - 8, kFooterMagic, 8) != 0) return Err(corrupted("edge SST footer magic mismatch"));
  const uint64_t footer_len = sst::load_u32(f - 12);
  if (footer_len > len) return Err(corrupted("footer_len " + u(footer_len) + " exceeds file size " + u(len)));
  if (footer_len < kFooterTrailerSize) return Err(corrupted("footer body too small to contain the fixed tail"));
  if (footer_len > end.size()) return footer_len;
  const uint8_t* p = f - footer_len;  // the table's start
  const uint64_t table_start = len - footer_len;
  // The checksum covers the table and the tail but not the 20 bytes after them. A table with one
  // unnamed entry has footer_len 29 + 85 + 20 = 134, of which 114 are hashed.
  if (xxh3_64(p, footer_len - kFooterTrailerSize) != sst::load_u64(f - 20)) {
    return Err(corrupted("edge SST footer xxhash mismatch"));
  }
  if (footer_len - kFooterTrailerSize < kFixedTailSize) {
    return Err(corrupted("footer body too small to contain the fixed tail"));
  }
  // The tail is placed by counting back from the end of the file, and this is also where the
  // section table has to stop.
  const uint64_t tail_start = len - kFooterTrailerSize - kFixedTailSize;
  tail_ = read_fixed_tail(f - kFooterTrailerSize - kFixedTailSize);

  // Section table. Each entry needs at least 29 bytes, which bounds what is
  // reserved whatever the declared count. Positions are the file's.
  const auto at = [&](uint64_t pos) { return p + (pos - table_start); };
  sections_.reserve(std::min<uint64_t>(tail_.section_count, (tail_start - table_start) / kSectionEntryFixedSize));
  uint64_t pos = table_start;
  for (uint32_t i = 0; i < tail_.section_count; ++i) {
    if (pos >= tail_start) return Err(corrupted("section table ended before declared count"));
    // Byte 28 of an entry is its name's length, the last of the 29 fixed bytes, so it must be
    // readable before the entry's full size is known.
    if (pos + 28 > len) return Err(corrupted("section entry header truncated"));
    const uint8_t name_len = *at(pos + 28);
    if (pos + kSectionEntryFixedSize + name_len > len) return Err(corrupted("section entry name truncated"));
    SectionEntry e;
    e.kind = static_cast<SectionKind>(sst::load_u16(at(pos)));
    e.offset = sst::load_u64(at(pos + 2));
    e.length = sst::load_u64(at(pos + 10));
    e.codec = *at(pos + 18);
    // Byte 19 is passed over: append_section_entry writes a zero there, between the codec and the
    // checksum.
    e.xxhash = sst::load_u64(at(pos + 20));
    e.name.assign(reinterpret_cast<const char*>(at(pos + kSectionEntryFixedSize)), name_len);
    if (auto bad = utf8_error(e.name)) return Err(corrupted("section entry name not utf-8: " + *bad));
    pos += kSectionEntryFixedSize + name_len;
    sections_.push_back(std::move(e));
  }
  // Also catches a last entry whose name ran on into the fixed tail, which the per-entry checks
  // let through because they compare with the file's length.
  if (pos != tail_start) return Err(corrupted("section table ended at " + u(pos) + ", expected " + u(tail_start)));

  for (size_t i = 0; i < sections_.size(); ++i) {
    const SectionEntry& e = sections_[i];
    const SectionEntry* prev = i > 0 ? &sections_[i - 1] : nullptr;
    if (prev && e.offset < prev->offset) {
      return Err(corrupted("section table not sorted by offset: entry " + u(i) + " at " + u(e.offset) +
                           " precedes entry " + u(i - 1) + " at " + u(prev->offset)));
    }
    // Has to come before the first call of end(), which adds offset and length without a check.
    if (e.length > UINT64_MAX - e.offset) return Err(corrupted("section '" + e.name + "' offset+length overflow"));
    if (e.offset < kHeaderSize || e.end() > table_start) {
      return Err(corrupted("section '" + e.name + "' [" + u(e.offset) + ", " + u(e.end()) +
                           ") outside of file body [" + u(kHeaderSize) + ", " + u(table_start) + ")"));
    }
    // Comparing with the entry just before is enough: each entry starts at or after the previous
    // end, so none can reach an earlier one. Gaps are allowed. After [64, 100) the next may start
    // at 100 but not at 99.
    if (prev && e.offset < prev->end()) {
      return Err(corrupted("section '" + e.name + "' overlaps a prior section: starts at " + u(e.offset) +
                           " but body before it ends at " + u(prev->end())));
    }
  }

  // The tail stores the width in bits and OffsetWidth counts bytes, so 40 becomes W40, which is 5.
  // Unlisted widths are refused here because width_ later divides section sizes.
  switch (tail_.offsets_bits) {
    case 24: width_ = OffsetWidth::W24; break;
    case 32: width_ = OffsetWidth::W32; break;
    case 40: width_ = OffsetWidth::W40; break;
    case 48: width_ = OffsetWidth::W48; break;
    default:
      return Err(invariant("unsupported offsets_bits=" + u(tail_.offsets_bits) + "; expected one of 24/32/40/48"));
  }
  return 0;
}

StorageStatus EdgeSstReader::read_fence(std::span<const uint8_t> body) {
  ZORBEL_ASSIGN_OR_RETURN(FenceIndex fence, parse_fence_index(body));
  fence_ = std::move(fence);
  return Ok();
}

// Run before the fence body is read. The window here ends at the 20-byte trailer, which is wider
// than the bound read_footer puts on each section.
StorageStatus EdgeSstReader::check_fence_place(uint64_t len) const {
  if (const SectionEntry* fence = find(SectionKind::FenceIndex)) {
    if (fence->offset < kHeaderSize || fence->end() > len - kFooterTrailerSize) {
      return Err(corrupted("section '" + fence->name + "' [" + u(fence->offset) + ", " + u(fence->end()) +
                           ") outside body window [" + u(kHeaderSize) + ", " + u(len - kFooterTrailerSize) + ")"));
    }
  }
  return Ok();
}

// Later code dereferences find() for these four kinds without a null check, and it relies on this
// having passed. The fence and the tombstones are optional and tested where they are used.
StorageStatus EdgeSstReader::check_mandatory() const {
  for (SectionKind k : {SectionKind::Keys, SectionKind::Offsets, SectionKind::Partners, SectionKind::Lsns}) {
    if (!find(k)) {
      return Err(corrupted("edge SST missing mandatory section kind 0x" + hex(static_cast<uint16_t>(k), 4)));
    }
  }
  if (const SectionEntry* starts = find(SectionKind::EdgeStarts)) {
    const uint64_t entries = tail_.key_count + 1;
    // key_count + 1 wraps to 0 for the largest count, hence the guard on the division. A file of
    // 10 keys has 11 entries, so a 33-byte section means width 3.
    const uint64_t w = entries == 0 ? 0 : starts->length / entries;
    // The width is not stored; it follows from the length, so a remainder or a width outside 3 to
    // 6 means the section does not match key_count.
    if (tail_.key_count == 0 || w < 3 || w > 6 || starts->length % entries != 0) {
      return Err(corrupted("edge starts section of " + u(starts->length) + " bytes does not hold " + u(entries) +
                           " entries"));
    }
  }
  return Ok();
}

// `e` must be an element of sections_, since its index comes from its address. A stream without a
// frame index, or not stored with zstd, is no error: its frames_ slot just stays null.
StorageStatus EdgeSstReader::index_stream(const SectionEntry& e, std::span<const uint8_t> head) {
  const size_t index = static_cast<size_t>(&e - sections_.data());
  const std::optional<uint64_t> length = frame_index_length(head);
  if (!length || e.codec != static_cast<uint8_t>(SectionCodec::Zstd)) return Ok();
  // The index may be longer than the `head` passed in, so a caller that reads only a stream's
  // start must first fetch the length the index declares.
  if (*length > head.size()) return Err(corrupted("property stream " + e.name + " frame index is cut short"));
  ZORBEL_ASSIGN_OR_RETURN(StreamFrames frames,
                          parse_frame_index(head.first(*length), e.length, tail_.edge_count, e.name));
  frames_[index] = std::make_shared<const StreamFrames>(std::move(frames));
  return Ok();
}

StorageResult<EdgeSstReader> EdgeSstReader::open(Bytes bytes) {
  EdgeSstReader r;
  r.bytes_ = std::move(bytes);
  const uint8_t* p = r.data();
  const uint64_t len = r.bytes_.size();

  ZORBEL_TRY(r.read_header(r.bytes_.span(), len));
  // Given the whole file, read_footer cannot ask for more bytes: it refuses a footer_len above
  // `len` first.
  ZORBEL_TRY(r.read_footer(r.bytes_.span(), len));
  ZORBEL_TRY(r.check_fence_place(len));
  if (const SectionEntry* fence_entry = r.find(SectionKind::FenceIndex)) {
    ZORBEL_TRY(r.read_fence(ByteSpan(p + fence_entry->offset, fence_entry->length)));
  }
  ZORBEL_TRY(r.check_mandatory());

  // The structural sections are immutable once opened: their checksums are
  // verified here, once, so lookups do not rehash them. Property streams are
  // verified when they are decoded.
  r.verified_.assign(r.sections_.size(), false);
  for (size_t i = 0; i < r.sections_.size(); ++i) {
    if (r.sections_[i].kind == SectionKind::PropertyStream) continue;
    // verified_[i] is still false here, so body_of computes the hash; once the flag is set, it
    // returns this section without hashing again.
    ZORBEL_TRY(r.body_of(r.sections_[i]));
    r.verified_[i] = true;
  }

  // The fence steers every lookup, so a damaged one would hide edges: its
  // checksum is verified and each entry must name the key stored where it
  // points.
  if (r.fence_) {
    ZORBEL_TRY(r.section(SectionKind::FenceIndex));
    ZORBEL_ASSIGN_OR_RETURN(ByteSpan keys, r.section(SectionKind::Keys));
    ZORBEL_TRY(verify_fence_index(*r.fence_, keys, r.tail_.key_count));
  }

  // A file without keys skips the Offsets and Partners sections. Its single 0 keeps the rule that
  // cumulative_degrees_ has key_count + 1 entries.
  if (r.tail_.key_count == 0) {
    if (r.tail_.edge_count != 0) {
      return Err(corrupted("edge SST claims key_count=0 but edge_count=" + u(r.tail_.edge_count)));
    }
    r.cumulative_degrees_ = {0};
    r.index_streams();
    return r;
  }
  ZORBEL_ASSIGN_OR_RETURN(ByteSpan offsets, r.section(SectionKind::Offsets));
  ZORBEL_ASSIGN_OR_RETURN(ByteSpan partners, r.section(SectionKind::Partners));
  // key_count comes from the tail; the Offsets body bounds what may be reserved.
  r.cumulative_degrees_.reserve(std::min<uint64_t>(r.tail_.key_count, offsets.size() / width_bytes(r.width_)) + 1);
  // Entry k is the number of edges before key k, and the last is the total: degrees 2, 0, 3 give
  // 0, 2, 2, 5. The difference of two neighbours is a key's degree.
  r.cumulative_degrees_.push_back(0);
  uint64_t sum = 0;
  const KeyOffsets key_offsets(offsets, r.tail_.key_count, r.width_);
  for (uint64_t k = 0; k < r.tail_.key_count; ++k) {
    ZORBEL_ASSIGN_OR_RETURN(uint64_t off, key_offsets.at(k));
    if (off > partners.size()) return Err(invariant("varint truncated: read past end of buffer"));
    // A partner block begins with its degree as a varint, so the degrees are summed without
    // decoding any ids.
    ZORBEL_ASSIGN_OR_RETURN(Varint degree, varint_at(partners, off));
    if (degree.value > UINT64_MAX - sum) return Err(invariant("cumulative edge count overflows u64 while opening SST"));
    sum += degree.value;
    r.cumulative_degrees_.push_back(sum);
  }
  // Lookups index the Lsns and Tombstones sections by these sums, so a total that differs from the
  // tail would pair edges with the wrong rows.
  if (sum != r.tail_.edge_count) {
    return Err(corrupted("edge SST cumulative degrees (" + u(sum) + ") disagree with footer.edge_count (" +
                         u(r.tail_.edge_count) + ")"));
  }
  // Ranged reads take each key's first edge from the edge starts: they
  // must be the degrees' sums.
  if (r.find(SectionKind::EdgeStarts)) {
    ZORBEL_ASSIGN_OR_RETURN(ByteSpan starts, r.section(SectionKind::EdgeStarts));
    const OffsetWidth w = r.starts_width();
    // The bound is inclusive because the section has key_count + 1 entries. check_mandatory made
    // its length an exact multiple of that, so these reads stay inside the body.
    for (uint64_t k = 0; k <= r.tail_.key_count; ++k) {
      if (sst::load_le(starts.data() + k * width_bytes(w), width_bytes(w)) != r.cumulative_degrees_[k]) {
        return Err(corrupted("edge starts disagree with the degrees at key " + u(k)));
      }
    }
  }
  r.index_streams();
  return r;
}

void EdgeSstReader::index_streams() {
  // A stream's damage is reported when it is read: one whose index does
  // not hold is read as a whole, which meets the damage.
  frames_.assign(sections_.size(), nullptr);
  for (const SectionEntry& e : sections_) {
    if (e.kind == SectionKind::PropertyStream && e.end() <= bytes_.size()) {
      // A failure is swallowed and the slot cleared, unlike in open_by_ranges, where a bad frame
      // index fails the opening.
      if (!index_stream(e, ByteSpan(data() + e.offset, e.length)).ok()) {
        frames_[static_cast<size_t>(&e - sections_.data())] = nullptr;
      }
    }
  }
}

OffsetWidth EdgeSstReader::starts_width() const {
  const SectionEntry* e = find(SectionKind::EdgeStarts);
  // Without the section the width is 0, so a caller has to know the section exists before it reads
  // with this width.
  return static_cast<OffsetWidth>(e ? e->length / (tail_.key_count + 1) : 0);
}

namespace {
// What a ranged open reads at first of a file's end and of a stream's
// start; more when the footer or the frame index needs more.
constexpr uint64_t kOpeningRead = uint64_t{64} << 10;
// The bytes a property stream's stored body decompresses to, checked.
StorageResult<uint64_t> decoded_size(std::span<const uint8_t> body, const std::string& n);
// The checked Utf8 column of one record batch of the property stream `n`.
StorageResult<std::shared_ptr<arrow::StringArray>> stream_column(const arrow::RecordBatch& batch, const std::string& n);
}  // namespace

// Gives an error for a damaged file, an empty optional for one that lacks what ranged reads need
// (edge starts when it has keys, a frame index on every property stream), and otherwise a reader
// that holds no section bodies.
StorageResult<std::optional<EdgeSstReader>> EdgeSstReader::open_by_ranges(std::shared_ptr<const EdgeFileSource> source,
                                                                          uint64_t len) {
  EdgeSstReader r;
  r.source_ = std::move(source);
  const EdgeFileSource& from = *r.source_;
  Bytes head;
  // A shorter file leaves `head` empty and read_header reports it, so no range past the end is
  // asked for.
  if (len >= kHeaderSize) {
    ZORBEL_ASSIGN_OR_RETURN(head, from.read(0, kHeaderSize));
  }
  ZORBEL_TRY(r.read_header(head.span(), len));
  // Reads the last 64 KiB, or the whole file if shorter, and once more if the footer is longer.
  // With a footer of 100000 bytes the first pass takes 65536 and gets 100000 back, and the second
  // reads exactly that.
  for (uint64_t take = std::min(len, kOpeningRead);;) {
    ZORBEL_ASSIGN_OR_RETURN(Bytes end, from.read(len - take, take));
    ZORBEL_ASSIGN_OR_RETURN(take, r.read_footer(end.span(), len));
    if (take == 0) break;
  }
  ZORBEL_TRY(r.check_fence_place(len));
  if (const SectionEntry* e = r.find(SectionKind::FenceIndex)) {
    // The fence steers every lookup: its checksum is verified, and where its
    // entries point; each lookup checks the entries around its window.
    ZORBEL_ASSIGN_OR_RETURN(Bytes body, from.read(e->offset, e->length));
    // Hashed here by hand, because body_of refuses a reader that works by ranges.
    if (xxh3_64(body.data(), body.size()) != e->xxhash) return Err(checksum_mismatch(*e));
    ZORBEL_TRY(r.read_fence(body.span()));
  }
  ZORBEL_TRY(r.check_mandatory());
  if (r.fence_) ZORBEL_TRY(verify_fence_positions(*r.fence_, r.tail_.key_count));
  if (r.tail_.key_count == 0 && r.tail_.edge_count != 0) {
    return Err(corrupted("edge SST claims key_count=0 but edge_count=" + u(r.tail_.edge_count)));
  }
  // Without edge starts a key's first edge could be found only by adding up the degrees of every
  // key before it.
  if (r.tail_.key_count > 0 && !r.find(SectionKind::EdgeStarts)) return std::optional<EdgeSstReader>();
  r.frames_.assign(r.sections_.size(), nullptr);
  for (const SectionEntry& e : r.sections_) {
    if (e.kind != SectionKind::PropertyStream) continue;
    ZORBEL_ASSIGN_OR_RETURN(Bytes start, from.read(e.offset, std::min(e.length, kOpeningRead)));
    const std::optional<uint64_t> index_length = frame_index_length(start.span());
    // Reads again when the index is longer than the opening read. An index that claims more than
    // the whole section is not fetched, and index_stream reports it as cut short.
    if (index_length && *index_length > start.size() && *index_length <= e.length) {
      ZORBEL_ASSIGN_OR_RETURN(start, from.read(e.offset, *index_length));
    }
    ZORBEL_TRY(r.index_stream(e, start.span()));
    if (!r.frames_[static_cast<size_t>(&e - r.sections_.data())]) return std::optional<EdgeSstReader>();
  }
  // Nothing is marked verified, since only the starts of the streams were read. With stream_sound_
  // false too, read_stream_until takes the path that fetches and hashes a whole stream.
  r.verified_.assign(r.sections_.size(), false);
  r.stream_sizes_.assign(r.sections_.size(), 0);
  r.stream_sound_.assign(r.sections_.size(), false);
  for (size_t i = 0; i < r.sections_.size(); ++i) {
    if (r.frames_[i]) r.stream_sizes_[i] = r.frames_[i]->decoded;
  }
  return std::optional<EdgeSstReader>(std::move(r));
}

const StreamFrames* EdgeSstReader::stream_frames(std::string_view name) const {
  const SectionEntry* e = stream_entry(name);
  if (!e) return nullptr;
  const size_t index = static_cast<size_t>(e - sections_.data());
  return index < frames_.size() ? frames_[index].get() : nullptr;
}

// Decodes one frame of a stream stored as frames, without touching the others, and returns its
// rows with the stream row they start at. The frame's bytes are not hashed; its zstd size, its
// batches and its row count are checked instead.
StorageResult<PropertyRowChunk> EdgeSstReader::property_frame(std::string_view name, size_t frame) const {
  const std::string n(name);
  const StreamFrames* frames = stream_frames(name);
  if (!frames || frame >= frames->count()) {
    return Err(invariant("property stream " + n + " has no frame " + u(frame)));
  }
  const SectionEntry& e = *stream_entry(name);
  // Frame offsets count from the start of the section. Both `offsets` and `rows` are read at frame
  // + 1, so their last entries close the last frame.
  const uint64_t begin = frames->offsets[frame];
  const uint64_t length = frames->offsets[frame + 1] - begin;
  Bytes held;
  if (ranged()) {
    ZORBEL_ASSIGN_OR_RETURN(held, fetch_range(e, begin, length));
  } else {
    if (e.end() > bytes_.size()) return Err(corrupted("property stream " + n + " lies outside the file"));
    held = bytes_.slice(e.offset + begin, length);
  }
  const auto not_frame = [&](const std::string& what) {
    return Err(corrupted("property stream " + n + " frame " + u(frame) + " " + what));
  };
  // The range must be exactly one frame, so that the declared size read next describes everything
  // in it.
  const size_t frame_len = ZSTD_findFrameCompressedSize(held.data(), held.size());
  if (ZSTD_isError(frame_len) || frame_len != held.size()) return not_frame("is not one zstd frame");
  const unsigned long long declared = ZSTD_getFrameContentSize(held.data(), held.size());
  const unsigned long long bound = ZSTD_decompressBound(held.data(), held.size());
  // All of this runs before the allocation, because `declared` comes from the file. It must not
  // exceed what the frame's blocks can produce, nor the signed 64-bit sizes Arrow uses.
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR ||
      bound == ZSTD_CONTENTSIZE_ERROR || declared > bound || !zstd_can_hold(held.size(), declared) ||
      declared > static_cast<unsigned long long>(INT64_MAX)) {
    return not_frame("does not declare a size it can hold");
  }
  auto made = arrow::AllocateBuffer(static_cast<int64_t>(declared), read_memory_pool());
  if (!made.ok()) return Err(invariant("zstd decode (property stream " + n + "): " + made.status().ToString()));
  std::shared_ptr<arrow::Buffer> ipc = std::move(*made);
  const size_t got = ZSTD_decompress(ipc->mutable_data(), static_cast<size_t>(declared), held.data(), held.size());
  if (ZSTD_isError(got)) return Err(invariant("zstd decode (property stream " + n + "): " + ZSTD_getErrorName(got)));
  if (got != declared) return not_frame("decompressed to " + u(got) + " bytes, declared " + u(declared));

  // The frame's record batches, read against the stream's one Utf8 field;
  // their arrays view the decompressed bytes.
  const auto schema = arrow::schema({arrow::field(n, arrow::utf8(), true)});
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  options.use_threads = false;
  arrow::io::BufferReader input(ipc);
  arrow::ArrayVector columns;
  uint64_t rows = 0;
  for (;;) {
    auto message = arrow::ipc::ReadMessage(&input);
    if (!message.ok()) return Err(invariant("property IPC batch (" + n + "): " + message.status().ToString()));
    // A null message is the end of the frame. The frame is not a full IPC stream: it holds batches
    // only, which is why the schema is built above and any other message is refused.
    if (*message == nullptr) break;
    if ((*message)->type() != arrow::ipc::MessageType::RECORD_BATCH) return not_frame("holds a message not a batch");
    auto batch = arrow::ipc::ReadRecordBatch(**message, schema, nullptr, options);
    if (!batch.ok()) return Err(invariant("property IPC batch (" + n + "): " + batch.status().ToString()));
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<arrow::StringArray> column, stream_column(**batch, n));
    rows += static_cast<uint64_t>(column->length());
    columns.push_back(std::move(column));
  }
  // The index places rows for other reads, so a frame with a different count would shift every row
  // looked up through it.
  const uint64_t expected = frames->rows[frame + 1] - frames->rows[frame];
  if (rows != expected) return not_frame("holds " + u(rows) + " rows, its index " + u(expected));
  PropertyRowChunk out;
  out.first = frames->rows[frame];
  // A single batch is handed out as it is, still viewing the decompressed buffer. Several are
  // copied into one array, and a frame without batches gives an empty array.
  if (columns.size() == 1) {
    out.rows = std::static_pointer_cast<arrow::StringArray>(columns.front());
  } else {
    auto joined = columns.empty() ? arrow::MakeEmptyArray(arrow::utf8()) : arrow::Concatenate(columns);
    if (!joined.ok()) return Err(invariant("property IPC batch (" + n + "): " + joined.status().ToString()));
    out.rows = std::static_pointer_cast<arrow::StringArray>(*joined);
  }
  // Counts the decompressed bytes, and for a joined array also its own texts and 4 bytes for each
  // of its length + 1 offsets.
  out.weight = 128 + declared + (columns.size() > 1 ? static_cast<uint64_t>(out.rows->value_data()->size()) +
                                                          4 * static_cast<uint64_t>(out.rows->length() + 1)
                                                    : 0);
  return out;
}

// Returns the first entry of the kind in table order. Property streams share one kind, so they are
// looked up by name with stream_entry instead.
const SectionEntry* EdgeSstReader::find(SectionKind kind) const {
  for (const SectionEntry& e : sections_) {
    if (e.kind == kind) return &e;
  }
  return nullptr;
}

// The span views bytes_ and is valid as long as the reader's bytes are. Unverified sections, which
// after open() means property streams, are hashed on each call, since this const method records
// nothing.
StorageResult<ByteSpan> EdgeSstReader::body_of(const SectionEntry& e) const {
  if (ranged()) return Err(invariant("edge file read by ranges: section '" + e.name + "' is not held"));
  const uint64_t window_end = bytes_.size() - kFooterTrailerSize;
  if (e.offset < kHeaderSize || e.end() > window_end) {
    return Err(corrupted("section '" + e.name + "' [" + u(e.offset) + ", " + u(e.end()) + ") outside body window [" +
                         u(kHeaderSize) + ", " + u(window_end) + ")"));
  }
  ByteSpan body(data() + e.offset, e.length);
  const size_t index = static_cast<size_t>(&e - sections_.data());
  if (index < verified_.size() && verified_[index]) return body;
  if (xxh3_64(body.data(), body.size()) != e.xxhash) return Err(checksum_mismatch(e));
  return body;
}

StorageResult<ByteSpan> EdgeSstReader::section(SectionKind kind) const {
  const SectionEntry* e = find(kind);
  if (!e) return Err(corrupted("edge SST missing section kind=0x" + hex(static_cast<uint16_t>(kind), 4) + " name=''"));
  return body_of(*e);
}

// Compares by division so that a damaged key_count cannot overflow; scans then step through the
// keys without a check per key.
StorageResult<ByteSpan> EdgeSstReader::keys_section() const {
  ZORBEL_ASSIGN_OR_RETURN(ByteSpan keys, section(SectionKind::Keys));
  if (keys.size() / 16 < tail_.key_count) {
    return Err(corrupted("keys section holds " + u(keys.size()) + " bytes, too few for key_count " +
                         u(tail_.key_count)));
  }
  return keys;
}

// An empty optional means the file has no such key. The tail's smallest and largest keys rule out
// most foreign keys without reading a section.
StorageResult<std::optional<EdgePartners>> EdgeSstReader::partners(const EdgeId& key) const {
  if (tail_.key_count == 0 || key < tail_.min_key || key > tail_.max_key) return std::optional<EdgePartners>();
  if (ranged()) return partners_by_ranges(key);
  LookupBodies bodies;
  ZORBEL_ASSIGN_OR_RETURN(bodies.keys, section(SectionKind::Keys));
  ZORBEL_ASSIGN_OR_RETURN(bodies.offsets, section(SectionKind::Offsets));
  ZORBEL_ASSIGN_OR_RETURN(bodies.partners, section(SectionKind::Partners));
  ZORBEL_ASSIGN_OR_RETURN(bodies.lsns, section(SectionKind::Lsns));
  bodies.has_tombstones = find(SectionKind::Tombstones) != nullptr;
  if (bodies.has_tombstones) {
    ZORBEL_ASSIGN_OR_RETURN(bodies.bits, section(SectionKind::Tombstones));
  }
  return partners_in(bodies, key);
}

// Shared by the lookup over held bytes and by partners_from_sections, so both report a damaged
// file in the same words. The bodies are views that the caller keeps alive.
StorageResult<std::optional<EdgePartners>> EdgeSstReader::partners_in(const LookupBodies& bodies,
                                                                      const EdgeId& key) const {
  const ByteSpan keys = bodies.keys;
  if (keys.size() / 16 < tail_.key_count) {
    return Err(corrupted("keys section holds " + u(keys.size()) + " bytes, too few for key_count " +
                         u(tail_.key_count)));
  }
  const KeyWindow w = window(key);
  const uint64_t m = w.begin + key_position(keys.subspan(16 * w.begin, 16 * (w.end - w.begin)), key);
  // key_position returned the count, so the key is not in the one window that could hold it.
  if (m == w.end) return std::optional<EdgePartners>();

  ZORBEL_ASSIGN_OR_RETURN(uint64_t start, read_offset(bodies.offsets, m, width_));
  // Reading m + 1 is valid for the last key too, because Offsets ends with one extra entry that
  // closes the last block.
  ZORBEL_ASSIGN_OR_RETURN(uint64_t next, read_offset(bodies.offsets, m + 1, width_));
  EdgePartners out;
  ZORBEL_ASSIGN_OR_RETURN(uint64_t used, decode_partner_block(bodies.partners, start, out.partners));
  // With offsets 40 and 73 the block must use 33 bytes. If `next` is below `start` the unsigned
  // difference wraps to a huge number and fails the same comparison.
  if (used != next - start) {
    return Err(corrupted("partner block at offset " + u(start) + ": consumed " + u(used) + " bytes, expected " +
                         u(next - start) + " per offsets sentinel"));
  }
  const uint64_t n = out.partners.size();
  ZORBEL_ASSIGN_OR_RETURN(const EdgeStart start_of, edge_start(m));
  // The degree known from the starts and the ids decoded must agree, or the rows read below would
  // belong to a neighbouring key.
  if (start_of.degree != n) return Err(starts_disagree(m, start_of.degree, n));
  out.first_edge_index = start_of.first;
  const uint64_t first = out.first_edge_index;

  const ByteSpan lsns = bodies.lsns;
  // Two steps instead of 8 * (first + n), which could overflow; the first test also keeps the
  // subtraction from wrapping.
  if (lsns.size() / 8 < first || lsns.size() / 8 - first < n) {
    return Err(corrupted("lsns section of " + u(lsns.size()) + " bytes ends before edge " + u(first + n)));
  }
  out.lsns.resize(n);
  for (uint64_t j = 0; j < n; ++j) out.lsns[j] = sst::load_u64(lsns.data() + 8 * (first + j));

  out.tombstones.assign(n, false);
  if (bodies.has_tombstones) {
    const ByteSpan bits = bodies.bits;
    // n > 0 is tested first because first + n - 1 would wrap for an empty block at edge 0.
    if (n > 0 && (first + n - 1) / 8 >= bits.size()) {
      return Err(corrupted("tombstones section of " + u(bits.size()) + " bytes ends before edge " + u(first + n)));
    }
    for (uint64_t j = 0; j < n; ++j) {
      const uint64_t i = first + j;
      // Bits run from the lowest up: edge 13 is bit 5 of byte 1.
      out.tombstones[j] = (bits[i / 8] >> (i % 8)) & 1;
    }
  }
  return std::optional<EdgePartners>(std::move(out));
}

// Takes the answer from the degrees in memory when the reader has them, else fetches two
// neighbouring entries of the edge starts. Entries 5 and 9 mean the key's edges begin at 5 and
// number 4.
StorageResult<EdgeSstReader::EdgeStart> EdgeSstReader::edge_start(uint64_t m) const {
  if (m + 1 < cumulative_degrees_.size()) {
    return EdgeStart{cumulative_degrees_[m], cumulative_degrees_[m + 1] - cumulative_degrees_[m]};
  }
  const SectionEntry* e = find(SectionKind::EdgeStarts);
  if (!e || m >= tail_.key_count) return Err(invariant("edge file read by ranges has no edge start of key " + u(m)));
  const size_t w = width_bytes(starts_width());
  ZORBEL_ASSIGN_OR_RETURN(Bytes two, fetch_range(*e, m * w, 2 * w));
  const uint64_t first = sst::load_le(two.data(), w);
  const uint64_t next = sst::load_le(two.data() + w, w);
  // Fetched entries were not compared with the degrees at opening, so their order and upper bound
  // are tested here before the subtraction.
  if (next < first || next > tail_.edge_count) {
    return Err(corrupted("edge starts of key " + u(m) + " run from edge " + u(first) + " to " + u(next) +
                         ", outside the file's " + u(tail_.edge_count) + " edges"));
  }
  return EdgeStart{first, next - first};
}

// Without a fence the window is every key, and the lookup scans them all.
KeyWindow EdgeSstReader::window(const EdgeId& key) const {
  return fence_ ? fence_window(*fence_, key, tail_.key_count) : KeyWindow{0, tail_.key_count};
}

// Makes a ranged reader from one that holds its bytes, keeping its fence, degrees, frame indexes
// and verified flags. `opened` must still have its bytes: window_end and the stream checks below
// are computed from them.
EdgeSstReader EdgeSstReader::by_ranges(const EdgeSstReader& opened, std::shared_ptr<const EdgeFileSource> source) {
  EdgeSstReader r = opened;
  r.bytes_ = Bytes();
  r.source_ = std::move(source);
  // The copy shares ordered_ by pointer, so it gets a cell of its own; storing -1 through the
  // shared one would wipe the answer `opened` keeps.
  r.ordered_ = std::make_shared<std::atomic<int8_t>>(-1);  // it reads no sections whole
  r.stream_sizes_.assign(r.sections_.size(), 0);
  r.stream_sound_.assign(r.sections_.size(), false);
  const uint64_t window_end = opened.bytes_.size() - kFooterTrailerSize;
  for (size_t i = 0; i < r.sections_.size(); ++i) {
    const SectionEntry& e = r.sections_[i];
    if (e.kind != SectionKind::PropertyStream || e.end() > window_end) continue;
    // Hashed now, while the bytes are at hand. A stream that passes can later be read in parts
    // without fetching it whole to check it.
    r.verified_[i] = xxh3_64(opened.data() + e.offset, e.length) == e.xxhash;
    r.stream_sizes_[i] = opened.property_stream_size(e.name);
    // Marks the streams that read_stream_until may fetch piece by piece: the checksum holds, the
    // codec is zstd and the declared size is believable.
    r.stream_sound_[i] = r.verified_[i] && e.codec == static_cast<uint8_t>(SectionCodec::Zstd) &&
                         decoded_size(ByteSpan(opened.data() + e.offset, e.length), e.name).ok();
  }
  return r;
}

// `offset` counts from the section's start. The range is not compared with the section's length
// here, so callers have to do that first.
StorageResult<Bytes> EdgeSstReader::fetch_range(const SectionEntry& e, uint64_t offset, uint64_t length) const {
  return source_->read(e.offset + offset, length);
}

// The lookup of partners_in with small reads. Wherever the pieces do not fit together it starts
// over with partners_from_sections, which gives the answer or the error of a lookup over whole
// bodies.
StorageResult<std::optional<EdgePartners>> EdgeSstReader::partners_by_ranges(const EdgeId& key) const {
  const SectionEntry& keys_entry = *find(SectionKind::Keys);
  if (keys_entry.length / 16 < tail_.key_count) return partners_from_sections(key);
  const KeyWindow w = window(key);
  // With a fence, the key after the window too: the entries at both ends
  // are checked against the keys read.
  const uint64_t past = fence_ && w.end < tail_.key_count ? 1 : 0;
  // For a window of keys 256 to 512 this fetches 257 keys when a fence exists and key 512 is in
  // the file, otherwise 256.
  ZORBEL_ASSIGN_OR_RETURN(Bytes keys, fetch_range(keys_entry, 16 * w.begin, 16 * (w.end - w.begin + past)));
  if (fence_) ZORBEL_TRY(verify_fence_window(*fence_, w, keys.span()));
  // The extra key is cut off before the search, so a match on it cannot be taken for one inside
  // the window.
  const uint64_t m = w.begin + key_position(keys.span().first(16 * (w.end - w.begin)), key);
  if (m == w.end) return std::optional<EdgePartners>();

  // The key's offset and the next one.
  const SectionEntry& offsets_entry = *find(SectionKind::Offsets);
  const uint64_t wb = width_bytes(width_);
  // Entries m and m + 1 are both needed, so the section must hold at least m + 2.
  if (offsets_entry.length / wb < m + 2) return partners_from_sections(key);
  ZORBEL_ASSIGN_OR_RETURN(Bytes offsets, fetch_range(offsets_entry, m * wb, 2 * wb));
  const uint64_t start = sst::load_le(offsets.data(), wb);
  const uint64_t next = sst::load_le(offsets.data() + wb, wb);

  // Decoded alone, the block reads the bytes a decode over the whole body
  // reads whenever it ends where the next one begins; anything else is
  // decoded over the whole sections, which reports it.
  const SectionEntry& partners_entry = *find(SectionKind::Partners);
  if (next < start || next > partners_entry.length) return partners_from_sections(key);
  ZORBEL_ASSIGN_OR_RETURN(Bytes block, fetch_range(partners_entry, start, next - start));
  EdgePartners out;
  // Decoded from position 0, because `block` holds just this key's bytes rather than the whole
  // Partners body.
  StorageResult<uint64_t> used = decode_partner_block(block.span(), 0, out.partners);
  if (!used.ok() || *used != next - start) return partners_from_sections(key);
  const uint64_t n = out.partners.size();
  ZORBEL_ASSIGN_OR_RETURN(const EdgeStart start_of, edge_start(m));
  if (start_of.degree != n) return Err(starts_disagree(m, start_of.degree, n));
  out.first_edge_index = start_of.first;
  const uint64_t first = out.first_edge_index;

  const SectionEntry& lsns_entry = *find(SectionKind::Lsns);
  if (lsns_entry.length / 8 < first || lsns_entry.length / 8 - first < n) return partners_from_sections(key);
  ZORBEL_ASSIGN_OR_RETURN(Bytes lsns, fetch_range(lsns_entry, 8 * first, 8 * n));
  out.lsns.resize(n);
  for (uint64_t j = 0; j < n; ++j) out.lsns[j] = sst::load_u64(lsns.data() + 8 * j);

  out.tombstones.assign(n, false);
  const SectionEntry* bits_entry = find(SectionKind::Tombstones);
  if (bits_entry && n > 0) {
    // For 10 edges from edge 13 the bits lie in bytes 1 to 2, so two bytes are fetched and edge 17
    // is bit 1 of the second.
    const uint64_t first_byte = first / 8;
    const uint64_t last_byte = (first + n - 1) / 8;
    if (last_byte >= bits_entry->length) return partners_from_sections(key);
    ZORBEL_ASSIGN_OR_RETURN(Bytes bits, fetch_range(*bits_entry, first_byte, last_byte - first_byte + 1));
    for (uint64_t j = 0; j < n; ++j) {
      const uint64_t i = first + j;
      out.tombstones[j] = (bits.data()[i / 8 - first_byte] >> (i % 8)) & 1;
    }
  }
  return std::optional<EdgePartners>(std::move(out));
}

// Joins ranges that lie close together into one read each and hands back one span per range, in
// the order asked. The spans point into `reads`, so the result must be kept as long as they are
// used.
StorageResult<EdgeSstReader::FetchedRanges> EdgeSstReader::fetch_ranges(
    const SectionEntry& e, std::span<const std::pair<uint64_t, uint64_t>> ranges) const {
  // Sorts positions rather than the ranges, so that each span can be put back at its own range's
  // index.
  std::vector<uint32_t> order(ranges.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  if (!std::is_sorted(order.begin(), order.end(),
                      [&](uint32_t a, uint32_t b) { return ranges[a].first < ranges[b].first; })) {
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return ranges[a].first < ranges[b].first; });
  }
  FetchedRanges out;
  out.at.resize(ranges.size());
  for (std::size_t i = 0; i < order.size();) {
    const uint64_t begin = ranges[order[i]].first;
    uint64_t end = begin + ranges[order[i]].second;
    std::size_t j = i + 1;
    // Joins every following range that starts no more than kCoalesceGap past the end so far. The
    // end is a maximum because a later range can lie inside an earlier one: after [0, 100), a
    // range of 10 bytes at 40 leaves it at 100.
    for (; j < order.size() && ranges[order[j]].first <= end + kCoalesceGap; ++j) {
      end = std::max(end, ranges[order[j]].first + ranges[order[j]].second);
    }
    ZORBEL_ASSIGN_OR_RETURN(Bytes read, fetch_range(e, begin, end - begin));
    for (std::size_t k = i; k < j; ++k) {
      const auto& [offset, length] = ranges[order[k]];
      // The bytes read start at `begin`, so the range's own offset is made relative to that.
      out.at[order[k]] = read.span().subspan(offset - begin, length);
    }
    out.reads.push_back(std::move(read));
    i = j;
  }
  return out;
}

// Looks many keys up together, so that close ranges share reads. out[k] answers keys[k], keys may
// come in any order or repeat, and a key not in the file leaves its slot empty.
StorageResult<std::vector<std::optional<EdgePartners>>> EdgeSstReader::partners_of(
    std::span<const EdgeId> keys) const {
  std::vector<std::optional<EdgePartners>> out(keys.size());
  const SectionEntry* keys_entry = ranged() ? find(SectionKind::Keys) : nullptr;
  // One by one when the bytes are held, when there are fewer than two keys to combine, or when the
  // Keys section is too short and each lookup has to report or handle it.
  if (keys_entry == nullptr || keys_entry->length / 16 < tail_.key_count || keys.size() < 2) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      ZORBEL_ASSIGN_OR_RETURN(out[k], partners(keys[k]));
    }
    return out;
  }
  // The keys still looked up, each step reading one section's ranges for
  // all of them; a key whose ranges disagree with each other is looked up
  // alone at the end, which reports what is wrong.
  std::vector<uint32_t> live;
  // Set for keys whose ranges did not fit together. Once set, a key leaves `live` at the next
  // filter and is handled by the last loop.
  std::vector<uint8_t> alone(keys.size(), 0);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  // `holds` gets a position in `live`, not a key number. After `live` is replaced, positions no
  // longer match `windows`, `ranges` or an earlier fetch, so `ranges` is rebuilt for each step.
  const auto keep = [&](auto&& holds) {
    std::vector<uint32_t> kept;
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (holds(i)) kept.push_back(live[i]);
    }
    return kept;
  };

  std::vector<KeyWindow> windows;
  for (uint32_t k = 0; k < keys.size(); ++k) {
    // Skipped keys get no entry in `live`, and their result stays empty, as in partners().
    if (tail_.key_count == 0 || keys[k] < tail_.min_key || keys[k] > tail_.max_key) continue;
    const KeyWindow w = window(keys[k]);
    const uint64_t past = fence_ && w.end < tail_.key_count ? 1 : 0;
    // The three vectors grow together here, so one position names the same key in each of them
    // until `live` is filtered.
    live.push_back(k);
    windows.push_back(w);
    ranges.emplace_back(16 * w.begin, 16 * (w.end - w.begin + past));
  }
  std::vector<uint64_t> position(keys.size(), 0);
  {
    ZORBEL_ASSIGN_OR_RETURN(FetchedRanges got, fetch_ranges(*keys_entry, ranges));
    for (std::size_t i = 0; i < live.size(); ++i) {
      const KeyWindow& w = windows[i];
      // A window that disagrees with the fence says nothing about whether the key exists, so the
      // key is looked up alone instead of being reported absent.
      if (fence_ && !verify_fence_window(*fence_, w, got.at[i]).ok()) {
        alone[live[i]] = 1;
        continue;
      }
      position[live[i]] = w.begin + key_position(got.at[i].first(16 * (w.end - w.begin)), keys[live[i]]);
    }
    // Also drops the keys that were not found: their position equals the window's end, and their
    // slot stays empty without a further read.
    live = keep([&](std::size_t i) { return !alone[live[i]] && position[live[i]] != windows[i].end; });
  }

  // The keys' Offsets entries and, where the reader holds no degrees, their
  // edge starts.
  const SectionEntry& offsets_entry = *find(SectionKind::Offsets);
  const uint64_t wb = width_bytes(width_);
  // Plain assignment is enough, since the keys still live all have the flag clear at this point.
  for (uint32_t k : live) alone[k] = offsets_entry.length / wb < position[k] + 2;
  live = keep([&](std::size_t i) { return !alone[live[i]]; });
  ranges.clear();
  // Two neighbouring offsets per key, the block's start and the next block's. From here `start`,
  // `next` and `position` are indexed by key number, which filtering `live` does not disturb.
  for (uint32_t k : live) ranges.emplace_back(position[k] * wb, 2 * wb);
  std::vector<uint64_t> start(keys.size(), 0), next(keys.size(), 0);
  {
    ZORBEL_ASSIGN_OR_RETURN(FetchedRanges got, fetch_ranges(offsets_entry, ranges));
    for (std::size_t i = 0; i < live.size(); ++i) {
      start[live[i]] = sst::load_le(got.at[i].data(), wb);
      next[live[i]] = sst::load_le(got.at[i].data() + wb, wb);
    }
  }
  std::vector<EdgeStart> starts(keys.size());
  // Assumed known until shown otherwise. A cleared entry does not end the batch; it sends the key
  // to the lookup alone after its block is decoded.
  std::vector<uint8_t> start_known(keys.size(), 1);
  std::vector<uint32_t> fetched_starts;
  ranges.clear();
  const SectionEntry* starts_entry = find(SectionKind::EdgeStarts);
  // This is 0 when the file has no edge starts; it is used only where starts_entry is not null.
  const size_t sw = width_bytes(starts_width());
  for (uint32_t k : live) {
    const uint64_t m = position[k];
    // A reader that kept the degrees from a full open needs no fetch, and a batch may then leave
    // `ranges` empty.
    if (m + 1 < cumulative_degrees_.size()) {
      starts[k] = EdgeStart{cumulative_degrees_[m], cumulative_degrees_[m + 1] - cumulative_degrees_[m]};
    } else if (starts_entry != nullptr && m < tail_.key_count) {
      fetched_starts.push_back(k);
      ranges.emplace_back(m * sw, 2 * sw);
    } else {
      start_known[k] = 0;  // edge_start reports it when the key is looked up alone
    }
  }
  if (!ranges.empty()) {
    ZORBEL_ASSIGN_OR_RETURN(FetchedRanges got, fetch_ranges(*starts_entry, ranges));
    for (std::size_t i = 0; i < fetched_starts.size(); ++i) {
      const uint64_t first = sst::load_le(got.at[i].data(), sw);
      const uint64_t end = sst::load_le(got.at[i].data() + sw, sw);
      // Out of the file's edges: edge_start reports it when the key is
      // looked up alone.
      if (end < first || end > tail_.edge_count) start_known[fetched_starts[i]] = 0;
      // The difference may have wrapped when `end` is below `first`, but start_known is 0 in that
      // case and the value is not used.
      starts[fetched_starts[i]] = EdgeStart{first, end - first};
    }
  }

  // The partner blocks.
  const SectionEntry& partners_entry = *find(SectionKind::Partners);
  for (uint32_t k : live) {
    // Tested before the subtraction in the next loop, which would wrap if `next` were below
    // `start`.
    alone[k] = next[k] < start[k] || next[k] > partners_entry.length;
  }
  live = keep([&](std::size_t i) { return !alone[live[i]]; });
  ranges.clear();
  for (uint32_t k : live) ranges.emplace_back(start[k], next[k] - start[k]);
  {
    ZORBEL_ASSIGN_OR_RETURN(FetchedRanges got, fetch_ranges(partners_entry, ranges));
    for (std::size_t i = 0; i < live.size(); ++i) {
      const uint32_t k = live[i];
      EdgePartners found;
      StorageResult<uint64_t> used = decode_partner_block(got.at[i], 0, found.partners);
      if (!used.ok() || *used != next[k] - start[k]) {
        alone[k] = 1;
        continue;
      }
      const uint64_t n = found.partners.size();
      // The degree check of partners_by_ranges, except that a mismatch marks the key instead of
      // failing the whole batch at once.
      if (!start_known[k] || starts[k].degree != n) {
        alone[k] = 1;
        continue;
      }
      found.first_edge_index = starts[k].first;
      // The entry has partners and a first edge but no LSNs yet. If a later step marks the key,
      // the last loop throws this half-filled entry away.
      out[k] = std::move(found);
    }
  }
  live = keep([&](std::size_t i) { return !alone[live[i]]; });

  // Their lsns and tombstone bits.
  const SectionEntry& lsns_entry = *find(SectionKind::Lsns);
  for (uint32_t k : live) {
    const uint64_t first = out[k]->first_edge_index;
    const uint64_t n = out[k]->partners.size();
    // Both section checks finish before the first LSN or tombstone is fetched, so those reads stay
    // inside their sections.
    alone[k] = lsns_entry.length / 8 < first || lsns_entry.length / 8 - first < n;
  }
  const SectionEntry* bits_entry = find(SectionKind::Tombstones);
  for (uint32_t k : live) {
    const uint64_t first = out[k]->first_edge_index;
    const uint64_t n = out[k]->partners.size();
    // Sets the flag but does not clear it: assigning here would undo what the Lsns check just
    // found.
    if (bits_entry && n > 0 && (first + n - 1) / 8 >= bits_entry->length) alone[k] = 1;
  }
  live = keep([&](std::size_t i) { return !alone[live[i]]; });
  ranges.clear();
  for (uint32_t k : live) ranges.emplace_back(8 * out[k]->first_edge_index, 8 * out[k]->partners.size());
  {
    ZORBEL_ASSIGN_OR_RETURN(FetchedRanges got, fetch_ranges(lsns_entry, ranges));
    for (std::size_t i = 0; i < live.size(); ++i) {
      EdgePartners& found = *out[live[i]];
      const uint64_t n = found.partners.size();
      found.lsns.resize(n);
      for (uint64_t j = 0; j < n; ++j) found.lsns[j] = sst::load_u64(got.at[i].data() + 8 * j);
      // Every edge starts as not deleted, which is the final answer for a file without a
      // Tombstones section.
      found.tombstones.assign(n, false);
    }
  }
  if (bits_entry) {
    std::vector<uint32_t> marked;
    ranges.clear();
    for (uint32_t k : live) {
      const uint64_t first = out[k]->first_edge_index;
      const uint64_t n = out[k]->partners.size();
      // A key without edges has no bits, and first + n - 1 would point before its first edge.
      if (n == 0) continue;
      marked.push_back(k);
      ranges.emplace_back(first / 8, (first + n - 1) / 8 - first / 8 + 1);
    }
    ZORBEL_ASSIGN_OR_RETURN(FetchedRanges got, fetch_ranges(*bits_entry, ranges));
    for (std::size_t i = 0; i < marked.size(); ++i) {
      EdgePartners& found = *out[marked[i]];
      const uint64_t first = found.first_edge_index;
      for (uint64_t j = 0; j < found.partners.size(); ++j) {
        const uint64_t b = first + j;
        // The span starts at the byte holding the key's first bit, so that byte's number is taken
        // off while the bit inside the byte keeps its place.
        found.tombstones[j] = (got.at[i][b / 8 - first / 8] >> (b % 8)) & 1;
      }
    }
  }
  // In the order asked, so that a damaged file fails as the lookups one by
  // one fail.
  for (uint32_t k = 0; k < keys.size(); ++k) {
    if (alone[k]) {
      // Resets first, so nothing from the batch steps is left if the lookup finds no such key.
      out[k].reset();
      ZORBEL_ASSIGN_OR_RETURN(out[k], partners_by_ranges(keys[k]));
    }
  }
  return out;
}

// Fetches whole sections and runs the in-memory lookup over them. The Bytes objects must stay in
// scope until partners_in returns, since `bodies` only views them.
StorageResult<std::optional<EdgePartners>> EdgeSstReader::partners_from_sections(const EdgeId& key) const {
  const auto whole = [&](SectionKind kind) { return fetch_range(*find(kind), 0, find(kind)->length); };
  ZORBEL_ASSIGN_OR_RETURN(Bytes keys, whole(SectionKind::Keys));
  ZORBEL_ASSIGN_OR_RETURN(Bytes offsets, whole(SectionKind::Offsets));
  ZORBEL_ASSIGN_OR_RETURN(Bytes partners_body, whole(SectionKind::Partners));
  ZORBEL_ASSIGN_OR_RETURN(Bytes lsns, whole(SectionKind::Lsns));
  Bytes bits;
  LookupBodies bodies;
  bodies.has_tombstones = find(SectionKind::Tombstones) != nullptr;
  if (bodies.has_tombstones) {
    ZORBEL_ASSIGN_OR_RETURN(bits, whole(SectionKind::Tombstones));
  }
  bodies.keys = keys.span();
  bodies.offsets = offsets.span();
  bodies.partners = partners_body.span();
  bodies.lsns = lsns.span();
  bodies.bits = bits.span();
  return partners_in(bodies, key);
}

StorageResult<Bytes> EdgeSstReader::read_section_range(SectionKind kind, std::string_view name, uint64_t offset,
                                                       uint64_t length) const {
  const SectionEntry* e = nullptr;
  for (const SectionEntry& s : sections_) {
    // The name matters for property streams alone; for other kinds the first entry of the kind is
    // taken and `name` appears just in the error text.
    if (s.kind == kind && (kind != SectionKind::PropertyStream || s.name == name)) {
      e = &s;
      break;
    }
  }
  if (!e) {
    return Err(corrupted("edge SST missing section kind=0x" + hex(static_cast<uint16_t>(kind), 4) + " name='" +
                         std::string(name) + "'"));
  }
  // Offset first, so the subtraction cannot wrap. An empty range at the very end of the section is
  // allowed.
  if (offset > e->length || length > e->length - offset) {
    return Err(corrupted("range [" + u(offset) + ", +" + u(length) + ") outside section '" + e->name + "' of " +
                         u(e->length) + " bytes"));
  }
  if (ranged()) {
    const size_t index = static_cast<size_t>(e - sections_.data());
    // Nothing is recorded here, so a section not verified at opening is fetched and hashed in full
    // on each such call before the range itself is read.
    if (!verified_[index]) {
      // Verified over the whole section, which is fetched for it.
      ZORBEL_TRY(stream_body(*e));
    }
    return fetch_range(*e, offset, length);
  }
  ZORBEL_TRY(body_of(*e));
  return bytes_.slice(e->offset + offset, length);
}

// Returns a stream's stored bytes with the checksum checked, from either kind of reader. A ranged
// reader skips the hash for a stream already verified by by_ranges.
StorageResult<Bytes> EdgeSstReader::stream_body(const SectionEntry& e) const {
  if (!ranged()) {
    ZORBEL_TRY(body_of(e));
    return bytes_.slice(e.offset, e.length);
  }
  ZORBEL_ASSIGN_OR_RETURN(Bytes body, fetch_range(e, 0, e.length));
  const size_t index = static_cast<size_t>(&e - sections_.data());
  if (!verified_[index] && xxh3_64(body.data(), body.size()) != e.xxhash) return Err(checksum_mismatch(e));
  return body;
}

namespace {

// Whether the 16-byte id at `a` is below the one at `b`, as unsigned
// big-endian numbers: two loads and byte swaps per half.
bool id_below(const uint8_t* a, const uint8_t* b) {
  uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a, 8);
  std::memcpy(&b0, b, 8);
  // Swapping makes the first stored byte the most significant, so comparing the integers gives the
  // bytewise order. The second halves are loaded only when the first ones tie.
  a0 = __builtin_bswap64(a0);
  b0 = __builtin_bswap64(b0);
  if (a0 != b0) return a0 < b0;
  std::memcpy(&a1, a + 8, 8);
  std::memcpy(&b1, b + 8, 8);
  return __builtin_bswap64(a1) < __builtin_bswap64(b1);
}

}  // namespace

// ordered_ holds -1 for unknown, 0 for no and 1 for yes. Two threads may both do the scan and
// store the same answer, which is harmless, and an error is not remembered.
StorageResult<bool> EdgeSstReader::strictly_ordered() const {
  const int8_t known = ordered_->load(std::memory_order_acquire);
  if (known >= 0) return known == 1;
  ZORBEL_ASSIGN_OR_RETURN(const bool ordered, find_strict_order());
  ordered_->store(ordered ? 1 : 0, std::memory_order_release);
  return ordered;
}

// True when the keys rise strictly and so do the partners within each key; a repeated id counts as
// out of order. It needs the sections in memory, so a ranged reader gets an error from body_of.
StorageResult<bool> EdgeSstReader::find_strict_order() const {
  ZORBEL_ASSIGN_OR_RETURN(ByteSpan keys, keys_section());
  for (uint64_t k = 1; k < tail_.key_count; ++k) {
    if (!id_below(keys.data() + 16 * (k - 1), keys.data() + 16 * k)) return false;
  }
  ZORBEL_ASSIGN_OR_RETURN(ByteSpan offsets, section(SectionKind::Offsets));
  ZORBEL_ASSIGN_OR_RETURN(ByteSpan partners_body, section(SectionKind::Partners));
  std::vector<EdgeId> block;
  const KeyOffsets key_offsets(offsets, tail_.key_count, width_);
  for (uint64_t k = 0; k < tail_.key_count; ++k) {
    ZORBEL_ASSIGN_OR_RETURN(uint64_t start, key_offsets.at(k));
    // An offset equal to the size is let through, and varint_at then finds no byte and uses the
    // checked decoder.
    if (start > partners_body.size()) return Err(invariant("varint truncated: read past end of buffer"));
    ZORBEL_ASSIGN_OR_RETURN(Varint count, varint_at(partners_body, start));
    const uint64_t tag_at = start + count.len;
    // A dense block is a varint count, the 0x10 tag, then the ids of 16 bytes each. The count is
    // bounded by division before any id is touched; a block that fails this goes to
    // decode_partner_block, which reports its damage.
    if (tag_at < partners_body.size() && partners_body[tag_at] == kDenseTag &&
        count.value <= (partners_body.size() - tag_at - 1) / 16) {
      // Dense ids compare in place, each loaded once.
      if (count.value < 2) continue;
      const uint8_t* ids = partners_body.data() + tag_at + 1;
      uint64_t high, low;
      std::memcpy(&high, ids, 8);
      std::memcpy(&low, ids + 8, 8);
      high = __builtin_bswap64(high);
      low = __builtin_bswap64(low);
      for (uint64_t j = 1; j < count.value; ++j) {
        uint64_t next_high, next_low;
        std::memcpy(&next_high, ids + 16 * j, 8);
        std::memcpy(&next_low, ids + 16 * j + 8, 8);
        next_high = __builtin_bswap64(next_high);
        next_low = __builtin_bswap64(next_low);
        // The halves of the previous id are carried along, so each id is loaded once. The <= on
        // the low half makes two equal ids fail.
        if (next_high < high || (next_high == high && next_low <= low)) return false;
        high = next_high;
        low = next_low;
      }
      continue;
    }
    // The vector is reused from key to key, so the previous key's ids have to go before the next
    // block is decoded.
    block.clear();
    ZORBEL_TRY(decode_partner_block(partners_body, start, block));
    for (size_t j = 1; j < block.size(); ++j) {
      if (!(block[j - 1] < block[j])) return false;
    }
  }
  return true;
}

StorageResult<std::vector<EdgeEntry>> EdgeSstReader::decode_edges() const {
  std::vector<EdgeEntry> out;
  ZORBEL_TRY(for_each_edge([&](const EdgeEntry& e) {
    // True on the first edge only, as every call adds one. The tail's edge_count is not trusted
    // alone for the reservation, because it is just a number from the file.
    if (out.empty()) {
      // Every edge has its LSN stored (the sections are read by now), so
      // the Lsns body bounds the reservation.
      auto lsns = section(SectionKind::Lsns);
      out.reserve(std::min<uint64_t>(tail_.edge_count, lsns.ok() ? lsns.value().size() / 8 : 0));
    }
    out.push_back(e);
  }));
  return out;
}

StorageStatus EdgeSstReader::for_each_edge(const std::function<void(const EdgeEntry&)>& fn) const {
  return for_each_edge_of_keys(0, tail_.key_count, fn);
}

// Walks the keys [first, end) in stored order and calls `fn` for every edge. An error can come
// after `fn` has already seen the edges of earlier keys, so callers must be ready to drop partial
// results.
StorageStatus EdgeSstReader::for_each_edge_of_keys(uint64_t first, uint64_t end,
                                                   const std::function<void(const EdgeEntry&)>& fn) const {
  ZORBEL_ASSIGN_OR_RETURN(ByteSpan keys, keys_section());
  ZORBEL_ASSIGN_OR_RETURN(ByteSpan offsets, section(SectionKind::Offsets));
  ZORBEL_ASSIGN_OR_RETURN(ByteSpan partners_body, section(SectionKind::Partners));
  ZORBEL_ASSIGN_OR_RETURN(ByteSpan lsns, section(SectionKind::Lsns));
  ByteSpan bits;
  const bool has_tombstones = find(SectionKind::Tombstones) != nullptr;
  if (has_tombstones) {
    ZORBEL_ASSIGN_OR_RETURN(bits, section(SectionKind::Tombstones));
  }
  const uint64_t lsn_slots = lsns.size() / 8;
  // Clamped, so a caller may pass an end beyond the last key; a range that is empty after this
  // succeeds without a call.
  end = std::min(end, tail_.key_count);
  if (first >= end) return Ok();
  // The degrees counted at open give where a key's edges start.
  if (first > 0 && first >= cumulative_degrees_.size()) {
    return Err(invariant("edge file read from key " + u(first) + " without its degrees"));
  }
  // `g` is the file-wide index of the next key's first edge. With degrees 2, 0, 3, starting at key
  // 2 gives g = 2, and the key's edges are 2, 3 and 4.
  uint64_t g = first == 0 ? 0 : cumulative_degrees_[first];
  std::vector<EdgeId> block;
  for (uint64_t k = first; k < end; ++k) {
    ZORBEL_ASSIGN_OR_RETURN(uint64_t start, read_offset(offsets, k, width_));
    block.clear();
    ZORBEL_TRY(decode_partner_block(partners_body, start, block));
    if (lsn_slots < g || lsn_slots - g < block.size()) {
      return Err(corrupted("lsns section of " + u(lsns.size()) + " bytes ends before edge " + u(g + block.size())));
    }
    // An empty block is exempt because g + size - 1 would point to the edge before it, or wrap at
    // edge 0.
    if (has_tombstones && !block.empty() && (g + block.size() - 1) / 8 >= bits.size()) {
      return Err(corrupted("tombstones section of " + u(bits.size()) + " bytes ends before edge " +
                           u(g + block.size())));
    }
    // One entry is filled again for each edge and passed by reference, so `fn` has to copy what it
    // wants to keep.
    EdgeEntry e;
    std::memcpy(e.key.data(), keys.data() + 16 * k, 16);
    for (size_t j = 0; j < block.size(); ++j) {
      const uint64_t i = g + j;
      e.partner = block[j];
      e.lsn = sst::load_u64(lsns.data() + 8 * i);
      e.tombstone = has_tombstones && ((bits[i / 8] >> (i % 8)) & 1);
      fn(e);
    }
    // Advances by the ids decoded, which keeps `g` in step with the Lsns and Tombstones rows of
    // the next key.
    g += block.size();
  }
  return Ok();
}

// The first property stream with this exact name, or null. The pointer is into sections_, so
// callers can take its index from it.
const SectionEntry* EdgeSstReader::stream_entry(std::string_view name) const {
  for (const SectionEntry& e : sections_) {
    if (e.kind == SectionKind::PropertyStream && e.name == name) return &e;
  }
  return nullptr;
}

namespace {

// Decompresses the body of a stream stored as frames, which decompresses
// to `declared` bytes as one zstd stream, into `out`: the schema, each batch
// and the end-of-stream part into its own place, on a few threads. False
// when the parts do not lay out as the index says or one does not
// decompress to the size it declares; the caller then decompresses the
// body as one stream, which meets what is wrong.
bool decompress_frames(std::span<const uint8_t> body, const StreamFrames& frames, uint8_t* out, uint64_t declared) {
  const std::optional<uint64_t> index_length = frame_index_length(body);
  if (!index_length || frames.offsets.empty()) return false;
  // The parts' bounds in the body, then where each one's bytes go.
  std::vector<uint64_t> bounds{*index_length};
  // With a 40-byte index, offsets 90, 200, 300 and a body of 320 bytes, the parts are [40, 90) for
  // the schema, two batches, and [300, 320) for the end of the stream.
  bounds.insert(bounds.end(), frames.offsets.begin(), frames.offsets.end());
  bounds.push_back(body.size());
  const size_t parts = bounds.size() - 1;
  std::vector<uint64_t> places(parts + 1, 0);
  for (size_t i = 0; i < parts; ++i) {
    // The bounds must rise and stay inside the body, since each pair is subtracted and used as a
    // length below.
    if (bounds[i + 1] < bounds[i] || bounds[i + 1] > body.size()) return false;
    uint64_t size = 0;
    // A part may be several zstd frames; their declared sizes are added up from the frame headers
    // without decompressing anything.
    for (uint64_t at = bounds[i]; at < bounds[i + 1];) {
      const uint8_t* frame = body.data() + at;
      const size_t left = static_cast<size_t>(bounds[i + 1] - at);
      const size_t length = ZSTD_findFrameCompressedSize(frame, left);
      if (ZSTD_isError(length) || length == 0 || length > left) return false;
      const unsigned long long content = ZSTD_getFrameContentSize(frame, length);
      // `size` never exceeds `declared` here, so the subtraction cannot wrap while the addition
      // below could if it were tested afterwards.
      if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || content > declared - size) {
        return false;
      }
      size += content;
      at += length;
    }
    if (size > declared - places[i]) return false;
    places[i + 1] = places[i] + size;
  }
  // The parts must fill the output exactly. A smaller sum would leave bytes of the buffer
  // unwritten.
  if (places[parts] != declared) return false;
  std::atomic<bool> sound{true};
  // Each part writes only between its own two places, so the threads share the buffer without a
  // lock. They do share `sound`, which goes from true to false and not back, and stops the others
  // early.
  for_each_chunk(parts, 1, [&](size_t first, size_t last) {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    if (context == nullptr) {
      sound = false;
      return;
    }
    for (size_t i = first; i < last && sound; ++i) {
      const size_t size = static_cast<size_t>(places[i + 1] - places[i]);
      // Accepts several frames back to back, which matches the sizes summed above for a part.
      const size_t got = ZSTD_decompressDCtx(context, out + places[i], size, body.data() + bounds[i],
                                             static_cast<size_t>(bounds[i + 1] - bounds[i]));
      if (ZSTD_isError(got) || got != size) sound = false;
    }
    ZSTD_freeDCtx(context);
  });
  return sound;
}

// The decompressed size of a property stream's zstd frame: the frame must
// fill the body exactly and declare a size its blocks can produce.
StorageResult<uint64_t> decoded_size(std::span<const uint8_t> body, const std::string& n) {
  // Stored as frames, the body is the frame index and the frames after it;
  // else one zstd frame that fills it.
  const bool framed = frame_index_length(body).has_value();
  // A framed body is exempt from the single-frame test, as it holds many frames by design. An
  // unframed one must be filled by its frame, so bytes after it are refused.
  if (!framed) {
    const size_t frame_len = ZSTD_findFrameCompressedSize(body.data(), body.size());
    if (ZSTD_isError(frame_len) || frame_len != body.size()) {
      return Err(corrupted("property stream " + n + " is not a single zstd frame"));
    }
  }
  // One call adds up the sizes of all the frames, the other reads the size from the one frame's
  // header.
  const unsigned long long declared = framed ? ZSTD_findDecompressedSize(body.data(), body.size())
                                             : ZSTD_getFrameContentSize(body.data(), body.size());
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR) {
    return Err(corrupted("property stream " + n + " zstd frame does not declare its size"));
  }
  // The declared size will be allocated, so it must not exceed what the blocks could produce or
  // what the stored length could plausibly hold, and must fit Arrow's signed sizes.
  const unsigned long long bound = ZSTD_decompressBound(body.data(), body.size());
  if (bound == ZSTD_CONTENTSIZE_ERROR || declared > bound || !zstd_can_hold(body.size(), declared) ||
      declared > static_cast<unsigned long long>(INT64_MAX)) {
    return Err(corrupted("property stream " + n + " declares " + u(declared) +
                         " decompressed bytes, more than its frame can hold"));
  }
  return static_cast<uint64_t>(declared);
}

// The checked Utf8 column of one record batch of the property stream `n`.
StorageResult<std::shared_ptr<arrow::StringArray>> stream_column(const arrow::RecordBatch& batch, const std::string& n) {
  // The offsets inside a batch come from the file. Full validation checks them before any text is
  // viewed, and the cast below relies on the type test that follows.
  if (auto st = batch.ValidateFull(); !st.ok()) {
    return Err(corrupted("property stream " + n + " holds an invalid record batch: " + st.ToString()));
  }
  if (batch.num_columns() == 0 || batch.column(0)->type_id() != arrow::Type::STRING) {
    return Err(invariant("property IPC column (" + n + ") is not Utf8"));
  }
  return std::static_pointer_cast<arrow::StringArray>(batch.column(0));
}

// The IPC reader of property stream `n` over `input`, allocating from `pool`;
// a stream whose schema has no field is refused.
StorageResult<std::shared_ptr<arrow::ipc::RecordBatchStreamReader>> open_stream(
    std::shared_ptr<arrow::io::InputStream> input, arrow::MemoryPool* pool, const std::string& n) {
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  // Decode allocations are charged to the given pool, so with a BoundedPool a damaged stream fails
  // once the budget is spent.
  options.memory_pool = pool;
  options.use_threads = false;
  auto opened = arrow::ipc::RecordBatchStreamReader::Open(std::move(input), options);
  if (!opened.ok()) return Err(invariant("property IPC reader (" + n + "): " + opened.status().ToString()));
  std::shared_ptr<arrow::ipc::RecordBatchStreamReader> reader = *opened;
  if (reader->schema()->num_fields() == 0) return Err(corrupted("property stream " + n + " schema has no field"));
  return reader;
}

}  // namespace

// Decodes a whole stream and requires one row per edge. An empty optional means that the file has
// no stream of this name, which is not an error.
StorageResult<std::optional<PropertyTexts>> EdgeSstReader::property_texts(std::string_view name) const {
  const SectionEntry* entry = stream_entry(name);
  if (!entry) return std::optional<PropertyTexts>();
  const std::string n(name);
  ZORBEL_ASSIGN_OR_RETURN(const Bytes held, stream_body(*entry));
  const ByteSpan body = held.span();

  PropertyTexts texts;
  std::shared_ptr<arrow::Buffer> ipc;
  // Raw streams are viewed in place with no decoding, so the stored bytes must live as long as the
  // arrays do.
  if (entry->codec == static_cast<uint8_t>(SectionCodec::Raw)) {
    ipc = wrap(body);
    // The arrays view the file's bytes (a ranged reader's: the section's),
    // which they keep alive.
    texts.owners_.push_back(std::make_shared<Bytes>(held));
    texts.weight_ += ranged() ? held.size() : bytes_.size();
  } else if (entry->codec == static_cast<uint8_t>(SectionCodec::Zstd)) {
    // The output buffer is allocated once, from what the frame declares.
    ZORBEL_ASSIGN_OR_RETURN(const uint64_t declared, decoded_size(body, n));
    auto buf = arrow::AllocateBuffer(static_cast<int64_t>(declared), read_memory_pool());
    if (!buf.ok()) return Err(invariant("zstd decode (property stream " + n + "): " + buf.status().ToString()));
    std::shared_ptr<arrow::Buffer> out = std::move(*buf);
    const StreamFrames* frames = stream_frames(name);
    // Tries the frames in parallel first. If that fails, the single-threaded call decompresses the
    // whole body into the same buffer, overwriting what was written, and its error is the one
    // reported.
    const size_t got = frames && decompress_frames(body, *frames, out->mutable_data(), declared)
                           ? static_cast<size_t>(declared)
                           : ZSTD_decompress(out->mutable_data(), static_cast<size_t>(declared), body.data(),
                                             body.size());
    if (ZSTD_isError(got)) {
      return Err(invariant("zstd decode (property stream " + n + "): " + ZSTD_getErrorName(got)));
    }
    if (got != declared) {
      return Err(corrupted("property stream " + n + " decompressed to " + u(got) + " bytes, declared " + u(declared)));
    }
    ipc = std::move(out);
  } else {
    return Err(corrupted("unknown codec " + u(entry->codec) + " for property stream " + n));
  }

  // Reading from memory is zero-copy; only compressed IPC buffers allocate.
  // The arrays keep the stream and the allocator alive.
  texts.owners_.push_back(ipc);
  // The budget is 64 MiB plus 8 times the stream: a 10 MiB stream may allocate up to 144 MiB. The
  // pool joins the owners because arrays allocated from it free their memory through it.
  auto pool = std::make_shared<BoundedPool>((int64_t{64} << 20) + 8 * ipc->size());
  texts.owners_.push_back(pool);
  ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<arrow::ipc::RecordBatchStreamReader> reader,
                          open_stream(std::make_shared<arrow::io::BufferReader>(ipc), pool.get(), n));

  uint64_t row_count = 0;
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    if (auto st = reader->ReadNext(&batch); !st.ok()) {
      return Err(invariant("property IPC batch (" + n + "): " + st.ToString()));
    }
    if (!batch) break;
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<arrow::StringArray> col, stream_column(*batch, n));
    row_count += static_cast<uint64_t>(col->length());
    // Stops as soon as the count passes the edges, so a stream with endless batches cannot fill
    // memory before the check after the loop.
    if (row_count > tail_.edge_count) break;  // refused below, before storing more rows
    // Empty batches are left out so that starts_ rises strictly, which the search for a row's
    // chunk depends on.
    if (col->length() == 0) continue;
    // The first row of the batch, since row_count already includes it: batches of 3 and 5 rows
    // start at 0 and 3.
    texts.starts_.push_back(row_count - static_cast<uint64_t>(col->length()));
    texts.chunks_.push_back(std::move(col));
  }
  if (row_count != tail_.edge_count) {
    return Err(corrupted("property stream " + n + " row count " + u(row_count) + " != edge_count " +
                         u(tail_.edge_count)));
  }
  texts.size_ = row_count;
  // Adds the IPC bytes the arrays view to what decoding allocated and still holds.
  texts.weight_ += static_cast<uint64_t>(ipc->size()) + static_cast<uint64_t>(pool->bytes_allocated()) +
                   96 * texts.chunks_.size();
  return std::optional<PropertyTexts>(std::move(texts));
}

namespace {
// A sound stream of a ranged reader is fetched in pieces of this size.
constexpr uint64_t kStreamPiece = uint64_t{1} << 20;

// One buffer of the `decoded` bytes a frame declares, for decompressing it
// in place; null when there is nothing to hold or no room.
std::shared_ptr<arrow::Buffer> in_place_buffer(uint64_t decoded, arrow::MemoryPool& pool) {
  // A null result is not a failure: ZstdFrameStream then gives each read a buffer of its own. The
  // buffer is charged to the stream's pool, whose budget of 8 times the stream leaves room for it.
  if (decoded == 0) return nullptr;
  auto made = arrow::AllocateBuffer(static_cast<int64_t>(decoded), &pool);
  if (!made.ok()) return nullptr;
  std::shared_ptr<arrow::Buffer> buffer = std::move(made).ValueOrDie();
  // Decompressing writes it from one thread: its pages are touched first,
  // on several.
  if (decoded >= kTouchPagesFrom) touch_pages(buffer->mutable_data(), static_cast<std::size_t>(decoded));
  return buffer;
}
}  // namespace

// Reads a stream's batches from the front, or from a cursor, until at least `end` rows are passed.
// It asks `wants` about each batch's row range and hands the wanted ones to `take`, in row order.
// `owners` gets what the taken arrays depend on, and `start` is the first row the caller needs,
// which decides whether the cursor can be used.
StorageResult<EdgeSstReader::StreamRead> EdgeSstReader::read_stream_until(
    const SectionEntry& e, const std::string& n, uint64_t end,
    const std::function<bool(uint64_t, uint64_t)>& wants,
    const std::function<void(uint64_t, std::shared_ptr<arrow::StringArray>)>& take,
    std::vector<std::shared_ptr<const void>>& owners, std::shared_ptr<PropertyStreamCursor>* cursor,
    uint64_t start, bool in_place, StreamFeed* feed) const {
  const size_t index = static_cast<size_t>(&e - sections_.data());
  // Batches are read one by one and dropped unless taken; the owners keep
  // the allocator of those taken.
  std::shared_ptr<arrow::io::InputStream> input;
  std::shared_ptr<ZstdFrameStream> pieces;  // when fetched piece by piece
  Bytes held;                               // else the stored body, read here
  uint64_t decoded = e.length;  // the IPC stream's length
  // Set once the stream's length is known: see below.
  std::shared_ptr<BoundedPool> pool;
  const auto make_pool = [&] {
    // Called only after `decoded` has its final value on that path, because the budget is computed
    // from it once.
    pool = std::make_shared<BoundedPool>((int64_t{64} << 20) + 8 * static_cast<int64_t>(decoded));
    owners.push_back(pool);
  };
  std::shared_ptr<PropertyStreamCursor> from;  // the cursor gone on from
  if (cursor != nullptr) {
    // Taken out of the caller's hands before anything can fail, so an error does not leave behind
    // a cursor whose stream stopped midway.
    from = std::move(*cursor);
    *cursor = nullptr;
    // A cursor fits if it is of the same source and section and has not passed `start`. The stream
    // cannot go back, so one that stopped at row 500 serves a read from row 500 on but not from
    // 400.
    if (from && (from->file_ != source_.get() || from->section_ != index || from->rows_ > start)) from = nullptr;
  }
  const bool sound = ranged() && index < stream_sound_.size() && stream_sound_[index];
  if (from) {
    // The casts are sound because the only place here that fills a cursor, at the end of this
    // function, stores exactly these types.
    pool = std::static_pointer_cast<BoundedPool>(from->pool_);
    owners.push_back(pool);
    pieces = std::static_pointer_cast<ZstdFrameStream>(from->input_);
  } else if (sound) {
    // Checked whole when the reader was made: fetched as far as it is read.
    decoded = stream_sizes_[index];
    make_pool();
    pieces = std::make_shared<ZstdFrameStream>(
        e.length,
        [source = source_, at = e.offset, length = e.length](uint64_t offset) {
          // The stream asks for a piece only while fetched_ is below its length, so `length -
          // offset` does not wrap. The lambda holds its own pointer to the source, which a cursor
          // needs after this call.
          return source->read(at + offset, std::min(kStreamPiece, length - offset));
        },
        pool.get(), in_place ? in_place_buffer(decoded, *pool) : nullptr);
    input = pieces;
  } else {
    // Without a prior check the stored bytes are taken whole, so the checksum is settled before
    // the first batch is decoded.
    ZORBEL_ASSIGN_OR_RETURN(held, stream_body(e));
    const ByteSpan body = held.span();
    if (e.codec == static_cast<uint8_t>(SectionCodec::Raw)) {
      make_pool();
      input = std::make_shared<arrow::io::BufferReader>(wrap(body));
      // Batches of a raw stream view the section's bytes directly, so those have to outlive this
      // call along with the arrays taken.
      owners.push_back(std::make_shared<Bytes>(held));
    } else if (e.codec == static_cast<uint8_t>(SectionCodec::Zstd)) {
      ZORBEL_ASSIGN_OR_RETURN(const uint64_t declared, decoded_size(body, n));
      decoded = declared;
      make_pool();
      // This stream views `held`, which goes when the call returns. It does not set `pieces`, so
      // no cursor is left that could read from it later.
      input = std::make_shared<ZstdFrameStream>(body, pool.get(), in_place ? in_place_buffer(decoded, *pool) : nullptr);
    } else {
      return Err(corrupted("unknown codec " + u(e.codec) + " for property stream " + n));
    }
  }
  // A piece that could not be fetched fails the read with its own error.
  const auto fetch_failed = [&]() -> std::optional<StorageError> {
    return pieces ? pieces->fetch_error() : std::nullopt;
  };
  std::shared_ptr<arrow::ipc::RecordBatchStreamReader> reader;
  if (from) {
    reader = from->reader_;
  } else {
    auto opened = open_stream(std::move(input), pool.get(), n);
    if (!opened.ok()) {
      // Arrow reports a failed fetch as a plain read error, so the source's own error is looked up
      // first and returned in its place.
      if (auto failed = fetch_failed()) return Err(*failed);
      return Err(std::move(opened).error());
    }
    reader = *opened;
  }

  StreamRead read;
  // Row numbers go on from where the cursor stopped, so `wants` and `take` see positions in the
  // stream and not in this read.
  read.rows = from ? from->rows_ : 0;
  const auto read_next = [&](std::shared_ptr<arrow::RecordBatch>& batch) -> StorageStatus {
    if (auto st = reader->ReadNext(&batch); !st.ok()) {
      if (auto failed = fetch_failed()) return Err(*failed);
      return Err(invariant("property IPC batch (" + n + "): " + st.ToString()));
    }
    return Ok();
  };
  // Every batch read is checked in full, taken or passed over, so a
  // damaged stream fails alike whichever rows a read wants. Whether the
  // read goes on after a checked batch.
  const auto next_column = [&](StorageResult<std::shared_ptr<arrow::StringArray>> checked) -> StorageResult<bool> {
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<arrow::StringArray> col, std::move(checked));
    const uint64_t first = read.rows;
    read.rows += static_cast<uint64_t>(col->length());
    // Tested before `take`, so rows beyond the edge count are not handed out; the check at the end
    // turns the stop into an error.
    if (read.rows > tail_.edge_count) return false;  // refused below
    if (wants(first, read.rows)) take(first, std::move(col));
    return true;
  };
  // Batch by batch when buffers are not shared or a cursor is involved: a cursor has to stop right
  // after the last batch needed.
  if (!in_place || from || cursor != nullptr) {
    // Stops on whole batches, so read.rows may end above `end`. With `end` 0 only the schema is
    // read.
    while (read.rows < end) {
      std::shared_ptr<arrow::RecordBatch> batch;
      ZORBEL_TRY(read_next(batch));
      if (!batch) break;
      ZORBEL_ASSIGN_OR_RETURN(const bool goes_on, next_column(stream_column(*batch, n)));
      if (!goes_on) break;
    }
  } else {
    // A read of the whole frame into one buffer holds its batches anyway:
    // they are all read first, then checked on a few threads, then taken in
    // order. A batch's failure is still reported before anything read
    // after it, so the outcome is the loop's above.
    // With a feed, each batch is handed over as soon as it is read, and
    // checked once, here or by the feed's reader.
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    if (feed != nullptr) {
      // The batches live in what the read's owners hold.
      feed->start([n](const arrow::RecordBatch& batch) { return stream_column(batch, n); },
                  std::make_shared<const std::vector<std::shared_ptr<const void>>>(owners));
    }
    // Kept instead of returned, because batches read before the failure may be invalid themselves
    // and their errors come first.
    StorageStatus stopped = Ok();
    // Counts the rows in a local, as next_column advances read.rows later. Going on while rows <=
    // edge_count lets the one batch that passes the limit be read, and next_column then refuses
    // it.
    for (uint64_t rows = read.rows; rows < end && rows <= tail_.edge_count;) {
      std::shared_ptr<arrow::RecordBatch> batch;
      stopped = read_next(batch);
      if (!stopped.ok() || !batch) break;
      rows += static_cast<uint64_t>(batch->num_rows());
      // Pushed in the order stored, so that position i of the feed and of `batches` mean the same
      // batch when checked(i) is asked for below. It must come before the move.
      if (feed != nullptr) feed->push(batch);
      batches.push_back(std::move(batch));
    }
    // One slot per batch. The threads write to different slots and leave the results there, so the
    // order of checking does not matter.
    std::vector<std::optional<StorageResult<std::shared_ptr<arrow::StringArray>>>> checked(batches.size());
    for_each_chunk(batches.size(), 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i < last; ++i) {
        checked[i] = feed != nullptr ? feed->checked(i) : stream_column(*batches[i], n);
      }
    });
    bool goes_on = true;
    for (std::size_t i = 0; goes_on && i < batches.size(); ++i) {
      // Runs on the calling thread in row order, which lets `wants` and `take` keep plain local
      // state.
      ZORBEL_ASSIGN_OR_RETURN(goes_on, next_column(std::move(*checked[i])));
    }
    // A read failure counts only if every batch before it was accepted. If the loop stopped
    // because of too many rows, the row count error below is returned instead.
    if (goes_on) ZORBEL_TRY(std::move(stopped));
  }
  // Too few rows means the stream ended before the last row asked for; too many means it holds
  // more rows than the file has edges.
  if (read.rows < end || read.rows > tail_.edge_count) {
    return Err(corrupted("property stream " + n + " row count " + u(read.rows) + " != edge_count " +
                         u(tail_.edge_count)));
  }
  read.allocated = static_cast<uint64_t>(pool->bytes_allocated());
  // Only a stream fetched in pieces can be gone on with, and then a cursor's object is reused if
  // one came in. Its reader, input and pool must stay together, since the reader reads from that
  // input and allocates from that pool.
  if (cursor != nullptr && pieces) {
    auto stopped = from ? std::move(from) : std::make_shared<PropertyStreamCursor>();
    stopped->file_ = source_.get();
    stopped->section_ = index;
    stopped->rows_ = read.rows;
    stopped->pool_ = pool;
    stopped->input_ = pieces;
    stopped->reader_ = reader;
    *cursor = std::move(stopped);
  }
  return read;
}

// The cast holds because read_stream_until stores a ZstdFrameStream as the input. Decoder memory
// is asked for each time, as it changes while the stream is read.
uint64_t PropertyStreamCursor::weight() const {
  return 4096 + (input_ ? static_cast<const ZstdFrameStream&>(*input_).memory() : 0);
}

// `wanted` must be ascending, since `next` only moves forward. With batches of 256 rows and wanted
// rows 5 and 700, the first and third batches are kept, the second is dropped, and reading stops
// at row 768.
StorageResult<std::optional<PropertyTexts>> EdgeSstReader::property_texts(std::string_view name,
                                                                         std::span<const uint64_t> wanted,
                                                                         StreamFeed* feed) const {
  const SectionEntry* entry = stream_entry(name);
  if (!entry) return std::optional<PropertyTexts>();
  PropertyTexts texts;
  size_t next = 0;  // the first wanted row not yet read
  const auto wants = [&](uint64_t first, uint64_t end) {
    while (next < wanted.size() && wanted[next] < first) ++next;
    // The first wanted row not before the batch decides: if it lies past the batch's end, so do
    // all later ones.
    return next < wanted.size() && wanted[next] < end;
  };
  const auto take = [&](uint64_t first, std::shared_ptr<arrow::StringArray> col) {
    texts.starts_.push_back(first);
    texts.chunks_.push_back(std::move(col));
  };
  // Few rows wanted: each read gets a buffer of its own, and the batches
  // not wanted are dropped with theirs.
  ZORBEL_ASSIGN_OR_RETURN(const StreamRead read, read_stream_until(*entry, std::string(name),
                                                                   wanted.empty() ? 0 : wanted.back() + 1, wants,
                                                                   take, texts.owners_, nullptr, 0,
                                                                   wants_many_rows(wanted.size()), feed));
  // The rows passed, not the rows held: dropped batches leave gaps, which operator[] answers as it
  // answers a null.
  texts.size_ = read.rows;
  texts.weight_ = read.allocated + 96 * texts.chunks_.size();
  return std::optional<PropertyTexts>(std::move(texts));
}

// Copies the asked chunks of a stream into arrays of their own, in one pass over it. `chunks` must
// rise strictly. A `cursor` lets the next call go on from here, and a `packer` is also shown every
// batch read.
StorageResult<std::optional<std::vector<PropertyRowChunk>>> EdgeSstReader::property_chunks(
    std::string_view name, uint64_t chunk_rows, std::span<const uint64_t> chunks,
    std::shared_ptr<PropertyStreamCursor>* cursor, ChunkPacker* packer) const {
  const SectionEntry* entry = stream_entry(name);
  if (!entry) return std::optional<std::vector<PropertyRowChunk>>();
  const std::string n(name);
  const uint64_t rows = tail_.edge_count;
  if (chunk_rows == 0) return Err(invariant("property stream " + n + " read in chunks of 0 rows"));
  for (size_t i = 0; i < chunks.size(); ++i) {
    // The division rounds up: 1000 rows in chunks of 300 make 4 chunks, so chunk 4 is refused. An
    // accepted chunk therefore has at least one row.
    if (chunks[i] >= (rows + chunk_rows - 1) / chunk_rows || (i > 0 && chunks[i] <= chunks[i - 1])) {
      return Err(invariant("property stream " + n + " has no chunk " + u(chunks[i]) + " of " + u(chunk_rows) +
                           " rows here"));
    }
  }
  const auto begin_of = [&](size_t i) { return chunks[i] * chunk_rows; };
  // The last chunk is cut at the stream's end: with 1000 rows, chunk 3 of 300 is [900, 1000).
  const auto end_of = [&](size_t i) { return std::min(rows, begin_of(i) + chunk_rows); };
  std::vector<arrow::StringBuilder> builders(chunks.size());
  // `take` returns nothing, so the first builder failure is remembered here; later appends are
  // skipped and it is reported after the read.
  arrow::Status built;
  std::vector<std::shared_ptr<const void>> owners;
  size_t next = 0;  // the first chunk not wholly read
  const auto wants = [&](uint64_t first, uint64_t end) {
    while (next < chunks.size() && end_of(next) <= first) ++next;
    // A packer needs the batches between the wanted chunks too, since it drops a chunk whose rows
    // do not arrive in one unbroken run.
    return (next < chunks.size() && begin_of(next) < end) || packer != nullptr;
  };
  const auto take = [&](uint64_t first, std::shared_ptr<arrow::StringArray> col) {
    // read_stream_until has filled `owners` before it takes the first batch, so the packer gets
    // everything this column's memory depends on.
    if (packer != nullptr) packer->add(first, col, owners);
    const uint64_t end = first + static_cast<uint64_t>(col->length());
    const arrow::ArraySpan span(*col->data());
    // A column can cover parts of several chunks. With chunks of 100 and chunks 1 and 2 wanted,
    // rows [150, 260) give 50 rows to chunk 1 and 60 to chunk 2.
    for (size_t i = next; built.ok() && i < chunks.size() && begin_of(i) < end; ++i) {
      const uint64_t from = std::max(first, begin_of(i));
      const uint64_t to = std::min(end, end_of(i));
      if (from < to) {
        // The slice is relative to the column, so its first row is taken off. Columns arrive in
        // row order, which keeps the appended rows in order as well.
        built = builders[i].AppendArraySlice(span, static_cast<int64_t>(from - first), static_cast<int64_t>(to - from));
      }
    }
  };
  ZORBEL_TRY(read_stream_until(*entry, n, chunks.empty() ? 0 : end_of(chunks.size() - 1), wants, take, owners,
                               cursor, chunks.empty() ? 0 : begin_of(0)));
  std::vector<PropertyRowChunk> out(chunks.size());
  for (size_t i = 0; built.ok() && i < chunks.size(); ++i) {
    out[i].first = begin_of(i);
    // The builders copied the rows, so the chunks stay valid when `owners` goes at the end of this
    // call.
    built = builders[i].Finish(&out[i].rows);
    if (!built.ok()) break;
    const arrow::StringArray& a = *out[i].rows;
    // Text bytes, 4 bytes per offset and the validity bits rounded up to bytes, as if the bits
    // were present.
    out[i].weight = 128 + static_cast<uint64_t>(a.value_data() ? a.value_data()->size() : 0) +
                    4 * static_cast<uint64_t>(a.length() + 1) + static_cast<uint64_t>(a.length() + 7) / 8;
  }
  if (!built.ok()) return Err(invariant("property IPC batch (" + n + "): " + built.ToString()));
  return std::optional<std::vector<PropertyRowChunk>>(std::move(out));
}

// The size is a declaration, not a measurement. It is 0 for a missing stream, one outside the held
// bytes, or one whose size cannot be read, so 0 does not prove that a stream is empty.
uint64_t EdgeSstReader::property_stream_size(std::string_view name) const {
  const SectionEntry* e = stream_entry(name);
  if (!e) return 0;
  if (e->codec == static_cast<uint8_t>(SectionCodec::Raw)) return e->length;
  if (ranged()) return stream_sizes_[static_cast<size_t>(e - sections_.data())];
  if (e->offset > bytes_.size() || e->length > bytes_.size() - e->offset) return 0;
  const unsigned long long declared = ZSTD_getFrameContentSize(data() + e->offset, e->length);
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR) return 0;
  return declared;
}

StorageResult<std::optional<DecodedPropertyStream>> EdgeSstReader::property_stream(std::string_view name) const {
  ZORBEL_ASSIGN_OR_RETURN(std::optional<PropertyTexts> texts, property_texts(name));
  if (!texts) return std::optional<DecodedPropertyStream>();
  return std::optional<DecodedPropertyStream>(texts->rows());
}

// The chunks must come in rising row order without overlap: starts_ is searched by bisection, and
// size_ is taken from the last one added. The arrays are shared with the chunks, which are held as
// owners.
PropertyTexts PropertyTexts::of_chunks(std::span<const std::shared_ptr<const PropertyRowChunk>> chunks) {
  PropertyTexts texts;
  for (const std::shared_ptr<const PropertyRowChunk>& chunk : chunks) {
    // Null and empty chunks are passed over, which keeps starts_ strictly rising.
    if (!chunk || !chunk->rows || chunk->rows->length() == 0) continue;
    texts.owners_.push_back(chunk);
    texts.starts_.push_back(chunk->first);
    texts.chunks_.push_back(chunk->rows);
    texts.size_ = chunk->first + static_cast<uint64_t>(chunk->rows->length());
    texts.weight_ += chunk->weight;
  }
  return texts;
}

// Copies the rows into a single chunk that starts at row 0. For no rows, or if Arrow cannot
// allocate, the object stays empty, because a constructor has no status to return.
PropertyTexts::PropertyTexts(const DecodedPropertyStream& rows) {
  arrow::StringBuilder builder(read_memory_pool());
  bool ok = builder.Reserve(static_cast<int64_t>(rows.size())).ok();
  for (size_t i = 0; ok && i < rows.size(); ++i) {
    // Once one append fails, `ok` ends the loop, and the check below discards what was built.
    ok = (rows[i] ? builder.Append(*rows[i]) : builder.AppendNull()).ok();
  }
  std::shared_ptr<arrow::StringArray> array;
  if (!ok || !builder.Finish(&array).ok() || array->length() == 0) return;
  // Texts, 4 bytes of offset per row, one validity bit per row, and the same 96 per chunk that the
  // other readers add.
  weight_ = static_cast<uint64_t>(array->value_data()->size()) + 4 * rows.size() + rows.size() / 8 + 96;
  chunks_.push_back(std::move(array));
  starts_.push_back(0);
  size_ = rows.size();
}

std::optional<std::string_view> PropertyTexts::operator[](uint64_t i) const {
  // The chunk whose rows begin at or before i.
  const size_t after = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), i) - starts_.begin());
  // With starts 0 and 512, row 600 gives 2 here, so it is row 88 of the second chunk. A result of
  // 0 means that the row lies before the first chunk held.
  if (after == 0) return std::nullopt;
  const arrow::StringArray& chunk = *chunks_[after - 1];
  const uint64_t row = i - starts_[after - 1];
  // A row past its chunk's end falls in a gap or beyond the rows. It gives the same empty answer
  // as a stored null, so callers must know which rows were read.
  if (row >= static_cast<uint64_t>(chunk.length()) || chunk.IsNull(static_cast<int64_t>(row))) return std::nullopt;
  return chunk.GetView(static_cast<int64_t>(row));
}

// Takes the chunks from `texts` without filling held_, so the cursor should not be used longer
// than `texts` exists.
TextCursor::TextCursor(const PropertyTexts& texts)
    : chunks_(texts.chunks_), starts_(texts.starts_), size_(texts.size_) {}

// Owns what it reads. Members are initialised in the order they are declared, so held_ and
// held_starts_ must be declared before chunks_ and starts_, which are set from them.
TextCursor::TextCursor(std::vector<std::shared_ptr<arrow::StringArray>> chunks, std::vector<uint64_t> starts,
                       uint64_t size)
    : held_(std::move(chunks)), held_starts_(std::move(starts)), chunks_(held_), starts_(held_starts_), size_(size) {}

// Gives the answers of PropertyTexts::operator[], but remembers the last chunk so that rising rows
// rarely need a search. It changes at_ although it is const, so threads must not share one cursor.
std::optional<std::string_view> TextCursor::operator[](uint64_t i) const {
  // The chunk whose rows begin at or before i: the last one read, or the
  // next, or else one searched for.
  const auto holds = [&](size_t c) { return starts_[c] <= i && (c + 1 == starts_.size() || i < starts_[c + 1]); };
  // The last chunk counts as holding every row from its start on, and the length check below turns
  // away rows past its end.
  if (at_ >= starts_.size() || !holds(at_)) {
    if (at_ + 1 < starts_.size() && holds(at_ + 1)) {
      ++at_;
    } else {
      const size_t after =
          static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), i) - starts_.begin());
      // at_ is left as it was for a row before the first chunk, so it stays a usable starting
      // point for the next call.
      if (after == 0) return std::nullopt;
      at_ = after - 1;
    }
  }
  const arrow::StringArray& chunk = *chunks_[at_];
  const uint64_t row = i - starts_[at_];
  if (row >= static_cast<uint64_t>(chunk.length()) || chunk.IsNull(static_cast<int64_t>(row))) return std::nullopt;
  return chunk.GetView(static_cast<int64_t>(row));
}

// Puts the chunks' rows one after another and does not fill gaps, so an index matches the stream's
// row only if the chunks cover the stream from row 0.
DecodedPropertyStream PropertyTexts::rows() const {
  DecodedPropertyStream out;
  out.reserve(size());
  for (const auto& chunk : chunks_) {
    for (int64_t i = 0; i < chunk->length(); ++i) {
      if (chunk->IsNull(i)) {
        // An empty optional for a null, which keeps it distinct from an empty text.
        out.emplace_back();
      } else {
        out.emplace_back(std::string(chunk->GetView(i)));
      }
    }
  }
  return out;
}

// Decodes the named streams one at a time, in the order given. Names the file lacks are left out,
// so the result can be shorter than `names` and must be matched by name; the first damaged stream
// fails the whole call.
StorageResult<std::vector<std::pair<std::string, DecodedPropertyStream>>> EdgeSstReader::property_streams(
    std::span<const std::string> names) const {
  std::vector<std::pair<std::string, DecodedPropertyStream>> out;
  for (const std::string& name : names) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<DecodedPropertyStream> s, property_stream(name));
    if (s) out.emplace_back(name, std::move(*s));
  }
  return out;
}

}  // namespace zorbel
