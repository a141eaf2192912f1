// Packed row chunks of property streams. Where a stream is one compressed
// frame, a row far into it can only be reached by decompressing all that
// comes before it; a chunk of rows packed on its own comes back in one small
// decompression, and takes about the memory it takes stored.
//
// A chunk packs its rows as one buffer: the row count, the null count, the
// validity bits when there are nulls, one 32-bit length per row, then the
// texts back to back; compressed with zstd at a fast level.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arrow/type_fwd.h>

struct ZSTD_CCtx_s;
typedef struct ZSTD_CCtx_s ZSTD_CCtx;

#include "core/error.h"
#include "storage/sst/edges/reader.h"

namespace zorbel {

// The rows of a chunk packed by ChunkPacker, which start at row `first`, as
// an array of their own; Invariant when they do not unpack to `rows` rows.
StorageResult<PropertyRowChunk> unpack_row_chunk(std::string_view packed, uint64_t first, uint64_t rows);

// Packs the chunks of a stream's rows that it is handed whole, in order,
// one column at a time, on a few threads of its own while the stream is
// read: chunk c holds rows [c * chunk_rows, (c + 1) * chunk_rows) of the
// stream's `rows`. Each packed chunk goes to `keep`, from any thread. Rows
// of a chunk whose first rows it was not handed are passed over, and so are
// chunks that `wants` says are not wanted (already kept).
class ChunkPacker {
 public:
  using Keep = std::function<void(uint64_t chunk, std::string packed)>;
  using Wants = std::function<bool(uint64_t chunk)>;
  ChunkPacker(uint64_t chunk_rows, uint64_t rows, Keep keep, Wants wants);
  // Waits for the chunks handed over.
  ~ChunkPacker();
  ChunkPacker(const ChunkPacker&) = delete;
  ChunkPacker& operator=(const ChunkPacker&) = delete;

  // The rows [first, first + column->length()) of the stream, whose memory
  // `owners` keep alive (the packer holds them until it is gone).
  void add(uint64_t first, const std::shared_ptr<arrow::StringArray>& column,
           const std::vector<std::shared_ptr<const void>>& owners);

 private:
  // Rows [offset, offset + length) of a column.
  struct Slice {
    std::shared_ptr<arrow::StringArray> column;
    int64_t offset = 0;
    int64_t length = 0;
  };
  struct Job {
    uint64_t chunk = 0;
    std::vector<Slice> slices;
  };
  // What one packing thread reuses from chunk to chunk.
  struct Scratch {
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ZSTD_CCtx* context;
    std::string raw, packed;
  };
  // Hands the rows gathered as the next chunk over.
  void submit();
  void pack(Job job, Scratch& scratch);
  void work();

  static constexpr size_t kMaxWorkers = 3;
  static constexpr size_t kMaxQueued = 64;

  // First, so that it goes after every column it keeps alive.
  std::vector<std::shared_ptr<const void>> owners_;
  const uint64_t chunk_rows_;
  const uint64_t rows_;
  Keep keep_;
  Wants wants_;
  uint64_t next_row_ = 0;  // the row the next column must start at
  std::vector<Slice> pending_;
  uint64_t pending_rows_ = 0;  // from the first row of chunk pending_chunk_
  uint64_t pending_chunk_ = 0;
  bool gathering_ = false;  // pending_ holds a chunk from its first row

  std::mutex mutex_;
  std::condition_variable queued_;   // a job came, or the packer closes
  std::condition_variable drained_;  // a job was taken
  std::deque<Job> jobs_;
  bool closed_ = false;
  std::unique_ptr<Scratch> inline_scratch_;  // packing on the calling thread
  std::vector<std::thread> workers_;
};

}  // namespace zorbel
