#include "python/merge_batch.h"

#include <string>
#include <utility>

#include "core/write_record.h"
#include "python/to_engine.h"

namespace zorbel::py {
namespace {

// Every row's record: its properties in name order and schema version 0,
// as the batch merges stage them. Stops at the first row that does not
// encode.
template <typename Row>
void encode_chunk(MergeChunk<Row>& chunk) {
  std::string scratch;
  chunk.payloads.reserve(chunk.rows.size());
  for (Row& row : chunk.rows) {
    row.end = sort_properties(chunk.properties, row.begin, row.end);
    auto encoded = encode_write_record_into(chunk.properties_of(row), 0, scratch);
    if (!encoded.ok()) {
      chunk.error = std::move(encoded).error();
      return;
    }
    chunk.payloads.push_back(Bytes::copy_of(scratch));
  }
}

}  // namespace

template <typename Row>
MergeBatch<Row>::MergeBatch(ThreadPool& encoder, size_t expected_rows) : encoder_(encoder) {
  chunks_.push_back(std::make_unique<MergeChunk<Row>>());
  chunks_.back()->rows.reserve(std::min(expected_rows, kChunkRows));
}

template <typename Row>
MergeBatch<Row>::~MergeBatch() {
  for (std::future<void>& f : encoding_) f.wait();
}

template <typename Row>
void MergeBatch<Row>::row_added() {
  ++rows_;
  MergeChunk<Row>& chunk = open_chunk();
  // Rows of one batch tend to be alike: size the chunk's list by its first.
  if (chunk.rows.size() == 1) chunk.properties.reserve(chunk.properties.size() * kChunkRows);
  if (chunk.rows.size() == kChunkRows) {
    seal();
    chunks_.push_back(std::make_unique<MergeChunk<Row>>());
    chunks_.back()->rows.reserve(kChunkRows);
  }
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
}

template class MergeBatch<NodeRow>;
template class MergeBatch<EdgeRow>;

}  // namespace zorbel::py
