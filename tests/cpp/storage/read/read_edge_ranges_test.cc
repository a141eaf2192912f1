// Point reads of edge files read by ranges give what whole-file reads give
// (every fence window, first and last key, missing keys, tombstones, keys
// with many edges, memtable records over file records, before and after
// reopening). Files laid out for it (edge starts, streams stored as frames)
// are opened by ranges: no whole read, a few small reads per lookup, and a
// damaged part reported by the reads that meet it. Older files the reader
// cache cannot keep are opened whole once, then read by ranges; they report
// a damaged file on its first read as whole-file reads do, and their
// property streams, too large to keep decoded, are read by chunk of rows,
// which the cache keeps.
#include <arrow/array.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sst/edge_file_test_util.h"
#include "storage/read_fixture.h"

namespace zorbel {
namespace {

using testing::EnvGuard;
using testing::expect_ok;
using testing::FileEdge;
using testing::id_of;
using testing::props_w;
using testing::ReadNamespace;

// The id of key `k` of the large file: ascending with k.
NodeId key_id(uint32_t k) {
  NodeId::Bytes b{};
  b[0] = 0x20;
  b[12] = static_cast<uint8_t>(k >> 24);
  b[13] = static_cast<uint8_t>(k >> 16);
  b[14] = static_cast<uint8_t>(k >> 8);
  b[15] = static_cast<uint8_t>(k);
  return NodeId(b);
}

constexpr uint32_t kKeys = 70000;  // more than a fence index needs
constexpr uint32_t kBusy = 40000;  // the key with many edges
constexpr uint32_t kDead = 300;    // every edge a tombstone
// Big enough for a ranged reader of the file, too small for an opened one.
constexpr uint64_t kTightCache = 2u << 20;

// Too small to keep the file's property streams decoded whole beside a
// ranged reader of it (they would take more than half of what the budget
// leaves to contents), large enough for their chunks: point reads take their
// rows by chunk.
constexpr uint64_t kChunkCache = 3u << 20;

Snapshot with_cache(const ReadNamespace& ns, uint64_t capacity) {
  Snapshot snap = ns.snapshot();
  snap.sst_cache = SstCache::create(capacity);
  return snap;
}

// One edge per key, except a key of 3000 edges (written dense) and one of
// 900 edges whose partners share their first 8 bytes (written split); every 9th edge is
// a tombstone, and so are those of kDead. Properties: a declared "s" on
// even edges, "w" and on every 7th edge a non-ASCII "t" in the overflow
// object.
std::vector<FileEdge> large_file_edges(ReadNamespace& ns) {
  std::vector<FileEdge> edges;
  edges.reserve(kKeys + 5000);
  uint64_t i = 0;
  auto add = [&](uint32_t k, const NodeId& partner) {
    PropertyMap props = props_w(static_cast<int64_t>(i));
    if (i % 2 == 0) props.emplace("s", PropertyValue::i64(static_cast<int64_t>(3 * i)));
    if (i % 7 == 0) props.emplace("t", PropertyValue::str("\xc3\xa9t\xc3\xa9 \xe2\x80\x94 " + std::to_string(i)));
    edges.push_back(FileEdge{key_id(k), partner, ns.s->take_lsn(), i % 9 == 4 || k == kDead, props});
    ++i;
  };
  for (uint32_t k = 0; k < kKeys; ++k) {
    if (k == kBusy) {
      for (uint32_t p = 0; p < 3000; ++p) add(k, key_id(p * 7 + 1));
    } else if (k == kBusy + 1) {
      for (uint32_t p = 0; p < 900; ++p) add(k, key_id(p));
    } else {
      add(k, id_of(0x80, static_cast<uint8_t>(k % 200)));
    }
  }
  return edges;
}

// The forward and the inverse file of large_file_edges, laid out as
// writers lay them out now or, `legacy`, as before edge starts and frames.
struct EdgeFilesFixture : ::testing::Test {
  ReadNamespace ns;
  SstDescriptor fwd;
  SstDescriptor inv;

  void add_files(bool legacy) {
    ns.legacy_edge_files = legacy;
    ns.declare_edge_type("T", {"s"});
    std::tie(fwd, inv) = ns.add_edge_files("T", large_file_edges(ns));
  }
  // A snapshot with a cache of its own that keeps opened files.
  Snapshot whole() const {
    Snapshot snap = ns.snapshot();
    snap.sst_cache = SstCache::create(1u << 30);
    return snap;
  }
  // The whole reads of `d` so far.
  uint64_t whole_reads(const SstDescriptor& d) const {
    const std::string path = ns.snapshot().object_path(d.path).text();
    auto log = ns.faulty->read_log();
    return static_cast<uint64_t>(std::count(log.begin(), log.end(), path));
  }
  // Memtable records over file records, committed.
  void update_memtable() {
    expect_ok(ns.s->upsert_edge("T", key_id(256), id_of(0x80, 56), testing::edge_record(-1)));
    expect_ok(ns.s->tombstone_edge("T", key_id(kBusy), key_id(8)));
    expect_ok(ns.s->upsert_edge("T", key_id(kKeys - 1), id_of(0x81), testing::edge_record(-2)));
    ns.commit();
  }
};

// Files as writers before edge starts and frames wrote them: the first
// point read of one opens it whole.
struct RangedFixture : EdgeFilesFixture {
  void SetUp() override { add_files(/*legacy=*/true); }
  // A snapshot whose cache keeps ranged readers only.
  Snapshot tight() const {
    Snapshot snap = ns.snapshot();
    snap.sst_cache = SstCache::create(kTightCache);
    return snap;
  }
};

const std::vector<NodeId>& probes() {
  static const std::vector<NodeId> keys{
      key_id(0),        key_id(1),        key_id(255),      key_id(256),     key_id(257),
      key_id(511),      key_id(12345),    key_id(kDead),    key_id(kBusy),   key_id(kBusy + 1),
      key_id(kKeys - 2), key_id(kKeys - 1), key_id(kKeys),   id_of(0x10),     id_of(0x30),
      id_of(0x80, 7),   id_of(0x20, 1),   // inside the key range, not a key
  };
  return keys;
}

void expect_same_reads(const Snapshot& whole, const Snapshot& ranged) {
  for (EdgeDirection d : {EdgeDirection::Out, EdgeDirection::In}) {
    for (const NodeId& key : probes()) {
      SCOPED_TRACE(key.to_string());
      EXPECT_EQ(expect_ok(ranged.edge_lookup_via_sst("T", key, d)), expect_ok(whole.edge_lookup_via_sst("T", key, d)));
      EXPECT_EQ(expect_ok(ranged.sorted_partners("T", key, d)), expect_ok(whole.sorted_partners("T", key, d)));
    }
  }
  const std::vector<NodeId> sources{key_id(0), key_id(257), key_id(kDead), key_id(kBusy), key_id(kKeys - 1)};
  testing::expect_same_source_edges(whole, ranged, "T", sources, "s");
}

// Reads through the snapshots `make` gives agree with whole-file reads with
// memtable records over the files, and after a reopen.
template <typename Make>
void expect_same_after_update_and_reopen(EdgeFilesFixture& f, Make make) {
  f.update_memtable();
  expect_same_reads(f.whole(), make());
  f.ns.s = f.ns.open();
  expect_same_reads(f.whole(), make());
}

TEST_F(RangedFixture, RangedReadsGiveWhatWholeFileReadsGive) {
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  const Snapshot ranged = tight();
  {
    // The reads below are by ranges: the file is fetched whole once.
    const auto busy = expect_ok(ranged.edge_lookup_via_sst("T", key_id(kBusy), EdgeDirection::Out));
    EXPECT_GT(busy.size(), 2600u);
    EXPECT_TRUE(expect_ok(ranged.edge_lookup_via_sst("T", key_id(kDead), EdgeDirection::Out)).empty());
    EXPECT_EQ(whole_reads(fwd), 1u);
  }
  expect_same_reads(whole(), ranged);
  EXPECT_EQ(whole_reads(fwd), 2u);  // and once more by the whole-file snapshot
  expect_same_after_update_and_reopen(*this, [&] { return tight(); });
}

// Once opened, a point read fetches a small part of the file and never the
// whole of it.
TEST_F(RangedFixture, PointReadsFetchASmallPart) {
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  const std::vector<uint32_t> keys{2, 257, 30000, kKeys - 1};
  std::vector<std::vector<NodeId>> expected;
  const Snapshot opened = whole();
  for (uint32_t k : keys) expected.push_back(expect_ok(opened.sorted_partners("T", key_id(k), EdgeDirection::Out)));
  const uint64_t whole_before = whole_reads(fwd);

  const Snapshot ranged = tight();
  ASSERT_EQ(expect_ok(ranged.sorted_partners("T", key_id(1), EdgeDirection::Out)).size(), 1u);
  ASSERT_EQ(whole_reads(fwd), whole_before + 1);
  for (size_t i = 0; i < keys.size(); ++i) {
    const uint64_t before = ns.faulty->range_bytes_read();
    EXPECT_EQ(expect_ok(ranged.sorted_partners("T", key_id(keys[i]), EdgeDirection::Out)), expected[i]);
    // A window of 256 keys and a few bytes more.
    EXPECT_LT(ns.faulty->range_bytes_read() - before, 16u * 256 + 64);
  }
  const uint64_t before = ns.faulty->range_bytes_read();
  EXPECT_GT(expect_ok(ranged.sorted_partners("T", key_id(kBusy), EdgeDirection::Out)).size(), 2600u);
  const uint64_t busy_bytes = ns.faulty->range_bytes_read() - before;
  EXPECT_LT(busy_bytes, 16u * 256 + 3000u * (16 + 8) + 512);
  EXPECT_GT(fwd.size_bytes, 20 * busy_bytes);
  EXPECT_EQ(whole_reads(fwd), whole_before + 1);
}

// Flips one byte in the middle of the first section of `kind` (named `name`).
void damage(ReadNamespace& ns, const SstDescriptor& d, edges::SectionKind kind, const std::string& name = "") {
  const ObjectPath path = ns.snapshot().object_path(d.path);
  auto got = ns.memory->get_immutable(path);
  ASSERT_TRUE(got.ok());
  const Bytes bytes = *got;
  const EdgeSstReader reader = expect_ok(EdgeSstReader::open(bytes));
  std::string body = bytes.to_string();
  for (const edges::SectionEntry& e : reader.sections()) {
    if (e.kind != kind || e.name != name) continue;
    body[e.offset + e.length / 2] = static_cast<char>(body[e.offset + e.length / 2] ^ 0x5a);
    break;
  }
  ns.expect_put(path, Bytes(body));
}

std::string error_of(const StorageResult<std::vector<EdgeView>>& r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? "" : r.error().to_string();
}

TEST_F(RangedFixture, ADamagedSectionIsReportedOnTheFirstRead) {
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  damage(ns, fwd, edges::SectionKind::Partners);
  const std::string expected = error_of(whole().edge_lookup_via_sst("T", key_id(5), EdgeDirection::Out));
  EXPECT_NE(expected.find("<edges>"), std::string::npos) << expected;
  EXPECT_NE(expected.find("xxhash mismatch"), std::string::npos) << expected;
  const Snapshot ranged = tight();
  EXPECT_EQ(error_of(ranged.edge_lookup_via_sst("T", key_id(5), EdgeDirection::Out)), expected);
  EXPECT_FALSE(ranged.sorted_partners("T", key_id(6), EdgeDirection::Out).ok());
}

// A damaged property stream fails the reads of properties, first and
// later ones, and not those of partners alone, as with whole-file reads.
TEST_F(RangedFixture, ADamagedStreamIsReportedWhereItIsRead) {
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  damage(ns, fwd, edges::SectionKind::PropertyStream, "s");
  const Snapshot opened = whole();
  const std::string expected = error_of(opened.edge_lookup_via_sst("T", key_id(5), EdgeDirection::Out));
  EXPECT_NE(expected.find("section 's'"), std::string::npos) << expected;
  // Read by ranges, through the whole streams or by chunk.
  for (const Snapshot& ranged : {tight(), with_cache(ns, kChunkCache)}) {
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(expect_ok(ranged.sorted_partners("T", key_id(5), EdgeDirection::Out)),
                expect_ok(opened.sorted_partners("T", key_id(5), EdgeDirection::Out)));
      EXPECT_EQ(error_of(ranged.edge_lookup_via_sst("T", key_id(5), EdgeDirection::Out)), expected);
    }
    const std::string path = ranged.object_path(fwd.path).text();
    EXPECT_EQ(ranged.sst_cache->get_edge_row_chunk(path, "s", 0), nullptr);
    EXPECT_EQ(ranged.sst_cache->get_edge_packed_chunk(path, "s", 0), nullptr);
  }
}

// A decode that passes many chunks keeps them packed: later reads of rows
// before where it stopped, in any order, give what whole-file reads give
// without fetching or decoding the streams again, and after a reopen.
TEST_F(RangedFixture, PassedChunksAreKeptPacked) {
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  const Snapshot chunked = with_cache(ns, kChunkCache);
  const Snapshot opened = whole();
  const std::string path = chunked.object_path(fwd.path).text();
  const SstCache& cache = *chunked.sst_cache;
  // The last key's rows are read first: the decode passes every chunk.
  EXPECT_EQ(expect_ok(chunked.edge_lookup_via_sst("T", key_id(kKeys - 1), EdgeDirection::Out)),
            expect_ok(opened.edge_lookup_via_sst("T", key_id(kKeys - 1), EdgeDirection::Out)));
  const uint64_t last = (kKeys - 2 + 3000 + 900 - 1) / SstCache::kEdgeRowChunkRows;
  for (const std::string stream : {"__overflow_json", "s"}) {
    for (uint64_t chunk : {uint64_t{0}, uint64_t{1}, last / 2, last}) {
      EXPECT_NE(cache.get_edge_packed_chunk(path, stream, chunk), nullptr) << stream << " " << chunk;
    }
  }
  EXPECT_GT(cache.edge_packed_usage_bytes(), 0u);
  EXPECT_LE(cache.edge_packed_usage_bytes(), kChunkCache);

  std::vector<NodeId> keys = probes();
  for (uint32_t k = 0; k < kKeys; k += 997) keys.push_back(key_id(k));
  std::mt19937 rng(7);
  std::shuffle(keys.begin(), keys.end(), rng);
  uint64_t fetched = 0, partners = 0;
  for (const NodeId& key : keys) {
    SCOPED_TRACE(key.to_string());
    const auto expected = expect_ok(opened.edge_lookup_via_sst("T", key, EdgeDirection::Out));
    // (A key whose edges are all tombstones still opens the streams, which
    // reports a damaged one: those are left out.)
    if (expected.empty()) continue;
    uint64_t before = ns.faulty->range_bytes_read();
    EXPECT_EQ(expect_ok(chunked.edge_lookup_via_sst("T", key, EdgeDirection::Out)), expected);
    fetched += ns.faulty->range_bytes_read() - before;
    before = ns.faulty->range_bytes_read();
    ASSERT_TRUE(chunked.sorted_partners("T", key, EdgeDirection::Out).ok());
    partners += ns.faulty->range_bytes_read() - before;
  }
  // The streams' bytes are not fetched again: only the partners' ranges.
  EXPECT_EQ(fetched, partners);
  expect_same_reads(whole(), chunked);
  ns.s = ns.open();
  expect_same_reads(whole(), with_cache(ns, kChunkCache));
}

// Point reads through the row-chunk cache give what whole-file reads give,
// cold and from the cache (first and last chunk, the last one partial, a
// key whose edges span chunks, nulls, non-ASCII texts, tombstones, memtable
// records over the file, reopened); the chunks' reads fetch no stream bytes
// once cached.
TEST_F(RangedFixture, ChunkedRowsGiveWhatWholeReadsGive) {
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  const Snapshot chunked = with_cache(ns, kChunkCache);
  ASSERT_TRUE(expect_ok(chunked.fetch_edge_point_reader(fwd))->ranged());
  // Out of the forward file alone, which the cache keeps ranged beside
  // the chunks: from the cache, a read fetches the partner ranges alone.
  // (A key whose edges are all tombstones still opens the streams, which
  // reports a damaged one: those are left out.)
  const Snapshot opened = whole();
  std::vector<std::vector<EdgeView>> expected;
  for (const NodeId& key : probes()) expected.push_back(expect_ok(opened.edge_lookup_via_sst("T", key, EdgeDirection::Out)));
  const auto out_reads = [&](bool partners_only) {
    const uint64_t before = ns.faulty->range_bytes_read();
    for (size_t i = 0; i < probes().size(); ++i) {
      if (expected[i].empty()) continue;
      if (partners_only) {
        EXPECT_EQ(expect_ok(chunked.sorted_partners("T", probes()[i], EdgeDirection::Out)).size(),
                  expected[i].size());
      } else {
        EXPECT_EQ(expect_ok(chunked.edge_lookup_via_sst("T", probes()[i], EdgeDirection::Out)), expected[i]);
      }
    }
    return ns.faulty->range_bytes_read() - before;
  };
  const uint64_t cold = out_reads(false);
  const uint64_t held = chunked.sst_cache->edge_row_usage_bytes();
  EXPECT_GT(held, 0u);
  EXPECT_LE(held, kChunkCache);
  const uint64_t partners = out_reads(true);
  EXPECT_LT(partners, cold);
  EXPECT_EQ(out_reads(false), partners);
  EXPECT_EQ(chunked.sst_cache->edge_row_usage_bytes(), held);
  expect_same_reads(whole(), chunked);
  expect_same_reads(whole(), chunked);

  update_memtable();
  expect_same_reads(whole(), with_cache(ns, kChunkCache));
  ns.s = ns.open();
  const Snapshot reopened = with_cache(ns, kChunkCache);
  expect_same_reads(whole(), reopened);
  expect_same_reads(whole(), reopened);
}

// A cache too small to keep a chunk keeps none, and the reads still agree.
TEST_F(RangedFixture, ATinyCacheKeepsNoChunk) {
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  const Snapshot tiny = with_cache(ns, 512);
  for (int i = 0; i < 2; ++i) expect_same_reads(whole(), tiny);
  EXPECT_EQ(tiny.sst_cache->edge_row_usage_bytes(), 0u);
}

// A read keeps the chunks of the rows it wanted, not those it passed, and
// the cache charges each chunk its key and its weight.
TEST_F(RangedFixture, ChunksKeptAreThoseOfTheRowsRead) {
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  const Snapshot chunked = with_cache(ns, kChunkCache);
  const auto views = expect_ok(chunked.edge_lookup_via_sst("T", key_id(30000), EdgeDirection::Out));
  ASSERT_EQ(views.size(), 1u);
  const auto partners = expect_ok(expect_ok(chunked.fetch_edge_point_reader(fwd))->partners(key_id(30000).bytes()));
  const uint64_t chunk = partners->first_edge_index / SstCache::kEdgeRowChunkRows;
  const std::string path = chunked.object_path(fwd.path).text();
  const SstCache& cache = *chunked.sst_cache;
  uint64_t charged = 0;
  for (const std::string stream : {"__overflow_json", "s"}) {
    SCOPED_TRACE(stream);
    const auto kept = cache.get_edge_row_chunk(path, stream, chunk);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->first, chunk * SstCache::kEdgeRowChunkRows);
    EXPECT_EQ(static_cast<uint64_t>(kept->rows->length()), SstCache::kEdgeRowChunkRows);
    EXPECT_GE(kept->weight, static_cast<uint64_t>(kept->rows->value_data()->size()) + 4 * SstCache::kEdgeRowChunkRows);
    charged += path.size() + 1 + std::to_string(chunk).size() + 1 + stream.size() + 64 + kept->weight;
    for (uint64_t passed : {uint64_t{0}, chunk - 1, chunk + 1}) EXPECT_EQ(cache.get_edge_row_chunk(path, stream, passed), nullptr);
  }
  EXPECT_EQ(cache.edge_row_usage_bytes(), charged);
}

// Chunks read straight from the reader hold the rows a whole read gives,
// whatever their size against the stream's batches, and chunk numbers past
// the stream's rows are refused.
TEST_F(RangedFixture, ReaderChunksHoldTheStreamsRows) {
  auto opened = expect_ok(whole().fetch_edge_reader(fwd));
  for (const std::string stream : {"__overflow_json", "s"}) {
    SCOPED_TRACE(stream);
    const DecodedPropertyStream rows = *expect_ok(opened->property_stream(stream));
    for (uint64_t size : {uint64_t{700}, uint64_t{1024}, uint64_t{1500}}) {
      const uint64_t last = (rows.size() - 1) / size;
      const std::vector<uint64_t> numbers{0, 1, last / 2, last};
      const auto chunks = *expect_ok(opened->property_chunks(stream, size, numbers));
      ASSERT_EQ(chunks.size(), numbers.size());
      for (size_t c = 0; c < chunks.size(); ++c) {
        EXPECT_EQ(chunks[c].first, numbers[c] * size);
        const uint64_t end = std::min<uint64_t>(rows.size(), chunks[c].first + size);
        ASSERT_EQ(static_cast<uint64_t>(chunks[c].rows->length()), end - chunks[c].first);
        for (uint64_t r = chunks[c].first; r < end; ++r) {
          const arrow::StringArray& a = *chunks[c].rows;
          const int64_t at = static_cast<int64_t>(r - chunks[c].first);
          ASSERT_EQ(a.IsNull(at), !rows[r].has_value()) << r;
          if (rows[r]) {
            ASSERT_EQ(a.GetView(at), *rows[r]) << r;
          }
        }
      }
      EXPECT_FALSE(opened->property_chunks(stream, size, std::vector<uint64_t>{last + 1}).ok());
      EXPECT_FALSE(opened->property_chunks(stream, size, std::vector<uint64_t>{1, 1}).ok());
    }
  }
  EXPECT_FALSE(expect_ok(opened->property_chunks("nope", 1024, std::vector<uint64_t>{0})).has_value());
}

// A ranged reader's chunk reads go on from where the last one stopped when
// that is at or before their first row, and start over otherwise; either
// way they hold the stream's rows.
TEST_F(RangedFixture, ChunkReadsGoOnFromACursor) {
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  const Snapshot ranged_snap = tight();
  ASSERT_TRUE(ranged_snap.sorted_partners("T", key_id(1), EdgeDirection::Out).ok());
  auto ranged = expect_ok(ranged_snap.fetch_edge_point_reader(fwd));
  ASSERT_TRUE(ranged->ranged());
  const DecodedPropertyStream rows = *expect_ok(expect_ok(whole().fetch_edge_reader(fwd))->property_stream("s"));
  constexpr uint64_t kSize = 1024;
  std::shared_ptr<PropertyStreamCursor> cursor;
  uint64_t fetched_fresh = 0;
  // chunk, whether the cursor before it stands at or before its first row
  for (auto [chunk, goes_on] : std::vector<std::pair<uint64_t, bool>>{
           {3, false}, {4, true}, {4, false}, {40, true}, {0, false}, {72, true}}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(cursor != nullptr && cursor->rows() <= chunk * kSize, goes_on);
    const uint64_t before = ns.faulty->range_bytes_read();
    const auto got = *expect_ok(ranged->property_chunks("s", kSize, std::vector<uint64_t>{chunk}, &cursor));
    if (!goes_on) fetched_fresh = ns.faulty->range_bytes_read() - before;
    ASSERT_EQ(got.size(), 1u);
    ASSERT_NE(cursor, nullptr);
    const uint64_t end = std::min<uint64_t>(rows.size(), (chunk + 1) * kSize);
    EXPECT_GE(cursor->rows(), end);
    ASSERT_EQ(static_cast<uint64_t>(got[0].rows->length()), end - chunk * kSize);
    for (uint64_t r = chunk * kSize; r < end; ++r) {
      const int64_t at = static_cast<int64_t>(r - chunk * kSize);
      ASSERT_EQ(got[0].rows->IsNull(at), !rows[r].has_value()) << r;
      if (rows[r]) {
        ASSERT_EQ(got[0].rows->GetView(at), *rows[r]) << r;
      }
    }
  }
  EXPECT_GT(fetched_fresh, 0u);
  // An opened reader's reads keep no cursor.
  cursor = nullptr;
  auto opened = expect_ok(whole().fetch_edge_reader(fwd));
  ASSERT_TRUE(expect_ok(opened->property_chunks("s", kSize, std::vector<uint64_t>{1}, &cursor)).has_value());
  EXPECT_EQ(cursor, nullptr);
}

// A section read by ranges: the same bytes from a ranged and an opened
// reader, refused past the section's end or for a section that is not there.
TEST_F(RangedFixture, SectionRangesReadTheSameBytes) {
  const Snapshot ranged_snap = tight();
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  ASSERT_TRUE(ranged_snap.sorted_partners("T", key_id(1), EdgeDirection::Out).ok());
  auto ranged = expect_ok(ranged_snap.fetch_edge_point_reader(fwd));
  ASSERT_TRUE(ranged->ranged());
  auto opened = expect_ok(whole().fetch_edge_reader(fwd));
  ASSERT_FALSE(opened->ranged());
  for (const edges::SectionEntry& e : opened->sections()) {
    SCOPED_TRACE(e.name);
    for (uint64_t offset : {uint64_t{0}, e.length / 3, e.length - 1}) {
      const uint64_t length = std::min<uint64_t>(100, e.length - offset);
      EXPECT_EQ(expect_ok(ranged->read_section_range(e.kind, e.name, offset, length)),
                expect_ok(opened->read_section_range(e.kind, e.name, offset, length)));
    }
    for (const EdgeSstReader* r : {ranged.get(), opened.get()}) {
      auto past = r->read_section_range(e.kind, e.name, e.length - 1, 2);
      ASSERT_FALSE(past.ok());
      EXPECT_EQ(past.error().kind(), StorageError::Kind::Corrupted);
    }
  }
  auto missing = ranged->read_section_range(edges::SectionKind::PropertyStream, "nope", 0, 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), StorageError::Kind::Corrupted);
}

// A file written before edge starts and frames is opened whole once, and
// read by ranges after, whatever its size.
TEST_F(RangedFixture, OlderFilesAreOpenedWholeOnce) {
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  Snapshot ranged = tight();
  ranged.ranged_read_threshold = 0;
  const Snapshot opened = whole();
  std::vector<std::vector<EdgeView>> expected;
  for (uint32_t k : {1u, 2u, 30000u}) expected.push_back(expect_ok(opened.edge_lookup_via_sst("T", key_id(k), EdgeDirection::Out)));
  const uint64_t before = whole_reads(fwd);
  size_t i = 0;
  for (uint32_t k : {1u, 2u, 30000u}) {
    EXPECT_EQ(expect_ok(ranged.edge_lookup_via_sst("T", key_id(k), EdgeDirection::Out)), expected[i++]);
  }
  EXPECT_TRUE(expect_ok(ranged.fetch_edge_point_reader(fwd))->ranged());
  EXPECT_EQ(whole_reads(fwd), before + 1);
  expect_same_reads(whole(), ranged);
}

// Streams that would fit the cache's capacity but not the room its budget
// leaves beside the opened file are read by chunk and kept so, not decoded
// whole by every read only to be pushed out again; the reads agree.
TEST_F(RangedFixture, StreamsAreSizedAgainstTheRoomTheBudgetLeaves) {
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  const auto reader = expect_ok(whole().fetch_edge_reader(fwd));
  const uint64_t decoded = reader->property_stream_size("__overflow_json") + reader->property_stream_size("s");
  // The opened file and its decoded streams are more than the capacity, the
  // streams alone are not.
  const Snapshot snap = with_cache(ns, reader->bytes().size() + decoded);
  const SstCache& cache = *snap.sst_cache;
  const Snapshot opened = whole();
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t k : {2u, 3u, 30000u, kBusy}) {
      SCOPED_TRACE(k);
      EXPECT_EQ(expect_ok(snap.edge_lookup_via_sst("T", key_id(k), EdgeDirection::Out)),
                expect_ok(opened.edge_lookup_via_sst("T", key_id(k), EdgeDirection::Out)));
    }
  }
  EXPECT_FALSE(expect_ok(snap.fetch_edge_point_reader(fwd))->ranged());
  EXPECT_LT(cache.room_bytes(), decoded + 64);
  EXPECT_EQ(cache.counter(SstCache::kEdgeStreamsInserts), 0u);
  EXPECT_GT(cache.edge_row_usage_bytes(), 0u);
  EXPECT_LE(cache.held_bytes(), cache.capacity_bytes());
}

struct FramedFixture : EdgeFilesFixture {
  void SetUp() override { add_files(/*legacy=*/false); }
  // A snapshot that opens the edge files by ranges, with a cache of its own
  // of `capacity` bytes, or none.
  Snapshot framed(uint64_t capacity = kTightCache) const {
    Snapshot snap = ns.snapshot();
    snap.ranged_read_threshold = 0;
    snap.sst_cache.reset();
    if (capacity > 0) snap.sst_cache = SstCache::create(capacity);
    return snap;
  }
  uint64_t whole_reads() const { return EdgeFilesFixture::whole_reads(fwd) + EdgeFilesFixture::whole_reads(inv); }
  uint64_t range_reads() const { return ns.faulty->range_log().size(); }
  // Replaces the stored forward file by `file`.
  void replace_fwd(const std::string& file) { ns.expect_put(ns.snapshot().object_path(fwd.path), Bytes(file)); }
  std::string fwd_bytes() const {
    auto got = ns.memory->get_immutable(ns.snapshot().object_path(fwd.path));
    EXPECT_TRUE(got.ok());
    return got.ok() ? got->to_string() : std::string();
  }
};

TEST_F(FramedFixture, FramedReadsGiveWhatWholeFileReadsGive) {
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  for (uint64_t capacity : {uint64_t{0}, kTightCache, uint64_t{512}}) {
    SCOPED_TRACE(capacity);
    const Snapshot framed_snap = framed(capacity);
    const auto reader = expect_ok(framed_snap.fetch_edge_point_reader(fwd));
    EXPECT_TRUE(reader->ranged());
    EXPECT_NE(reader->stream_frames("s"), nullptr);
    expect_same_reads(whole(), framed_snap);
    expect_same_reads(whole(), framed_snap);
  }
  expect_same_after_update_and_reopen(*this, [&] { return framed(); });
}

// Opening reads the header, the footer, the fence and the streams' frame
// indexes; a lookup then reads its key's window and ranges and the one
// frame per stream that holds its rows, and, those frames cached, the
// ranges alone. No read fetches the whole file.
TEST_F(FramedFixture, PointReadsReadLittleAndNeverTheWholeFile) {
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  const std::vector<uint32_t> keys{2, 257, 30000, kKeys - 1, kBusy};
  std::vector<std::vector<EdgeView>> expected;
  const Snapshot opened = whole();
  for (uint32_t k : keys) expected.push_back(expect_ok(opened.edge_lookup_via_sst("T", key_id(k), EdgeDirection::Out)));
  const auto streams = expect_ok(opened.fetch_edge_reader(fwd));
  uint64_t largest_frame = 0;
  for (const std::string name : {"__overflow_json", "s"}) {
    const edges::StreamFrames* frames = streams->stream_frames(name);
    ASSERT_NE(frames, nullptr);
    for (size_t f = 0; f < frames->count(); ++f) {
      largest_frame = std::max(largest_frame, frames->offsets[f + 1] - frames->offsets[f]);
    }
  }
  const uint64_t whole_before = whole_reads();

  const Snapshot ranged = framed();
  uint64_t reads = range_reads();
  ASSERT_TRUE(expect_ok(ranged.fetch_edge_point_reader(fwd))->ranged());
  EXPECT_EQ(range_reads() - reads, 5u);  // header, footer, fence, two frame indexes
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    const uint64_t bytes = ns.faulty->range_bytes_read();
    reads = range_reads();
    EXPECT_EQ(expect_ok(ranged.edge_lookup_via_sst("T", key_id(keys[i]), EdgeDirection::Out)), expected[i]);
    const uint64_t frames = keys[i] == kBusy ? 8 : 2;  // the busy key's rows span frames
    EXPECT_LE(range_reads() - reads, 6 + frames);
    EXPECT_LE(ns.faulty->range_bytes_read() - bytes, 16 * 257 + 3000 * (16 + 8) + 64 + frames * largest_frame);
    const uint64_t cold = ns.faulty->range_bytes_read() - bytes;
    const uint64_t warm_from = ns.faulty->range_bytes_read();
    EXPECT_EQ(expect_ok(ranged.edge_lookup_via_sst("T", key_id(keys[i]), EdgeDirection::Out)), expected[i]);
    // Again, the frames come from the cache (the first key's were not there).
    const uint64_t warm = ns.faulty->range_bytes_read() - warm_from;
    EXPECT_LE(warm, cold);
    if (i == 0) {
      EXPECT_LT(warm, cold);
    }
  }
  EXPECT_EQ(whole_reads(), whole_before);
}

// A frame damaged in the store fails the reads of its rows' properties
// when they read it, not those of other frames or of partners alone.
TEST_F(FramedFixture, ADamagedFrameFailsTheReadsThatMeetIt) {
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  const Snapshot opened = whole();
  const auto reader = expect_ok(opened.fetch_edge_reader(fwd));
  const auto damaged_key = *expect_ok(reader->partners(key_id(30000).bytes()));
  const edges::StreamFrames& frames = *reader->stream_frames("s");
  const size_t frame = frames.frame_of(damaged_key.first_edge_index);
  const auto fine = expect_ok(opened.edge_lookup_via_sst("T", key_id(2), EdgeDirection::Out));
  const auto partners = expect_ok(opened.sorted_partners("T", key_id(30000), EdgeDirection::Out));
  std::string file = fwd_bytes();
  const edges::SectionEntry* s = nullptr;
  for (const auto& e : reader->sections()) s = e.name == "s" ? &e : s;
  ASSERT_NE(s, nullptr);
  const uint64_t at = s->offset + (frames.offsets[frame] + frames.offsets[frame + 1]) / 2;
  file[at] = static_cast<char>(file[at] ^ 0x5a);
  replace_fwd(file);

  const Snapshot ranged = framed();
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(ranged.edge_lookup_via_sst("T", key_id(30000), EdgeDirection::Out).ok());
    EXPECT_EQ(expect_ok(ranged.edge_lookup_via_sst("T", key_id(2), EdgeDirection::Out)), fine);
    EXPECT_EQ(expect_ok(ranged.sorted_partners("T", key_id(30000), EdgeDirection::Out)), partners);
  }
  // Opened whole, the file's reads of a few rows read frames alike.
  const Snapshot reopened = whole();
  EXPECT_FALSE(reopened.edge_lookup_via_sst("T", key_id(30000), EdgeDirection::Out).ok());
  EXPECT_EQ(expect_ok(reopened.edge_lookup_via_sst("T", key_id(2), EdgeDirection::Out)), fine);
}

// Edge starts that disagree with a key's partner block, and a fence entry
// that disagrees with the key it points at, fail the lookups that read
// them; opened whole, the file is refused.
TEST_F(FramedFixture, DamagedStartsAndFenceAreReported) {
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  const auto fine = expect_ok(whole().edge_lookup_via_sst("T", key_id(2), EdgeDirection::Out));
  const std::string file = fwd_bytes();
  struct Case {
    const char* name;
    edges::SectionKind kind;
    size_t at;        // the byte changed in the section's body
    uint32_t damaged;  // a key whose lookup meets the damage
    std::string ranged_error;
    std::string whole_error;
  };
  // Key k is the k-th key; starts are 3 bytes wide; fence entry 5 names key 1280.
  const std::vector<Case> cases{
      {"starts", edges::SectionKind::EdgeStarts, 3 * 30001, 30000, "edge starts give key 30000", "edge starts disagree"},
      {"fence", edges::SectionKind::FenceIndex, 8 + 24 * 5 + 15, 1280 + 3, "fence entry 5 disagrees", "fence entry 5 disagrees"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CraftedFile crafted = testing::CraftedFile::from(file);
    crafted.find(c.kind)->body[c.at] = static_cast<char>(crafted.find(c.kind)->body[c.at] ^ 0x01);
    replace_fwd(crafted.build());
    const Snapshot ranged = framed();
    const std::string ranged_error = error_of(ranged.edge_lookup_via_sst("T", key_id(c.damaged), EdgeDirection::Out));
    EXPECT_NE(ranged_error.find(c.ranged_error), std::string::npos) << ranged_error;
    EXPECT_EQ(expect_ok(ranged.edge_lookup_via_sst("T", key_id(2), EdgeDirection::Out)), fine);
    const std::string whole_error = error_of(whole().edge_lookup_via_sst("T", key_id(2), EdgeDirection::Out));
    EXPECT_NE(whole_error.find(c.whole_error), std::string::npos) << whole_error;
  }
}

// Files a flush writes, their streams encoded in chunks side by side, are
// opened by ranges and read as whole-file reads read them, after a reopen
// too.
TEST_F(FramedFixture, FlushedFilesAreReadByRanges) {
  EnvGuard off("ZORBEL_ADJACENCY", "0");
  constexpr uint32_t kSources = 1500;
  for (uint32_t k = 0; k < kSources; ++k) {
    for (uint32_t p = 0; p < 50; ++p) {
      EdgeWriteRecord record = testing::edge_record(k * 50 + p);
      if (p % 3 == 0) record.properties.emplace("s", PropertyValue::str("s" + std::to_string(p)));
      expect_ok(ns.s->upsert_edge("F", key_id(k), id_of(0x50, static_cast<uint8_t>(p)), record));
    }
  }
  ns.commit();
  ns.flush();
  const auto check = [&] {
    const Snapshot ranged = framed();
    const Snapshot opened = whole();
    for (uint32_t k : {0u, 1u, 700u, kSources - 1}) {
      for (EdgeDirection d : {EdgeDirection::Out, EdgeDirection::In}) {
        const NodeId key = d == EdgeDirection::Out ? key_id(k) : id_of(0x50, static_cast<uint8_t>(k % 50));
        const auto got = expect_ok(ranged.edge_lookup_via_sst("F", key, d));
        EXPECT_FALSE(got.empty());
        EXPECT_EQ(got, expect_ok(opened.edge_lookup_via_sst("F", key, d)));
      }
    }
    for (size_t pos : ranged.sst_index().lookup(SstKind::EdgesFwd, "F")) {
      EXPECT_TRUE(expect_ok(ranged.fetch_edge_point_reader(ranged.ssts()[pos]))->ranged());
    }
  };
  check();
  ns.s = ns.open();
  check();
}

}  // namespace
}  // namespace zorbel
