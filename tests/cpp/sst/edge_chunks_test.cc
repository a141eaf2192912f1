// An edge file built in chunks (runs of whole keys for the fixed sections,
// runs of whole batches for the property streams) is the file built in one
// go, and a fault is reported as the one-go build reports it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "storage/sst/edges/writer.h"

namespace zorbel {
namespace {

// Owns the column data that the builders read. The entries in texts point into the strings of
// owned, so those strings must stay at their addresses for as long as the texts are used.
struct Columns {
  std::vector<EdgeId> keys, partners;
  std::vector<uint64_t> lsns;
  std::vector<uint8_t> tombstones;
  std::vector<std::string> owned;
  std::vector<std::vector<EdgeText>> texts;

  EdgeFileColumns view() const {
    return EdgeFileColumns::of(keys, partners, lsns, tombstones, texts);
  }
};

// `rows` records of skewed degree in (key, partner) order; some tombstones,
// some rows without a text.
Columns make_columns(size_t rows, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Columns c;
  // Reserving room for all rows prevents a reallocation, which would move the string objects and
  // leave texts pointing at short strings' old storage.
  c.owned.reserve(rows);
  c.texts.resize(2);
  EdgeId key{};
  while (c.keys.size() < rows) {
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    // About one key in eight draws a degree from 1 to 300 and the others from 1 to 3, so runs of
    // one key vary widely in length.
    const size_t degree = 1 + (rng() % 8 == 0 ? rng() % 300 : rng() % 3);
    std::vector<EdgeId> partners(degree);
    for (auto& p : partners) {
      for (auto& b : p) b = static_cast<uint8_t>(rng());
    }
    // Sorting brings equal partners together, since unique removes only neighbouring duplicates.
    std::sort(partners.begin(), partners.end());
    partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
    for (const EdgeId& p : partners) {
      if (c.keys.size() == rows) break;
      c.keys.push_back(key);
      c.partners.push_back(p);
      c.lsns.push_back(rng() % 100000);
      c.tombstones.push_back(rng() % 13 == 0 ? 1 : 0);
      c.owned.push_back("{\"w\":" + std::to_string(rng() % 1000) + "}");
      c.texts[0].push_back(rng() % 5 == 0 ? EdgeText{} : EdgeText::of(std::string_view(c.owned.back())));
      c.texts[1].push_back(rng() % 2 == 0 ? EdgeText{} : EdgeText::of(std::string_view(c.owned.back())));
    }
  }
  // Keys in order, partners in order within a key.
  std::vector<size_t> order(rows);
  // Sorts row numbers instead of rows, so that one permutation can be applied to every column and
  // each record stays together.
  for (size_t i = 0; i < rows; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::tie(c.keys[a], c.partners[a]) < std::tie(c.keys[b], c.partners[b]);
  });
  Columns sorted = c;
  for (size_t j = 0; j < rows; ++j) {
    const size_t i = order[j];
    sorted.keys[j] = c.keys[i];
    sorted.partners[j] = c.partners[i];
    sorted.lsns[j] = c.lsns[i];
    sorted.tombstones[j] = c.tombstones[i];
    sorted.texts[0][j] = c.texts[0][i];
    sorted.texts[1][j] = c.texts[1][i];
  }
  // Moving the vector hands over its buffer, so the strings keep their addresses. The copies made
  // with sorted would be different strings from those the texts refer to.
  sorted.owned = std::move(c.owned);  // the texts point into these strings
  return sorted;
}

// Both builds use this shape, so a difference between their files comes from the chunking.
const EdgeFileShape kShape{"A", "B", {"w"}};

StorageResult<EdgeSstSummary> in_chunks(const EdgeFileColumns& columns, size_t index_rows, size_t stream_rows) {
  // Counted over the whole file, because the split limit given to each chunk derives from it; a
  // count per chunk could give chunks different limits.
  const uint64_t distinct = edge_file_distinct_keys(columns);
  const std::vector<size_t> starts = edge_index_chunk_starts(columns, index_rows);
  std::vector<StorageResult<EdgeIndexChunk>> chunks;
  for (size_t k = 0; k < starts.size(); ++k) {
    // A chunk ends where the next one starts, and the last ends at the row count.
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : columns.size();
    // Results are collected without a check, so a failed chunk reaches the join together with the
    // others.
    chunks.push_back(build_edge_index_chunk(columns, starts[k], end, edge_split_limit(distinct)));
  }
  ZORBEL_ASSIGN_OR_RETURN(EdgeIndexSections index, join_edge_index(columns, starts, std::move(chunks), distinct));
  const std::vector<std::string> names = edge_stream_names(kShape);
  std::vector<std::optional<std::string>> streams;
  for (size_t s = 0; s < names.size(); ++s) {
    std::vector<EdgeStreamChunk> parts;
    // The second condition lets an empty file still encode one empty part per stream. With 5000
    // rows and 2048 per part, the parts are 0 to 2048, 2048 to 4096 and 4096 to 5000.
    for (size_t begin = 0; begin < columns.size() || begin == 0; begin += stream_rows) {
      ZORBEL_ASSIGN_OR_RETURN(EdgeStreamChunk part, encode_edge_stream_chunk(names[s], columns, s, begin,
                                                                            std::min(columns.size(), begin + stream_rows)));
      parts.push_back(std::move(part));
      if (columns.size() == 0) break;
    }
    ZORBEL_ASSIGN_OR_RETURN(std::optional<std::string> body, join_edge_stream(names[s], std::move(parts)));
    // A stream without a body keeps its empty place, so positions in streams go on matching those
    // in names.
    streams.push_back(std::move(body));
  }
  return assemble_edge_file("E", kShape, false, std::move(index), std::move(streams));
}

// The reference build: the same assembly step as the chunked one, but each section and stream is
// made by a single call over all rows.
StorageResult<EdgeSstSummary> in_one_go(const EdgeFileColumns& columns) {
  ZORBEL_ASSIGN_OR_RETURN(EdgeIndexSections index, build_edge_index_sections(columns));
  const std::vector<std::string> names = edge_stream_names(kShape);
  std::vector<std::optional<std::string>> streams;
  for (size_t s = 0; s < names.size(); ++s) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<std::string> body, build_edge_property_stream(names[s], columns, s));
    streams.push_back(std::move(body));
  }
  return assemble_edge_file("E", kShape, false, std::move(index), std::move(streams));
}

TEST(EdgeChunks, ChunkedFileEqualsTheFileBuiltInOneGo) {
  struct Case {
    size_t rows, index_rows, stream_rows;
  };
  // The cases cover no rows, one row, the smallest index chunks and an index chunk size above the
  // row count. Stream sizes are multiples of 1024, and as 5000 is not, the last part is short.
  for (const Case c : {Case{0, 1, 1024}, Case{1, 1, 1024}, Case{5000, 1, 1024}, Case{5000, 7, 2048},
                       Case{5000, 999, 3072}, Case{5000, 100000, 1024}}) {
    SCOPED_TRACE(std::to_string(c.rows) + " " + std::to_string(c.index_rows) + " " + std::to_string(c.stream_rows));
    const Columns cols = make_columns(c.rows, c.rows + c.index_rows);
    auto whole = in_one_go(cols.view());
    ASSERT_TRUE(whole.ok());
    auto chunked = in_chunks(cols.view(), c.index_rows, c.stream_rows);
    ASSERT_TRUE(chunked.ok());
    // Comparing inside EXPECT_TRUE keeps a failure from printing both files' bytes.
    EXPECT_TRUE(chunked->bytes.view() == whole->bytes.view());
    EXPECT_EQ(chunked->degree_histogram, whole->degree_histogram);
    EXPECT_EQ(chunked->bloom.has_value(), whole->bloom.has_value());
  }
}

TEST(EdgeChunks, FaultsAreReportedAsInOneGo) {
  Columns cols = make_columns(3000, 3);
  // Keys out of order where a chunk starts, and partners out of order
  // inside a later chunk.
  const std::vector<size_t> starts = edge_index_chunk_starts(cols.view(), 500);
  // Guarantees that the starts used below exist and that the chunk beginning at starts[2] is not
  // the last.
  ASSERT_GT(starts.size(), 3u);
  // Chunks hold whole keys, so these neighbouring rows have different keys and swapping them
  // breaks the order across the boundary.
  std::swap(cols.keys[starts[1]], cols.keys[starts[1] - 1]);
  // The same seed yields the same rows, so the starts found before the swap fit this copy too.
  Columns partners = make_columns(3000, 3);
  std::swap(partners.partners[starts[2] + 1], partners.partners[starts[2]]);
  for (const Columns* c : {&cols, &partners}) {
    auto whole = in_one_go(c->view());
    auto chunked = in_chunks(c->view(), 500, 1024);
    // Also confirms that each swap really produced a fault, without which comparing the messages
    // would mean nothing.
    ASSERT_FALSE(whole.ok());
    ASSERT_FALSE(chunked.ok());
    EXPECT_EQ(chunked.error().to_string(), whole.error().to_string());
  }
}

}  // namespace
}  // namespace zorbel
