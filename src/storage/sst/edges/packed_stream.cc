/*
 * Packs fixed-size runs of string rows into zstd buffers and unpacks them into Arrow arrays.
 * ChunkPacker::add cuts the incoming columns at chunk bounds, submit() queues a chunk once it is
 * complete, and the workers run pack(), which hands the result to keep_. With no worker started,
 * submit() packs on the calling thread. The mutex guards jobs_ and closed_; the gathering state
 * has no lock, so add() calls must not overlap.
 */
#include "storage/sst/edges/packed_stream.h"

#include <arrow/api.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/parallel_chunks.h"
#include "storage/sst/edges/stream_frames.h"
#include "storage/sst/read_pool.h"

namespace zorbel {
namespace {

// Fast: a chunk is packed once and unpacked many times, and its texts
// compress about as well at this level as at the slower ones.
constexpr int kLevel = 1;
// Two 32-bit counts: rows at byte 0, nulls at byte 4.
constexpr size_t kHeader = 8;

// Rounds up to whole bytes: 8 rows take 1 byte, 9 rows take 2.
uint64_t bitmap_bytes(uint64_t rows) { return (rows + 7) / 8; }

void put_u32(std::string& out, size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); }
uint32_t get_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

StorageError damaged(uint64_t first, const std::string& why) {
  return StorageError::invariant("packed property rows from " + std::to_string(first) + ": " + why);
}

}  // namespace

StorageResult<PropertyRowChunk> unpack_row_chunk(std::string_view packed, uint64_t first, uint64_t rows) {
  const unsigned long long size = ZSTD_getFrameContentSize(packed.data(), packed.size());
  // The declared size is checked against what the packed bytes could hold before it is used for an
  // allocation.
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size < kHeader ||
      !edges::zstd_can_hold(packed.size(), size)) {
    return Err(damaged(first, "no size"));
  }
  auto allocated = arrow::AllocateBuffer(static_cast<int64_t>(size), read_memory_pool());
  if (!allocated.ok()) return Err(damaged(first, allocated.status().ToString()));
  std::shared_ptr<arrow::Buffer> raw = std::move(allocated).ValueOrDie();
  const size_t got = ZSTD_decompress(raw->mutable_data(), size, packed.data(), packed.size());
  if (ZSTD_isError(got) || got != size) return Err(damaged(first, "does not decompress"));

  const uint8_t* p = raw->data();
  const uint64_t nulls = get_u32(p + 4);
  const uint64_t bits = nulls > 0 ? bitmap_bytes(rows) : 0;
  // With 10 rows and 1 null the texts start at 8 + 2 + 40 = 50, so a smaller buffer is refused
  // before the lengths are read.
  if (get_u32(p) != rows || nulls > rows || kHeader + bits + 4 * rows > size) return Err(damaged(first, "bad header"));
  const uint8_t* lengths = p + kHeader + bits;
  const uint64_t data_at = kHeader + bits + 4 * rows;
  auto offsets_made = arrow::AllocateBuffer(static_cast<int64_t>(4 * (rows + 1)));
  if (!offsets_made.ok()) return Err(damaged(first, offsets_made.status().ToString()));
  std::shared_ptr<arrow::Buffer> offsets = std::move(offsets_made).ValueOrDie();
  auto* out = reinterpret_cast<int32_t*>(offsets->mutable_data());
  uint64_t end = 0;
  out[0] = 0;
  for (uint64_t i = 0; i < rows; ++i) {
    // Sums the stored lengths into Arrow offsets: lengths 3, 0, 4 become 0, 3, 3, 7. Testing every
    // step keeps each offset inside the texts.
    end += get_u32(lengths + 4 * i);
    if (end > size - data_at) return Err(damaged(first, "texts overrun"));
    out[i + 1] = static_cast<int32_t>(end);
  }
  if (end != size - data_at) return Err(damaged(first, "texts underrun"));
  // Arrow takes a missing validity buffer as no nulls, which is why the packed form can leave the
  // bits out.
  std::shared_ptr<arrow::Buffer> validity =
      nulls > 0 ? arrow::SliceBuffer(raw, kHeader, static_cast<int64_t>(bits)) : nullptr;
  std::shared_ptr<arrow::Buffer> data = arrow::SliceBuffer(raw, static_cast<int64_t>(data_at), static_cast<int64_t>(end));
  PropertyRowChunk chunk;
  chunk.first = first;
  chunk.rows = std::make_shared<arrow::StringArray>(static_cast<int64_t>(rows), std::move(offsets), std::move(data),
                                                    std::move(validity), static_cast<int64_t>(nulls));
  // The whole unpacked buffer stays alive under the texts and the bits.
  chunk.weight = 128 + size + 4 * (rows + 1);
  return chunk;
}

ChunkPacker::Scratch::Scratch() : context(ZSTD_createCCtx()) {}
ChunkPacker::Scratch::~Scratch() { ZSTD_freeCCtx(context); }

ChunkPacker::ChunkPacker(uint64_t chunk_rows, uint64_t rows, Keep keep, Wants wants)
    : chunk_rows_(std::max<uint64_t>(1, chunk_rows)), rows_(rows), keep_(std::move(keep)), wants_(std::move(wants)) {
  // One thread fewer than chunk_threads(), at most kMaxWorkers. The result can be 0, and then
  // submit() packs inline.
  const size_t workers = std::min(kMaxWorkers, chunk_threads() > 1 ? chunk_threads() - 1 : size_t{0});
  for (size_t i = 0; i < workers; ++i) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // those started do the work, or else submit() packs itself
    }
  }
}

// A worker returns only when the queue is empty and closed_ is set, so the jobs still queued are
// packed before the joins finish. closed_ changes under the mutex so that a worker about to wait
// cannot miss it.
ChunkPacker::~ChunkPacker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  queued_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void ChunkPacker::add(uint64_t first, const std::shared_ptr<arrow::StringArray>& column,
                      const std::vector<std::shared_ptr<const void>>& owners) {
  for (const std::shared_ptr<const void>& owner : owners) {
    if (std::find(owners_.begin(), owners_.end(), owner) == owners_.end()) owners_.push_back(owner);
  }
  if (first != next_row_) {
    // Rows were passed over: the chunk gathered so far is not whole.
    pending_.clear();
    gathering_ = false;
  }
  const uint64_t end = first + static_cast<uint64_t>(column->length());
  next_row_ = end;
  for (uint64_t at = first; at < end && at < rows_;) {
    if (!gathering_) {
      // With chunks of 100 rows, a column of rows 150 to 400 met while nothing is gathered skips
      // to 200 and gathers chunks 2 and 3.
      if (at % chunk_rows_ != 0) {
        at = std::min(end, (at / chunk_rows_ + 1) * chunk_rows_);  // a chunk begun before: passed over
        continue;
      }
      if (!wants_(at / chunk_rows_)) {
        at = std::min(end, at + chunk_rows_);
        continue;
      }
      gathering_ = true;
      pending_chunk_ = at / chunk_rows_;
      pending_rows_ = 0;
    }
    const uint64_t chunk_end = std::min(rows_, (pending_chunk_ + 1) * chunk_rows_);
    const uint64_t take = std::min(end, chunk_end) - at;
    pending_.push_back(Slice{column, static_cast<int64_t>(at - first), static_cast<int64_t>(take)});
    pending_rows_ += take;
    at += take;
    // The last chunk may be short: chunk_end stops at rows_, so it is submitted when the stream's
    // last row arrives.
    if (at == chunk_end) submit();
  }
}

void ChunkPacker::submit() {
  Job job{pending_chunk_, std::move(pending_)};
  pending_ = {};
  gathering_ = false;
  if (workers_.empty()) {
    if (!inline_scratch_) inline_scratch_ = std::make_unique<Scratch>();
    pack(std::move(job), *inline_scratch_);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Holds the reading thread back while kMaxQueued jobs wait, which bounds the columns kept
    // alive by the queue.
    drained_.wait(lock, [&] { return jobs_.size() < kMaxQueued; });
    jobs_.push_back(std::move(job));
  }
  queued_.notify_one();
}

void ChunkPacker::work() {
  Scratch scratch;
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      queued_.wait(lock, [&] { return !jobs_.empty() || closed_; });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    drained_.notify_one();
    pack(std::move(job), scratch);
  }
}

void ChunkPacker::pack(Job job, Scratch& scratch) {
  uint64_t rows = 0, nulls = 0, bytes = 0;
  for (const Slice& s : job.slices) {
    rows += static_cast<uint64_t>(s.length);
    for (int64_t i = s.offset; i < s.offset + s.length; ++i) {
      if (s.column->IsNull(i)) {
        ++nulls;
      } else {
        bytes += static_cast<uint64_t>(s.column->value_length(i));
      }
    }
  }
  const uint64_t bits = nulls > 0 ? bitmap_bytes(rows) : 0;
  std::string& raw = scratch.raw;
  // The buffer starts zeroed, so a null row's validity bit and length need no further work; the
  // loop below sets bits for valid rows.
  raw.assign(kHeader + bits + 4 * rows + bytes, '\0');
  put_u32(raw, 0, static_cast<uint32_t>(rows));
  put_u32(raw, 4, static_cast<uint32_t>(nulls));
  const size_t lengths = kHeader + bits;
  size_t text = kHeader + bits + 4 * rows;
  size_t row = 0;
  for (const Slice& s : job.slices) {
    for (int64_t i = s.offset; i < s.offset + s.length; ++i, ++row) {
      const bool null = s.column->IsNull(i);
      // Bits run from the lowest up: row 10 is bit 2 of the second bitmap byte, the order Arrow
      // reads them in.
      if (nulls > 0 && !null) raw[kHeader + row / 8] = static_cast<char>(raw[kHeader + row / 8] | (1 << (row % 8)));
      const std::string_view v = null ? std::string_view() : s.column->GetView(i);
      put_u32(raw, lengths + 4 * row, static_cast<uint32_t>(v.size()));
      if (!v.empty()) std::memcpy(raw.data() + text, v.data(), v.size());
      text += v.size();
    }
  }
  job.slices.clear();  // the columns may go

  if (scratch.context == nullptr) return;  // not kept: the rows are read as before
  scratch.packed.resize(ZSTD_compressBound(raw.size()));
  const size_t size = ZSTD_compressCCtx(scratch.context, scratch.packed.data(), scratch.packed.size(), raw.data(),
                                        raw.size(), kLevel);
  if (ZSTD_isError(size)) return;
  // substr copies just the compressed bytes, and scratch.packed keeps its capacity for the next
  // chunk.
  keep_(job.chunk, scratch.packed.substr(0, size));
}

}  // namespace zorbel
