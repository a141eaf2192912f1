// The converted rows of one batch merge, and the encoding of their write
// records while conversion goes on.
//
// Rows are converted on the calling thread with the interpreter lock held,
// a chunk at a time. Each full chunk goes to the Client's encoder threads,
// which sort each row's properties and write the JSON of its write record
// while later chunks convert; staging then only takes lsns and appends. The
// encoders touch no Python object: they read the converted values of chunks
// that the calling thread no longer changes.
#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/session/thread_pool.h"

namespace zorbel::py {

// A converted row; its properties are the items [begin, end) of its chunk's
// flat property list, in the dict's order until the encoder sorts them.
struct NodeRow {
  NodeId id;
  size_t begin = 0;
  size_t end = 0;
};

struct EdgeRow {
  NodeId src;
  NodeId dst;
  size_t begin = 0;
  size_t end = 0;
};

template <typename Row>
struct MergeChunk {
  std::vector<Row> rows;
  std::vector<PropertyItem> properties;
  // Set by the encoder: the write-record JSON of rows [0, payloads.size());
  // when `error` is set, the next row's record did not encode (and no later
  // row was encoded).
  std::vector<Bytes> payloads;
  std::optional<StorageError> error;

  PropertyList properties_of(const Row& row) const {
    return PropertyList(properties).subspan(row.begin, row.end - row.begin);
  }
};

template <typename Row>
class MergeBatch {
 public:
  static constexpr size_t kChunkRows = 256;
  // The most property items a chunk's list is sized for before it fills.
  static constexpr size_t kMaxReservedItems = size_t{1} << 16;

  // `expected_rows` sizes the first chunk's lists.
  MergeBatch(ThreadPool& encoder, size_t expected_rows);
  // Waits for the encoder: it may still be reading a chunk.
  ~MergeBatch();
  MergeBatch(const MergeBatch&) = delete;
  MergeBatch& operator=(const MergeBatch&) = delete;

  // The chunk the next row is converted into.
  MergeChunk<Row>& open_chunk() { return *chunks_.back(); }
  // Called after each converted row: a full chunk goes to the encoder.
  void row_added();
  // Takes `chunks`, already encoded and holding `rows` rows in all, as the
  // batch's first rows; only before any row was added.
  void adopt(std::vector<std::unique_ptr<MergeChunk<Row>>> chunks, size_t rows);
  // Hands the last chunk to the encoder and waits until every chunk is
  // encoded; an exception of an encoder (out of memory) is thrown here.
  // Call without the interpreter lock.
  void finish();

  size_t size() const { return rows_; }
  ThreadPool& encoder() const { return encoder_; }
  const std::vector<std::unique_ptr<MergeChunk<Row>>>& chunks() const { return chunks_; }

 private:
  void seal();

  ThreadPool& encoder_;
  const size_t expected_rows_;
  std::vector<std::unique_ptr<MergeChunk<Row>>> chunks_;
  std::vector<std::future<void>> encoding_;
  size_t rows_ = 0;
};

// Sorts each row's properties by name and writes the write records of the
// chunk's rows, as the encoder threads do; stops at the first row whose
// record does not encode (`error`).
template <typename Row>
void encode_chunk(MergeChunk<Row>& chunk);

extern template class MergeBatch<NodeRow>;
extern template class MergeBatch<EdgeRow>;

}  // namespace zorbel::py
