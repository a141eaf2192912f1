// One page of one flat node-file column, decompressed and checked once, from
// which single values are then read in place: a point lookup reads the one
// row it needs without decoding the page's other rows.
//
// Pages of plain byte arrays of zstd-compressed columns, written as data
// pages v2 or dictionary pages, are decompressed as far as the values read
// so far reach, no further: a value early in a page (or an entry early in a
// dictionary) costs the start of the page only. The rest may be
// decompressed off the reading thread (advance()).
//
// Handled: data pages (v1 and v2) and dictionary pages of flat columns that
// are required or optional (definition levels of one bit), with values
// PLAIN, dictionary-coded (RLE_DICTIONARY, PLAIN_DICTIONARY) or, for
// booleans, RLE. Anything else, and any page whose bytes do not add up, is
// not decoded (the caller reads such pages another way).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/bytes.h"

namespace arrow {
class Buffer;
}  // namespace arrow
namespace parquet {
class ColumnDescriptor;
}  // namespace parquet

namespace zorbel {

// A decompression context for pages whose values are decompressed whole at
// once, shared by the pages that one thread decodes one after another, so
// that each of them does not set up a context of its own.
class PageDecompressor {
 public:
  PageDecompressor() = default;
  ~PageDecompressor();
  PageDecompressor(const PageDecompressor&) = delete;
  PageDecompressor& operator=(const PageDecompressor&) = delete;

  // Decompresses the zstd frame(s) `in` into exactly `out_size` bytes at
  // `out`; false when they do not decompress to that many.
  bool decompress(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size);

 private:
  void* context_ = nullptr;  // made at the first use
};

class NodeColumnPage {
 public:
  // How a data page stores its values.
  enum class Values : uint8_t { Plain, Dictionary, BoolRle };

  // The page held in `bytes` (header and body), of a column compressed with
  // `codec` (a parquet::Compression::type). `rows` is the number of rows the
  // offset index gives the page, or -1 for a dictionary page. `sole`: the
  // bytes are a buffer of their own, not a view into a larger one, so the
  // page may keep them while it still decompresses from them instead of
  // copying them. `whole`, when given, decompresses the pages that are not
  // decompressed progressively. nullptr when the page is not one this class
  // reads, or is damaged.
  static std::shared_ptr<NodeColumnPage> decode(Bytes bytes, int codec, const parquet::ColumnDescriptor& descr,
                                                int64_t rows, bool sole = false, PageDecompressor* whole = nullptr);

  bool dictionary() const { return dictionary_; }
  Values values_kind() const { return kind_; }
  // Rows of a data page; entries of a dictionary page.
  int64_t rows() const { return rows_; }
  // Values the page stores: its rows less its nulls.
  int64_t value_count() const { return value_count_; }
  uint64_t weight() const { return weight_; }
  // Whether the values are decompressed as far as reads reach (then reads
  // take a lock, and advance() takes the page further).
  bool progressive() const { return lazy_; }

  ~NodeColumnPage();
  NodeColumnPage(const NodeColumnPage&) = delete;
  NodeColumnPage& operator=(const NodeColumnPage&) = delete;

  // Where row `row` of a data page stands: false when the levels cannot
  // tell; else `null`, or the position of its value among the page's values.
  bool locate(int64_t row, bool& null, int64_t& value) const;
  // For every row of a data page, 1 in out[row] when it holds a value and
  // 0 when it is null, told from the levels alone (nothing is
  // decompressed); false when the levels cannot tell.
  bool present_rows(uint8_t* out) const;
  // The dictionary entry of value `value` of a dictionary-coded page.
  bool dictionary_index(int64_t value, uint32_t& index) const;
  // Value `value` of a plain page or entry `value` of a dictionary page:
  // its bytes (a byte array's without its length; they stay valid while the
  // page lives) or, for booleans, its bit in `bit`.
  bool plain_value(int64_t value, const uint8_t*& data, uint32_t& size) const;
  bool bool_value(int64_t value, bool& bit) const;
  // Every value of a boolean page, 1 or 0 in out[value]; false when one of
  // them cannot be read.
  bool all_bools(uint8_t* out) const;

  // Every dictionary index of a dictionary-coded page, in value order;
  // false when one of them cannot be read.
  bool all_indices(std::vector<uint32_t>& out) const;

  // Decompresses the next part of a page whose values are decompressed as
  // far as reads reach, so that a page can be finished off the reading
  // thread; reads meanwhile wait at most for one part. False once nothing
  // remains to decompress.
  bool advance() const;

  // For pages of node ids, set once before the page is shared: whether its
  // ids ascend strictly.
  bool ids_sorted = false;

 private:
  NodeColumnPage() = default;
  // The page's values decompressed at least up to byte `n`; false when
  // they end before. Called with mu_ held.
  bool ensure(size_t n) const;
  // Where value `value` of a plain byte-array page begins. mu_ held.
  bool value_start(int64_t value, size_t& pos) const;
  bool dictionary_index_locked(int64_t value, uint32_t& index) const;
  // Takes mu_ for a read, ahead of advance() (see readers_).
  void lock_for_read(std::unique_lock<std::mutex>& lock) const;

  // The page as the page reader decoded it whole, or nullptr.
  std::shared_ptr<arrow::Buffer> buffer_;
  // Or the values decompressed so far, from what remains compressed.
  std::unique_ptr<uint8_t[]> own_;
  std::vector<uint8_t> levels_;
  mutable Bytes compressed_;
  mutable void* stream_ = nullptr;  // decompression state while values remain
  mutable size_t consumed_ = 0;     // of compressed_
  mutable size_t produced_ = 0;     // of the values
  // Set once decoded: values decompressed as far as reads reach, which
  // reads do under mu_. The other pages never change once decoded.
  bool lazy_ = false;
  mutable std::mutex mu_;
  // Reads waiting for mu_: advance() lets them have it first.
  mutable std::atomic<int> readers_{0};

  bool dictionary_ = false;
  Values kind_ = Values::Plain;
  int physical_ = 0;  // parquet::Type::type
  int width_ = 0;     // bytes of a fixed-width value
  int64_t rows_ = 0;
  int64_t value_count_ = 0;
  const uint8_t* defs_ = nullptr;  // one-bit levels, RLE/bit-packed hybrid
  size_t defs_size_ = 0;
  bool optional_ = false;
  const uint8_t* values_ = nullptr;
  size_t values_size_ = 0;
  // Plain byte arrays: where every kStride-th value begins, for the
  // values walked so far, and where the walk stands.
  mutable std::vector<uint32_t> starts_;
  mutable int64_t walked_ = 0;
  mutable size_t walk_pos_ = 0;
  uint64_t weight_ = 0;
};

}  // namespace zorbel
