/*
 * Turns the fetched bytes of one Parquet column page, data or dictionary, into an object that
 * answers reads of single rows and values. Decoding takes the body into the page's own buffer or
 * hands it to the Parquet page reader, then settles the encoding and how many values are stored. A
 * row is first turned into a value position through the definition levels, and that position goes
 * to the value readers. Plain byte arrays under zstd may be decompressed bit by bit, by reads and
 * by background steps sharing one mutex; other pages are complete once decoded.
 */
#include "storage/sst/node_column_page.h"

#define ZSTD_STATIC_LINKING_ONLY  // for decompressing into the page's own buffer
#include <zstd.h>

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/memory_pool.h>
#include <parquet/column_page.h>
#include <parquet/column_reader.h>
#include <parquet/properties.h>
#include <parquet/schema.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <string_view>
#include <thread>

#include "core/crc32.h"
#include "storage/sst/nodes_layout.h"
#include "storage/sst/page_header.h"

namespace zorbel {
namespace {

using PType = parquet::Type;
using Enc = parquet::Encoding;

// Plain byte arrays remember where every kStride-th value begins.
constexpr int64_t kStride = 32;
// Compressed bytes taken per step of decompressing a page further.
constexpr size_t kStep = 16 << 10;
// Decompressed bytes a page is taken further by per advance().
constexpr size_t kPart = 64 << 10;

// The base class is built first, so it takes the address and size of b before b is moved into
// bytes_. Holding bytes_ keeps the memory alive as long as Arrow holds the buffer.
class BytesBuffer final : public arrow::Buffer {
 public:
  explicit BytesBuffer(Bytes b) : arrow::Buffer(b.data(), static_cast<int64_t>(b.size())), bytes_(std::move(b)) {}

 private:
  Bytes bytes_;
};

// Copies through memcpy because lengths in a page can start at any address. The caller has checked
// that four bytes are there.
uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// Seven bits a byte, lowest first, with the top bit meaning that more follow: AC 02 is 0x2C + (2
// << 7) = 300. Fails when the bytes run out or a tenth byte still asks for more; pos has moved on
// even then.
bool varint(const uint8_t* p, size_t n, size_t& pos, uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= n) return false;
    const uint8_t b = p[pos++];
    out |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// `width` bits (at most 32) starting `bit` bits into p[0, n), least
// significant bit first.
bool bits_at(const uint8_t* p, size_t n, uint64_t bit, int width, uint32_t& out) {
  // A zero width reads no bytes. Computed below, last would wrap around at bit 0 and the read
  // would fail.
  if (width == 0) {
    out = 0;
    return true;
  }
  const uint64_t first = bit / 8;
  const uint64_t last = (bit + static_cast<uint64_t>(width) - 1) / 8;
  if (last >= n) return false;
  // At most 7 skipped bits and 32 wanted ones touch five bytes, so 64 bits are enough. Width 3 at
  // bit 6 joins bytes 0 and 1, shifts right by 6 and keeps three bits.
  uint64_t word = 0;
  for (uint64_t i = first; i <= last; ++i) word |= static_cast<uint64_t>(p[i]) << (8 * (i - first));
  word >>= bit % 8;
  out = static_cast<uint32_t>(width == 32 ? word : word & ((uint64_t{1} << width) - 1));
  return true;
}

// Runs of the RLE/bit-packed hybrid encoding over p[0, n) with values of
// `width` bits. `visit(first, count, run)` sees each run: its first value's
// position, its length, and how to read value k of it; it returns true to
// stop. The last bit-packed run may be cut short by the end of the bytes.
struct Run {
  const uint8_t* p;
  size_t n;
  bool packed;
  uint32_t repeated;  // RLE runs
  int width;
  bool value(uint64_t k, uint32_t& out) const {
    if (!packed) {
      out = repeated;
      return true;
    }
    return bits_at(p, n, k * static_cast<uint64_t>(width), width, out);
  }
};

// Returns false when the bytes end before `wanted` values were seen. A visitor that stops early
// makes it return true, so a visitor that stops because of an error has to record that itself.
template <typename Visit>
bool walk_runs(const uint8_t* p, size_t n, int width, int64_t wanted, Visit&& visit) {
  size_t pos = 0;
  int64_t seen = 0;
  while (seen < wanted) {
    uint64_t header;
    if (!varint(p, n, pos, header)) return false;
    Run run{p + pos, 0, (header & 1) != 0, 0, width};
    uint64_t count;
    if (run.packed) {
      // The cap keeps groups * 8 from overflowing whatever the header says. Header 0x03 is one
      // bit-packed group: eight values in `width` bytes.
      const uint64_t groups = std::min<uint64_t>(header >> 1, uint64_t{1} << 40);
      const uint64_t bytes = groups > n ? n : groups * static_cast<uint64_t>(width);
      run.n = static_cast<size_t>(std::min<uint64_t>(bytes, n - pos));
      // A run cut short holds the values its bytes hold.
      count = width == 0 ? groups * 8 : std::min<uint64_t>(groups * 8, run.n * 8 / static_cast<uint64_t>(width));
      pos += run.n;
    } else {
      // Header 0x10 is an RLE run of eight copies of one value, which is stored in whole bytes:
      // one for width 1, two for width 10.
      count = header >> 1;
      const size_t bytes = static_cast<size_t>((width + 7) / 8);
      if (n - pos < bytes) return false;
      uint32_t v = 0;
      for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(p[pos + i]) << (8 * i);
      run.repeated = v;
      pos += bytes;
    }
    // An empty run is passed over; its header has already moved pos on, so the loop still comes to
    // an end.
    if (count == 0) continue;
    // Bit-packed runs come in groups of eight, so the last one can hold padding. For 10 wanted
    // values in two groups the visitor is told 10, not 16.
    const int64_t c = count > static_cast<uint64_t>(wanted - seen) ? wanted - seen : static_cast<int64_t>(count);
    if (visit(seen, c, run)) return true;
    seen += c;
  }
  return true;
}

// The first `wanted` one-bit values of the runs over p[0, n), a byte each
// (0 or 1) in out.
bool one_bit_runs(const uint8_t* p, size_t n, int64_t wanted, uint8_t* out) {
  int64_t filled = 0;
  // Needed because stopping the walk counts as success for walk_runs; this flag carries the
  // failure out of the visitor.
  bool good = true;
  const bool ok = walk_runs(p, n, 1, wanted, [&](int64_t first, int64_t count, const Run& run) {
    if (!run.packed) {
      std::fill(out + first, out + first + count, run.repeated != 0 ? uint8_t{1} : uint8_t{0});
    } else {
      for (int64_t k = 0; k < count; ++k) {
        uint32_t v = 0;
        if (!run.value(static_cast<uint64_t>(k), v)) {
          good = false;
          return true;
        }
        out[first + k] = v != 0 ? 1 : 0;
      }
    }
    filled = first + count;
    return false;
  });
  return ok && good && filled == wanted;
}

// Set levels among the first `count` one-bit values of a run.
int64_t ones(const Run& run, int64_t count) {
  if (!run.packed) return run.repeated ? count : 0;
  int64_t total = 0;
  const int64_t whole = count / 8;
  for (int64_t i = 0; i < whole; ++i) total += std::popcount(static_cast<unsigned>(run.p[i]));
  // The mask drops bits past count: for 11 values, byte 0 is counted whole and byte 1 only in its
  // low three bits.
  if (count % 8) total += std::popcount(static_cast<unsigned>(run.p[whole] & ((1u << (count % 8)) - 1)));
  return total;
}

// The page whole, through the page reader (pages the progressive path does
// not take). nullptr when the reader refuses it.
std::shared_ptr<parquet::Page> whole_page(Bytes bytes, int codec, const parquet::ColumnDescriptor& descr,
                                          int64_t rows) {
  std::shared_ptr<parquet::Page> page;
  // The Parquet library reports bad input by throwing; the catch below turns that into nullptr, so
  // callers handle one kind of failure.
  try {
    // A second handle on the fetched bytes, since the first is moved into the stream. The range
    // test below needs their bounds.
    const Bytes held = bytes;
    auto stream = std::make_shared<arrow::io::BufferReader>(std::make_shared<BytesBuffer>(std::move(bytes)));
    // The reader stops once it has seen as many values as it is told the
    // chunk holds; a dictionary page counts none, so any positive count does.
    auto pager = parquet::PageReader::Open(std::move(stream), rows > 0 ? rows : 1,
                                           static_cast<parquet::Compression::type>(codec),
                                           node_sst_reader_properties(arrow::system_memory_pool()), descr);
    page = pager->NextPage();
    if (!page) return nullptr;
    // A page stored uncompressed points into the fetched bytes, which may
    // be a whole file: it takes a buffer of its own.
    const uint8_t* at = page->data();
    if (page->size() > 0 && at >= held.data() && at < held.data() + held.size()) {
      auto own = arrow::AllocateBuffer(page->size(), arrow::system_memory_pool());
      if (!own.ok()) return nullptr;
      std::shared_ptr<arrow::Buffer> copy = std::move(*own);
      std::memcpy(copy->mutable_data(), at, static_cast<size_t>(page->size()));
      if (page->type() == parquet::PageType::DICTIONARY_PAGE) {
        const auto& d = static_cast<const parquet::DictionaryPage&>(*page);
        page = std::make_shared<parquet::DictionaryPage>(copy, d.num_values(), d.encoding(), d.is_sorted());
      } else if (page->type() == parquet::PageType::DATA_PAGE_V2) {
        const auto& d = static_cast<const parquet::DataPageV2&>(*page);
        // The final false says that the copied values are not compressed.
        page = std::make_shared<parquet::DataPageV2>(copy, d.num_values(), d.num_nulls(), d.num_rows(), d.encoding(),
                                                     d.definition_levels_byte_length(),
                                                     d.repetition_levels_byte_length(), d.uncompressed_size(), false);
      } else if (page->type() == parquet::PageType::DATA_PAGE) {
        const auto& d = static_cast<const parquet::DataPageV1&>(*page);
        page = std::make_shared<parquet::DataPageV1>(copy, d.num_values(), d.encoding(), d.definition_level_encoding(),
                                                     d.repetition_level_encoding(), d.uncompressed_size());
      } else {
        return nullptr;
      }
    }
  } catch (const std::exception&) {
    return nullptr;
  }
  return page;
}

}  // namespace

// context_ is an untyped pointer to a ZSTD_DCtx, made by the first call of decompress; an object
// that was never used has none to free.
PageDecompressor::~PageDecompressor() {
  if (context_) ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(context_));
}

// One context serves all calls, which spares an allocation per page, but nothing here locks it, so
// calls on one object must not overlap. Output of any size other than out_size counts as failure.
bool PageDecompressor::decompress(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) {
  if (!context_) context_ = ZSTD_createDCtx();
  if (!context_) return false;
  const size_t got = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx*>(context_), out, out_size, in, in_size);
  return !ZSTD_isError(got) && got == out_size;
}

// A stream is left here only when decompression neither finished nor failed; ensure() frees it in
// both of those cases.
NodeColumnPage::~NodeColumnPage() {
  if (stream_) ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(stream_));
}

// A negative `rows` asks for a dictionary page, any other value for a data page of exactly that
// many rows. `sole` says that the buffer behind `bytes` belongs to this page alone, and `whole`
// may be null. Every refusal, a failed checksum included, gives nullptr; the half-built page then
// frees what it holds.
std::shared_ptr<NodeColumnPage> NodeColumnPage::decode(Bytes bytes, int codec, const parquet::ColumnDescriptor& descr,
                                                       int64_t rows, bool sole, PageDecompressor* whole) {
  // Only flat columns pass: without repetition and with at most one definition level, a level is
  // simply a present-or-null bit.
  if (descr.max_repetition_level() != 0 || descr.max_definition_level() > 1) return nullptr;
  std::shared_ptr<NodeColumnPage> out(new NodeColumnPage());
  out->physical_ = descr.physical_type();
  out->optional_ = descr.max_definition_level() == 1;
  switch (descr.physical_type()) {
    // Width 0 marks values without a fixed size in bytes; code that divides or multiplies by
    // width_ first rules out booleans and byte arrays.
    case PType::BOOLEAN: out->width_ = 0; break;
    case PType::INT32:
    case PType::FLOAT: out->width_ = 4; break;
    case PType::INT64:
    case PType::DOUBLE: out->width_ = 8; break;
    case PType::FIXED_LEN_BYTE_ARRAY:
      if (descr.type_length() <= 0) return nullptr;
      out->width_ = descr.type_length();
      break;
    case PType::BYTE_ARRAY: out->width_ = 0; break;
    default: return nullptr;
  }

  const bool zstd = codec == static_cast<int>(parquet::Compression::ZSTD);
  const bool plain_codec = codec == static_cast<int>(parquet::Compression::UNCOMPRESSED);
  std::optional<PageHeader> header;
  // Pages of other codecs get no header here and so take the page reader's path below.
  if (zstd || plain_codec) header = read_page_header(bytes.data(), bytes.size());
  int64_t encoding = -1;
  bool taken = false;
  if (header && static_cast<uint64_t>(header->compressed_size) == bytes.size() - header->header_size) {
    const uint8_t* body = bytes.data() + header->header_size;
    const size_t body_size = static_cast<size_t>(header->compressed_size);
    // A page that does not match its checksum is left to the page reader,
    // which refuses it.
    if (header->crc && crc32_ieee(0, body, body_size) != *header->crc) return nullptr;
    size_t levels = 0;
    size_t values_at = 0;
    bool compressed = zstd;
    size_t values_size = 0;
    bool fits = false;
    if (header->type == PageHeader::Type::Dictionary && rows < 0 && header->num_values >= 0) {
      fits = true;
      values_size = static_cast<size_t>(header->uncompressed_size);
      out->dictionary_ = true;
      out->rows_ = header->num_values;
    } else if (header->type == PageHeader::Type::DataV2 && rows >= 0 && header->num_values == rows &&
               header->num_rows == rows && header->rep_levels_size == 0 && header->def_levels_size >= 0 &&
               static_cast<size_t>(header->def_levels_size) <= body_size &&
               header->def_levels_size <= header->uncompressed_size && (out->optional_ || header->def_levels_size == 0)) {
      // A v2 data page keeps its levels uncompressed ahead of the values, so they can be copied
      // out now and the rest decompressed later. With 10 level bytes and an uncompressed size of
      // 110, the values start at body byte 10 and fill 100 bytes.
      fits = true;
      levels = static_cast<size_t>(header->def_levels_size);
      values_at = levels;
      compressed = zstd && header->values_compressed;
      values_size = static_cast<size_t>(header->uncompressed_size) - levels;
      out->rows_ = rows;
    }
    // Stored values must have exactly the promised size, or the copy below would read past the
    // body. A page that fails this goes to the page reader instead.
    if (fits && !compressed && values_size != body_size - values_at) fits = false;
    if (fits) {
      out->levels_.assign(body, body + levels);
      // The buffer starts uninitialised, and only its first produced_ bytes may be read. It is
      // never reallocated, so pointers into it stay good while it is being filled.
      out->own_ = std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(values_size, 1));
      out->values_size_ = values_size;
      // Values read at any place (fixed width, or dictionary indices) are
      // decompressed whole in any case: with the caller's context, now.
      const bool at_once = whole != nullptr && compressed &&
                           (descr.physical_type() != PType::BYTE_ARRAY ||
                            (!out->dictionary_ && (header->encoding == static_cast<int32_t>(Enc::RLE_DICTIONARY) ||
                                                   header->encoding == static_cast<int32_t>(Enc::PLAIN_DICTIONARY))));
      if (at_once) {
        if (!whole->decompress(body + values_at, body_size - values_at, out->own_.get(), values_size)) return nullptr;
        out->produced_ = values_size;
      } else if (compressed) {
        // The compressed values stay where they were fetched when that
        // buffer is the page's alone; a view into a larger one (a whole
        // file) would keep all of it alive.
        const size_t at = header->header_size + values_at;
        out->compressed_ = sole ? bytes.slice(at, body_size - values_at)
                                : Bytes::copy_of(std::string_view(reinterpret_cast<const char*>(body + values_at),
                                                                  body_size - values_at));
        ZSTD_DCtx* dctx = ZSTD_createDCtx();
        if (!dctx) return nullptr;
        // Stored before the parameter is set, so that the destructor frees the context if the next
        // line returns.
        out->stream_ = dctx;
        // zstd then writes straight into own_ without keeping a window of its own. In return each
        // call must pass the same buffer with its position where the last call left it, as
        // ensure() does.
        if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1))) return nullptr;
      } else {
        if (values_size > 0) std::memcpy(out->own_.get(), body + values_at, values_size);
        out->produced_ = values_size;
      }
      out->values_ = out->own_.get();
      out->defs_ = out->levels_.data();
      out->defs_size_ = out->levels_.size();
      encoding = header->encoding;
      taken = true;
    }
  }
  if (!taken) {
    std::shared_ptr<parquet::Page> page = whole_page(std::move(bytes), codec, descr, rows);
    if (!page || !page->buffer()) return nullptr;
    // values_ and defs_ point into this buffer on this path, so the page must hold it for as long
    // as it lives.
    out->buffer_ = page->buffer();
    const uint8_t* data = page->data();
    const size_t size = static_cast<size_t>(std::max<int32_t>(page->size(), 0));
    if (page->type() == parquet::PageType::DICTIONARY_PAGE) {
      if (rows >= 0) return nullptr;
      const auto& d = static_cast<const parquet::DictionaryPage&>(*page);
      out->dictionary_ = true;
      out->rows_ = d.num_values();
      out->values_ = data;
      out->values_size_ = size;
      encoding = d.encoding();
    } else {
      if (rows < 0) return nullptr;
      const auto& d = static_cast<const parquet::DataPage&>(*page);
      if (d.num_values() != rows) return nullptr;
      out->rows_ = rows;
      encoding = d.encoding();
      size_t levels_end = 0;
      if (page->type() == parquet::PageType::DATA_PAGE_V2) {
        const auto& v2 = static_cast<const parquet::DataPageV2&>(*page);
        if (v2.num_rows() != rows || v2.repetition_levels_byte_length() != 0 ||
            v2.definition_levels_byte_length() < 0 || static_cast<size_t>(v2.definition_levels_byte_length()) > size) {
          return nullptr;
        }
        levels_end = static_cast<size_t>(v2.definition_levels_byte_length());
        if (!out->optional_ && levels_end != 0) return nullptr;
        out->defs_ = data;
        out->defs_size_ = levels_end;
      } else if (page->type() == parquet::PageType::DATA_PAGE) {
        const auto& v1 = static_cast<const parquet::DataPageV1&>(*page);
        if (out->optional_) {
          if (v1.definition_level_encoding() != Enc::RLE || size < 4) return nullptr;
          // In a v1 page a four-byte length precedes the levels. A length of 6 puts the levels at
          // byte 4 and the values at byte 10.
          const uint32_t len = le32(data);
          if (len > size - 4) return nullptr;
          out->defs_ = data + 4;
          out->defs_size_ = len;
          levels_end = 4 + static_cast<size_t>(len);
        }
      } else {
        return nullptr;
      }
      out->values_ = data + levels_end;
      out->values_size_ = size - levels_end;
    }
    // The page reader has decompressed everything, so ensure() is satisfied without a stream.
    out->produced_ = out->values_size_;
  }

  if (out->dictionary_) {
    if (encoding != Enc::PLAIN && encoding != Enc::PLAIN_DICTIONARY) return nullptr;
    if (out->rows_ < 0 || descr.physical_type() == PType::BOOLEAN) return nullptr;
    // Each dictionary entry is a value, even in an optional column, so the levels are switched
    // off. On a dictionary page PLAIN_DICTIONARY also means plain entries; setting PLAIN here
    // keeps the switch below from taking them for indices.
    out->value_count_ = out->rows_;
    out->optional_ = false;
    encoding = Enc::PLAIN;
  } else if (out->optional_) {
    // The values the page holds: its rows whose level is set. Levels that
    // end before the page's rows do fail the walk.
    int64_t set = 0;
    if (!walk_runs(out->defs_, out->defs_size_, 1, out->rows_, [&](int64_t, int64_t count, const Run& run) {
          set += ones(run, count);
          return false;
        })) {
      return nullptr;
    }
    // Nulls take no space among the values: levels 1 0 1 1 give four rows but three values.
    out->value_count_ = set;
  } else {
    out->value_count_ = out->rows_;
  }

  const int64_t n = out->value_count_;
  switch (encoding) {
    case Enc::PLAIN:
      out->kind_ = Values::Plain;
      // The count is tested against the bytes without multiplying n, which could overflow. 25
      // INT32 values in 99 bytes are refused, as 99 / 4 is 24. Byte arrays have no fixed size and
      // are checked length by length in value_start().
      if (descr.physical_type() == PType::BOOLEAN) {
        if (static_cast<uint64_t>(n) > out->values_size_ * 8) return nullptr;
      } else if (descr.physical_type() != PType::BYTE_ARRAY &&
                 static_cast<uint64_t>(n) > out->values_size_ / static_cast<uint64_t>(out->width_)) {
        return nullptr;
      }
      break;
    case Enc::RLE_DICTIONARY:
    case Enc::PLAIN_DICTIONARY:
      if (out->dictionary_ || descr.physical_type() == PType::BOOLEAN) return nullptr;
      out->kind_ = Values::Dictionary;
      break;
    case Enc::RLE:
      if (descr.physical_type() != PType::BOOLEAN) return nullptr;
      out->kind_ = Values::BoolRle;
      break;
    default: return nullptr;
  }
  // Plain byte arrays, of data pages and dictionaries, are read by walking
  // from the page's start, so they are decompressed as far as the values
  // read reach; other pages are read at any place, so they are decompressed
  // whole now (on the reading thread, beside the other columns' pages).
  const bool progressive = out->kind_ == Values::Plain && descr.physical_type() == PType::BYTE_ARRAY;
  if (!progressive && !out->ensure(out->values_size_)) return nullptr;
  // Settled once, before the page is handed out. Reads look at lazy_ without the lock to decide
  // whether they need it, so it stays true even after the stream has finished.
  out->lazy_ = progressive && out->stream_ != nullptr;
  // Pages read without the lock know where each of their byte arrays
  // begins from the start, so that reads change nothing.
  if (!out->lazy_ && out->kind_ == Values::Plain && descr.physical_type() == PType::BYTE_ARRAY && n > 0) {
    // Walking to the last value also checks each length on the way, so a page cut short is refused
    // here and not at a later read.
    size_t last = 0;
    if (!out->value_start(n - 1, last)) return nullptr;
  }
  // Taken while a lazy page still holds its compressed bytes; ensure() later releases them without
  // lowering the weight.
  out->weight_ = 192 + out->values_size_ + out->compressed_.size() + out->levels_.size();
  if (out->buffer_) out->weight_ += static_cast<uint64_t>(std::max(out->buffer_->size(), out->buffer_->capacity()));
  if (descr.physical_type() == PType::BYTE_ARRAY) out->weight_ += out->values_size_ / 8;
  return out;
}

// Makes the first n bytes of the values readable, continuing from where the last call stopped. On
// a lazy page the caller must hold mu_, since this moves the shared positions although it is
// const.
bool NodeColumnPage::ensure(size_t n) const {
  if (n <= produced_) return true;
  if (n > values_size_ || !stream_) return false;
  auto* dctx = static_cast<ZSTD_DCtx*>(stream_);
  ZSTD_outBuffer out{own_.get(), values_size_, produced_};
  bool failed = false;
  while (out.pos < n) {
    // The size is an end position, not a length. Offering only kStep bytes past consumed_ keeps a
    // small request from decompressing the whole page.
    ZSTD_inBuffer in{compressed_.data(), std::min(compressed_.size(), consumed_ + kStep), consumed_};
    const size_t before_in = in.pos;
    const size_t before_out = out.pos;
    const size_t ret = ZSTD_decompressStream(dctx, &out, &in);
    consumed_ = in.pos;
    // Also fails when the frame ends before the buffer is full, or when a call moves neither
    // position, which would otherwise loop forever.
    if (ZSTD_isError(ret) || (ret == 0 && out.pos != values_size_) ||
        (in.pos == before_in && out.pos == before_out)) {
      failed = true;
      break;
    }
    if (ret == 0) break;
  }
  // Kept after a failure too: values inside the bytes already produced can still be read, while
  // requests beyond them fail because the stream is gone.
  produced_ = out.pos;
  if (failed || produced_ == values_size_) {
    // Done, or never to go further: the state goes.
    ZSTD_freeDCtx(dctx);
    stream_ = nullptr;
    compressed_ = Bytes();
  }
  return n <= produced_;
}

// The reader is counted before it blocks, so that advance() sees it waiting and stays off the lock
// until it has got in.
void NodeColumnPage::lock_for_read(std::unique_lock<std::mutex>& lock) const {
  readers_.fetch_add(1, std::memory_order_acq_rel);
  lock.lock();
  readers_.fetch_sub(1, std::memory_order_acq_rel);
}

// Returns true while there is more to do, so a caller can repeat it until false. False covers both
// a finished and a failed page; a later read shows which.
bool NodeColumnPage::advance() const {
  if (!lazy_) return false;
  // Reads go first: the lock is not taken again while one waits for it.
  while (readers_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
  std::lock_guard<std::mutex> lock(mu_);
  if (!stream_) return false;
  // One part per call bounds how long the lock is held, and so how long a read has to wait.
  ensure(std::min(values_size_, produced_ + kPart));
  return stream_ != nullptr;
}

// Works in two stages: the shared walk goes forward over the length prefixes as far as needed and
// notes every 32nd start, then the position is found from the nearest start. The walk resumes
// where an earlier call left it, so each length is checked once. On a lazy page mu_ must be held.
bool NodeColumnPage::value_start(int64_t value, size_t& pos) const {
  while (walked_ <= value) {
    if (walked_ % kStride == 0) {
      // Starts are kept in 32 bits to stay small, so a noted value cannot begin beyond that range.
      if (walk_pos_ > std::numeric_limits<uint32_t>::max()) return false;
      starts_.push_back(static_cast<uint32_t>(walk_pos_));
    }
    if (!ensure(walk_pos_ + 4)) return false;
    const uint32_t len = le32(values_ + walk_pos_);
    // The subtraction cannot wrap: ensure() has just confirmed that walk_pos_ + 4 lies within the
    // values.
    if (len > values_size_ - walk_pos_ - 4) return false;
    walk_pos_ += 4 + len;
    ++walked_;
  }
  // Value 70 begins from starts_[2], which is value 64, and steps over six lengths. The walk has
  // already checked and decompressed these prefixes.
  pos = starts_[static_cast<size_t>(value / kStride)];
  for (int64_t i = value / kStride * kStride; i < value; ++i) pos += 4 + le32(values_ + pos);
  return true;
}

// Turns a row into its position among the stored values by counting the set levels before it. With
// levels 1 0 1 1, row 3 is value 2 and row 1 is null. For a null, `value` is only the count of
// values before it and must not be read.
bool NodeColumnPage::locate(int64_t row, bool& null, int64_t& value) const {
  // The levels are whole from the start and never change.
  if (dictionary_ || row < 0 || row >= rows_) return false;
  if (!optional_) {
    null = false;
    value = row;
    return true;
  }
  bool found = false;
  int64_t before = 0;
  const bool ok = walk_runs(defs_, defs_size_, 1, rows_, [&](int64_t first, int64_t count, const Run& run) {
    if (row >= first + count) {
      before += ones(run, count);
      return false;
    }
    const int64_t k = row - first;
    before += ones(run, k);
    uint32_t level = 0;
    // Stops with found still false, so a level that cannot be read fails the call instead of
    // passing as null.
    if (!run.value(static_cast<uint64_t>(k), level)) return true;
    found = true;
    null = level == 0;
    return true;
  });
  if (!ok || !found) return false;
  value = before;
  return null || value < value_count_;
}

// `out` needs room for rows_ bytes. Like locate() it reads only the levels, hence no lock.
bool NodeColumnPage::present_rows(uint8_t* out) const {
  if (dictionary_ || rows_ < 0) return false;
  if (!optional_) {
    std::fill(out, out + rows_, uint8_t{1});
    return true;
  }
  return one_bit_runs(defs_, defs_size_, rows_, out);
}

// The caller holds mu_ if the page is lazy. The first value byte gives the bit width of the
// indices and the runs follow it. The index is returned as stored; this page does not know the
// dictionary's size to compare it with.
bool NodeColumnPage::dictionary_index_locked(int64_t value, uint32_t& index) const {
  if (kind_ != Values::Dictionary || value < 0 || value >= value_count_) return false;
  // The indices are small beside the values they stand for: all at once.
  if (!ensure(values_size_) || values_size_ < 1 || values_[0] > 32) return false;
  const int width = values_[0];
  bool found = false;
  const bool ok = walk_runs(values_ + 1, values_size_ - 1, width, value_count_,
                            [&](int64_t first, int64_t count, const Run& run) {
                              // Runs that end before the value are skipped by their length alone,
                              // without unpacking them.
                              if (value >= first + count) return false;
                              found = run.value(static_cast<uint64_t>(value - first), index);
                              return true;
                            });
  return ok && found;
}

bool NodeColumnPage::dictionary_index(int64_t value, uint32_t& index) const {
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  // A page that is not lazy no longer changes after decode(), so it is read without the lock.
  if (lazy_) lock_for_read(lock);
  return dictionary_index_locked(value, index);
}

// One pass over the runs, where dictionary_index() starts from the first run for each value. After
// a failure `out` may hold part of the indices.
bool NodeColumnPage::all_indices(std::vector<uint32_t>& out) const {
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  if (lazy_) lock_for_read(lock);
  if (kind_ != Values::Dictionary) return false;
  out.clear();
  // Tested before the width byte is read, because a page of nulls alone may have no value bytes.
  if (value_count_ == 0) return true;
  if (!ensure(values_size_) || values_size_ < 1 || values_[0] > 32) return false;
  const int width = values_[0];
  out.reserve(static_cast<size_t>(value_count_));
  bool good = true;
  const bool ok = walk_runs(values_ + 1, values_size_ - 1, width, value_count_,
                            [&](int64_t, int64_t count, const Run& run) {
                              for (int64_t k = 0; k < count; ++k) {
                                uint32_t v;
                                if (!run.value(static_cast<uint64_t>(k), v)) {
                                  good = false;
                                  return true;
                                }
                                out.push_back(v);
                              }
                              return false;
                            });
  return ok && good && static_cast<int64_t>(out.size()) == value_count_;
}

// The pointer refers to the page's own memory and stays good after the lock is released, because
// bytes already produced are not moved; it lasts only as long as the page.
bool NodeColumnPage::plain_value(int64_t value, const uint8_t*& data, uint32_t& size) const {
  if (kind_ != Values::Plain || value < 0 || value >= value_count_ || physical_ == PType::BOOLEAN) return false;
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  if (lazy_) lock_for_read(lock);
  if (physical_ != PType::BYTE_ARRAY) {
    const size_t at = static_cast<size_t>(value) * static_cast<size_t>(width_);
    if (!ensure(at + static_cast<size_t>(width_))) return false;
    data = values_ + at;
    size = static_cast<uint32_t>(width_);
    return true;
  }
  size_t pos = 0;
  if (!value_start(value, pos)) return false;
  size = le32(values_ + pos);
  // The walk decompresses as far as the length prefix only, so the value's own bytes are asked for
  // here.
  if (!ensure(pos + 4 + size)) return false;
  data = values_ + pos + 4;
  return true;
}

bool NodeColumnPage::bool_value(int64_t value, bool& bit) const {
  if (physical_ != PType::BOOLEAN || value < 0 || value >= value_count_) return false;
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  if (lazy_) lock_for_read(lock);
  if (kind_ == Values::Plain) {
    // Plain booleans are packed eight to a byte, lowest bit first: value 10 is bit 2 of byte 1.
    if (!ensure(static_cast<size_t>(value / 8 + 1))) return false;
    bit = (values_[value / 8] >> (value % 8)) & 1;
    return true;
  }
  if (kind_ != Values::BoolRle) return false;
  // Runs of one bit after their length.
  if (!ensure(values_size_) || values_size_ < 4 || le32(values_) > values_size_ - 4) return false;
  bool found = false;
  const bool ok = walk_runs(values_ + 4, le32(values_), 1, value_count_,
                            [&](int64_t first, int64_t count, const Run& run) {
                              if (value >= first + count) return false;
                              uint32_t v = 0;
                              found = run.value(static_cast<uint64_t>(value - first), v);
                              bit = v != 0;
                              return true;
                            });
  return ok && found;
}

// Writes one byte per stored value, not per row, so `out` needs value_count_ bytes and nulls leave
// no gap. present_rows() tells which rows the values belong to.
bool NodeColumnPage::all_bools(uint8_t* out) const {
  if (physical_ != PType::BOOLEAN) return false;
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  if (lazy_) lock_for_read(lock);
  const int64_t n = value_count_;
  if (kind_ == Values::Plain) {
    // Rounded up to whole bytes: 10 values need 2.
    if (!ensure(static_cast<size_t>((n + 7) / 8))) return false;
    for (int64_t v = 0; v < n; ++v) out[v] = (values_[v / 8] >> (v % 8)) & 1;
    return true;
  }
  if (kind_ != Values::BoolRle) return false;
  if (!ensure(values_size_) || values_size_ < 4 || le32(values_) > values_size_ - 4) return false;
  return one_bit_runs(values_ + 4, le32(values_), n, out);
}

}  // namespace zorbel
