// Edge file reader: random round trips and every refusal of a crafted file.
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/api.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>

#include "edge_file_test_util.h"
#include "storage/sst/edges/encoding.h"
#include "storage/temp_dir.h"

namespace zorbel {
namespace {

using namespace zorbel::testing;
using edges::SectionKind;

// A file's shape together with the rows to write into it. Slot 0 of a record's declared_values
// belongs to "since" and slot 1 to "w", the order in which the shape names them.
struct Generated {
  EdgeFileShape shape{"User", "Post", {"since", "w"}};
  std::vector<EdgeSstRecord> records;
};

// Sorted random records: a mix of keys with one and many partners, partners
// with small high parts (split blocks) and random ones (dense blocks),
// tombstones and sparse properties.
Generated generate(uint64_t seed, size_t keys) {
  // A fixed seed makes a failing run repeatable with the same build. C++ leaves the order of
  // evaluating the arguments in make_id(rng(), rng()) open, so another compiler may produce
  // different ids from the same seed.
  std::mt19937_64 rng(seed);
  Generated g;
  // The nested maps do the sorting, by key and then by partner, and they merge repeated pairs, so
  // the records come out in strict (key, partner) order. The int value carries nothing.
  std::map<EdgeId, std::map<EdgeId, int>> edges;
  // Counts distinct keys, so a key drawn twice does not shorten the result. The degree is at least
  // 1, so each pass stores its key.
  while (edges.size() < keys) {
    EdgeId key = make_id(rng(), rng());
    // About one key in four gets 1 to 300 partners and the others get 1 to 3, which puts long and
    // short blocks side by side in one file.
    const size_t degree = rng() % 4 == 0 ? 1 + rng() % 300 : 1 + rng() % 3;
    const bool small = rng() % 2 == 0;
    // The choice between small and random high parts is made once per key, so a block's partners
    // are all of one sort. The degree is an upper bound, since a repeated partner lands on the
    // same map entry.
    for (size_t j = 0; j < degree; ++j) edges[key][small ? make_id(rng() % 5000, rng()) : make_id(rng(), rng())] = 0;
  }
  for (const auto& [key, partners] : edges) {
    for (const auto& [partner, unused] : partners) {
      EdgeSstRecord r = rec(key, partner, rng() % 100000, rng() % 7 == 0);
      // Both slots must exist before the draws below index them. A slot that no draw fills stays
      // without a value and is expected back as a missing row.
      r.declared_values.resize(2);
      if (rng() % 3 == 0) r.declared_values[0] = std::to_string(rng() % 3000);
      if (rng() % 5 == 0) r.declared_values[1] = "{\"$date\":" + std::to_string(rng() % 100) + "}";
      if (rng() % 4 == 0) r.overflow_json = "{\"x\":\"" + std::string(rng() % 20, 'z') + "\"}";
      g.records.push_back(std::move(r));
    }
  }
  return g;
}

// Writes random records, reads them back through each access path and compares with the input:
// counters, the full edge decode, lookups by key, and property rows by edge index.
TEST(EdgeSstReader, RandomRoundTrips) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    // Files grow from 150 keys to 900, and the even seeds are written as inverse files, so both
    // directions go through the same checks.
    const Generated g = generate(seed, seed * 150);
    const bool inverse = seed % 2 == 0;
    auto w = write_edge_sst("WROTE", g.shape, g.records, inverse);
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    auto opened = EdgeSstReader::open(w->bytes);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    const EdgeSstReader& r = *opened;
    EXPECT_EQ(r.inverse(), inverse);
    EXPECT_EQ(r.edge_count(), g.records.size());
    EXPECT_EQ(r.min_key(), g.records.front().key);
    EXPECT_EQ(r.max_key(), g.records.back().key);
    EXPECT_EQ(r.edge_type_digest(), edges::name_digest("WROTE"));

    auto decoded = r.decode_edges();
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    ASSERT_EQ(decoded->size(), g.records.size());
    // The starting values are the opposite extremes, so the first record replaces both. These
    // totals come from the input alone and do not lean on anything the writer reported.
    uint64_t tombstones = 0, min_lsn = UINT64_MAX, max_lsn = 0;
    for (size_t i = 0; i < g.records.size(); ++i) {
      const auto& in = g.records[i];
      ASSERT_EQ((*decoded)[i], (EdgeEntry{in.key, in.partner, in.lsn, in.tombstone})) << "edge " << i;
      tombstones += in.tombstone;
      min_lsn = std::min(min_lsn, in.lsn);
      max_lsn = std::max(max_lsn, in.lsn);
    }
    EXPECT_EQ(w->tombstone_count, tombstones);
    EXPECT_EQ(r.min_lsn(), min_lsn);
    EXPECT_EQ(r.max_lsn(), max_lsn);
    // The flag must agree in both directions: set when at least one tombstone was written, clear
    // when there was none.
    EXPECT_EQ((r.flags() & edges::kFlagTombstones) != 0, tombstones > 0);

    // partners() of every key agrees with the records and their edge index.
    for (size_t i = 0; i < g.records.size();) {
      // Finds the run of records sharing one key. The records are sorted, so a key's edges are
      // contiguous and [i, end) is its whole partner list.
      size_t end = i;
      while (end < g.records.size() && g.records[end].key == g.records[i].key) ++end;
      auto p = r.partners(g.records[i].key);
      ASSERT_TRUE(p.ok()) << p.error().to_string();
      ASSERT_TRUE(p->has_value());
      // A key's first edge index is the number of edges stored before it. That index is also the
      // row number in the lsns and property streams, so an error here would pair partners with
      // another key's values.
      ASSERT_EQ((*p)->first_edge_index, i);
      ASSERT_EQ((*p)->partners.size(), end - i);
      for (size_t j = i; j < end; ++j) {
        EXPECT_EQ((*p)->partners[j - i], g.records[j].partner);
        EXPECT_EQ((*p)->lsns[j - i], g.records[j].lsn);
        EXPECT_EQ((*p)->tombstones[j - i], g.records[j].tombstone);
      }
      // Jumps to the next key, so each key is looked up once and not once per edge.
      i = end;
    }
    EdgeId absent = g.records.front().key;
    // Flipping the lowest bit gives an id that differs from the first key in its last bit alone,
    // so a lookup that compares fewer than 16 bytes would wrongly find it.
    absent[15] ^= 1;
    auto miss = r.partners(absent);
    ASSERT_TRUE(miss.ok());
    if (absent != g.records[1].key) {
      EXPECT_FALSE(miss->has_value());
    }

    // Four names are asked for and three streams are expected: a name the file does not hold is
    // left out of the answer and is not an error.
    std::vector<std::string> names = {"__overflow_json", "since", "w", "missing"};
    auto streams = r.property_streams(names);
    ASSERT_TRUE(streams.ok()) << streams.error().to_string();
    ASSERT_EQ(streams->size(), 3u);
    // Rows are matched by edge index, and a record without a value must come back as a missing
    // value, not as an empty string.
    for (size_t i = 0; i < g.records.size(); ++i) {
      EXPECT_EQ((*streams)[0].second[i], g.records[i].overflow_json);
      EXPECT_EQ((*streams)[1].second[i], g.records[i].declared_values[0]);
      EXPECT_EQ((*streams)[2].second[i], g.records[i].declared_values[1]);
    }
  }
}

// The body of a property stream, decompressed as one zstd stream by a
// standard decoder (which passes over the frame index), is a plain Arrow IPC
// stream: the bytes Arrow's own stream writer makes of the rows, in batches
// of 1024.
TEST(EdgeSstReader, PyarrowReadsDecompressedPropertyStream) {
  // 1025 rows are one more than a batch holds, so the stream needs a second batch of a single row,
  // which tests the boundary.
  std::vector<EdgeSstRecord> recs;
  for (uint64_t j = 0; j < 1025; ++j) {
    auto r = rec(make_id(1), make_id(0, j));
    // Odd rows stay null. Row 1024 is even, so the lone row of the second batch holds a value that
    // the script below can check.
    if (j % 2 == 0) r.overflow_json = "{\"j\":" + std::to_string(j) + "}";
    recs.push_back(r);
  }
  auto w = write_edge_sst("T", EdgeFileShape{}, recs, false);
  ASSERT_TRUE(w.ok());
  auto c = CraftedFile::from(w->bytes.to_string());
  auto* s = c.find(SectionKind::PropertyStream, "__overflow_json");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->entry.codec, 1);
  const std::string ipc = zstd_stream_decompress(s->body);
  ASSERT_FALSE(ipc.empty());

  auto schema = arrow::schema({arrow::field("__overflow_json", arrow::utf8(), true)});
  auto options = arrow::ipc::IpcWriteOptions::Defaults();
  // The comparison is byte for byte, so the metadata version and the padding must match what the
  // edge writer uses. Another alignment would change the bytes although the rows were the same.
  options.metadata_version = arrow::ipc::MetadataVersion::V5;
  options.alignment = 64;
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto writer = arrow::ipc::MakeStreamWriter(sink, schema, options).ValueOrDie();
  // Runs twice, for rows 0 to 1023 and for row 1024; the min() in the inner loop cuts the last
  // batch short.
  for (size_t first = 0; first < recs.size(); first += 1024) {
    arrow::StringBuilder b;
    for (size_t j = first; j < std::min(recs.size(), first + 1024); ++j) {
      ASSERT_TRUE((recs[j].overflow_json ? b.Append(*recs[j].overflow_json) : b.AppendNull()).ok());
    }
    std::shared_ptr<arrow::Array> column;
    ASSERT_TRUE(b.Finish(&column).ok());
    ASSERT_TRUE(writer->WriteRecordBatch(*arrow::RecordBatch::Make(schema, column->length(), {column})).ok());
  }
  // Closing writes the end-of-stream marker. Without it the expected bytes would be shorter than
  // the stored stream.
  ASSERT_TRUE(writer->Close().ok());
  EXPECT_EQ(ipc, sink->Finish().ValueOrDie()->ToString());
  // A one-shot decode of the whole body gives the same bytes.
  std::string one_shot(2 * ipc.size(), '\0');
  // ZSTD_decompress goes through concatenated frames and passes over skippable ones, so one call
  // covers the body. The buffer has twice the expected size, so moderately longer output shows up
  // as a mismatch below and not as a decode error.
  const size_t got = ZSTD_decompress(one_shot.data(), one_shot.size(), s->body.data(), s->body.size());
  ASSERT_FALSE(ZSTD_isError(got)) << ZSTD_getErrorName(got);
  one_shot.resize(got);
  EXPECT_EQ(one_shot, ipc);

  auto reader = arrow::ipc::RecordBatchStreamReader::Open(
                    std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(ipc)))
                    .ValueOrDie();
  std::vector<int64_t> batch_rows;
  std::shared_ptr<arrow::RecordBatch> batch;
  while (reader->ReadNext(&batch).ok() && batch) batch_rows.push_back(batch->num_rows());
  EXPECT_EQ(batch_rows, (std::vector<int64_t>{1024, 1}));

  // A directory of its own, so runs side by side do not share the files.
  const zorbel::testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.sub("edge_stream.arrows.zst");
  // The temporary ofstream is destroyed at the end of the statement, which flushes and closes the
  // file before the Python process opens it.
  std::ofstream(path, std::ios::binary) << s->body;
  // The stored body, read by Arrow's own zstd stream decoder.
  const std::string script =
      "import pyarrow as pa, sys\n"
      "t = pa.ipc.open_stream(pa.input_stream(sys.argv[1], compression='zstd')).read_all()\n"
      "assert t.schema.names == ['__overflow_json'], t.schema\n"
      "assert t.schema.field(0).type == pa.string() and t.schema.field(0).nullable\n"
      "v = t.column(0).to_pylist()\n"
      "assert len(v) == 1025 and v[0] == '{\"j\":0}' and v[1] is None and v[1024] == '{\"j\":1024}', v[:3]\n"
      "assert t.schema.metadata is None\n";
  const std::string script_path = dir.sub("edge_stream_check.py");
  std::ofstream(script_path) << script;
  const std::string cmd = std::string(ZORBEL_PYTHON_EXECUTABLE) + " " + script_path + " " + path;
  // A failed assert or a missing pyarrow makes the interpreter exit with a non-zero status, which
  // is all this line sees; the reason is in the process's own output.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The bytes of a file in memory, read by ranges; counts the reads.
struct MemoryRanges final : EdgeFileSource {
  explicit MemoryRanges(std::string file) : file(std::move(file)) {}
  StorageResult<Bytes> read(uint64_t offset, uint64_t length) const override {
    // The interface makes read() const, so the counter has to be mutable. It is a plain int, so
    // the source is meant for one thread at a time.
    ++reads;
    // substr() shortens a range that runs past the end and throws when the offset itself lies past
    // it, so a short answer is possible while a wild offset ends the test.
    return Bytes(file.substr(offset, length));
  }
  std::string file;
  mutable int reads = 0;
};

// Each frame of a stream read alone holds the rows a whole read gives; a
// reader opened by ranges reads the same frames and partners, while a file
// written before frames and edge starts is not opened by ranges.
TEST(EdgeSstReader, FramesAndRangesGiveTheWholeReadsRows) {
  std::vector<EdgeSstRecord> recs;
  // With nine edges to a key, 5000 edges make keys 0 to 555, and key 555 gets the remaining 5
  // (5000 - 555 * 9). The lsns run from 1, and each thirteenth edge is a tombstone.
  for (uint64_t j = 0; j < 5000; ++j) {
    auto r = rec(make_id(j / 9), make_id(0, j), j + 1, j % 13 == 0);
    // Each fourth row is null. The two bytes \xc3\xa9 are one UTF-8 character, so byte lengths and
    // character counts differ in the stored values.
    if (j % 4 != 0) r.overflow_json = "{\"n\":\"\xc3\xa9" + std::to_string(j) + "\"}";
    recs.push_back(r);
  }
  const std::string file = write_edge_sst("T", EdgeFileShape{}, recs, false)->bytes.to_string();
  auto opened = EdgeSstReader::open(Bytes(file));
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  const DecodedPropertyStream rows = **opened->property_stream("__overflow_json");
  auto source = std::make_shared<MemoryRanges>(file);
  // A source has no notion of its own size, so the caller passes it. The answer has three
  // outcomes: an error, no value when the file cannot be served by ranges, or a reader.
  auto ranged = EdgeSstReader::open_by_ranges(source, file.size());
  ASSERT_TRUE(ranged.ok()) << ranged.error().to_string();
  ASSERT_TRUE(ranged->has_value());
  EXPECT_EQ(source->reads, 3);  // header, footer, the stream's index; no fence
  // The same checks run on the reader holding the whole file and on the one that fetches ranges,
  // both against the rows and partners of the whole read.
  for (const EdgeSstReader* r : {&*opened, &**ranged}) {
    const edges::StreamFrames* frames = r->stream_frames("__overflow_json");
    ASSERT_NE(frames, nullptr);
    // At 1024 rows a batch, 5000 rows need five frames: four full ones and a last one of 904.
    ASSERT_EQ(frames->count(), 5u);
    for (size_t f = 0; f < frames->count(); ++f) {
      auto chunk = r->property_frame("__overflow_json", f);
      ASSERT_TRUE(chunk.ok()) << chunk.error().to_string();
      ASSERT_EQ(chunk->first, frames->rows[f]);
      // The rows table holds each frame's first row followed by the end of the last frame, so a
      // frame's length is the difference of two neighbours and rows[f + 1] exists for the last
      // frame too.
      ASSERT_EQ(static_cast<uint64_t>(chunk->rows->length()), frames->rows[f + 1] - frames->rows[f]);
      for (int64_t i = 0; i < chunk->rows->length(); ++i) {
        // Positions in a chunk are local to its frame; adding chunk->first turns them into edge
        // indexes of the whole file.
        const auto& want = rows[chunk->first + static_cast<uint64_t>(i)];
        ASSERT_EQ(chunk->rows->IsNull(i), !want.has_value());
        if (want) {
          ASSERT_EQ(chunk->rows->GetView(i), *want);
        }
      }
    }
    // Frames are numbered 0 to 4, so 5 is the first number past the end and must give an error,
    // not an empty chunk.
    EXPECT_FALSE(r->property_frame("__overflow_json", 5).ok());
    // The first key, an inner one and the last. Key 555 has 5 edges where the others have 9, so it
    // tests a block that ends with the section.
    for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{555}}) {
      SCOPED_TRACE(k);
      const auto got = **r->partners(make_id(k));
      const auto want = **opened->partners(make_id(k));
      EXPECT_EQ(got.partners, want.partners);
      EXPECT_EQ(got.lsns, want.lsns);
      EXPECT_EQ(got.tombstones, want.tombstones);
      EXPECT_EQ(got.first_edge_index, want.first_edge_index);
    }
  }
  // 556 is the first id above the largest key; it is an ordinary miss, answered with no value and
  // not with an error.
  EXPECT_FALSE((*ranged)->partners(make_id(556))->has_value());
  EXPECT_FALSE((*ranged)->decode_edges().ok());  // holds no section

  const std::string older = legacy_edge_file(file);
  // An older layout is reported as success without a reader, so a caller can tell it from a
  // damaged file and fall back to opening the whole file, which the last check below shows still
  // works.
  auto legacy = EdgeSstReader::open_by_ranges(std::make_shared<MemoryRanges>(older), older.size());
  ASSERT_TRUE(legacy.ok()) << legacy.error().to_string();
  EXPECT_FALSE(legacy->has_value());
  EXPECT_EQ(EdgeSstReader::open(Bytes(older))->stream_frames("__overflow_json"), nullptr);
}

// Many keys looked up at once answer what each looked up alone answers, on
// a reader by ranges with and without the degrees counted at open and on an
// opened one, in the order asked (absent keys, keys outside the file's and
// repeated ones included), with fewer reads than one lookup per key.
TEST(EdgeSstReader, PartnersOfManyKeysAnswerAsOneByOne) {
  std::vector<EdgeSstRecord> recs;
  const uint64_t keys = edges::kFenceThreshold + 1000;  // a fence index
  for (uint64_t k = 0; k < keys; ++k) {
    // Key number k has id 2k + 1 and k % 3 + 1 edges, so degrees cycle through 1, 2, 3 and even
    // ids are absent. Appending in this order keeps the records sorted by key and partner.
    for (uint64_t j = 0; j <= k % 3; ++j) recs.push_back(rec(make_id(2 * k + 1), make_id(0, 7 * k + j), k + j, (k + j) % 5 == 0));
  }
  const std::string file = write_edge_sst("T", EdgeFileShape{}, recs, false)->bytes.to_string();
  auto opened = EdgeSstReader::open(Bytes(file));
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto source = std::make_shared<MemoryRanges>(file);
  auto ranged = EdgeSstReader::open_by_ranges(source, file.size());
  ASSERT_TRUE(ranged.ok()) << ranged.error().to_string();
  ASSERT_TRUE(ranged->has_value());
  auto copied_source = std::make_shared<MemoryRanges>(file);
  // Builds a ranged reader from one already opened, with a source of its own so that its reads are
  // counted apart from those of the other reader.
  const EdgeSstReader copied = EdgeSstReader::by_ranges(*opened, copied_source);

  std::vector<EdgeId> asked;
  // The odd step of 97 switches parity each time: 1 is held, 98 is absent, 195 is held, and so on,
  // so hits and misses alternate across the whole key range.
  for (uint64_t k = 1; k < 2 * keys; k += 97) asked.push_back(make_id(k));  // odd: held; even: absent
  asked.push_back(make_id(0));             // below the first key
  asked.push_back(make_id(2 * keys + 5));  // past the last
  asked.push_back(make_id(2 * 700 + 1));   // out of order, and asked twice
  asked.push_back(make_id(2 * 700 + 1));
  using Reader = std::pair<const EdgeSstReader*, const MemoryRanges*>;
  // The reader that holds the whole file has no source, so its counter is null and only its
  // answers are checked.
  for (auto [reader, counted] : {Reader{&**ranged, source.get()}, Reader{&copied, copied_source.get()},
                                 Reader{&*opened, nullptr}}) {
    // Opening by ranges has already added to the counter, so the reads of this call are measured
    // as a difference.
    const int before = counted ? counted->reads : 0;
    auto many = reader->partners_of(asked);
    ASSERT_TRUE(many.ok()) << many.error().to_string();
    ASSERT_EQ(many->size(), asked.size());
    if (counted) {
      EXPECT_LT(counted->reads - before, static_cast<int>(asked.size()));
    }
    for (size_t i = 0; i < asked.size(); ++i) {
      SCOPED_TRACE(i);
      // The expected answer comes from the single lookup on the opened reader. Answer i belongs to
      // question i, so the unsorted and repeated ids at the end also check that results are put
      // back in the order asked.
      const auto want = *opened->partners(asked[i]);
      const auto& got = (*many)[i];
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!want) continue;
      EXPECT_EQ(got->partners, want->partners);
      EXPECT_EQ(got->lsns, want->lsns);
      EXPECT_EQ(got->tombstones, want->tombstones);
      EXPECT_EQ(got->first_edge_index, want->first_edge_index);
    }
  }
  // An empty question is valid and gives an empty answer, not an error.
  auto none = (*ranged)->partners_of({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// A small valid file: two keys (degrees 2 and 1), one tombstone, one stream.
std::string base_file() {
  // The sizes behind many cases below: two 16-byte keys fill 64 to 96, three 3-byte offsets (0,
  // 20, 31) fill 96 to 105, and the partner blocks start at 105. The first block takes 1 + 1 + 2 *
  // (1 + 8) = 20 bytes, the second 11.
  std::vector<EdgeSstRecord> recs = {rec(make_id(1), make_id(0, 1), 5), rec(make_id(1), make_id(0, 2), 6, true),
                                     rec(make_id(3), make_id(0, 3), 7)};
  for (auto& r : recs) r.overflow_json = "{}";
  return write_edge_sst("T", EdgeFileShape{}, recs, false)->bytes.to_string();
}

struct ErrorCase {
  const char* name;
  // A function and not the bytes themselves, so a file is built when its case runs and can be
  // built a second time for another reader.
  std::function<std::string()> file;
  StorageError::Kind kind;
  std::string message;  // exact detail, or a prefix when it ends in "..."
};

void expect_error(const ErrorCase& c, const StorageError& e) {
  EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.to_string();
  // Errors that are not Corrupted are read as InvariantV, so a case can expect only these two
  // kinds.
  std::string text = e.kind() == StorageError::Kind::Corrupted ? e.as<StorageError::CorruptedV>()->detail
                                                                : e.as<StorageError::InvariantV>()->message;
  if (e.kind() == StorageError::Kind::Corrupted) {
    EXPECT_EQ(e.as<StorageError::CorruptedV>()->path, "<edges>");
  }
  // Strips the three dots and compares the rest as a prefix, for messages that go on with text
  // from a library or with numbers that depend on the layout.
  if (c.message.ends_with("...")) {
    EXPECT_TRUE(text.starts_with(c.message.substr(0, c.message.size() - 3))) << c.name << ": " << text;
  } else {
    EXPECT_EQ(text, c.message) << c.name;
  }
}

// The error of a call expected to fail; a success shows up as a mismatch.
template <typename R>
StorageError error_of(const R& r) {
  // Turning a success into an error with its own text lets expect_error() report the mismatch
  // under the case's name, without asking a successful result for its error.
  return r.ok() ? StorageError::invariant("<the call succeeded>") : r.error();
}

// Each call builds a new copy, so a case may change its file without affecting the others.
CraftedFile crafted() { return CraftedFile::from(base_file()); }

TEST(EdgeSstReader, OpenRefusals) {
  using K = StorageError::Kind;
  const std::string good = base_file();
  const uint64_t len = good.size();
  // Overwrites bytes in place and keeps the length. The footer checksum covers just the table and
  // tail, so header edits need no new hash. A literal passed without a length ends at its first
  // NUL: the 65535 patch writes two bytes over a footer_len whose upper two are already zero,
  // while the patch to 19 passes all four.
  auto patched = [&](size_t pos, std::string bytes) {
    std::string f = good;
    f.replace(pos, bytes.size(), bytes);
    return f;
  };
  // The expected text tells which check fired, so each file has to pass the checks made before its
  // own. That is why cases that add or remove a section also adjust section_count, and why build()
  // renews the checksums.
  const std::vector<ErrorCase> cases = {
      {"63 bytes", [&] { return good.substr(0, 63); }, K::Corrupted, "edge SST header truncated (63 bytes)"},
      {"header magic", [&] { return patched(6, "X"); }, K::Corrupted, "edge SST header magic mismatch"},
      {"major", [&] { return patched(8, "\x02"); }, K::Corrupted, "unsupported edge SST format_major=2"},
      {"header size", [&] { return patched(10, "\x41"); }, K::Corrupted, "edge SST header_size=65 != 64"},
      {"flags 16", [&] { return patched(12, "\x10"); }, K::Corrupted,
       "edge SST sets unknown reserved flag bits in 0x00000010"},
      {"header only", [&] { return good.substr(0, 64); }, K::Corrupted, "edge SST footer magic mismatch"},
      {"footer_len too big", [&] { return patched(len - 12, "\xff\xff\x00\x00"); }, K::Corrupted,
       "footer_len 65535 exceeds file size " + std::to_string(len)},
      {"footer_len 19", [&] { return patched(len - 12, std::string("\x13\0\0\0", 4)); }, K::Corrupted,
       "footer body too small to contain the fixed tail"},
      {"footer checksum", [&] { return patched(len - 30, "\x77"); }, K::Corrupted, "edge SST footer xxhash mismatch"},
      {"tail too small",
       [&] {
         // A consistent 10-byte footer body: too small for the tail.
         std::string f = good.substr(0, len - 20);
         // The last 10 bytes already in f serve as the footer body, so the checksum matches and
         // the length is 10 + 20 = 30. What is left to refuse is the size.
         std::string body = f.substr(f.size() - 10);
         sst::append_u64(f, xxh3_64(body));
         sst::append_u32(f, 30);
         f.append(edges::kFooterMagic, 8);
         return f;
       },
       K::Corrupted, "footer body too small to contain the fixed tail"},
      {"count too high", [] { auto c = crafted(); c.tail.section_count += 1; return c.build(); }, K::Corrupted,
       "section table ended before declared count"},
      {"count too low", [] { auto c = crafted(); c.tail.section_count -= 1; return c.build(); }, K::Corrupted,
       "section table ended at ..."},
      {"name not utf-8",
       [] { auto c = crafted(); c.sections.back().entry.name = "\xff"; return c.build(); }, K::Corrupted,
       "section entry name not utf-8: ..."},
      {"unsorted",
       [] {
         auto c = crafted();
         // The table is edited after layout and before the footer is hashed, so the checksum still
         // holds. Swapping entries 0 and 2 puts the partners at 105 first, with the offsets at 96
         // behind them.
         c.edit_table = [](auto& t) { std::swap(t[0], t[2]); };
         return c.build();
       },
       K::Corrupted, "section table not sorted by offset: entry 1 at 96 precedes entry 0 at 105"},
      {"overflow",
       [] { auto c = crafted(); c.edit_table = [](auto& t) { t[3].length = UINT64_MAX - 10; }; return c.build(); },
       K::Corrupted, "section '' offset+length overflow"},
      {"outside body",
       [] { auto c = crafted(); c.edit_table = [](auto& t) { t[0].offset = 10; }; return c.build(); },
       K::Corrupted, "section '' [10, 42) outside of file body [64, ..."},
      {"overlap",
       [] { auto c = crafted(); c.edit_table = [](auto& t) { t[1].offset -= 1; }; return c.build(); },
       K::Corrupted, "section '' overlaps a prior section: starts at 95 but body before it ends at 96"},
      {"offsets_bits", [] { auto c = crafted(); c.tail.offsets_bits = 16; return c.build(); }, K::Invariant,
       "unsupported offsets_bits=16; expected one of 24/32/40/48"},
      {"fence header",
       [] {
         auto c = crafted();
         // The zeros for offset, length and checksum are placeholders, as build() fills them in
         // from the body. Four bytes are too few for the two 32-bit numbers that open a fence
         // index.
         c.sections.push_back({{SectionKind::FenceIndex, 0, 0, 0, 0, ""}, "abcd"});
         c.tail.section_count += 1;
         return c.build();
       },
       K::Corrupted, "fence index header truncated (4 bytes)"},
      {"fence size",
       [] {
         auto c = crafted();
         std::string body;
         sst::append_u32(body, 256);
         sst::append_u32(body, 1);
         // One entry takes 24 bytes, a 16-byte key and an 8-byte offset. With the 8-byte header
         // that makes 32, so 23 bytes leave the section one short.
         body += std::string(23, '\0');
         c.sections.push_back({{SectionKind::FenceIndex, 0, 0, 0, 0, ""}, body});
         c.tail.section_count += 1;
         return c.build();
       },
       K::Corrupted, "fence index size mismatch: expected 32, got 31"},
      {"missing lsns",
       [] {
         auto c = crafted();
         // The count is lowered along with the section, or the table would be refused for ending
         // early before the missing kind was noticed.
         std::erase_if(c.sections, [](auto& s) { return s.entry.kind == SectionKind::Lsns; });
         c.tail.section_count -= 1;
         return c.build();
       },
       K::Corrupted, "edge SST missing mandatory section kind 0x0004"},
      {"no keys but edges",
       [] {
         auto c = CraftedFile::from(write_edge_sst("T", EdgeFileShape{}, {}, false)->bytes.to_string());
         c.tail.edge_count = 5;
         return c.build();
       },
       K::Corrupted, "edge SST claims key_count=0 but edge_count=5"},
      {"degrees disagree", [] { auto c = crafted(); c.tail.edge_count = 4; return c.build(); }, K::Corrupted,
       "edge SST cumulative degrees (3) disagree with footer.edge_count (4)"},
      {"offsets checksum",
       [] { auto c = crafted(); c.keep_section_checksums = true; c.find(SectionKind::Offsets)->body[1] = 9; return c.build(); },
       K::Corrupted, "section '' (kind 0x0002) xxhash mismatch"},
      {"offset past body",
       [] { auto c = crafted(); c.find(SectionKind::Offsets)->body.resize(4); return c.build(); }, K::Invariant,
       "offset read out of bounds: cursor=3 need=3 len=4"},
      {"count varint runs off",
       [] {
         auto c = crafted();
         // Each byte has its continuation bit set, so the varint never ends within the section.
         // Opening sees this because it reads each block's count to add up the degrees.
         c.find(SectionKind::Partners)->body = std::string(5, '\x80');
         return c.build();
       },
       K::Invariant, "varint truncated: read past end of buffer"},
      {"count varint top byte",
       [] {
         auto c = crafted();
         // Nine bytes supply 63 bits, so the tenth has room for bit 63 alone, and 0x02 would set
         // bit 64.
         c.find(SectionKind::Partners)->body = std::string(9, '\xff') + "\x02" + std::string(20, '\0');
         return c.build();
       },
       K::Invariant, "varint overflows u64: top byte sets bits beyond bit 63"},
      {"fence disagrees with keys",
       [] {
         std::vector<EdgeSstRecord> recs;
         for (uint64_t k = 0; k < 65537; ++k) recs.push_back(rec(make_id(k + 1), make_id(0, 1)));
         auto c = CraftedFile::from(write_edge_sst("T", EdgeFileShape{}, recs, false)->bytes.to_string());
         // Skips the 8-byte header and entry 0, then changes byte 7 of the next key. Entry 1
         // stands for key 256, whose id is 257, so the fence now says 256. The section is hashed
         // again, so the comparison with the keys has to catch it.
         c.find(SectionKind::FenceIndex)->body[8 + 24 + 7] ^= 1;  // key of entry 1
         return c.build();
       },
       K::Corrupted, "fence entry 1 disagrees with the key at offset 4096"},
      {"fence points between keys",
       [] {
         std::vector<EdgeSstRecord> recs;
         for (uint64_t k = 0; k < 65537; ++k) recs.push_back(rec(make_id(k + 1), make_id(0, 1)));
         auto c = CraftedFile::from(write_edge_sst("T", EdgeFileShape{}, recs, false)->bytes.to_string());
         // Byte 16 of an entry is the low byte of its little-endian offset, so 4096 becomes 4097,
         // which is not a multiple of the 16-byte key size.
         c.find(SectionKind::FenceIndex)->body[8 + 24 + 16] ^= 1;  // offset of entry 1
         return c.build();
       },
       K::Corrupted, "fence entry 1 points at key offset 4097 outside the key order"},
      {"fence checksum",
       [] {
         std::vector<EdgeSstRecord> recs;
         for (uint64_t k = 0; k < 65537; ++k) recs.push_back(rec(make_id(k + 1), make_id(0, 1)));
         auto c = CraftedFile::from(write_edge_sst("T", EdgeFileShape{}, recs, false)->bytes.to_string());
         c.keep_section_checksums = true;
         // With the old checksum kept, the changed stride must be reported as a hash mismatch,
         // which shows that the hash is checked before the contents are interpreted.
         c.find(SectionKind::FenceIndex)->body[0] = 1;  // stride 257
         return c.build();
       },
       K::Corrupted, "section '' (kind 0x0006) xxhash mismatch"},
  };
  for (const auto& c : cases) {
    auto r = EdgeSstReader::open(Bytes(c.file()));
    ASSERT_FALSE(r.ok()) << c.name;
    expect_error(c, r.error());
  }
}

TEST(EdgeSstReader, AcceptedOddities) {
  // Zero-length sections sharing an offset are sorted and do not overlap.
  auto empty = CraftedFile::from(write_edge_sst("T", EdgeFileShape{}, {}, false)->bytes.to_string());
  EXPECT_TRUE(EdgeSstReader::open(Bytes(empty.build())).ok());
  // Gaps between bodies are allowed; format_minor is kept unchecked.
  auto gap = crafted();
  // Byte 9 is the minor version, next to the major version at byte 8 that the refusals above
  // change.
  gap.header[9] = 7;
  const std::string keys = gap.sections[0].body;
  gap.sections[0].body += "gap";
  // The body grows by three bytes while the entry keeps the old length and hash, so those bytes
  // belong to no section and the next one starts three bytes after the keys end.
  gap.edit_table = [&](auto& t) {
    t[0].length = keys.size();
    t[0].xxhash = xxh3_64(keys);
  };
  auto r = EdgeSstReader::open(Bytes(gap.build()));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->format_minor(), 7);
  EXPECT_EQ(r->sections()[1].offset, r->sections()[0].end() + 3);
  EXPECT_EQ(r->decode_edges()->size(), 3u);
  // A degree-0 block decodes to no partners.
  std::vector<EdgeId> out;
  // A count of 0 and a tag byte. The length is given because the text starts with a NUL and would
  // otherwise be empty. Both bytes must be consumed although no partner follows.
  const std::string zero("\x00\x10", 2);
  auto used = edges::decode_partner_block(as_bytes(zero), 0, out);
  ASSERT_TRUE(used.ok());
  EXPECT_EQ(*used, 2u);
  EXPECT_TRUE(out.empty());
  // A ten-byte varint ending in 0x01 sets bit 63.
  const std::string v = std::string(9, '\x80') + "\x01";
  // The counterpart of the overflow refusal: nine bytes carry 63 zero bits and the tenth adds bit
  // 63, the largest shift a 64-bit value allows.
  auto big = edges::read_varint(as_bytes(v), 0);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->value, uint64_t{1} << 63);
  EXPECT_EQ(big->len, 10u);
}

// These files must open without error; the damage is met when a lookup, a full decode or a stream
// read reaches it. A change that makes opening stricter would move a case to the test of refusals
// at open.
TEST(EdgeSstReader, LaterCallRefusals) {
  using K = StorageError::Kind;
  // Returns the parts and not the finished bytes, so a case can replace the offsets to suit its
  // blocks before building.
  auto edit_partners = [](std::string body) {
    auto c = crafted();
    c.find(SectionKind::Partners)->body = std::move(body);
    return c;
  };
  // Blocks: key 1 = count 2, split, (0,1), (0,2); key 3 = count 1, split, (0,3).
  struct Case {
    ErrorCase error;
    std::function<StorageError(const EdgeSstReader&)> call;
  };
  auto partners_of = [](uint64_t k) {
    return [k](const EdgeSstReader& r) { return error_of(r.partners(make_id(k))); };
  };
  auto stream = [](const char* name) {
    return [name](const EdgeSstReader& r) { return error_of(r.property_stream(name)); };
  };
  // Writes the array as one batch of as many rows as it has. The field takes the array's own type,
  // which is how the int64 case gets a column of the wrong type under the right name.
  auto one_row_stream = [](std::shared_ptr<arrow::Array> array) {
    auto schema = arrow::schema({arrow::field("__overflow_json", array->type())});
    auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
    auto w = arrow::ipc::MakeStreamWriter(sink, schema).ValueOrDie();
    EXPECT_TRUE(w->WriteRecordBatch(*arrow::RecordBatch::Make(schema, array->length(), {array})).ok());
    EXPECT_TRUE(w->Close().ok());
    return sink->Finish().ValueOrDie()->ToString();
  };
  // Codec 0 stores the body as it is and 1 marks it as zstd. build() hashes the new body, so a
  // read gets past the checksum and fails on the contents.
  auto with_stream = [](std::string body, uint8_t codec) {
    auto c = crafted();
    auto* s = c.find(SectionKind::PropertyStream, "__overflow_json");
    s->body = std::move(body);
    s->entry.codec = codec;
    return c.build();
  };
  auto strings = [](std::vector<std::optional<std::string>> v) {
    arrow::StringBuilder b;
    for (auto& s : v) EXPECT_TRUE((s ? b.Append(*s) : b.AppendNull()).ok());
    return b.Finish().ValueOrDie();
  };
  auto zstd = [](const std::string& s) {
    // ZSTD_compressBound is enough room for a one-shot compress, and the returned size trims the
    // rest. One-shot frames record their content size, which the cases below depend on.
    std::string out(ZSTD_compressBound(s.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 3));
    return out;
  };

  const std::vector<Case> cases = {
      {{"block length vs offsets",
        [&] {
          // Offsets say the first block is 21 bytes; it uses 20.
          auto c = edit_partners(std::string("\x02\x01\x00", 3) + std::string(8, '\0') + std::string(1, '\x00') +
                                 std::string(8, '\0') + std::string(1, '\0') + std::string("\x01\x01\x00", 3) +
                                 std::string(8, '\0'));
          std::string offs;
          // The first block's 20 bytes are followed by one spare zero, so the second starts at 21
          // and its 11 bytes end at 32. The last offset is the sentinel and equals the section's
          // length.
          for (uint64_t o : {0, 21, 32}) sst::append_le(offs, o, 3);
          c.find(SectionKind::Offsets)->body = offs;
          return c.build();
        },
        K::Corrupted, "partner block at offset 0: consumed 20 bytes, expected 21 per offsets sentinel"},
       partners_of(1)},
      {{"unknown tag", [&] { auto c = crafted(); c.find(SectionKind::Partners)->body[1] = 0x22; return c.build(); },
        K::Corrupted, "unknown partner block tag 0x22"},
       partners_of(1)},
      {{"missing tag",
        [&] {
          auto c = crafted();
          std::string& p = c.find(SectionKind::Partners)->body;
          // Keeps the first block's 20 bytes and leaves of the second only its count. The degrees
          // still add up to 2 + 1 = 3, so the file opens and the lookup is what finds no tag.
          p = p.substr(0, 20) + "\x01";
          std::string offs;
          for (uint64_t o : {0, 20, 21}) sst::append_le(offs, o, 3);
          c.find(SectionKind::Offsets)->body = offs;
          return c.build();
        },
        K::Invariant, "partner block truncated: missing tag"},
       partners_of(3)},
      {{"dense truncated",
        [&] {
          auto c = crafted();
          std::string& p = c.find(SectionKind::Partners)->body;
          // Byte 1 is the first block's tag. Read as dense, its two partners need 2 * 16 = 32
          // bytes, more than the split data behind the tag provides.
          p[1] = edges::kDenseTag;
          return c.build();
        },
        K::Invariant, "dense block truncated: need 32 bytes, have ..."},
       partners_of(1)},
      {{"split truncated first",
        [&] {
          auto c = crafted();
          std::string offs;
          for (uint64_t o : {0, 3, 3}) sst::append_le(offs, o, 3);
          c.find(SectionKind::Offsets)->body = offs;
          // The counts at offsets 0 and 3 read 2 and 1, so opening finds the three edges it
          // expects. The first block then stops after the high part of its first partner, where
          // the eight low bytes should follow.
          c.find(SectionKind::Partners)->body = std::string("\x02\x01\x00", 3) + "\x01";
          c.tail.edge_count = 3;
          return c.build();
        },
        K::Invariant, "split block truncated: bot64[0]"},
       [](const EdgeSstReader& r) { return error_of(r.decode_edges()); }},
      {{"stream codec", [&] { return with_stream("x", 2); }, K::Corrupted,
        "unknown codec 2 for property stream __overflow_json"},
       stream("__overflow_json")},
      {{"stream rows short", [&] { return with_stream(zstd(one_row_stream(strings({"a", "b"}))), 1); }, K::Corrupted,
        "property stream __overflow_json row count 2 != edge_count 3"},
       stream("__overflow_json")},
      {{"stream rows long", [&] { return with_stream(one_row_stream(strings({"a", "b", "c", "d"})), 0); },
        K::Corrupted, "property stream __overflow_json row count 4 != edge_count 3"},
       stream("__overflow_json")},
      {{"stream not utf8",
        [&] {
          // Three values match the edge count, so the column type is the one thing wrong with this
          // stream.
          arrow::Int64Builder b;
          EXPECT_TRUE(b.AppendValues({1, 2, 3}).ok());
          return with_stream(one_row_stream(b.Finish().ValueOrDie()), 0);
        },
        K::Invariant, "property IPC column (__overflow_json) is not Utf8"},
       stream("__overflow_json")},
      {{"stream garbage ipc", [&] { return with_stream("definitely not arrow", 0); }, K::Invariant,
        "property IPC reader (__overflow_json): ..."},
       stream("__overflow_json")},
      {{"zstd frame without size",
        [&] {
          // A frame written without its content size.
          const std::string ipc = one_row_stream(strings({"a", "b", "c"}));
          ZSTD_CCtx* cctx = ZSTD_createCCtx();
          // A first call with ZSTD_e_end tells zstd the whole input size, which it would record in
          // the frame header; clearing the flag keeps it out.
          ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
          std::string out(ZSTD_compressBound(ipc.size()) + 64, '\0');
          ZSTD_outBuffer o{out.data(), out.size(), 0};
          ZSTD_inBuffer i{ipc.data(), ipc.size(), 0};
          ZSTD_compressStream2(cctx, &o, &i, ZSTD_e_end);
          ZSTD_freeCCtx(cctx);
          out.resize(o.pos);
          return with_stream(out, 1);
        },
        K::Corrupted, "property stream __overflow_json zstd frame does not declare its size"},
       stream("__overflow_json")},
      {{"zstd frame lies about its size",
        [&] {
          // Bytes 0 to 3 are the zstd magic and byte 4 the descriptor, so byte 5 is the low byte
          // of the size. Adding one makes the declared size disagree with the data behind it.
          std::string frame = zstd(one_row_stream(strings({"a", "b", "c"})));
          // Single-segment frames keep the size right after the descriptor byte.
          frame[5] = static_cast<char>(frame[5] + 1);
          return with_stream(frame, 1);
        },
        K::Invariant, "zstd decode (property stream __overflow_json): ..."},
       stream("__overflow_json")},
      {{"zstd trailing bytes",
        [&] { return with_stream(zstd(one_row_stream(strings({"a", "b", "c"}))) + "junk", 1); }, K::Corrupted,
        "property stream __overflow_json is not a single zstd frame"},
       stream("__overflow_json")},
      {{"invalid batch",
        [&] {
          // Offsets that run backwards pass the IPC framing but not validation.
          auto offsets = arrow::Buffer::FromString(std::string("\0\0\0\0\x05\0\0\0\x02\0\0\0\x03\0\0\0", 16));
          // The four offsets are 0, 5, 2 and 3, so the second string would run from 5 back to 2, a
          // length of -3. Five value bytes keep each offset within the buffer, which leaves the
          // order as the defect.
          auto values = arrow::Buffer::FromString("abcde");
          auto arr = std::make_shared<arrow::StringArray>(3, offsets, values);
          return with_stream(one_row_stream(arr), 0);
        },
        K::Corrupted, "property stream __overflow_json holds an invalid record batch: ..."},
       stream("__overflow_json")},
      {{"lsns too short",
        [&] {
          auto c = crafted();
          // Eight bytes hold the lsn of edge 0. Key 1 owns edges 0 and 1 and needs 16, hence the
          // message that the section ends before edge 2.
          c.find(SectionKind::Lsns)->body.resize(8);
          return c.build();
        },
        K::Corrupted, "lsns section of 8 bytes ends before edge 2"},
       partners_of(1)},
      {{"keys too short",
        [&] {
          auto c = crafted();
          // Room for one 16-byte key where the tail still says two.
          c.find(SectionKind::Keys)->body.resize(16);
          return c.build();
        },
        K::Corrupted, "keys section holds 16 bytes, too few for key_count 2"},
       [](const EdgeSstReader& r) { return error_of(r.decode_edges()); }},
  };
  for (const auto& c : cases) {
    auto r = EdgeSstReader::open(Bytes(c.error.file()));
    ASSERT_TRUE(r.ok()) << c.error.name << ": " << r.error().to_string();
    expect_error(c.error, c.call(*r));
    // Both keys looked up at once by ranges fail where one by one fails first.
    const EdgeSstReader ranged = EdgeSstReader::by_ranges(*r, std::make_shared<MemoryRanges>(c.error.file()));
    const auto one = ranged.partners(make_id(1));
    const auto three = ranged.partners(make_id(3));
    const auto both = ranged.partners_of(std::vector<EdgeId>{make_id(1), make_id(3)});
    // Cases that damage a property stream leave the lookups intact, so here all three calls
    // succeed; for the others one failing key fails the whole batch.
    ASSERT_EQ(both.ok(), one.ok() && three.ok()) << c.error.name;
    if (!both.ok()) {
      // When both keys fail, the error of key 1 is expected, as it comes first in the question.
      EXPECT_EQ(both.error().to_string(), (one.ok() ? three.error() : one.error()).to_string()) << c.error.name;
    }
  }
}

// Structural sections are verified once, when the file is opened.
TEST(EdgeSstReader, SectionChecksumsVerifiedAtOpen) {
  for (SectionKind kind : {SectionKind::Keys, SectionKind::Offsets, SectionKind::Partners, SectionKind::Lsns}) {
    auto c = crafted();
    // Without this build() would hash the changed body again and the flipped bit would go
    // unnoticed.
    c.keep_section_checksums = true;
    c.find(kind)->body[0] ^= 1;
    auto r = EdgeSstReader::open(Bytes(c.build()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
    EXPECT_NE(r.error().to_string().find("xxhash mismatch"), std::string::npos) << r.error().to_string();
  }
}

TEST(EdgeSstReader, KeyEdgesAndLiveWithoutTombstones) {
  auto r = EdgeSstReader::open(Bytes(base_file()));
  ASSERT_TRUE(r.ok());
  // A deleted edge is still listed among its key's partners and is marked by its flag, so callers
  // have to filter it themselves.
  EXPECT_TRUE((*r->partners(make_id(1)))->tombstones[1]);
  EXPECT_TRUE(r->partners(make_id(3))->has_value());
  // Id 2 falls between the two keys and id 4 lies above the largest, so both a gap and the far end
  // count as misses.
  EXPECT_FALSE(r->partners(make_id(2))->has_value());
  EXPECT_FALSE(r->partners(make_id(4))->has_value());

  auto w = write_edge_sst("T", EdgeFileShape{}, std::vector<EdgeSstRecord>{rec(make_id(1), make_id(2), 3)}, false);
  auto live = EdgeSstReader::open(w->bytes);
  EXPECT_FALSE(live->flags() & edges::kFlagTombstones);
  // A file without tombstones still gives one false per partner, so callers may index the flags
  // without looking at the file's flag bits first.
  EXPECT_EQ((*live->partners(make_id(1)))->tombstones, std::vector<bool>{false});
  EXPECT_FALSE((*live->decode_edges())[0].tombstone);
}

}  // namespace
}  // namespace zorbel
