#include "storage/sst/edges/stream_feed.h"

#include <arrow/api.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace zorbel {

void StreamFeed::start(Check check, std::shared_ptr<const void> owner) {
  std::lock_guard lock(mutex_);
  check_ = std::move(check);
  owner_ = std::move(owner);
}

void StreamFeed::push(std::shared_ptr<arrow::RecordBatch> batch) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    Batch& b = batches_.emplace_back();
    b.first = rows_;
    rows_ += static_cast<uint64_t>(batch->num_rows());
    b.batch = std::move(batch);
    // Waiters are woken once per kWakeRows rows, not per batch.
    wake = rows_ / kWakeRows != b.first / kWakeRows;
  }
  if (wake) grown_.notify_all();
}

void StreamFeed::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  grown_.notify_all();
}

StreamFeed::Batch& StreamFeed::batch(size_t i) {
  std::lock_guard lock(mutex_);
  return batches_[i];
}

const StreamFeed::Column& StreamFeed::checked(size_t i) {
  Batch& b = batch(i);
  std::call_once(b.once, [&] { b.column.emplace(check_(*b.batch)); });
  return *b.column;
}

std::optional<TextCursor> StreamFeed::rows(uint64_t begin, uint64_t end) {
  size_t from = 0, to = 0;
  {
    std::unique_lock lock(mutex_);
    // Rows short of a wake-up boundary come when the boundary or the close
    // does.
    grown_.wait(lock, [&] { return rows_ >= end || closed_; });
    if (rows_ < end) return std::nullopt;
    // The batches holding rows of [begin, end): from the last one starting
    // at or before `begin` to the last one starting before `end`.
    const auto starts_after = [&](uint64_t row) {
      return static_cast<size_t>(
          std::upper_bound(batches_.begin(), batches_.end(), row, [](uint64_t r, const Batch& b) { return r < b.first; }) -
          batches_.begin());
    };
    from = std::max<size_t>(starts_after(begin), 1) - 1;
    to = end > begin ? starts_after(end - 1) : from;
  }
  std::vector<std::shared_ptr<arrow::StringArray>> chunks;
  std::vector<uint64_t> starts;
  chunks.reserve(to - from);
  starts.reserve(to - from);
  for (size_t i = from; i < to; ++i) {
    const Column& column = checked(i);
    if (!column.ok()) return std::nullopt;
    starts.push_back(batch(i).first);
    chunks.push_back(*column);
  }
  return TextCursor(std::move(chunks), std::move(starts), end);
}

}  // namespace zorbel
