#include "storage/session/flush.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "storage/session_fixture.h"
#include "storage/session/ingest.h"
#include "storage/log/manifest.h"
#include "storage/sst/edges/reader.h"
#include "storage/sst/nodes_reader.h"

namespace zorbel {
namespace {

using testing::edge_record;
using testing::expect_ok;
using testing::FaultyStore;
using testing::id_of;
using testing::MemoryNamespace;
using testing::node_record;
using PV = PropertyValue;

StorageResult<FlushOutcome> flush(WriterSession& s) { return s.flush(s.manifest().manifest.schema); }

Bytes object(MemoryNamespace& mem, const std::string& descriptor_path) {
  auto got = mem.memory->get(ObjectPath::from_text("acme/" + descriptor_path));
  if (!got.ok()) throw std::runtime_error(got.error().to_string());
  return got->bytes;
}

std::vector<std::pair<int, int>> edge_pairs(const Bytes& file) {
  auto reader = expect_ok(EdgeSstReader::open(file));
  std::vector<std::pair<int, int>> out;
  for (const EdgeEntry& e : expect_ok(reader.decode_edges())) out.emplace_back(e.key[0], e.partner[0]);
  return out;
}

TEST(Flush, EmptyMemtableWritesNothing) {
  MemoryNamespace mem;
  auto s = mem.open();
  const uint64_t version = s->manifest().manifest.version;
  const size_t puts = mem.faulty->put_log().size();
  FlushOutcome o = expect_ok(flush(*s));
  EXPECT_EQ(o.files_written, 0u);
  EXPECT_EQ(o.bloom_sidecars_written, 0u);
  EXPECT_EQ(o.manifest.manifest.version, version);
  EXPECT_EQ(s->manifest().manifest.version, version);
  EXPECT_EQ(mem.faulty->put_log().size(), puts);
}

// Staged nodes of labels "b" and "a" and edges a->x, b->x, a->y of one type:
// the flush commits them, writes four files in label and type order, and a
// reopened session reads them back from the files alone.
TEST(Flush, WritesFilesInOrderAndReopensFromThem) {
  MemoryNamespace mem;
  auto s = mem.open();
  const uint64_t epoch = s->epoch();
  expect_ok(s->upsert_node("b", id_of(2), node_record(2, 1)));
  expect_ok(s->upsert_node("a", id_of(1), node_record(1, 1)));
  expect_ok(s->tombstone_node("a", id_of(3)));
  const NodeId a = id_of('a'), b = id_of('b'), x = id_of('x'), y = id_of('y');
  expect_ok(s->upsert_edge("E", a, x, edge_record(1)));
  expect_ok(s->upsert_edge("E", b, x, edge_record(2)));
  expect_ok(s->upsert_edge("E", a, y, edge_record(3)));
  expect_ok(s->tombstone_edge("E", b, y));
  const uint64_t before = s->manifest().manifest.version;

  FlushOutcome o = expect_ok(flush(*s));
  EXPECT_EQ(o.files_written, 4u);
  EXPECT_EQ(o.bloom_sidecars_written, 0u);
  const Manifest& m = s->manifest().manifest;
  EXPECT_EQ(m.version, before + 2);  // the pending batch's commit, then the flush
  EXPECT_EQ(m.epoch, epoch);
  EXPECT_TRUE(m.wal_segments.empty());
  ASSERT_EQ(m.ssts.size(), 4u);
  EXPECT_EQ(m.ssts[0].scope, "a");
  EXPECT_EQ(m.ssts[1].scope, "b");
  EXPECT_EQ(m.ssts[2].kind, SstKind::EdgesFwd);
  EXPECT_EQ(m.ssts[3].kind, SstKind::EdgesInv);
  EXPECT_EQ(o.manifest.manifest, m);
  EXPECT_TRUE(s->memtable().empty());
  EXPECT_TRUE(s->published().empty());
  // The memtable is empty now: the scan reads the node back from its file.
  auto scanned = expect_ok(s->snapshot().scan_label("a"));
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(scanned[0].id, id_of(1));

  // Forward (a,x) (a,y) (b,x) (b,y), inverse (x,a) (x,b) (y,a) (y,b).
  EXPECT_EQ(edge_pairs(object(mem, m.ssts[2].path)),
            (std::vector<std::pair<int, int>>{{'a', 'x'}, {'a', 'y'}, {'b', 'x'}, {'b', 'y'}}));
  EXPECT_EQ(edge_pairs(object(mem, m.ssts[3].path)),
            (std::vector<std::pair<int, int>>{{'x', 'a'}, {'x', 'b'}, {'y', 'a'}, {'y', 'b'}}));
  auto inv = expect_ok(EdgeSstReader::open(object(mem, m.ssts[3].path)));
  auto entries = expect_ok(inv.decode_edges());
  EXPECT_TRUE(entries[3].tombstone);
  // The undeclared type keeps its properties in the overflow stream.
  auto overflow = expect_ok(inv.property_stream("__overflow_json"));
  ASSERT_TRUE(overflow);
  EXPECT_EQ((*overflow)[0], std::optional<std::string>(R"({"w":1})"));
  EXPECT_EQ((*overflow)[3], std::nullopt);

  // Reopen: nothing to replay; the node files hold the nodes.
  s.reset();
  auto again = mem.open();
  EXPECT_TRUE(again->memtable().empty());
  const SstDescriptor& na = again->manifest().manifest.ssts[0];
  // The label's properties were not declared: the flush gave its file the
  // typed columns its nodes carry, and the manifest declares them.
  const LabelDef def = again->manifest().manifest.schema.labels.at("a");
  EXPECT_EQ(def.properties, (std::vector<PropertyDef>{PropertyDef{"n", DataType::Kind::Int64, true, false}}));
  auto reader = expect_ok(open_node_sst(object(mem, na.path), def));
  NodeLookupOutcome live = expect_ok(lookup_node_sst(reader, def.properties, id_of(1), "a"));
  ASSERT_EQ(live.kind, NodeLookupOutcome::Kind::Live);
  EXPECT_EQ(live.view->properties, (PropertyMap{{"n", PV::i64(1)}}));
  EXPECT_EQ(live.view->schema_version, 1u);
  EXPECT_EQ(expect_ok(lookup_node_sst(reader, def.properties, id_of(3), "a")).kind,
            NodeLookupOutcome::Kind::Tombstone);
  // The snapshot reads the edges back from the edge files alone.
  const Snapshot snap = again->snapshot();
  auto out = expect_ok(snap.edge_lookup_via_sst("E", a, EdgeDirection::Out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].dst, x);
  EXPECT_EQ(out[0].properties, (PropertyMap{{"w", PV::i64(1)}}));
  EXPECT_EQ(out[1].dst, y);
  auto in = expect_ok(snap.edge_lookup_via_sst("E", y, EdgeDirection::In));
  ASSERT_EQ(in.size(), 1u);  // b->y is a tombstone
  EXPECT_EQ(in[0].src, a);
  EXPECT_EQ(expect_ok(snap.scan_edge_type("E")).size(), 3u);
  // New writes after the reopen get lsns above every flushed one.
  EXPECT_GT(again->next_lsn(), na.max_lsn);
}

TEST(Flush, FailedUploadKeepsTheSessionAndALaterFlushWritesIt) {
  MemoryNamespace mem;
  auto s = mem.open();
  expect_ok(s->upsert_node("P", id_of(1), node_record(1)));
  expect_ok(s->commit_batch());
  const Manifest before = s->manifest().manifest;
  mem.faulty->fail_puts_containing(".parquet");
  auto failed = flush(*s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), StorageError::Kind::ObjectStore);
  EXPECT_EQ(s->manifest().manifest, before);
  EXPECT_EQ(s->memtable().size(), 1u);
  EXPECT_EQ(s->published().size(), 1u);
  EXPECT_TRUE(expect_ok(s->snapshot().lookup_node("P", id_of(1))));

  mem.faulty->clear_faults();
  FlushOutcome o = expect_ok(flush(*s));
  EXPECT_EQ(o.files_written, 1u);
  EXPECT_EQ(s->manifest().manifest.ssts.size(), 1u);
  EXPECT_TRUE(s->memtable().empty());
}

// An upload that throws (out of memory) fails the flush like any failed
// upload: no manifest names a file that was never written.
TEST(Flush, UploadThatThrowsFailsTheFlush) {
  MemoryNamespace mem;
  auto s = mem.open();
  expect_ok(s->upsert_node("P", id_of(1), node_record(1)));
  expect_ok(s->commit_batch());
  const Manifest before = s->manifest().manifest;
  mem.faulty->on_put = [](const ObjectPath& p, const PutOptions&) -> FaultyStore::Fault {
    if (p.text().find(".parquet") != std::string::npos) throw std::bad_alloc();
    return FaultyStore::Fault::None;
  };
  auto failed = flush(*s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), StorageError::Kind::Invariant);
  EXPECT_EQ(s->manifest().manifest, before);
  EXPECT_EQ(s->memtable().size(), 1u);

  mem.faulty->clear_faults();
  FlushOutcome o = expect_ok(flush(*s));
  EXPECT_EQ(o.files_written, 1u);
  EXPECT_TRUE(expect_ok(s->snapshot().lookup_node("P", id_of(1))));
}

// A pointer swap that fails leaves the new body behind; the next flush writes
// its body past it instead of failing on it forever.
TEST(Flush, FailedPointerSwapKeepsTheSessionAndTheNextFlushPassesTheOrphanBody) {
  MemoryNamespace mem;
  auto s = mem.open();
  expect_ok(s->upsert_node("P", id_of(1), node_record(1)));
  expect_ok(s->commit_batch());
  const Manifest before = s->manifest().manifest;
  mem.faulty->fail_puts_containing("current.json");
  auto failed = flush(*s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(s->manifest().manifest, before);
  EXPECT_EQ(s->memtable().size(), 1u);

  mem.faulty->clear_faults();
  FlushOutcome o = expect_ok(flush(*s));
  EXPECT_EQ(o.manifest.manifest.version, before.version + 2);
  // Later commits go on from the flushed manifest.
  expect_ok(s->upsert_node("P", id_of(2), node_record(2)));
  ASSERT_TRUE(expect_ok(s->commit_batch()).has_value());
  auto reopened = mem.open();
  EXPECT_EQ(reopened->manifest().manifest.ssts.size(), 1u);
  EXPECT_EQ(reopened->memtable().size(), 1u);
}

TEST(Flush, SupersededWriterIsFencedAndKeepsItsMemtable) {
  MemoryNamespace mem;
  auto s = mem.open();
  expect_ok(s->upsert_node("P", id_of(1), node_record(1)));
  expect_ok(s->commit_batch());
  auto newer = mem.open();
  auto failed = flush(*s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), StorageError::Kind::Fenced);
  EXPECT_EQ(s->memtable().size(), 1u);

  // A manifest whose epoch is above the local one is refused before anything
  // is built.
  const size_t puts = mem.faulty->put_log().size();
  auto direct = flush_memtable(s->store(), Schema{}, newer->manifest(), s->writer_id(), s->epoch(), s->memtable());
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().to_string(), "writer fenced: local epoch " + std::to_string(s->epoch()) +
                                            ", current epoch " + std::to_string(newer->epoch()));
  EXPECT_EQ(mem.faulty->put_log().size(), puts);
}

TEST(Flush, DeclaredSchemaShapesTheFiles) {
  MemoryNamespace mem;
  auto s = mem.open();
  Schema schema = s->manifest().manifest.schema;
  schema.version = 4;
  schema.labels["U"] = LabelDef{"U", {PropertyDef{"email", DataType::Kind::Utf8, true, true}}};
  schema.edge_types["R"] = EdgeTypeDef{"R", "U", "U", {PropertyDef{"w", DataType::Kind::Int64, true, false}}};
  NodeWriteRecord u;
  u.properties = {{"email", PV::str("a@x")}, {"extra", PV::boolean(true)}};
  expect_ok(s->upsert_node("U", id_of(1), u));
  EdgeWriteRecord r;
  r.properties = {{"w", PV::i64(5)}, {"z", PV::str("o")}};
  expect_ok(s->upsert_edge("R", id_of(1), id_of(2), r));
  FlushOutcome o = expect_ok(s->flush(schema));
  const Manifest& m = o.manifest.manifest;
  EXPECT_EQ(m.schema, schema);
  ASSERT_EQ(m.ssts.size(), 3u);
  ASSERT_EQ(m.ssts[0].unique_property_indices.size(), 1u);
  EXPECT_EQ(m.ssts[0].property_stats[0].name, "prop_email");
  Bytes idx = object(mem, m.ssts[0].unique_property_indices[0].path);
  EXPECT_EQ(idx.size(), m.ssts[0].unique_property_indices[0].size_bytes);

  auto fwd = expect_ok(EdgeSstReader::open(object(mem, m.ssts[1].path)));
  EXPECT_EQ(expect_ok(fwd.property_stream("w")), std::optional<DecodedPropertyStream>(DecodedPropertyStream{"5"}));
  EXPECT_EQ(expect_ok(fwd.property_stream("__overflow_json")),
            std::optional<DecodedPropertyStream>(DecodedPropertyStream{R"({"z":"o"})"}));
}

// A label whose node files hold no property columns, as files were laid
// out before the flush chose columns for undeclared labels, keeps that
// layout: a later flush writes its file alike and declares nothing, and
// every file reads back, before and after reopening.
TEST(Flush, ALabelWithFilesWithoutColumnsKeepsTheirLayout) {
  MemoryNamespace mem;
  auto s = mem.open();
  // The first file gets no columns through a declaration of none, which the
  // second flush's schema then no longer holds.
  Schema bare = s->manifest().manifest.schema;
  bare.labels["a"] = LabelDef{"a", {}};
  expect_ok(s->upsert_node("a", id_of(1), node_record(1)));
  expect_ok(s->upsert_node("a", id_of(2), node_record(2)));
  expect_ok(s->flush(bare));
  const Schema undeclared = s->manifest().manifest.schema;
  Schema none = undeclared;
  none.labels.erase("a");
  expect_ok(s->upsert_node("a", id_of(2), node_record(20)));
  expect_ok(s->upsert_node("a", id_of(3), node_record(3)));
  FlushOutcome o = expect_ok(s->flush(none));
  const Manifest& m = o.manifest.manifest;
  EXPECT_FALSE(m.schema.labels.contains("a"));
  ASSERT_EQ(m.ssts.size(), 2u);
  for (const SstDescriptor& d : m.ssts) {
    auto reader = expect_ok(open_node_sst(object(mem, d.path), LabelDef{"a", {}}));
    EXPECT_EQ(expect_ok(lookup_node_sst(reader, {}, id_of(2), "a")).kind, NodeLookupOutcome::Kind::Live);
  }
  const auto values = [](const Snapshot& snap) {
    std::vector<int64_t> out;
    for (const NodeView& n : expect_ok(snap.scan_label("a"))) out.push_back(n.properties.at("n").as_i64());
    return out;
  };
  EXPECT_EQ(values(s->snapshot()), (std::vector<int64_t>{1, 20, 3}));
  s.reset();
  auto again = mem.open();
  EXPECT_EQ(values(again->snapshot()), (std::vector<int64_t>{1, 20, 3}));
}

TEST(Flush, EdgeRecords) {
  const std::vector<std::string> declared = {"w", "v"};
  EdgeFlushRow tomb{std::nullopt, id_of(1), id_of(2), 7};
  EdgeSstRecord t = expect_ok(edge_flush_record(tomb, declared));
  EXPECT_TRUE(t.tombstone);
  EXPECT_EQ(t.declared_values, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_FALSE(t.overflow_json);
  EXPECT_EQ(t.key[0], 1);
  EXPECT_EQ(t.partner[0], 2);
  EXPECT_EQ(t.lsn, 7u);

  EdgeWriteRecord rec;
  rec.properties = {{"v", PV::date(3)}, {"a", PV::i64(1)}};
  EdgeFlushRow live{expect_ok(encode_write_record(rec)), id_of(1), id_of(2), 8};
  EdgeSstRecord l = expect_ok(edge_flush_record(live, declared));
  EXPECT_FALSE(l.tombstone);
  EXPECT_EQ(l.declared_values,
            (std::vector<std::optional<std::string>>{std::nullopt, std::string(R"({"$date":3})")}));
  EXPECT_EQ(l.overflow_json, std::optional<std::string>(R"({"a":1})"));

  EdgeFlushRow broken{Bytes::copy_of("{"), id_of(1), id_of(2), 9};
  auto bad = edge_flush_record(broken, declared);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), StorageError::Kind::Json);
}

TEST(Flush, UploadsBySize) {
  MemoryNamespace mem;
  const ObjectPath small = ObjectPath::from_text("acme/s");
  expect_ok(upload_sst_object(*mem.faulty, small, Bytes(std::string(10, 'a'))).map_error([](StorageError e) {
    return e;
  }));
  // Create-only: the same name twice is refused.
  EXPECT_FALSE(upload_sst_object(*mem.faulty, small, Bytes(std::string(10, 'b'))).ok());
  for (size_t size : {size_t{4194304}, size_t{5242880}, size_t{5242880 * 2 + 3}}) {
    std::string body(size, 'x');
    body[size - 1] = 'z';
    const ObjectPath p = ObjectPath::from_text("acme/big" + std::to_string(size));
    ASSERT_TRUE(upload_sst_object(*mem.faulty, p, Bytes(body)).ok());
    EXPECT_EQ(mem.memory->get(p)->bytes.view(), body);
  }
}

}  // namespace
}  // namespace zorbel
