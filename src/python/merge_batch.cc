#include "python/merge_batch.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/write_record.h"
#include "python/to_engine.h"

namespace zorbel::py {

// Every row's record: its properties in name order and schema version 0,
// as the batch merges stage them. The chunk's records share one buffer,
// which saves an allocation per row for as long as the memtable holds them.
template <typename Row>
void encode_chunk(MergeChunk<Row>& chunk) {
  std::string scratch;
  std::string records;
  std::vector<size_t> ends;
  ends.reserve(chunk.rows.size());
  for (Row& row : chunk.rows) {
    row.end = sort_properties(chunk.properties, row.begin, row.end);
    auto encoded = encode_write_record_into(chunk.properties_of(row), 0, scratch);
    if (!encoded.ok()) {
      chunk.error = std::move(encoded).error();
      break;
    }
    records += scratch;
    ends.push_back(records.size());
  }
  if (records.capacity() > records.size() + records.size() / 8) records.shrink_to_fit();
  const Bytes shared(std::move(records));
  chunk.payloads.reserve(ends.size());
  size_t start = 0;
  for (size_t end : ends) {
    chunk.payloads.push_back(shared.slice(start, end - start));
    start = end;
  }
}

template void encode_chunk(MergeChunk<NodeRow>&);
template void encode_chunk(MergeChunk<EdgeRow>&);

template <typename Row>
MergeBatch<Row>::MergeBatch(ThreadPool& encoder, size_t expected_rows)
    : encoder_(encoder), expected_rows_(expected_rows) {
  chunks_.push_back(std::make_unique<MergeChunk<Row>>());
  chunks_.back()->rows.reserve(std::min(expected_rows, kChunkRows));
}

template <typename Row>
MergeBatch<Row>::~MergeBatch() {
  for (std::future<void>& f : encoding_) {
    if (f.valid()) f.wait();
  }
}

template <typename Row>
void MergeBatch<Row>::row_added() {
  ++rows_;
  MergeChunk<Row>& chunk = open_chunk();
  // Rows of one batch tend to be alike: size the chunk's list by its first
  // row, for the rows the list still holds (at most a chunk), within a bound.
  if (chunk.rows.size() == 1) {
    const size_t before = rows_ - 1;
    const size_t left = expected_rows_ > before ? expected_rows_ - before : 1;
    const size_t wanted = chunk.properties.size() * std::min(left, kChunkRows);
    chunk.properties.reserve(std::min(wanted, kMaxReservedItems));
  }
  if (chunk.rows.size() == kChunkRows) {
    seal();
    chunks_.push_back(std::make_unique<MergeChunk<Row>>());
    chunks_.back()->rows.reserve(kChunkRows);
  }
}

template <typename Row>
void MergeBatch<Row>::adopt(std::vector<std::unique_ptr<MergeChunk<Row>>> chunks, size_t rows) {
  if (chunks.empty()) return;
  // The open chunk, still empty, stays last. (When the push fails, nothing
  // has changed.)
  chunks.push_back(std::move(chunks_.back()));
  chunks_ = std::move(chunks);
  rows_ += rows;
}

template <typename Row>
void MergeBatch<Row>::seal() {
  MergeChunk<Row>* chunk = chunks_.back().get();
  encoding_.push_back(encoder_.submit([chunk] { encode_chunk(*chunk); }));
}

template <typename Row>
void MergeBatch<Row>::finish() {
  if (!open_chunk().rows.empty()) seal();
  for (std::future<void>& f : encoding_) f.wait();
  // A chunk whose encoder threw has fewer payloads than rows: its exception
  // ends the merge instead of a silently shorter batch.
  for (std::future<void>& f : encoding_) {
    if (f.valid()) f.get();
  }
}

template class MergeBatch<NodeRow>;
template class MergeBatch<EdgeRow>;

}  // namespace zorbel::py
