/*
 * Checks how rows that have been written to a node or edge file get described for upload. Rows go
 * through write_node_sst or write_edge_sst, and the summary that comes back goes to the matching
 * descriptor function, which yields a descriptor, a full object path and the bytes. Descriptor
 * paths start at "sst/level0/", while object paths put the namespace prefix and "acme" in front.
 * File ids are made during the description step, so the tests read the id back and build the
 * expected names from it. Sidecar building and name shortening are also tested directly, with
 * fixed ids.
 */
#include "storage/sst/flushed_file.h"

#include <gtest/gtest.h>

#include "core/xxh3.h"
#include "sst/node_file_test_util.h"
#include "storage/store/memory_store.h"
#include "storage/sst/flushed_names.h"
#include "storage/sst/unique_index.h"
#include "storage/sst/unique_index_sidecars.h"

namespace zorbel {
namespace {

using testing::live_row;
using testing::nid;
using testing::prop;
using testing::tomb_row;
using K = DataType::Kind;
using PV = PropertyValue;

// Unwraps a result by moving the value out. A failure becomes an exception carrying the storage
// error's text, so GoogleTest fails the test with that message instead of the test going on
// without a value.
template <typename T>
T ok(StorageResult<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// Makes a namespace over a new in-memory store on each call. The prefix may be empty, in which
// case object paths begin directly with "acme/".
NamespaceStore ns_of(std::string prefix) {
  return NamespaceStore{std::make_shared<MemoryObjectStore>(), std::move(prefix), "acme"};
}

// Texts run opposite to ids here, so the expected map shows that each text leads back to its own
// node and not to a row position.
TEST(UniqueIndexSidecars, SixtyByteBodyFromRows) {
  const LabelDef def{"User", {prop("email", K::Utf8, /*unique=*/true)}};
  // The smaller id holds "bb", the larger "aa".
  const std::vector<NodeSstRow> rows = {live_row(nid(1), {{"email", PV::str("bb")}}),
                                        live_row(nid(2), {{"email", PV::str("aa")}})};
  auto cars = ok(build_unique_index_sidecars(ns_of(""), "ID", "User", def, rows));
  ASSERT_EQ(cars.size(), 1u);
  // The checksum is computed over the encoded sidecar body, so it is taken from the returned bytes
  // instead of being written out as a constant.
  EXPECT_EQ(cars[0].descriptor, (UniquePropertyIndexDescriptor{"email", "sst/level0/ID-nodes-User.idx_email.bin", 60, 2,
                                                               xxh3_64(cars[0].body.data(), cars[0].body.size())}));
  EXPECT_EQ(cars[0].object_path.text(), "acme/sst/level0/ID-nodes-User.idx_email.bin");
  auto map = ok(decode_unique_index_sidecar(cars[0].body.view()));
  EXPECT_EQ(map, (UniqueIndexMap{{"aa", nid(2)}, {"bb", nid(1)}}));
}

// A row contributes to a property's sidecar only if it is live and holds a text there. The empty
// string counts as a text, whereas null and the integer in the Json property do not. A unique
// property left with no entries gets no sidecar at all.
TEST(UniqueIndexSidecars, OnlyTextsOfLiveNodes) {
  const LabelDef def{"U", {prop("a", K::Json, true), prop("plain", K::Utf8), prop("b", K::Utf8, true),
                           prop("c", K::Utf8, true)}};
  const std::vector<NodeSstRow> rows = {
      live_row(nid(1), {{"a", PV::i64(3)}, {"b", PV::str("")}, {"c", PV::null()}}),
      tomb_row(nid(2)),
      live_row(nid(3), {{"b", PV::str("x")}, {"plain", PV::str("p")}}),
      live_row(nid(4), {{"b", PV::str("x")}}),  // equal texts: the larger id wins
  };
  auto cars = ok(build_unique_index_sidecars(ns_of(""), "ID", "U", def, rows));
  ASSERT_EQ(cars.size(), 1u);  // a holds no text, c only null, plain is not unique
  EXPECT_EQ(cars[0].descriptor.property, "b");
  EXPECT_EQ(ok(decode_unique_index_sidecar(cars[0].body.view())), (UniqueIndexMap{{"", nid(1)}, {"x", nid(4)}}));

  // The sidecars follow the declaration order, y before x. Neither alphabetical order nor the
  // order in which the row lists its values would give this result.
  const LabelDef two{"U", {prop("y", K::Utf8, true), prop("x", K::Utf8, true)}};
  auto both = ok(build_unique_index_sidecars(ns_of(""), "ID", "U", two,
                                             std::vector<NodeSstRow>{live_row(nid(1), {{"x", PV::str("1")},
                                                                                       {"y", PV::str("2")}})}));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].descriptor.property, "y");
  EXPECT_EQ(both[1].descriptor.property, "x");

  // The row's bytes are not valid JSON. The builder must hand the parse error back to the caller
  // instead of skipping the row.
  auto bad = build_unique_index_sidecars(ns_of(""), "ID", "U", two,
                                         std::vector<NodeSstRow>{NodeSstRow{Bytes::copy_of("nope"), nid(1), 1}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), StorageError::Kind::Json);
}

TEST(FlushedFiles, NodeFileNamesPathsAndDescriptor) {
  // Only email is unique, so age must appear in neither the index descriptors nor the uploads.
  const LabelDef def{"Person", {prop("email", K::Utf8, true), prop("age", K::Int64)}};
  // The two rows set the ranges: LSNs 5 and 6 give the minimum and maximum. The live row has
  // schema version 2, so the minimum of 0 comes from the tombstone.
  const std::vector<NodeSstRow> rows = {live_row(nid(1), {{"email", PV::str("a@x")}, {"age", PV::i64(3)}}, 5, 2),
                                        tomb_row(nid(2), 6)};
  const NodeSstSummary summary = ok(write_node_sst(def, rows));
  // The second prefix contains a slash, so it adds two path segments:
  // "pre/fix/acme/sst/level0/...". The descriptor path must be the same in form for both prefixes.
  for (const std::string prefix : {"", "pre/fix"}) {
    const FlushedFile f = ok(node_sst_descriptor(ns_of(prefix), "Person", def, rows, summary));
    const SstDescriptor& d = f.descriptor;
    const std::string id = d.id.to_string();
    EXPECT_EQ(d.path, "sst/level0/" + id + "-nodes-Person.parquet");
    EXPECT_EQ(f.object_path.text(), (prefix.empty() ? "" : prefix + "/") + "acme/" + d.path);
    EXPECT_EQ(d.kind, SstKind::Nodes);
    EXPECT_EQ(d.scope, "Person");
    EXPECT_EQ(d.level, 0u);
    EXPECT_EQ(d.size_bytes, summary.file_bytes.size());
    EXPECT_EQ(d.row_count, 2u);
    EXPECT_EQ(d.min_key, nid(1));
    EXPECT_EQ(d.max_key, nid(2));
    EXPECT_EQ(d.min_lsn, 5u);
    EXPECT_EQ(d.max_lsn, 6u);
    EXPECT_EQ(d.schema_version_min, 0u);
    EXPECT_EQ(d.schema_version_max, 2u);
    EXPECT_EQ(d.property_stats, summary.property_stats);
    EXPECT_EQ(d.kind_specific, KindSpecificStats::nodes(1));
    EXPECT_FALSE(d.bloom);  // a small file
    EXPECT_FALSE(f.bloom_object_path || f.bloom_bytes);
    ASSERT_EQ(d.unique_property_indices.size(), 1u);
    // The sidecar carries the id of its node file, which ties the two objects together by name.
    EXPECT_EQ(d.unique_property_indices[0].path, "sst/level0/" + id + "-nodes-Person.idx_email.bin");
    // The upload list must match the descriptor list: an index named in the descriptor without an
    // upload would point at an object that nobody writes.
    ASSERT_EQ(f.unique_uploads.size(), 1u);
    EXPECT_EQ(f.unique_uploads[0].first.text(),
              (prefix.empty() ? "" : prefix + "/") + "acme/" + d.unique_property_indices[0].path);
    EXPECT_EQ(f.file_bytes, summary.file_bytes);
  }
}

TEST(FlushedFiles, NodeFileWithBloomSharesTheStem) {
  std::vector<NodeSstRow> rows;
  // The cast keeps the low eight bits of the counter, so 257 passes 1 again. The full counter is
  // still passed as the first argument, which keeps the ids tied to distinct numbers.
  for (uint64_t i = 1; i <= 20000; ++i) rows.push_back(tomb_row(testing::nid(i, static_cast<uint8_t>(i)), i));
  NodeSstSummary summary = ok(write_node_sst(LabelDef{"L", {}}, rows));
  if (!summary.bloom) {
    // Tombstones compress well; force the filter to test the naming alone.
    summary.bloom = BloomFilter(rows.size(), BloomFilter::kBitsPerKey);
  }
  const FlushedFile f = ok(node_sst_descriptor(ns_of(""), "L", LabelDef{"L", {}}, rows, summary));
  ASSERT_TRUE(f.descriptor.bloom && f.bloom_object_path && f.bloom_bytes);
  // Cutting the extension off the data file's path leaves the part that the filter's name must
  // repeat, including the id.
  std::string stem = f.descriptor.path.substr(0, f.descriptor.path.size() - std::string(".parquet").size());
  EXPECT_EQ(f.descriptor.bloom->path, stem + ".bloom");
  EXPECT_EQ(f.bloom_object_path->text(), "acme/" + stem + ".bloom");
  EXPECT_EQ(f.descriptor.bloom->size_bytes, f.bloom_bytes->size());
}

// Every name fits 255 bytes, whatever the label, edge type or unique
// property is called; short names stay as they are.
TEST(FlushedFiles, LongNamesGetShortForms) {
  const std::string id(36, 'i');
  struct Case {
    std::string part;
    std::string short_form_start;  // empty: kept whole
  };
  // Names of up to 96 bytes stay whole and 97 is the first length to be shortened. A short form
  // keeps at most 48 leading bytes, then "-x" and 16 digest characters, so 97 letters become 48 +
  // 2 + 16 = 66 bytes. The kept start ends at the first unsuitable character: "ab/ccc..." keeps
  // "ab", and a name beginning with a non-ASCII letter keeps nothing.
  const std::vector<Case> cases = {
      {"Person", ""},
      {std::string(96, 'a'), ""},
      {std::string(97, 'a'), std::string(48, 'a') + "-x"},
      {std::string(300, 'L'), std::string(48, 'L') + "-x"},
      {[] { std::string s; for (int i = 0; i < 100; ++i) s += "\xc3\xa9"; return s; }(), "-x"},
      {"ab/" + std::string(200, 'c'), "ab-x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part.substr(0, 20));
    const std::string part = name_part(c.part);
    if (c.short_form_start.empty()) {
      EXPECT_EQ(part, c.part);
    } else {
      EXPECT_EQ(part.substr(0, c.short_form_start.size()), c.short_form_start);
      EXPECT_EQ(part.size(), c.short_form_start.size() + 16);
    }
    // The unique index name is the tightest case because it holds two parts. With both at 96 bytes
    // it comes to 36 + 7 + 96 + 5 + 96 + 4 = 244 bytes, counting "-nodes-", ".idx_" and ".bin".
    for (const std::string& name : {node_file_object_name(id, c.part), edge_file_object_name(id, "edges-fwd", c.part),
                                    bloom_object_name(id, "edges-inv", c.part),
                                    unique_index_object_name(id, "nodes", c.part, c.part)}) {
      // The limit applies to each path segment, not to the whole path, so the name is split first.
      for (std::string_view segment : ObjectPath::from_text(name).segments()) EXPECT_LE(segment.size(), 255u);
    }
  }
  // Two long names of one start differ by their digests.
  EXPECT_NE(name_part(std::string(300, 'L')), name_part(std::string(301, 'L')));
}

// Descriptors carry the file's checksum and length.
TEST(FlushedFiles, DescriptorsCarryTheFileChecksum) {
  const std::vector<NodeSstRow> rows = {live_row(nid(1), {{"a", PV::i64(1)}})};
  const NodeSstSummary summary = ok(write_node_sst(LabelDef{"L", {}}, rows));
  const FlushedFile f = ok(node_sst_descriptor(ns_of(""), "L", LabelDef{"L", {}}, rows, summary));
  // The checksum is optional, so its presence must be asserted before the next line dereferences
  // it.
  ASSERT_TRUE(f.descriptor.xxhash3_64);
  EXPECT_EQ(*f.descriptor.xxhash3_64, xxh3_64(summary.file_bytes.data(), summary.file_bytes.size()));
}

TEST(FlushedFiles, EdgeFileDescriptors) {
  EdgeSstRecord r;
  r.key[15] = 1;
  r.partner[15] = 2;
  r.lsn = 4;
  // The second record copies the first and keeps its key, so the file holds two edges under one
  // key, one of them a tombstone.
  EdgeSstRecord t = r;
  t.partner[15] = 3;
  t.lsn = 9;
  t.tombstone = true;
  const std::vector<EdgeSstRecord> records = {r, t};
  const EdgeSstSummary fwd = ok(write_edge_sst("KNOWS", static_cast<const EdgeTypeDef*>(nullptr), records, false));
  // One summary is described twice. The direction in the name and kind comes from the flag passed
  // here, and each call makes a new id.
  const FlushedFile a = ok(edge_sst_descriptor(ns_of(""), "KNOWS", false, fwd));
  const FlushedFile b = ok(edge_sst_descriptor(ns_of(""), "KNOWS", true, fwd));
  EXPECT_NE(a.descriptor.id, b.descriptor.id);
  EXPECT_EQ(a.descriptor.path, "sst/level0/" + a.descriptor.id.to_string() + "-edges-fwd-KNOWS.csr");
  EXPECT_EQ(b.descriptor.path, "sst/level0/" + b.descriptor.id.to_string() + "-edges-inv-KNOWS.csr");
  EXPECT_EQ(a.descriptor.kind, SstKind::EdgesFwd);
  EXPECT_EQ(b.descriptor.kind, SstKind::EdgesInv);
  EXPECT_EQ(a.descriptor.row_count, 2u);  // edges, not keys
  EXPECT_EQ(a.descriptor.kind_specific, KindSpecificStats::edges(1, 1, fwd.degree_histogram));
  EXPECT_EQ(a.descriptor.schema_version_min + a.descriptor.schema_version_max, 0u);
  EXPECT_TRUE(a.descriptor.property_stats.empty());
  EXPECT_TRUE(a.descriptor.unique_property_indices.empty());
  EXPECT_TRUE(a.unique_uploads.empty());
  EXPECT_EQ(a.descriptor.min_lsn, 4u);
  EXPECT_EQ(a.descriptor.max_lsn, 9u);
  EXPECT_FALSE(a.descriptor.bloom);
  EXPECT_EQ(a.file_bytes, fwd.bytes);
}

}  // namespace
}  // namespace zorbel
