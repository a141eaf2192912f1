// StreamFeed: the record batches of one property stream, handed from the
// thread that reads the stream to threads that decode its rows while the
// rest is still being read. Each batch is checked once, by whichever side
// needs it first; the reading side still checks every batch and decides
// the stream's outcome as without a feed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <arrow/type_fwd.h>

#include "core/error.h"
#include "storage/sst/edges/reader.h"

namespace zorbel {

class StreamFeed {
 public:
  using Column = StorageResult<std::shared_ptr<arrow::StringArray>>;
  using Check = std::function<Column(const arrow::RecordBatch&)>;

  StreamFeed() = default;
  StreamFeed(const StreamFeed&) = delete;
  StreamFeed& operator=(const StreamFeed&) = delete;

  // The reading side. Before the first push: `check` gives a batch's
  // checked column, and `owner` is what the batches' memory comes from,
  // kept as long as the feed.
  void start(Check check, std::shared_ptr<const void> owner);
  // The next batch, its rows following those pushed before.
  void push(std::shared_ptr<arrow::RecordBatch> batch);
  // No batch follows; also after a failed read. Later pushes are dropped.
  void close();
  // The checked column of batch `i` of those pushed.
  const Column& checked(size_t i);

  // The decoding side: waits until the batches pushed hold the rows below
  // `end` or the feed is closed, then checks the batches holding rows of
  // [begin, end). Their rows, or nothing when the batches pushed do not
  // reach `end` or one of them fails its check (the reading side then
  // reports the stream's failure).
  std::optional<TextCursor> rows(uint64_t begin, uint64_t end);

 private:
  // Waiting readers are woken each time the rows pushed pass a multiple
  // of this.
  static constexpr uint64_t kWakeRows = 16384;

  struct Batch {
    uint64_t first = 0;
    std::shared_ptr<arrow::RecordBatch> batch;
    std::once_flag once;
    std::optional<Column> column;
  };
  Batch& batch(size_t i);

  // Declared first, so released after the batches that live in it.
  std::shared_ptr<const void> owner_;
  std::mutex mutex_;
  std::condition_variable grown_;
  std::deque<Batch> batches_;  // never shrinks, so entries stay in place
  uint64_t rows_ = 0;          // the rows of the batches pushed
  bool closed_ = false;
  Check check_;
};

}  // namespace zorbel
