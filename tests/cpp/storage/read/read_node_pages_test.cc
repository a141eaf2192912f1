// Node lookups that decode one node_id page of a row group through the
// file's page index: every declared type, nulls, undeclared properties and
// tombstones read back as written, by both read paths, with and without the
// sorted-file cache, in files of several pages and row groups; a label with
// a vector column is read by whole row groups; a page decoded with the
// dictionaries an earlier page read of its row group kept equals the page
// decoded afresh and the rows of the whole row group; a row read in place
// from the pages holding it equals the row of the page decoded whole, for
// every kind of page and with or without kept pages, in files as written
// now and as written before node_id and lsn went without dictionaries, and
// so do the row's lsn and tombstone flag read from their pages alone; a row
// group's key columns decoded page by page equal those the Parquet reader
// decodes.
#include <gtest/gtest.h>

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/record_batch.h>
#include <parquet/column_page.h>
#include <parquet/file_reader.h>
#include <parquet/properties.h>

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/profile.h"
#include "sst/node_file_test_util.h"
#include "storage/read/node_page_finisher.h"
#include "storage/read_fixture.h"
#include "storage/sst/node_groups.h"
#include "storage/sst/node_pages.h"
#include "storage/sst/node_row_lookup.h"
#include "storage/sst/nodes_builder.h"
#include "storage/sst/nodes_layout.h"
#include "storage/sst/nodes_writer.h"

namespace zorbel {
namespace {

using testing::expect_ok;
using FileNode = testing::ReadNamespace::FileNode;

NodeId nth_id(uint32_t i) {
  // Spread over the id space, not in row order.
  NodeId::Bytes b{};
  const uint64_t x = (uint64_t{i} + 1) * 0x9E3779B97F4A7C15ull;
  for (int k = 0; k < 8; ++k) b[static_cast<size_t>(k)] = static_cast<uint8_t>(x >> (56 - 8 * k));
  b[12] = static_cast<uint8_t>(i >> 24);
  b[13] = static_cast<uint8_t>(i >> 16);
  b[14] = static_cast<uint8_t>(i >> 8);
  b[15] = static_cast<uint8_t>(i);
  return NodeId(b);
}

// The first `n` ids of nth_id, sorted as a node file holds them.
std::vector<NodeId> sorted_ids(uint32_t n) {
  std::vector<NodeId> ids;
  for (uint32_t i = 0; i < n; ++i) ids.push_back(nth_id(i));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A node file written from `rows` (in id order) and indexed, as lookups read it.
struct PagedFile {
  Bytes bytes;
  std::shared_ptr<const NodeFileIndex> index;

  // Byte ranges of the file as written: views into it, or with `copies`
  // each in a buffer of its own.
  NodeRangeFetch fetch(bool copies = false) const {
    return [bytes = bytes, copies](
               std::span<const std::pair<uint64_t, uint64_t>> ranges) -> StorageResult<std::vector<Bytes>> {
      std::vector<Bytes> out;
      for (const auto& [start, end] : ranges) {
        const Bytes range = bytes.slice(start, end - start);
        out.push_back(copies ? Bytes::copy_of(range.view()) : range);
      }
      return out;
    };
  }
};

// Files written before node_id and lsn went without dictionaries: every
// column dictionary-coded up to a dictionary of 1 MiB.
std::shared_ptr<parquet::WriterProperties> older_writer_properties() {
  parquet::WriterProperties::Builder b(*node_sst_writer_properties());
  b.enable_dictionary(std::string(kNodeIdColumn))
      ->enable_dictionary(std::string(kLsnColumn))
      ->dictionary_pagesize_limit(1048576);
  return b.build();
}

// `older`: written as files were before (older_writer_properties).
PagedFile paged_file(const LabelDef& def, const std::vector<NodeSstRow>& rows, bool older = false) {
  Bytes bytes;
  if (older) {
    auto batch = expect_ok(build_node_batch(node_sst_schema(def.properties), def.properties, rows));
    bytes = testing::parquet_bytes(batch, kNodeRowGroupRows, older_writer_properties());
  } else {
    bytes = expect_ok(write_node_sst(def, rows)).file_bytes;
  }
  PagedFile file{bytes, nullptr};
  auto source = std::make_shared<arrow::io::BufferReader>(
      std::make_shared<arrow::Buffer>(file.bytes.data(), static_cast<int64_t>(file.bytes.size())));
  file.index = expect_ok(index_node_file(expect_ok(node_file_metadata(file.bytes)), "f", source.get(),
                                         static_cast<int64_t>(file.bytes.size())));
  return file;
}

std::vector<PropertyDef> flat_properties() {
  using K = DataType::Kind;
  std::vector<PropertyDef> out;
  for (auto [name, kind] : std::vector<std::pair<std::string, K>>{
           {"b", K::Bool}, {"i32", K::Int32}, {"i64", K::Int64}, {"f32", K::Float32}, {"f64", K::Float64},
           {"s", K::Utf8}, {"ls", K::LargeUtf8}, {"bin", K::Binary}, {"d", K::Date32},
           {"ts", K::TimestampMicrosUtc}, {"j", K::Json}}) {
    out.push_back(PropertyDef{name, DataType(kind), true, false});
  }
  return out;
}

// Row i: a tombstone every 97th row; otherwise each declared property set
// on most rows and null on some, and an undeclared one on every third.
std::optional<NodeWriteRecord> record_of(uint32_t i) {
  if (i % 97 == 5) return std::nullopt;
  NodeWriteRecord r;
  r.schema_version = i % 4;
  auto& p = r.properties;
  const int64_t n = static_cast<int64_t>(i);
  if (i % 5 != 0) p.emplace("b", PropertyValue::boolean(i % 2 == 0));
  if (i % 7 != 0) p.emplace("i32", PropertyValue::i64(n - 50000));
  p.emplace("i64", PropertyValue::i64(n * 1000003));
  if (i % 3 != 0) p.emplace("f32", PropertyValue::f64(0.5 * static_cast<double>(i % 1000)));
  p.emplace("f64", PropertyValue::f64(static_cast<double>(n) / 7.0));
  if (i % 11 != 0) p.emplace("s", PropertyValue::str("name-" + std::to_string(i)));
  if (i % 13 != 0) p.emplace("ls", PropertyValue::str(std::string(i % 40, 'x')));
  p.emplace("bin", PropertyValue::bytes({static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0}));
  p.emplace("d", PropertyValue::date(static_cast<int32_t>(i % 20000)));
  if (i % 17 != 0) p.emplace("ts", PropertyValue::datetime(n * 1000000));
  if (i % 19 != 0) p.emplace("j", PropertyValue::list({PropertyValue::i64(n), PropertyValue::str("t")}));
  if (i % 3 == 0) p.emplace("extra", PropertyValue::str("e" + std::to_string(i)));
  return r;
}

// A file of more rows than one row group and its pages hold.
constexpr uint32_t kRows = 140000;

TEST(NodePages, EveryTypeAndPathReadsBackAsWritten) {
  testing::ReadNamespace ns;
  ns.declare_label("Thing", flat_properties());
  std::vector<FileNode> rows;
  rows.reserve(kRows);
  for (uint32_t i = 0; i < kRows; ++i) rows.push_back(FileNode{nth_id(i), 1000 + i, record_of(i)});
  ns.add_node_file("Thing", rows);

  struct Case {
    NodeFetchPolicy policy;
    bool cache;
  };
  for (const Case& c : {Case{NodeFetchPolicy::WholeObject, true}, Case{NodeFetchPolicy::Ranged, true},
                        Case{NodeFetchPolicy::Ranged, false}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.policy)) + (c.cache ? " cached" : " uncached"));
    Snapshot snap = ns.snapshot();
    snap.node_fetch_policy = c.policy;
    if (c.cache) {
      snap.sst_cache = SstCache::create(256 << 20);
    } else {
      snap.sst_cache.reset();
    }
    // Rows at page and row-group edges and spread in between, twice each
    // (the second time from what the cache kept).
    std::vector<uint32_t> picks{0, 1, 5, 19999, 20000, 65535, 65536, 131071, 131072, kRows - 1};
    for (uint32_t i = 7; i < kRows; i += 4099) picks.push_back(i);
    for (int round = 0; round < 2; ++round) {
      for (uint32_t i : picks) {
        SCOPED_TRACE(i);
        auto got = expect_ok(snap.lookup_node_uncached("Thing", nth_id(i)));
        const std::optional<NodeWriteRecord> want = record_of(i);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (!want) continue;
        EXPECT_EQ(got->properties, want->properties);
        EXPECT_EQ(got->lsn, 1000u + i);
        EXPECT_EQ(got->schema_version, want->schema_version);
      }
    }
    // Ids between the written ones, and beyond both ends.
    NodeId::Bytes low{};
    NodeId::Bytes high;
    high.fill(0xff);
    for (const NodeId& missing : {NodeId(low), NodeId(high), testing::id_of(0x42, 0x17)}) {
      EXPECT_FALSE(expect_ok(snap.lookup_node_uncached("Thing", missing)).has_value());
    }
  }
}

TEST(NodePages, IndexLocatesEachIdInOnePage) {
  const LabelDef def{"Thing", flat_properties()};
  std::vector<NodeSstRow> rows;
  const std::vector<NodeId> ids = sorted_ids(kRows);
  for (uint32_t i = 0; i < kRows; ++i) {
    rows.push_back(NodeSstRow{expect_ok(encode_write_record(*record_of(1))), ids[i], i});
  }
  NodeSstSummary summary = expect_ok(write_node_sst(def, rows));
  auto source = std::make_shared<arrow::io::BufferReader>(std::make_shared<arrow::Buffer>(
      summary.file_bytes.data(), static_cast<int64_t>(summary.file_bytes.size())));
  auto meta = parquet::ParquetFileReader::Open(source)->metadata();
  auto pages = load_node_page_index(*source, meta, static_cast<int64_t>(summary.file_bytes.size()));
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->groups.size(), 2u);
  EXPECT_GT(pages->groups[0].id_pages.size(), 1u);
  for (int g = 0; g < 2; ++g) ASSERT_TRUE(pages->has_pages(g));
  for (size_t row = 0; row < kRows; row += 777) {
    const int g = static_cast<int>(row / kNodeRowGroupRows);
    const int64_t r = static_cast<int64_t>(row % kNodeRowGroupRows);
    const int p = pages->page_holding(g, ids[row]);
    ASSERT_GE(p, 0) << row;
    const auto& page = pages->groups[static_cast<size_t>(g)].id_pages[static_cast<size_t>(p)];
    EXPECT_LE(page.first_row, r);
    EXPECT_LT(r, page.end_row);
  }
}

TEST(NodePages, KeptDictionariesDecodeTheSameRows) {
  const LabelDef def{"Thing", flat_properties()};
  const std::vector<NodeId> ids = sorted_ids(kRows);
  std::vector<NodeSstRow> rows;
  for (uint32_t i = 0; i < kRows; ++i) {
    std::optional<NodeWriteRecord> r = record_of(i);
    rows.push_back(NodeSstRow{r ? std::optional<Bytes>(expect_ok(encode_write_record(*r))) : std::nullopt,
                              ids[i], 1000 + i});
  }
  const PagedFile file = paged_file(def, rows);
  const Bytes& bytes = file.bytes;
  const std::shared_ptr<const NodeFileIndex>& index = file.index;
  ASSERT_TRUE(index->pages);
  const NodeRangeFetch fetch = file.fetch();
  const NodePageIndex& pages = *index->pages;
  for (int g = 0; g < static_cast<int>(pages.groups.size()); ++g) {
    SCOPED_TRACE(g);
    auto group = expect_ok(read_node_group(bytes, *index, g));
    const auto& id_pages = pages.groups[static_cast<size_t>(g)].id_pages;
    if (g == 0) {
      ASSERT_GT(id_pages.size(), 1u);
    }
    // Last page first, so that the first pages, which use the dictionaries,
    // are read with what a later page's read kept.
    NodeDictionaries kept;
    for (int p = static_cast<int>(id_pages.size()) - 1; p >= 0; --p) {
      SCOPED_TRACE(p);
      NodeDictionaries fresh;
      auto alone = expect_ok(read_node_page_rows(fetch, *index->meta, index->schema, pages, g, p, "f", fresh));
      auto with_kept = expect_ok(read_node_page_rows(fetch, *index->meta, index->schema, pages, g, p, "f", kept));
      const auto& page = id_pages[static_cast<size_t>(p)];
      auto slice = group->batch->Slice(page.first_row, page.end_row - page.first_row);
      EXPECT_TRUE(alone->batch->Equals(*slice));
      EXPECT_TRUE(with_kept->batch->Equals(*slice));
      ASSERT_EQ(kept.size(), pages.groups[static_cast<size_t>(g)].columns.size());
      for (size_t c = 0; c < kept.size(); ++c) {
        const auto& col = pages.groups[static_cast<size_t>(g)].columns[c];
        EXPECT_EQ(kept[c] != nullptr, col.dict_end > col.dict_start) << c;
        EXPECT_EQ(fresh[c] != nullptr, col.dict_end > col.dict_start) << c;
      }
    }
  }
}

// Rows of few distinct values (every column but node_id and lsn stays
// dictionary-coded; in older files those too), and a text that is null on
// whole pages.
std::optional<NodeWriteRecord> few_values_of(uint32_t i) {
  if (i % 31 == 3) return std::nullopt;
  NodeWriteRecord r;
  r.schema_version = 1;
  r.properties.emplace("i64", PropertyValue::i64(i % 3));
  r.properties.emplace("b", PropertyValue::boolean(i % 2 == 0));
  if (i >= 25000) r.properties.emplace("s", PropertyValue::str(i % 2 ? "odd" : "even"));
  if (i % 5 == 0) r.properties.emplace("extra", PropertyValue::i64(7));
  return r;
}

TEST(NodePages, OneRowReadsMatchWholePageDecoding) {
  struct File {
    const char* name;
    uint32_t rows;
    std::optional<NodeWriteRecord> (*record)(uint32_t);
    bool older = false;
  };
  // How the pages read are kept between lookups. Finished: all kept, the
  // byte-array pages over a node_id page's rows fetched with it, each range
  // in a buffer of its own, and pages finished on a thread of their own
  // while and after lookups read them.
  enum class Keep { Nothing, Everything, OnePage, Finished };
  const LabelDef def{"Thing", flat_properties()};
  for (const File& file : {File{"every type", kRows, record_of}, File{"few values", 60000, few_values_of},
                           File{"one row", 1, record_of}, File{"every type, older file", kRows, record_of, true},
                           File{"few values, older file", 60000, few_values_of, true}}) {
    SCOPED_TRACE(file.name);
    std::vector<NodeId> ids;
    for (uint32_t i = 0; i < file.rows; ++i) ids.push_back(nth_id(i));
    std::vector<uint32_t> order(file.rows);
    for (uint32_t i = 0; i < file.rows; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return ids[a] < ids[b]; });
    std::vector<NodeSstRow> rows;
    for (uint32_t i : order) {
      std::optional<NodeWriteRecord> r = file.record(i);
      rows.push_back(NodeSstRow{r ? std::optional<Bytes>(expect_ok(encode_write_record(*r))) : std::nullopt, ids[i],
                                1000 + i});
    }
    const PagedFile paged = paged_file(def, rows, file.older);
    const std::shared_ptr<const NodeFileIndex>& index = paged.index;
    ASSERT_TRUE(index->pages);
    {
      // Older files hold node_id pages coded through a dictionary; new
      // ones plain pages.
      const int id_leaf = index->schema->GetFieldIndex(std::string(kNodeIdColumn));
      const NodePageIndex::Column& ids_chunk = index->pages->groups[0].columns[static_cast<size_t>(id_leaf)];
      EXPECT_EQ(ids_chunk.dict_end > ids_chunk.dict_start, file.older);
    }
    const NodeRangeFetch fetch = paged.fetch();
    const NodeRangeFetch fetch_copies = paged.fetch(/*copies=*/true);
    // The ids asked for: about 400 written ones spread over the file, and
    // ids never written.
    std::vector<NodeId> asked;
    for (uint32_t i = 0; i < file.rows; i += file.rows / 400 + 1) asked.push_back(ids[order[i]]);
    asked.push_back(ids[order[file.rows - 1]]);
    // The first and last rows of every node_id page (so of every row group,
    // dictionary-coded and plain pages alike), and ids between pages.
    std::vector<NodeId> between;
    int64_t group_start = 0;
    for (const NodePageIndex::Group& group : index->pages->groups) {
      for (const NodePageIndex::IdPage& id_page : group.id_pages) {
        asked.push_back(ids[order[static_cast<size_t>(group_start + id_page.first_row)]]);
        asked.push_back(ids[order[static_cast<size_t>(group_start + id_page.end_row - 1)]]);
        NodeId::Bytes after = id_page.max.bytes();
        after[11] = 1;  // written ids have zeros there
        between.emplace_back(after);
      }
      group_start += group.rows;
    }
    const size_t written = asked.size();
    asked.insert(asked.end(), between.begin(), between.end());
    for (uint32_t i = 0; i < 200; ++i) asked.push_back(nth_id(file.rows + i));
    // Each page decoded whole once.
    std::map<std::pair<int, int>, std::shared_ptr<const NodeGroupRows>> whole_pages;

    for (Keep keep : {Keep::Nothing, Keep::Everything, Keep::OnePage, Keep::Finished}) {
      SCOPED_TRACE(static_cast<int>(keep));
      std::map<std::tuple<int, int, int>, std::shared_ptr<const NodeColumnPage>> kept;
      NodePageFinisher finisher;
      size_t read_in_place = 0;
      for (const NodeId& id : asked) {
        for (int g : index->groups_holding(id)) {
          const int p = index->pages->page_holding(g, id);
          if (p < 0) continue;
          NodeColumnPages pages;
          if (keep != Keep::Nothing) {
            pages.get = [&, g](int c, int q) -> std::shared_ptr<const NodeColumnPage> {
              auto it = kept.find({g, c, q});
              return it == kept.end() ? nullptr : it->second;
            };
            pages.put = [&, g](int c, int q, std::shared_ptr<const NodeColumnPage> page) {
              if (keep == Keep::OnePage) kept.clear();
              kept[{g, c, q}] = std::move(page);
            };
          }
          if (keep == Keep::Finished) {
            pages.finish = [&](std::shared_ptr<const NodeColumnPage> page) { finisher.post(page); };
            pages.sole_buffers = true;
          }
          auto one = expect_ok(lookup_node_row(keep == Keep::Finished ? fetch_copies : fetch, *index, pages, g, p, id,
                                               def.properties, "Thing"));
          std::shared_ptr<const NodeGroupRows>& whole = whole_pages[{g, p}];
          if (!whole) {
            NodeDictionaries dictionaries;
            whole = expect_ok(read_node_page_rows(fetch, *index->meta, index->schema, *index->pages, g, p, "f",
                                                  dictionaries));
          }
          auto want = expect_ok(lookup_node_group(*whole, def.properties, id, "Thing"));
          ASSERT_TRUE(one.has_value()) << "group " << g << " page " << p;
          ++read_in_place;
          EXPECT_EQ(one->kind, want.kind);
          EXPECT_EQ(one->lsn, want.lsn);
          EXPECT_EQ(one->view, want.view);
          // The row's lsn and tombstone flag alone, from the same pages.
          auto keys = expect_ok(lookup_node_row_keys(keep == Keep::Finished ? fetch_copies : fetch, *index, pages, g,
                                                     p, id));
          ASSERT_TRUE(keys.has_value());
          ASSERT_EQ(keys->has_value(), want.kind != NodeLookupOutcome::Kind::Absent);
          if (*keys) {
            EXPECT_EQ((*keys)->lsn, want.lsn);
            EXPECT_EQ((*keys)->tombstone, want.kind == NodeLookupOutcome::Kind::Tombstone);
          }
        }
      }
      EXPECT_GE(read_in_place, written);
    }
  }
}

// The records of `record_of` under sorted ids, as one paged file.
PagedFile records_file(const LabelDef& def) {
  std::vector<NodeSstRow> rows;
  const std::vector<NodeId> ids = sorted_ids(kRows);
  for (uint32_t i = 0; i < kRows; ++i) {
    std::optional<NodeWriteRecord> r = record_of(i);
    rows.push_back(NodeSstRow{r ? std::optional<Bytes>(expect_ok(encode_write_record(*r))) : std::nullopt, ids[i], i});
  }
  return paged_file(def, rows);
}

// A column's dictionary (when there is one, with rows -1) and every data
// page: start, end, rows.
using PageSpan = std::tuple<int64_t, int64_t, int64_t>;
std::vector<PageSpan> page_spans(const NodePageIndex::Group& group, const NodePageIndex::Column& column) {
  std::vector<PageSpan> spans;
  if (column.dict_end > column.dict_start) spans.emplace_back(column.dict_start, column.dict_end, -1);
  for (size_t q = 0; q < column.pages.size(); ++q) {
    const int64_t end_row = q + 1 < column.pages.size() ? column.pages[q + 1].first_row : group.rows;
    spans.emplace_back(column.pages[q].offset, column.pages[q].offset + column.pages[q].size,
                       end_row - column.pages[q].first_row);
  }
  return spans;
}

// The plain value `v` reads the same from both pages.
void expect_same_plain_value(const NodeColumnPage& x, const NodeColumnPage& y, int64_t v) {
  const uint8_t* a = nullptr;
  const uint8_t* b = nullptr;
  uint32_t na = 0;
  uint32_t nb = 0;
  ASSERT_TRUE(x.plain_value(v, a, na));
  ASSERT_TRUE(y.plain_value(v, b, nb));
  ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(a), na),
            std::string_view(reinterpret_cast<const char*>(b), nb))
      << "value " << v;
}

// Pages of byte arrays finished on the finisher's thread, some while read
// here, hold the same values as pages decompressed by reads alone; pages
// dropped before their turn, or still waiting when the finisher goes, are
// left alone.
TEST(NodePages, FinishedPagesReadAsReadOnes) {
  const LabelDef def{"Thing", flat_properties()};
  const PagedFile paged = records_file(def);
  ASSERT_TRUE(paged.index && paged.index->pages);
  const parquet::SchemaDescriptor& leaves = *paged.index->meta->schema();
  const NodePageIndex::Group& group = paged.index->pages->groups[0];
  auto rg = paged.index->meta->RowGroup(0);
  size_t finished = 0;
  for (int c = 0; c < leaves.num_columns(); ++c) {
    if (leaves.Column(c)->physical_type() != parquet::Type::BYTE_ARRAY) continue;
    SCOPED_TRACE(leaves.Column(c)->name());
    const NodePageIndex::Column& column = group.columns[static_cast<size_t>(c)];
    const int codec = static_cast<int>(rg->ColumnChunk(c)->compression());
    const std::vector<PageSpan> spans = page_spans(group, column);
    for (const auto& [start, end, page_rows] : spans) {
      const Bytes page_bytes = Bytes::copy_of(paged.bytes.slice(start, end - start).view());
      auto read = NodeColumnPage::decode(page_bytes, codec, *leaves.Column(c), page_rows);
      auto done = NodeColumnPage::decode(page_bytes, codec, *leaves.Column(c), page_rows, /*sole=*/true);
      auto dropped = NodeColumnPage::decode(page_bytes, codec, *leaves.Column(c), page_rows, /*sole=*/true);
      ASSERT_TRUE(read && done && dropped);
      if (!done->progressive()) continue;
      ++finished;
      {
        NodePageFinisher finisher;
        finisher.post(dropped);
        dropped.reset();
        finisher.post(done);
        // Reads of the page while it is being finished.
        for (int64_t v = done->value_count() - 1; v >= 0; v -= 997) {
          expect_same_plain_value(*read, *done, v);
        }
        // A page still waiting when the finisher goes.
        finisher.post(NodeColumnPage::decode(page_bytes, codec, *leaves.Column(c), page_rows, /*sole=*/true));
      }
      // The finisher may stop before the page's end; the rest here.
      while (done->advance()) {
      }
      for (int64_t v = 0; v < done->value_count(); ++v) {
        expect_same_plain_value(*read, *done, v);
      }
    }
  }
  EXPECT_GT(finished, 0u);
}

// Damaged page bytes end in a row, nothing (the page is read whole then) or
// an error, never in a crash or a read outside the bytes.
TEST(NodePages, DamagedPagesAreRefusedOrReadWithinBounds) {
  const LabelDef def{"Thing", flat_properties()};
  std::vector<NodeSstRow> rows;
  const std::vector<NodeId> ids = sorted_ids(30000);
  for (uint32_t i = 0; i < 30000; ++i) {
    std::optional<NodeWriteRecord> r = record_of(i);
    rows.push_back(NodeSstRow{r ? std::optional<Bytes>(expect_ok(encode_write_record(*r))) : std::nullopt, ids[i], i});
  }
  const PagedFile file = paged_file(def, rows);
  const Bytes& bytes = file.bytes;
  const std::shared_ptr<const NodeFileIndex>& index = file.index;
  ASSERT_TRUE(index->pages);
  uint32_t seed = 1;
  for (int round = 0; round < 300; ++round) {
    // Each fetched range with a few bytes changed, or cut short.
    auto fetch = [&](std::span<const std::pair<uint64_t, uint64_t>> ranges) -> StorageResult<std::vector<Bytes>> {
      std::vector<Bytes> out;
      for (const auto& [start, end] : ranges) {
        std::string copy(bytes.slice(start, end - start).view());
        for (int k = 0; k < 3 && !copy.empty(); ++k) {
          seed = seed * 1103515245u + 12345u;
          copy[(seed >> 8) % copy.size()] ^= static_cast<char>(1 + (seed >> 24) % 255);
        }
        if (round % 5 == 0) copy.resize(copy.size() / 2);
        out.push_back(Bytes(std::move(copy)));
      }
      return out;
    };
    const NodeId& id = ids[static_cast<size_t>(round * 97) % ids.size()];
    for (int g : index->groups_holding(id)) {
      const int p = index->pages->page_holding(g, id);
      if (p >= 0) (void)lookup_node_row(fetch, *index, NodeColumnPages{}, g, p, id, def.properties, "Thing");
    }
  }
}

TEST(NodePages, VectorColumnsReadByWholeRowGroups) {
  testing::ReadNamespace ns;
  ns.declare_label("V", {PropertyDef{"v", DataType::float_vector(2), true, false},
                         PropertyDef{"n", DataType::Kind::Int64, true, false}});
  std::vector<FileNode> rows;
  for (uint32_t i = 0; i < 30000; ++i) {
    NodeWriteRecord r;
    if (i % 4 != 0) r.properties.emplace("v", PropertyValue::vec({static_cast<float>(i), 1.0f}));
    r.properties.emplace("n", PropertyValue::i64(i));
    rows.push_back(FileNode{nth_id(i), i + 1, r});
  }
  ns.add_node_file("V", rows);
  for (NodeFetchPolicy policy : {NodeFetchPolicy::WholeObject, NodeFetchPolicy::Ranged}) {
    Snapshot snap = ns.snapshot();
    snap.node_fetch_policy = policy;
    for (uint32_t i : {0u, 1u, 20001u, 29999u}) {
      auto got = expect_ok(snap.lookup_node_uncached("V", nth_id(i)));
      ASSERT_TRUE(got);
      EXPECT_EQ(got->properties.at("n"), PropertyValue::i64(i));
      EXPECT_EQ(got->properties.count("v"), i % 4 != 0 ? 1u : 0u);
    }
  }
}

// Pages decompressed whole with a context shared across pages hold the same
// values as pages that set up their own, for every page of every column.
TEST(NodePages, SharedDecompressionReadsAsOwn) {
  const LabelDef def{"Thing", flat_properties()};
  const PagedFile paged = records_file(def);
  ASSERT_TRUE(paged.index && paged.index->pages);
  const parquet::SchemaDescriptor& leaves = *paged.index->meta->schema();
  const NodePageIndex::Group& group = paged.index->pages->groups[0];
  auto rg = paged.index->meta->RowGroup(0);
  PageDecompressor shared;
  size_t compared = 0;
  for (int c = 0; c < leaves.num_columns(); ++c) {
    SCOPED_TRACE(leaves.Column(c)->name());
    const NodePageIndex::Column& column = group.columns[static_cast<size_t>(c)];
    const int codec = static_cast<int>(rg->ColumnChunk(c)->compression());
    const std::vector<PageSpan> spans = page_spans(group, column);
    for (const auto& [start, end, page_rows] : spans) {
      const Bytes page_bytes = Bytes::copy_of(paged.bytes.slice(start, end - start).view());
      auto own = NodeColumnPage::decode(page_bytes, codec, *leaves.Column(c), page_rows);
      auto with = NodeColumnPage::decode(page_bytes, codec, *leaves.Column(c), page_rows, /*sole=*/true, &shared);
      ASSERT_EQ(own == nullptr, with == nullptr);
      if (!own) continue;
      ASSERT_EQ(own->values_kind(), with->values_kind());
      ASSERT_EQ(own->value_count(), with->value_count());
      for (int64_t v = 0; v < own->value_count(); ++v) {
        if (own->values_kind() == NodeColumnPage::Values::Dictionary) {
          uint32_t a = 0;
          uint32_t b = 0;
          ASSERT_TRUE(own->dictionary_index(v, a));
          ASSERT_TRUE(with->dictionary_index(v, b));
          ASSERT_EQ(a, b) << "value " << v;
        } else if (leaves.Column(c)->physical_type() == parquet::Type::BOOLEAN) {
          bool a = false;
          bool b = true;
          ASSERT_EQ(own->bool_value(v, a), with->bool_value(v, b));
          ASSERT_EQ(a, b) << "value " << v;
        } else {
          expect_same_plain_value(*own, *with, v);
        }
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, 0u);
}

// The node_id, tombstone and lsn columns of each row group, decoded page by
// page through the page index, equal what the Parquet reader decodes of
// them, in files as written now and as written before, with tombstones
// spread and in runs; a file indexed without its page index is read by the
// Parquet reader alone.
TEST(NodePages, KeyColumnsByPagesMatchTheParquetReader) {
  const LabelDef def{"Thing", flat_properties()};
  const std::vector<std::string> keys{std::string(kNodeIdColumn), std::string(kTombstoneColumn),
                                      std::string(kLsnColumn)};
  const auto paged_count = [] {
    auto e = profile::lookup("NodeGroups.keys_by_pages");
    return e ? e->count : uint64_t{0};
  };
  struct Case {
    const char* name;
    uint32_t rows;
    bool older;
    bool (*tombstone)(uint32_t);
  };
  for (const Case& c : {Case{"spread", kRows, false, [](uint32_t i) { return i % 97 == 5; }},
                        Case{"older", kRows, true, [](uint32_t i) { return i % 97 == 5; }},
                        Case{"runs", 3000, false, [](uint32_t i) { return (i / 700) % 2 == 1; }},
                        Case{"all deleted", 600, false, [](uint32_t) { return true; }},
                        Case{"one row", 1, false, [](uint32_t) { return false; }}}) {
    SCOPED_TRACE(c.name);
    const std::vector<NodeId> ids = sorted_ids(c.rows);
    std::vector<NodeSstRow> rows;
    for (uint32_t i = 0; i < c.rows; ++i) {
      std::optional<NodeWriteRecord> r = record_of(i);
      if (!r) r = NodeWriteRecord{};
      std::optional<Bytes> record;
      if (!c.tombstone(i)) record = expect_ok(encode_write_record(*r));
      rows.push_back(NodeSstRow{record, ids[i], (uint64_t{1} << 40) + i * 3});
    }
    const PagedFile file = paged_file(def, rows, c.older);
    ASSERT_TRUE(file.index->pages);
    auto no_pages = std::make_shared<NodeFileIndex>(*file.index);
    no_pages->pages = nullptr;
    for (int g = 0; g < static_cast<int>(file.index->groups.size()); ++g) {
      SCOPED_TRACE(g);
      auto expected = expect_ok(read_node_group_columns(file.bytes, *file.index, g, keys));
      const uint64_t before = paged_count();
      auto got = expect_ok(read_node_group_keys(file.bytes, *file.index, g));
      EXPECT_EQ(paged_count(), before + 1);
      EXPECT_TRUE(got->sorted);
      EXPECT_TRUE(got->batch->Equals(*expected->batch)) << got->batch->ToString() << expected->batch->ToString();
      auto whole = expect_ok(read_node_group_keys(file.bytes, *no_pages, g));
      EXPECT_EQ(paged_count(), before + 1);
      EXPECT_TRUE(whole->batch->Equals(*expected->batch));
    }
  }
}

}  // namespace
}  // namespace zorbel
