#include "storage/sst/edges/writer.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/api.h>
#include <xxhash.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "core/xxh3.h"
#include "storage/sst/edges/encoding.h"
#include "storage/sst/edges/fence_index.h"
#include "storage/sst/edges/stream_frames.h"
#include "storage/sst/le.h"
#include "storage/sst/writer_pool.h"

namespace zorbel {

using namespace edges;

namespace {

constexpr size_t kBatchRows = kEdgeStreamBatchRows;
// The levels a property stream is compressed at. Texts that are mostly
// literals (numbers, ids) store smallest at the fastest level, whose short
// searches leave them to the literal tables; texts that repeat words store
// smaller at level 3. Each run of batches tries both on its first batch and
// keeps the one that stored it smaller.
constexpr int kZstdLevel = 3;
constexpr int kZstdFastLevel = 1;

StorageError invariant(std::string m) { return StorageError::invariant(std::move(m)); }

arrow::ipc::IpcWriteOptions stream_options() {
  auto options = arrow::ipc::IpcWriteOptions::Defaults();
  options.metadata_version = arrow::ipc::MetadataVersion::V5;
  options.alignment = 64;
  options.memory_pool = writer_memory_pool();
  return options;
}

std::shared_ptr<arrow::Schema> stream_schema(const std::string& name) {
  return arrow::schema({arrow::field(name, arrow::utf8(), true)});
}

// The end-of-stream marker an IPC stream closes with: the continuation
// token and a zero length.
constexpr size_t kEndOfStreamBytes = 8;

// Compresses pieces of a property stream as zstd frames of their own, each
// declaring its size and carrying a checksum of its content.
class FrameCompressor {
 public:
  static StorageResult<FrameCompressor> make(const std::string& name) {
    FrameCompressor c(name);
    if (!c.context_ || ZSTD_isError(ZSTD_CCtx_setParameter(c.context_.get(), ZSTD_c_compressionLevel, kZstdLevel)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c.context_.get(), ZSTD_c_checksumFlag, 1))) {
      return Err(invariant("zstd encode (" + name + "): no compression context"));
    }
    return c;
  }

  // The level of the frames appended from now on.
  StorageStatus set_level(int level) {
    if (ZSTD_isError(ZSTD_CCtx_reset(context_.get(), ZSTD_reset_session_only)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_compressionLevel, level))) {
      return Err(invariant("zstd encode (" + name_ + "): level " + std::to_string(level) + " refused"));
    }
    return Ok();
  }

  // Appends the frame of the `size` bytes at `data` to `out`.
  StorageStatus append(const void* data, size_t size, std::string& out) { return append(data, size, size, out); }

  // The same, the frame's first block ending `split` bytes in: each block
  // codes its literals with a table of its own, so bytes of unlike kinds
  // (a batch's 32-bit offsets and its texts) are kept out of each other's.
  StorageStatus append(const void* data, size_t size, size_t split, std::string& out) {
    ZSTD_CCtx* c = context_.get();
    const size_t at = out.size();
    // Room for the bound of one frame and a block header more.
    out.resize(at + ZSTD_compressBound(size) + 64);
    ZSTD_outBuffer dst{out.data() + at, out.size() - at, 0};
    const auto fail = [&](const char* why) {
      ZSTD_CCtx_reset(c, ZSTD_reset_session_only);
      out.resize(at);
      return Err(invariant("zstd encode (" + name_ + "): " + why));
    };
    size_t r = ZSTD_CCtx_reset(c, ZSTD_reset_session_only);
    if (!ZSTD_isError(r)) r = ZSTD_CCtx_setPledgedSrcSize(c, size);
    if (ZSTD_isError(r)) return fail(ZSTD_getErrorName(r));
    ZSTD_inBuffer in{data, split < size ? split : size, 0};
    // The first block is flushed whole (zstd reports 0 left) before the
    // rest of the input is given, which the frame's end completes.
    for (const ZSTD_EndDirective end : {ZSTD_e_flush, ZSTD_e_end}) {
      if (end == ZSTD_e_flush && (in.size == 0 || in.size == size)) continue;
      in.size = end == ZSTD_e_end ? size : in.size;
      do {
        r = ZSTD_compressStream2(c, &dst, &in, end);
        if (ZSTD_isError(r)) return fail(ZSTD_getErrorName(r));
      } while (r != 0 && dst.pos < dst.size);
      if (r != 0) return fail("output full");
    }
    out.resize(at + dst.pos);
    return Ok();
  }

 private:
  explicit FrameCompressor(const std::string& name) : name_(name), context_(ZSTD_createCCtx(), &ZSTD_freeCCtx) {}

  std::string name_;
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context_;
};

StorageStatus check_offset(uint64_t v) {
  if (v >= (uint64_t{1} << 48)) {
    return Err(invariant("offset value " + std::to_string(v) + " exceeds 2^48; format v1 only supports W48"));
  }
  return Ok();
}

// The narrowest width that holds `largest` (below 2^48).
OffsetWidth narrowest_width(uint64_t largest) {
  if (largest < (uint64_t{1} << 24)) return OffsetWidth::W24;
  if (largest < (uint64_t{1} << 32)) return OffsetWidth::W32;
  if (largest < (uint64_t{1} << 40)) return OffsetWidth::W40;
  return OffsetWidth::W48;
}

// The fixed sections of a run of whole keys, built record by record in
// file order; the tombstone bitmap and the bloom filter are left to the
// join, which sees every record.
class IndexChunkBuilder {
 public:
  IndexChunkBuilder(uint64_t split_limit, size_t count) : split_limit_(split_limit) {
    out_.lsns.reserve(8 * count);
    // A partner takes at most 16 bytes and its block a few more.
    out_.partners.reserve(17 * count + 16);
  }

  StorageStatus add(const EdgeId& key, const EdgeId& partner, uint64_t lsn, bool tombstone) {
    if (current_) {
      if (edge_id_less(key, *current_)) return Err(invariant("edge SST records must be sorted by key_id ascending"));
      if (edge_id_equal(key, *current_)) {
        if (!edge_id_less(partners_.back(), partner)) {
          return Err(invariant("edge SST partners within a key must be sorted ascending and unique"));
        }
      } else {
        ZORBEL_TRY(finish_key());
      }
    }
    if (!current_) current_ = key;
    partners_.push_back(partner);
    sst::append_u64(out_.lsns, lsn);
    if (tombstone) ++out_.tombstone_count;
    out_.min_lsn = std::min(out_.min_lsn, lsn);
    out_.max_lsn = std::max(out_.max_lsn, lsn);
    ++out_.edge_count;
    return Ok();
  }

  StorageResult<EdgeIndexChunk> finish() {
    ZORBEL_TRY(finish_key());
    return std::move(out_);
  }

 private:
  StorageStatus finish_key() {
    if (!current_) return Ok();
    ZORBEL_TRY(check_offset(out_.partners.size()));
    out_.offsets.push_back(out_.partners.size());
    const uint64_t n = partners_.size();
    out_.starts.push_back(out_.edge_count - n);
    const bool split = n <= split_limit_ && split_body_size(partners_) < 16 * n;
    append_partner_block(out_.partners, partners_, split);
    if (n > split_limit_) out_.split_limit_exceeded = true;
    DegreeHistogram& h = out_.degree_histogram;
    uint32_t& bucket = h.counts[std::bit_width(n | 1) - 1];  // n >= 1 here
    if (bucket != std::numeric_limits<uint32_t>::max()) ++bucket;
    h.max_degree = std::max(h.max_degree, n);
    h.sum_degree =
        h.sum_degree > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : h.sum_degree + n;
    out_.keys.append(reinterpret_cast<const char*>(current_->data()), 16);
    ++out_.key_count;
    if (!out_.first_key) out_.first_key = current_;
    out_.last_key = current_;
    current_.reset();
    partners_.clear();
    return Ok();
  }

  EdgeIndexChunk out_;
  uint64_t split_limit_;
  std::optional<EdgeId> current_;
  std::vector<EdgeId> partners_;
};

const EdgeId& file_key(const EdgeFileColumns& c, size_t row) { return c.swap_ends ? c.partners[row] : c.keys[row]; }
const EdgeId& file_partner(const EdgeFileColumns& c, size_t row) {
  return c.swap_ends ? c.keys[row] : c.partners[row];
}

// The columns of `records` (their own texts, kept alive by them); `rows`
// of them, from the first.
struct RecordColumns {
  std::vector<EdgeId> keys;
  std::vector<EdgeId> partners;
  std::vector<uint64_t> lsns;
  std::vector<uint8_t> tombstones;
  std::vector<std::vector<EdgeText>> texts;

  RecordColumns(std::span<const EdgeSstRecord> records, size_t streams) : texts(streams) {
    keys.reserve(records.size());
    partners.reserve(records.size());
    lsns.reserve(records.size());
    tombstones.reserve(records.size());
    for (auto& t : texts) t.reserve(records.size());
    for (const EdgeSstRecord& r : records) {
      keys.push_back(r.key);
      partners.push_back(r.partner);
      lsns.push_back(r.lsn);
      tombstones.push_back(r.tombstone ? 1 : 0);
      texts[0].push_back(EdgeText::of(r.overflow_json));
      for (size_t i = 0; i + 1 < streams && i < r.declared_values.size(); ++i) {
        texts[i + 1].push_back(EdgeText::of(r.declared_values[i]));
      }
    }
  }

  EdgeFileColumns view() const {
    return EdgeFileColumns::of(keys, partners, lsns, tombstones, texts);
  }
};

// The file of `columns`, built one part after the other.
StorageResult<EdgeSstSummary> write_columns(std::string_view edge_type, const EdgeFileShape& shape, bool inverse,
                                            const EdgeFileColumns& columns) {
  ZORBEL_ASSIGN_OR_RETURN(EdgeIndexSections index, build_edge_index_sections(columns));
  const std::vector<std::string> names = edge_stream_names(shape);
  std::vector<std::optional<std::string>> streams;
  for (size_t i = 0; i < names.size(); ++i) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<std::string> body, build_edge_property_stream(names[i], columns, i));
    streams.push_back(std::move(body));
  }
  return assemble_edge_file(edge_type, shape, inverse, std::move(index), std::move(streams));
}

// The first record whose declared values do not match the shape, or the
// record count. Such a record fails the write; records before it are still
// checked first, as the writer takes them in order.
size_t first_misshapen(std::span<const EdgeSstRecord> records, const EdgeFileShape& shape) {
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].declared_values.size() != shape.properties.size()) return i;
  }
  return records.size();
}

StorageError misshapen_error(const EdgeSstRecord& r, std::string_view edge_type, const EdgeFileShape& shape) {
  return invariant("edge SST record carries " + std::to_string(r.declared_values.size()) +
                   " declared properties; writer expects " + std::to_string(shape.properties.size()) +
                   " (edge_type " + std::string(edge_type) + ")");
}

}  // namespace

EdgeFileShape EdgeFileShape::of(const EdgeTypeDef* def) {
  EdgeFileShape s;
  if (!def) return s;
  s.src_label = def->src_label;
  s.dst_label = def->dst_label;
  for (const PropertyDef& p : def->properties) s.properties.push_back(p.name);
  return s;
}

std::vector<std::string> edge_stream_names(const EdgeFileShape& shape) {
  std::vector<std::string> names;
  names.reserve(shape.properties.size() + 1);
  names.emplace_back(kOverflowStreamName);
  for (const std::string& p : shape.properties) names.push_back(p);
  return names;
}

uint64_t edge_file_distinct_keys(const EdgeFileColumns& columns) {
  // For sorted input this is the number of distinct keys; at least 1.
  uint64_t distinct = 1;
  const size_t n = columns.size();
  for (size_t j = 1; j < n; ++j) {
    distinct += edge_id_equal(file_key(columns, columns.row(j)), file_key(columns, columns.row(j - 1))) ? 0 : 1;
  }
  return distinct;
}

uint64_t edge_split_limit(uint64_t distinct) {
  return std::max<uint64_t>(kMinSplitLimit, 4 * static_cast<uint64_t>(std::sqrt(static_cast<double>(distinct))));
}

std::vector<size_t> edge_index_chunk_starts(const EdgeFileColumns& columns, size_t target_rows) {
  std::vector<size_t> starts{0};
  const size_t n = columns.size();
  size_t j = std::max<size_t>(target_rows, 1);
  while (j < n) {
    // Forward to the next change of key: a key's records stay together.
    while (j < n && edge_id_equal(file_key(columns, columns.row(j)), file_key(columns, columns.row(j - 1)))) ++j;
    if (j >= n) break;
    starts.push_back(j);
    j += std::max<size_t>(target_rows, 1);
  }
  return starts;
}

StorageResult<EdgeIndexChunk> build_edge_index_chunk(const EdgeFileColumns& columns, size_t begin, size_t end,
                                                     uint64_t split_limit) {
  IndexChunkBuilder b(split_limit, end - begin);
  // Rows taken in another order than their own lie far apart: their lines
  // are asked for a few rows ahead.
  constexpr size_t kAhead = 16;
  const bool gathered = !columns.order.empty();
  for (size_t j = begin; j < end; ++j) {
    if (gathered && j + kAhead < end) {
      const size_t ahead = columns.order[j + kAhead];
      __builtin_prefetch(&columns.keys[ahead]);
      __builtin_prefetch(&columns.partners[ahead]);
      __builtin_prefetch(&columns.lsns[ahead]);
      __builtin_prefetch(&columns.tombstones[ahead]);
    }
    const size_t i = columns.row(j);
    ZORBEL_TRY(b.add(file_key(columns, i), file_partner(columns, i), columns.lsns[i], columns.tombstones[i] != 0));
  }
  return b.finish();
}

StorageResult<EdgeIndexSections> join_edge_index(const EdgeFileColumns& columns, std::span<const size_t> starts,
                                                 std::vector<StorageResult<EdgeIndexChunk>> chunks,
                                                 uint64_t distinct) {
  if (chunks.size() != starts.size()) return Err(invariant("edge index chunks do not match their starts"));
  // In file order: a chunk's own faults, then the order across the next
  // chunk's first record.
  for (size_t k = 0; k < chunks.size(); ++k) {
    if (k > 0 && starts[k] < columns.size()) {
      if (edge_id_less(file_key(columns, columns.row(starts[k])), file_key(columns, columns.row(starts[k] - 1)))) {
        return Err(invariant("edge SST records must be sorted by key_id ascending"));
      }
    }
    if (!chunks[k].ok()) return Err(std::move(chunks[k]).error());
  }
  EdgeIndexSections out;
  size_t keys = 0;
  for (const auto& c : chunks) keys += c->keys.size();
  out.keys.reserve(keys);
  out.partners.reserve(chunks.size());
  out.lsns.reserve(chunks.size());
  uint64_t partner_bytes = 0;
  std::vector<uint64_t> offsets;
  offsets.reserve(distinct + 1);
  std::vector<uint64_t> edge_starts;
  edge_starts.reserve(distinct + 1);
  uint64_t min_lsn = std::numeric_limits<uint64_t>::max();
  for (auto& r : chunks) {
    EdgeIndexChunk& c = *r;
    const uint64_t base = partner_bytes;
    for (uint64_t o : c.offsets) {
      ZORBEL_TRY(check_offset(base + o));
      offsets.push_back(base + o);
    }
    for (uint64_t first : c.starts) edge_starts.push_back(out.edge_count + first);
    out.keys.append(c.keys);
    partner_bytes += c.partners.size();
    out.partners.push_back(std::move(c.partners));
    out.lsns.push_back(std::move(c.lsns));
    out.split_limit_exceeded = out.split_limit_exceeded || c.split_limit_exceeded;
    out.key_count += c.key_count;
    out.edge_count += c.edge_count;
    out.tombstone_count += c.tombstone_count;
    if (c.first_key && out.key_count == c.key_count) out.min_key = *c.first_key;
    if (c.last_key) out.max_key = *c.last_key;
    min_lsn = std::min(min_lsn, c.min_lsn);
    out.max_lsn = std::max(out.max_lsn, c.max_lsn);
    DegreeHistogram& h = out.degree_histogram;
    for (size_t b = 0; b < h.counts.size(); ++b) {
      const uint64_t sum = uint64_t{h.counts[b]} + c.degree_histogram.counts[b];
      h.counts[b] = static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
    }
    h.max_degree = std::max(h.max_degree, c.degree_histogram.max_degree);
    h.sum_degree = h.sum_degree > std::numeric_limits<uint64_t>::max() - c.degree_histogram.sum_degree
                       ? std::numeric_limits<uint64_t>::max()
                       : h.sum_degree + c.degree_histogram.sum_degree;
    c = EdgeIndexChunk();
  }
  out.min_lsn = out.edge_count == 0 ? 0 : min_lsn;

  const uint64_t sentinel = partner_bytes;
  ZORBEL_TRY(check_offset(sentinel));
  offsets.push_back(sentinel);
  const OffsetWidth width = narrowest_width(sentinel);
  out.offsets.reserve(offsets.size() * width_bytes(width));
  for (uint64_t o : offsets) sst::append_le(out.offsets, o, width_bytes(width));
  out.offsets_bits = static_cast<uint8_t>(8 * width_bytes(width));
  if (out.key_count > 0) {
    ZORBEL_TRY(check_offset(out.edge_count));
    edge_starts.push_back(out.edge_count);
    const OffsetWidth starts_width = narrowest_width(out.edge_count);
    out.starts.reserve(edge_starts.size() * width_bytes(starts_width));
    for (uint64_t first : edge_starts) sst::append_le(out.starts, first, width_bytes(starts_width));
  }

  // One bit per record in file order, and the filter over the keys.
  const size_t n = columns.size();
  out.tombstones.assign((n + 7) / 8, '\0');
  for (size_t j = 0; j < n; ++j) {
    if (columns.tombstones[columns.row(j)] != 0) {
      out.tombstones[j / 8] = static_cast<char>(out.tombstones[j / 8] | (1 << (j % 8)));
    }
  }
  BloomFilter bloom(distinct, BloomFilter::kBitsPerKey);
  for (size_t k = 0; k + 16 <= out.keys.size(); k += 16) {
    bloom.insert(std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(out.keys.data() + k), 16));
  }
  out.bloom = std::move(bloom);
  return out;
}

StorageResult<EdgeIndexSections> build_edge_index_sections(const EdgeFileColumns& columns) {
  const uint64_t distinct = edge_file_distinct_keys(columns);
  const size_t starts[] = {0};
  std::vector<StorageResult<EdgeIndexChunk>> chunks;
  chunks.push_back(build_edge_index_chunk(columns, 0, columns.size(), edge_split_limit(distinct)));
  return join_edge_index(columns, starts, std::move(chunks), distinct);
}

StorageResult<EdgeStreamChunk> encode_edge_stream_chunk(const std::string& name, const EdgeFileColumns& columns,
                                                        size_t stream, size_t begin, size_t end) {
  if (begin % kBatchRows != 0) return Err(invariant("property stream chunk starts inside a batch"));
  const std::span<const EdgeText> texts = columns.texts[stream];
  auto text = [&](size_t j) -> const EdgeText& { return texts[columns.row(j)]; };
  ZORBEL_ASSIGN_OR_RETURN(FrameCompressor compressor, FrameCompressor::make(name));
  const auto schema = stream_schema(name);
  const auto options = stream_options();
  EdgeStreamChunk out;
  // The texts may lie anywhere in memory (and in another order their
  // references too): both are asked for a few rows ahead.
  constexpr size_t kTextAhead = 8;
  constexpr size_t kRefAhead = 16;
  std::shared_ptr<arrow::io::BufferOutputStream> sink;
  // The message of the batch of rows [start, stop): the texts, an offset
  // and a validity bit per row, and the metadata with its padding; and
  // where its texts begin, padded to the alignment. What comes before them
  // (metadata, validity bits, offsets) is compressed in a block apart.
  struct Message {
    std::shared_ptr<arrow::Buffer> bytes;
    size_t split = 0;
  };
  const auto message_of = [&](size_t start, size_t stop) -> StorageResult<Message> {
    arrow::StringBuilder b(writer_memory_pool());
    size_t bytes = 0;
    for (size_t j = start; j < stop; ++j) bytes += text(j).size;
    auto st = b.Reserve(static_cast<int64_t>(stop - start));
    if (st.ok()) st = b.ReserveData(static_cast<int64_t>(bytes));
    for (size_t j = start; j < stop && st.ok(); ++j) {
      if (j + kRefAhead < stop && !columns.order.empty()) __builtin_prefetch(&text(j + kRefAhead));
      if (j + kTextAhead < stop) __builtin_prefetch(text(j + kTextAhead).data);
      const EdgeText& v = text(j);
      st = v.present() ? b.Append(v.data, static_cast<int32_t>(v.size)) : b.AppendNull();
    }
    std::shared_ptr<arrow::Array> array;
    if (st.ok()) st = b.Finish(&array);
    if (!st.ok()) return Err(invariant("property batch (" + name + "): " + st.ToString()));
    if (!sink) {
      auto made = arrow::io::BufferOutputStream::Create(static_cast<int64_t>(4096 + 5 * kBatchRows + bytes),
                                                        writer_memory_pool());
      if (!made.ok()) return Err(invariant("ipc writer (" + name + "): " + made.status().ToString()));
      sink = *made;
    } else if (auto reset = sink->Reset(static_cast<int64_t>(4096 + 5 * kBatchRows + bytes), writer_memory_pool());
               !reset.ok()) {
      return Err(invariant("ipc writer (" + name + "): " + reset.ToString()));
    }
    auto batch = arrow::RecordBatch::Make(schema, array->length(), {array});
    arrow::ipc::IpcPayload payload;
    int32_t metadata_length = 0;
    st = arrow::ipc::GetRecordBatchPayload(*batch, options, &payload);
    if (st.ok()) st = arrow::ipc::WriteIpcPayload(payload, options, sink.get(), &metadata_length);
    if (!st.ok()) return Err(invariant("ipc write (" + name + "): " + st.ToString()));
    auto message = sink->Finish();
    if (!message.ok()) return Err(invariant("ipc into_inner (" + name + "): " + message.status().ToString()));
    const size_t size = static_cast<size_t>((*message)->size());
    const size_t texts = payload.body_buffers.empty() || !payload.body_buffers.back()
                             ? 0
                             : static_cast<size_t>(payload.body_buffers.back()->size());
    const size_t aligned = (texts + 63) / 64 * 64;
    return Message{std::move(*message), aligned < size ? size - aligned : 0};
  };

  // The stream's first batch picks the level of all its batches: the fast
  // level when it stores that batch no larger than the default level. Every
  // run of batches decides on the same batch, so a stream is stored alike
  // however it is cut into runs; the first run keeps the frame it made.
  std::string first_frame;
  uint64_t first_size = 0;
  if (begin < end) {
    ZORBEL_ASSIGN_OR_RETURN(const Message first, message_of(0, std::min(kBatchRows, columns.size())));
    const auto* data = first.bytes->data();
    const size_t size = static_cast<size_t>(first.bytes->size());
    first_size = size;
    ZORBEL_TRY(compressor.append(data, size, first.split, first_frame));
    std::string fast;
    ZORBEL_TRY(compressor.set_level(kZstdFastLevel));
    ZORBEL_TRY(compressor.append(data, size, first.split, fast));
    if (fast.size() <= first_frame.size()) {
      first_frame = std::move(fast);
    } else {
      ZORBEL_TRY(compressor.set_level(kZstdLevel));
    }
  }
  for (size_t start = begin; start < end; start += kBatchRows) {
    const size_t stop = std::min(end, start + kBatchRows);
    for (size_t j = start; j < stop && !out.has_value; ++j) out.has_value = text(j).present();
    if (start == 0) {
      // The stream's first batch, compressed above: its message is what the
      // frame decodes to.
      out.frames += first_frame;
      out.decoded += first_size;
    } else {
      ZORBEL_ASSIGN_OR_RETURN(const Message message, message_of(start, stop));
      ZORBEL_TRY(compressor.append(message.bytes->data(), static_cast<size_t>(message.bytes->size()), message.split,
                                   out.frames));
      out.decoded += static_cast<uint64_t>(message.bytes->size());
    }
    out.frame_ends.push_back(out.frames.size());
    out.frame_rows.push_back(stop - start);
  }
  return out;
}

StorageResult<std::optional<std::string>> join_edge_stream(const std::string& name,
                                                           std::vector<EdgeStreamChunk> chunks) {
  bool has_value = false;
  for (const EdgeStreamChunk& c : chunks) has_value = has_value || c.has_value;
  if (!has_value) return std::optional<std::string>();
  // A stream without batches is the schema message and the end marker; the
  // batches go between the two.
  auto sink = arrow::io::BufferOutputStream::Create(4096, writer_memory_pool());
  if (!sink.ok()) return Err(invariant("ipc writer (" + name + "): " + sink.status().ToString()));
  auto writer = arrow::ipc::MakeStreamWriter(*sink, stream_schema(name), stream_options());
  if (!writer.ok()) return Err(invariant("ipc writer (" + name + "): " + writer.status().ToString()));
  if (auto st = (*writer)->Close(); !st.ok()) return Err(invariant("ipc finish (" + name + "): " + st.ToString()));
  auto ends_r = (*sink)->Finish();
  if (!ends_r.ok()) return Err(invariant("ipc into_inner (" + name + "): " + ends_r.status().ToString()));
  const std::string ends = (*ends_r)->ToString();
  if (ends.size() < kEndOfStreamBytes) return Err(invariant("ipc stream (" + name + ") without an end marker"));
  ZORBEL_ASSIGN_OR_RETURN(FrameCompressor compressor, FrameCompressor::make(name));
  std::string schema_frame, end_frame;
  ZORBEL_TRY(compressor.append(ends.data(), ends.size() - kEndOfStreamBytes, schema_frame));
  ZORBEL_TRY(compressor.append(ends.data() + ends.size() - kEndOfStreamBytes, kEndOfStreamBytes, end_frame));

  // Where each batch frame starts, counted from the schema frame's start
  // until the index frame's length is known.
  edges::StreamFrames frames;
  frames.decoded = ends.size();
  for (const EdgeStreamChunk& c : chunks) frames.decoded += c.decoded;
  uint64_t at = schema_frame.size();
  uint64_t row = 0;
  for (const EdgeStreamChunk& c : chunks) {
    uint64_t start = 0;
    for (size_t i = 0; i < c.frame_ends.size(); ++i) {
      frames.offsets.push_back(at + start);
      frames.rows.push_back(row);
      start = c.frame_ends[i];
      row += c.frame_rows[i];
    }
    at += c.frames.size();
  }
  frames.offsets.push_back(at);
  frames.rows.push_back(row);
  const uint64_t index_length = edges::encode_frame_index(frames).size();
  for (uint64_t& offset : frames.offsets) offset += index_length;
  std::string body = edges::encode_frame_index(frames);
  body.reserve(index_length + at + end_frame.size());
  body += schema_frame;
  for (EdgeStreamChunk& c : chunks) {
    body += c.frames;
    std::string().swap(c.frames);
  }
  body += end_frame;
  return std::optional<std::string>(std::move(body));
}

StorageResult<std::optional<std::string>> build_edge_property_stream(const std::string& name,
                                                                     const EdgeFileColumns& columns, size_t stream) {
  std::vector<EdgeStreamChunk> chunks;
  ZORBEL_ASSIGN_OR_RETURN(EdgeStreamChunk all, encode_edge_stream_chunk(name, columns, stream, 0, columns.size()));
  chunks.push_back(std::move(all));
  return join_edge_stream(name, std::move(chunks));
}

StorageResult<EdgeSstSummary> assemble_edge_file(std::string_view edge_type, const EdgeFileShape& shape, bool inverse,
                                                 EdgeIndexSections index,
                                                 std::vector<std::optional<std::string>> streams) {
  const std::vector<std::string> names = edge_stream_names(shape);
  std::vector<std::pair<const std::string*, std::string*>> stream_bodies;
  for (size_t i = 0; i < streams.size() && i < names.size(); ++i) {
    if (streams[i]) stream_bodies.emplace_back(&names[i], &*streams[i]);
  }

  uint32_t flags = 0;
  if (!stream_bodies.empty()) flags |= kFlagProperties;
  if (index.tombstone_count != 0) flags |= kFlagTombstones;
  if (index.split_limit_exceeded) flags |= kFlagSplitLimitExceeded;
  if (inverse) flags |= kFlagInverse;

  auto size_of = [](const std::vector<std::string>& pieces) {
    size_t n = 0;
    for (const std::string& p : pieces) n += p.size();
    return n;
  };
  // The fence index is read from the keys, which their section lets go.
  const auto keys_span =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(index.keys.data()), index.keys.size());
  std::optional<std::string> fence = build_fence_index(keys_span, index.key_count);
  std::string file;
  size_t total = kHeaderSize + index.keys.size() + index.offsets.size() + index.starts.size() +
                 size_of(index.partners) + size_of(index.lsns) + index.tombstones.size() +
                 (fence ? fence->size() : 0) + 256 + kFixedTailSize + kFooterTrailerSize;
  for (const auto& [name, body] : stream_bodies) total += body->size() + kSectionEntryFixedSize + name->size();
  file.reserve(total);

  file.append(kHeaderMagic, 8);
  file.push_back(static_cast<char>(kFormatMajor));
  file.push_back(static_cast<char>(kFormatMinor));
  sst::append_u16(file, kHeaderSize);
  sst::append_u32(file, flags);
  for (std::string_view name :
       {edge_type, std::string_view(shape.src_label), std::string_view(shape.dst_label)}) {
    const EdgeId d = name_digest(name);
    file.append(reinterpret_cast<const char*>(d.data()), d.size());
  }

  std::vector<SectionEntry> table;
  auto section = [&](SectionKind kind, std::string name, SectionCodec codec, std::string& body) {
    SectionEntry e;
    e.kind = kind;
    e.offset = file.size();
    e.length = body.size();
    e.codec = static_cast<uint8_t>(codec);
    e.xxhash = xxh3_64(body);
    e.name = std::move(name);
    file.append(body);
    std::string().swap(body);
    table.push_back(std::move(e));
  };
  // A section in pieces: the checksum of the pieces run together, which
  // the streaming hash gives without joining them.
  auto pieced_section = [&](SectionKind kind, std::vector<std::string>& pieces) -> StorageStatus {
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), &XXH3_freeState);
    if (!state || XXH3_64bits_reset(state.get()) == XXH_ERROR) return Err(invariant("xxh3 state"));
    SectionEntry e;
    e.kind = kind;
    e.offset = file.size();
    for (std::string& p : pieces) {
      if (XXH3_64bits_update(state.get(), p.data(), p.size()) == XXH_ERROR) return Err(invariant("xxh3 update"));
      file.append(p);
      std::string().swap(p);
    }
    e.length = file.size() - e.offset;
    e.codec = static_cast<uint8_t>(SectionCodec::Raw);
    e.xxhash = XXH3_64bits_digest(state.get());
    table.push_back(std::move(e));
    return Ok();
  };
  section(SectionKind::Keys, "", SectionCodec::Raw, index.keys);
  section(SectionKind::Offsets, "", SectionCodec::Raw, index.offsets);
  ZORBEL_TRY(pieced_section(SectionKind::Partners, index.partners));
  ZORBEL_TRY(pieced_section(SectionKind::Lsns, index.lsns));
  if (index.tombstone_count != 0) section(SectionKind::Tombstones, "", SectionCodec::Raw, index.tombstones);
  if (fence) section(SectionKind::FenceIndex, "", SectionCodec::Raw, *fence);
  if (!index.starts.empty()) section(SectionKind::EdgeStarts, "", SectionCodec::Raw, index.starts);
  for (const auto& [name, body] : stream_bodies) section(SectionKind::PropertyStream, *name, SectionCodec::Zstd, *body);

  const size_t table_start = file.size();
  for (const SectionEntry& e : table) {
    if (e.name.size() > 255) return Err(invariant("section name '" + e.name + "' exceeds 255 bytes"));
    append_section_entry(file, e);
  }
  FixedTail tail;
  tail.section_count = static_cast<uint32_t>(table.size());
  tail.key_count = index.key_count;
  tail.edge_count = index.edge_count;
  tail.offsets_bits = index.offsets_bits;
  tail.min_key = index.min_key;
  tail.max_key = index.max_key;
  tail.min_lsn = index.min_lsn;
  tail.max_lsn = index.max_lsn;
  append_fixed_tail(file, tail);
  sst::append_u64(file, xxh3_64(file.data() + table_start, file.size() - table_start));
  sst::append_u32(file, static_cast<uint32_t>(file.size() + 12 - table_start));
  file.append(kFooterMagic, 8);

  EdgeSstSummary s;
  static_cast<EdgeFileCounts&>(s) = index;
  s.inverse = inverse;
  if (file.size() >= kEdgeBloomMinFileBytes) s.bloom = std::move(index.bloom);
  s.bytes = zorbel::Bytes(std::move(file));
  return s;
}

StorageResult<EdgeSstSummary> write_edge_sst(std::string_view edge_type, const EdgeTypeDef* def,
                                             std::span<const EdgeSstRecord> records, bool inverse) {
  return write_edge_sst(edge_type, EdgeFileShape::of(def), records, inverse);
}

StorageResult<EdgeSstSummary> write_edge_sst(std::string_view edge_type, const EdgeFileShape& shape,
                                             std::span<const EdgeSstRecord> records, bool inverse) {
  const size_t bad = first_misshapen(records, shape);
  const RecordColumns columns(records.first(bad), shape.properties.size() + 1);
  if (bad < records.size()) {
    // The records before it may fail on their own first.
    ZORBEL_TRY(build_edge_index_sections(columns.view()));
    return Err(misshapen_error(records[bad], edge_type, shape));
  }
  return write_columns(edge_type, shape, inverse, columns.view());
}

StorageResult<EdgeSstSummary> write_inverse_edge_sst(std::string_view edge_type, const EdgeTypeDef* def,
                                                     std::span<const EdgeSstRecord> forward,
                                                     std::span<const size_t> order) {
  if (order.size() != forward.size()) return Err(invariant("inverse edge order does not cover the records"));
  for (size_t i : order) {
    if (i >= forward.size()) return Err(invariant("inverse edge order names a record past the end"));
  }
  const EdgeFileShape shape = EdgeFileShape::of(def);
  const size_t bad = first_misshapen(forward, shape);
  if (bad < forward.size()) {
    // In file order: the first misshapen record the writer reaches, after
    // the records before it.
    size_t at = 0;
    while (forward[order[at]].declared_values.size() == shape.properties.size()) ++at;
    std::vector<EdgeSstRecord> before;
    for (size_t j = 0; j < at; ++j) {
      EdgeSstRecord r = forward[order[j]];
      std::swap(r.key, r.partner);
      before.push_back(std::move(r));
    }
    const RecordColumns columns(before, shape.properties.size() + 1);
    ZORBEL_TRY(build_edge_index_sections(columns.view()));
    return Err(misshapen_error(forward[order[at]], edge_type, shape));
  }
  const RecordColumns columns(forward, shape.properties.size() + 1);
  EdgeFileColumns view = columns.view();
  view.order = order;
  view.swap_ends = true;
  return write_columns(edge_type, shape, true, view);
}

}  // namespace zorbel
