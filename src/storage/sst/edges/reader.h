// EdgeSstReader: an edge file opened from its bytes in memory. Opening
// validates header, footer, section table, fence index and the per-key
// degrees; the opened reader is immutable and may be shared across threads.
// A reader made by_ranges from an opened one, or opened by ranges, keeps
// none of the file's bytes and reads what each lookup needs by byte ranges
// from an EdgeFileSource.
//
// Format violations are StorageError::Corrupted with the path "<edges>";
// faults inside the low-level decoders are StorageError::Invariant.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/io/type_fwd.h>
#include <arrow/ipc/type_fwd.h>
#include <arrow/type_fwd.h>

#include "core/error.h"
#include "storage/sst/edges/fence_index.h"
#include "storage/sst/edges/format.h"
#include "storage/sst/edges/stream_frames.h"

namespace zorbel {

struct EdgeEntry {
  EdgeId key;
  EdgeId partner;
  uint64_t lsn = 0;
  bool tombstone = false;

  friend bool operator==(const EdgeEntry&, const EdgeEntry&) = default;
};

struct EdgePartners {
  std::vector<EdgeId> partners;  // ascending
  std::vector<uint64_t> lsns;
  std::vector<bool> tombstones;
  // Edge index of the first partner: its row in every property stream.
  uint64_t first_edge_index = 0;
};

// Row i is edge i's JSON text, or nothing for a null.
using DecodedPropertyStream = std::vector<std::optional<std::string>>;

// Rows [first, first + rows->length()) of a property stream, copied out of
// the record batches that held them into an array of their own.
struct PropertyRowChunk {
  uint64_t first = 0;
  std::shared_ptr<arrow::StringArray> rows;
  // The memory the chunk keeps alive, estimated.
  uint64_t weight = 0;
};

// The rows of a property stream as decoded: the stream's Utf8 arrays over
// its decompressed bytes, without a string per row. Immutable; copies share
// the arrays. A stream read only in part (property_texts with wanted rows)
// holds the record batches of those rows; the others read as nulls.
class PropertyTexts {
 public:
  PropertyTexts() = default;
  // The rows held in one array of their own.
  PropertyTexts(const DecodedPropertyStream& rows);  // NOLINT(google-explicit-constructor)

  // The rows read: all of the stream's, or up to the batch of the last row
  // wanted.
  uint64_t size() const { return size_; }
  // Row i's text, nothing for a null or a row not held.
  std::optional<std::string_view> operator[](uint64_t i) const;
  // The memory the rows keep alive, estimated.
  uint64_t weight() const { return weight_; }
  // Every row of a stream read whole as its own string.
  DecodedPropertyStream rows() const;
  // The rows of `chunks` (ascending, not overlapping), which the texts keep
  // alive; other rows read as nulls, and size() is the end of the last.
  static PropertyTexts of_chunks(std::span<const std::shared_ptr<const PropertyRowChunk>> chunks);

 private:
  friend class EdgeSstReader;
  friend class TextCursor;
  // Whatever the arrays' buffers live in (the decompressed stream, the
  // file's bytes, their allocator); released after the arrays.
  std::vector<std::shared_ptr<const void>> owners_;
  std::vector<std::shared_ptr<arrow::StringArray>> chunks_;
  std::vector<uint64_t> starts_;  // the first row of each chunk, ascending
  uint64_t size_ = 0;
  uint64_t weight_ = 0;
};

// Rows of property texts read mostly in ascending order, as a decode walks
// them: a row is looked for in the chunk of the row read before, and only
// elsewhere searched for. Reads as PropertyTexts::operator[] does.
class TextCursor {
 public:
  // Over the chunks of `texts`, which outlive the cursor.
  explicit TextCursor(const PropertyTexts& texts);
  // Over `chunks` starting at the rows `starts` (ascending), which the
  // cursor holds, with `size` rows.
  TextCursor(std::vector<std::shared_ptr<arrow::StringArray>> chunks, std::vector<uint64_t> starts, uint64_t size);
  TextCursor(TextCursor&&) = default;
  TextCursor& operator=(TextCursor&&) = default;
  TextCursor(const TextCursor&) = delete;
  TextCursor& operator=(const TextCursor&) = delete;

  uint64_t size() const { return size_; }
  // Row i's text, nothing for a null or a row not held.
  std::optional<std::string_view> operator[](uint64_t i) const;

 private:
  std::vector<std::shared_ptr<arrow::StringArray>> held_;
  std::vector<uint64_t> held_starts_;
  std::span<const std::shared_ptr<arrow::StringArray>> chunks_;
  std::span<const uint64_t> starts_;
  uint64_t size_ = 0;
  mutable size_t at_ = 0;  // the chunk read last
};

// Where a read of a property stream stopped: the state of its decoder,
// from which a later read of rows past that point goes on instead of
// decoding the stream from its start again. Only ranged readers' streams
// fetched piece by piece have one. Used by one read at a time.
class PropertyStreamCursor {
 public:
  // The rows read so far: the next read starts at this row.
  uint64_t rows() const { return rows_; }
  // The memory it keeps alive, estimated.
  uint64_t weight() const;

 private:
  friend class EdgeSstReader;
  const void* file_ = nullptr;  // the source it reads
  uint64_t section_ = 0;        // the stream's section
  uint64_t rows_ = 0;
  std::shared_ptr<arrow::MemoryPool> pool_;
  std::shared_ptr<arrow::io::InputStream> input_;
  std::shared_ptr<arrow::ipc::RecordBatchStreamReader> reader_;
};

// Byte ranges of one stored edge file.
class EdgeFileSource {
 public:
  virtual ~EdgeFileSource() = default;
  // The bytes [offset, offset + length) of the file, every one of them.
  virtual StorageResult<Bytes> read(uint64_t offset, uint64_t length) const = 0;
};

class StreamFeed;
class ChunkPacker;

class EdgeSstReader {
 public:
  static StorageResult<EdgeSstReader> open(Bytes bytes);
  // A reader of the `size`-byte file of `source` that reads only what it is
  // asked for, by byte ranges, for files laid out for it: with edge starts
  // (or no keys) and every property stream stored as frames. Opening reads
  // the header, the footer with the section table, the fence index and the
  // streams' frame indexes, and checks them as open() does (the fence's
  // entries against the keys as lookups read them); the checksums of the
  // other sections, which cover them whole, are not verified, and each
  // lookup checks what it reads against the rest (edge starts against the
  // partner block, frames by their own zstd checksums). Nothing when
  // the file is not laid out so (a file written before edge starts and
  // frames): open() it then.
  static StorageResult<std::optional<EdgeSstReader>> open_by_ranges(std::shared_ptr<const EdgeFileSource> source,
                                                                    uint64_t size);
  // A reader of the file `opened` holds that keeps none of its bytes: what
  // opening validated (footer, section table, fence, per-key degrees) and,
  // checked here once over `opened`'s bytes, the checksums of its property
  // streams. Its reads fetch byte ranges of the file from `source`:
  // partners() the key's fence window of keys, its two Offsets entries, its
  // partner block and its Lsns and Tombstones bits; property streams their
  // section. A damaged property stream is reported when it is read, as
  // `opened` reports it. The section bodies are not held, so
  // strictly_ordered(), decode_edges() and bytes() are for opened readers
  // only (the first two fail on this one).
  static EdgeSstReader by_ranges(const EdgeSstReader& opened, std::shared_ptr<const EdgeFileSource> source);
  // Whether the reader reads by ranges (made by_ranges or opened so).
  bool ranged() const { return source_ != nullptr; }
  // The frame index of the stream `name` when it is stored as frames, else
  // (or without such a stream) null.
  const edges::StreamFrames* stream_frames(std::string_view name) const;
  // The rows of frame `frame` of the stream `name` stored as frames, as an
  // array of their own from the frame's first row: the frame alone, read
  // from memory or fetched, decompressed (zstd checks its content) and
  // decoded with the checks of a whole read. Corrupted "<edges>" when it is
  // not one zstd frame filling its place or does not hold the rows its index
  // gives it.
  StorageResult<PropertyRowChunk> property_frame(std::string_view name, size_t frame) const;
  // The bytes [offset, offset + length) of the body of the first section of
  // `kind` (for property streams: named `name`), from memory or fetched.
  // The checksum covers a whole section: a ranged reader's were verified
  // when it was made, an opened one's are verified on each call (as reading
  // the section verifies it). Corrupted "<edges>" when there is no such
  // section or the range passes its end.
  StorageResult<Bytes> read_section_range(edges::SectionKind kind, std::string_view name, uint64_t offset,
                                          uint64_t length) const;

  // Nothing when the key has no edges in this file.
  StorageResult<std::optional<EdgePartners>> partners(const EdgeId& key) const;
  // partners() of each of `keys`, answered in their order. A reader by
  // ranges reads each section's ranges for all the keys at once, fetching
  // ranges that lie close together in one read; where a key's ranges do
  // not agree with each other, it is looked up alone as partners() does.
  StorageResult<std::vector<std::optional<EdgePartners>>> partners_of(std::span<const EdgeId> keys) const;
  // Whether the keys ascend strictly and so do the partners of each key:
  // then no (key, partner) pair is stored twice. Found once per file.
  StorageResult<bool> strictly_ordered() const;
  // Every edge in edge-index order.
  StorageResult<std::vector<EdgeEntry>> decode_edges() const;
  // The same edges handed to `fn` one at a time, without holding them.
  StorageStatus for_each_edge(const std::function<void(const EdgeEntry&)>& fn) const;
  // The edges of the keys [first, end) (end at most key_count()) handed to
  // `fn` as for_each_edge hands them, with the same checks; an opened
  // reader's ranges may be read on several threads at once.
  StorageStatus for_each_edge_of_keys(uint64_t first, uint64_t end,
                                      const std::function<void(const EdgeEntry&)>& fn) const;
  // Nothing when the file has no stream of that name.
  StorageResult<std::optional<DecodedPropertyStream>> property_stream(std::string_view name) const;
  // The same rows as decoded arrays, with the same checks and errors.
  StorageResult<std::optional<PropertyTexts>> property_texts(std::string_view name) const;
  // Only the record batches that hold the rows `wanted` (ascending, below
  // edge_count()): the stream is decompressed and decoded as it is read and
  // reading stops after the last row wanted, so damage past it goes
  // unnoticed. Batches read are checked as above. With `feed`, a read of
  // many rows (wants_many_rows) pushes each batch to it as soon as it is
  // read, and checks the batches through it; the caller closes it.
  StorageResult<std::optional<PropertyTexts>> property_texts(std::string_view name, std::span<const uint64_t> wanted,
                                                             StreamFeed* feed = nullptr) const;
  // From one row in kManyRowsShare of the stream's rows wanted, a read
  // with wanted rows decodes most of the stream anyway: it decompresses the
  // stream into one buffer that the batches read share.
  static constexpr uint64_t kManyRowsShare = 8;
  bool wants_many_rows(size_t wanted) const { return wanted * kManyRowsShare >= tail_.edge_count; }
  // Whether the file has a property stream named `name`.
  bool has_property_stream(std::string_view name) const { return stream_entry(name) != nullptr; }
  // Chunks of `chunk_rows` rows (> 0) of the stream `name`: chunk c holds
  // its rows [c * chunk_rows, (c + 1) * chunk_rows) below edge_count().
  // Only those numbered `chunks` (ascending, each holding a row), each
  // copied into an array of its own, in that order. The stream is read as
  // property_texts with wanted rows reads it, stopping after the last chunk,
  // with the same checks and errors. Nothing without such a stream.
  // With `cursor`: a read goes on from *cursor when it stands at or before
  // the first chunk's first row, and *cursor is then where this read
  // stopped (or nothing). With `packer`, every row the read passes goes to
  // it as well, wanted or not.
  StorageResult<std::optional<std::vector<PropertyRowChunk>>> property_chunks(
      std::string_view name, uint64_t chunk_rows, std::span<const uint64_t> chunks,
      std::shared_ptr<PropertyStreamCursor>* cursor = nullptr, ChunkPacker* packer = nullptr) const;
  // The length of the stream `name` as stored; 0 without such a stream.
  uint64_t property_stream_stored_size(std::string_view name) const {
    const edges::SectionEntry* e = stream_entry(name);
    return e ? e->length : 0;
  }
  // The bytes the stream `name` decompresses to, as its frame declares
  // (its stored length when not compressed); 0 without such a stream or
  // declaration.
  uint64_t property_stream_size(std::string_view name) const;
  // The streams that exist, in the order of `names`.
  StorageResult<std::vector<std::pair<std::string, DecodedPropertyStream>>> property_streams(
      std::span<const std::string> names) const;

  uint8_t format_minor() const { return format_minor_; }
  uint32_t flags() const { return flags_; }
  bool inverse() const { return (flags_ & edges::kFlagInverse) != 0; }
  const EdgeId& edge_type_digest() const { return edge_type_digest_; }
  const EdgeId& src_label_digest() const { return src_label_digest_; }
  const EdgeId& dst_label_digest() const { return dst_label_digest_; }
  const std::vector<edges::SectionEntry>& sections() const { return sections_; }
  uint64_t key_count() const { return tail_.key_count; }
  uint64_t edge_count() const { return tail_.edge_count; }
  edges::OffsetWidth offset_width() const { return width_; }
  const EdgeId& min_key() const { return tail_.min_key; }
  const EdgeId& max_key() const { return tail_.max_key; }
  uint64_t min_lsn() const { return tail_.min_lsn; }
  uint64_t max_lsn() const { return tail_.max_lsn; }
  uint64_t schema_version_min() const { return tail_.schema_version_min; }
  uint64_t schema_version_max() const { return tail_.schema_version_max; }
  const std::vector<uint64_t>& cumulative_degrees() const { return cumulative_degrees_; }
  // By section: the frame index of a property stream stored as frames.
  const std::vector<std::shared_ptr<const edges::StreamFrames>>& frames() const { return frames_; }
  const std::optional<edges::FenceIndex>& fence() const { return fence_; }
  const Bytes& bytes() const { return bytes_; }

 private:
  EdgeSstReader() = default;

  using ByteSpan = std::span<const uint8_t>;
  const uint8_t* data() const { return bytes_.data(); }
  // The parts of opening, in order. The header from its first 64 bytes of
  // the `len`-byte file. The footer and the section table from the file's
  // last bytes `end`: 0 once read, or the footer's length when `end` holds
  // less of it. Where the fence index lies, then the index itself. The
  // mandatory sections (and the edge starts' size).
  StorageStatus read_header(ByteSpan head, uint64_t len);
  StorageResult<uint64_t> read_footer(ByteSpan end, uint64_t len);
  StorageStatus check_fence_place(uint64_t len) const;
  StorageStatus read_fence(ByteSpan body);
  StorageStatus check_mandatory() const;
  // Keeps the frame index of stream `e` (frames_ sized) when `head`, the
  // first bytes of its body, starts with a whole one.
  StorageStatus index_stream(const edges::SectionEntry& e, ByteSpan head);
  // An opened reader's: the index of each stream whose index holds.
  void index_streams();
  // The width of an edge starts entry.
  edges::OffsetWidth starts_width() const;
  // The edge index of key m's first edge and the key's degree: from the
  // degrees counted at open, or a ranged reader's edge starts.
  struct EdgeStart {
    uint64_t first = 0;
    uint64_t degree = 0;
  };
  StorageResult<EdgeStart> edge_start(uint64_t m) const;
  const edges::SectionEntry* find(edges::SectionKind kind) const;
  // The property stream section named `name`, or null.
  const edges::SectionEntry* stream_entry(std::string_view name) const;
  // The checked body of one table entry (window and checksum).
  StorageResult<ByteSpan> body_of(const edges::SectionEntry& e) const;
  // The checked body of the first section of a kind.
  StorageResult<ByteSpan> section(edges::SectionKind kind) const;
  StorageResult<ByteSpan> keys_section() const;
  // The checked body of a property stream, sharing the file's bytes or
  // fetched.
  StorageResult<Bytes> stream_body(const edges::SectionEntry& e) const;
  // The section bodies a lookup reads.
  struct LookupBodies {
    ByteSpan keys, offsets, partners, lsns, bits;
    bool has_tombstones = false;
  };
  // The key indexes that may hold `key`.
  edges::KeyWindow window(const EdgeId& key) const;
  // A lookup over whole section bodies.
  StorageResult<std::optional<EdgePartners>> partners_in(const LookupBodies& bodies, const EdgeId& key) const;
  // A ranged reader's lookup: only the ranges it needs, or, where those do
  // not agree with each other, the whole sections (for the same error).
  StorageResult<std::optional<EdgePartners>> partners_by_ranges(const EdgeId& key) const;
  StorageResult<std::optional<EdgePartners>> partners_from_sections(const EdgeId& key) const;
  // One read's worth of ranges of a section: `at[i]` is request i's bytes.
  struct FetchedRanges {
    std::vector<Bytes> reads;
    std::vector<ByteSpan> at;
  };
  // The ranges (offset, length) of the body of `e`, any order: those less
  // than kCoalesceGap bytes apart fetched together.
  static constexpr uint64_t kCoalesceGap = 4096;
  StorageResult<FetchedRanges> fetch_ranges(const edges::SectionEntry& e,
                                            std::span<const std::pair<uint64_t, uint64_t>> ranges) const;
  // strictly_ordered()'s scan of every key and partner block.
  StorageResult<bool> find_strict_order() const;
  // Reads the record batches of stream `e` (named `n`) in order until they
  // hold the rows below `end`: `take` gets (first row, column) of each
  // batch whose rows [first, end) `wants`; every batch read is checked in
  // full. `owners` receives what the columns taken live in.
  struct StreamRead {
    uint64_t rows = 0;       // the rows of the batches read
    uint64_t allocated = 0;  // bytes the decode holds allocated at its end
  };
  // With `cursor`, as property_chunks takes it. With `in_place`, a zstd
  // frame is decompressed into one buffer that the batches share, and the
  // batches go to `feed` as they are read.
  StorageResult<StreamRead> read_stream_until(
      const edges::SectionEntry& e, const std::string& n, uint64_t end,
      const std::function<bool(uint64_t, uint64_t)>& wants,
      const std::function<void(uint64_t, std::shared_ptr<arrow::StringArray>)>& take,
      std::vector<std::shared_ptr<const void>>& owners,
      std::shared_ptr<PropertyStreamCursor>* cursor = nullptr, uint64_t start = 0, bool in_place = false,
      StreamFeed* feed = nullptr) const;
  // [offset, offset + length) of the body of `e`, fetched.
  StorageResult<Bytes> fetch_range(const edges::SectionEntry& e, uint64_t offset, uint64_t length) const;

  Bytes bytes_;
  std::shared_ptr<const EdgeFileSource> source_;
  // By section: a property stream's declared decompressed size (ranged
  // readers only, which cannot read the frame header in place).
  std::vector<uint64_t> stream_sizes_;
  // By section: a ranged reader's property stream whose body is known sound
  // (checksum, one zstd frame declaring its size), which reads then fetch
  // piece by piece, as far as they decompress.
  std::vector<bool> stream_sound_;
  uint8_t format_minor_ = 0;
  uint32_t flags_ = 0;
  EdgeId edge_type_digest_{};
  EdgeId src_label_digest_{};
  EdgeId dst_label_digest_{};
  std::vector<edges::SectionEntry> sections_;
  edges::FixedTail tail_;
  edges::OffsetWidth width_ = edges::OffsetWidth::W24;
  std::vector<uint64_t> cumulative_degrees_;  // empty in a reader opened by ranges
  std::optional<edges::FenceIndex> fence_;
  std::vector<std::shared_ptr<const edges::StreamFrames>> frames_;
  // verified_[i]: the checksum of sections_[i] passed when the file was
  // opened (or, for a ranged reader's property streams, when it was made).
  std::vector<bool> verified_;
  // strictly_ordered()'s answer once it has been found (-1: not yet): the
  // bytes never change, and copies of a reader read the same file.
  std::shared_ptr<std::atomic<int8_t>> ordered_ = std::make_shared<std::atomic<int8_t>>(-1);
};

}  // namespace zorbel
