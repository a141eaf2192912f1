// The flush writes its files on workers side by side, copying record texts
// the encoder wrote instead of decoding them: the files must be byte for byte
// those the record-at-a-time writers give for the same memtable, and reads
// must see the same nodes and edges in the memtable, in the files and after
// reopening.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "storage/session/flush.h"
#include "storage/session/ingest.h"
#include "storage/session_fixture.h"
#include "storage/sst/bloom.h"
#include "storage/sst/flushed_names.h"
#include "storage/sst/nodes_writer.h"

namespace zorbel {
namespace {

using testing::expect_ok;
using testing::MemoryNamespace;
using PV = PropertyValue;

NodeId random_id(std::mt19937_64& rng, std::optional<uint8_t> lead = std::nullopt) {
  NodeId::Bytes b;
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  if (lead) b[0] = *lead;
  return NodeId(b);
}

// Record texts as the encoder writes them, and others the decoder reads.
const std::vector<std::string> kRecordTexts = {
    R"({"properties":{"w":1.0},"schema_version":0})",
    R"({"properties":{"a":"x","v":-7,"w":2,"z":null},"schema_version":3})",
    R"({"properties":{},"schema_version":0})",
    R"({"properties":{"v":true,"w":0.1},"schema_version":18446744073709551615})",
    R"({"properties":{"w":"\u00e9","x":"tab\tx"},"schema_version":0})",
    R"({"properties":{"v":"ü ✓","w":false},"schema_version":1})",
    R"({"schema_version":1,"properties":{"w":1.50}})",
    R"({"properties":{"w":1.50},"schema_version":0})",
    R"({"properties":{"v":1e3},"schema_version":0})",
    R"({"properties": {"w": 1.0}, "schema_version": 0})",
    R"([{"v":1,"w":true},2])",
    R"({"properties":{"w":1e3,"x":-0},"schema_version":0})",
    R"({"properties":{"v":{"$date":3},"w":[1.5,2.0]},"schema_version":0})",
    R"({"properties":{"w":1,"a":2},"schema_version":0})",
    R"({"properties":{"w":123456789012345678901},"schema_version":0})",
};

// The memtable's rows in the form the record-at-a-time writers take.
struct ReferenceRows {
  std::map<std::string, std::vector<NodeSstRow>> nodes;
  std::map<std::string, std::vector<EdgeFlushRow>> edges;
};

ReferenceRows reference_rows(const Memtable& memtable) {
  ReferenceRows out;
  for (auto c = memtable.entries().begin(); c.valid(); c.next()) {
    const MemKey& k = c.key();
    if (k.is_node()) {
      out.nodes[k.as_node().label].push_back(NodeSstRow{c.value().payload, k.as_node().id, c.value().lsn});
    } else {
      const EdgeKey& e = k.as_edge();
      out.edges[e.edge_type].push_back(EdgeFlushRow{c.value().payload, e.src, e.dst, c.value().lsn});
    }
  }
  return out;
}

struct ReferenceFile {
  Bytes bytes;
  std::optional<BloomFilter> bloom;
};

// Expected files by (kind word, scope).
std::map<std::pair<std::string, std::string>, ReferenceFile> reference_files(const ReferenceRows& rows,
                                                                              const Schema& schema) {
  std::map<std::pair<std::string, std::string>, ReferenceFile> out;
  for (const auto& [label, list] : rows.nodes) {
    auto it = schema.labels.find(label);
    const LabelDef def = it == schema.labels.end() ? LabelDef{label, {}} : it->second;
    NodeSstSummary s = expect_ok(write_node_sst(def, list));
    out[{std::string(kNodesKindWord), label}] = ReferenceFile{s.file_bytes, s.bloom};
  }
  for (const auto& [type, list] : rows.edges) {
    auto it = schema.edge_types.find(type);
    const EdgeTypeDef* def = it == schema.edge_types.end() ? nullptr : &it->second;
    std::vector<std::string> declared;
    if (def) {
      for (const PropertyDef& p : def->properties) declared.push_back(p.name);
    }
    std::vector<EdgeSstRecord> forward;
    for (const EdgeFlushRow& r : list) forward.push_back(expect_ok(edge_flush_record(r, declared)));
    std::vector<EdgeSstRecord> inverse = forward;
    for (EdgeSstRecord& r : inverse) std::swap(r.key, r.partner);
    std::sort(inverse.begin(), inverse.end(), [](const EdgeSstRecord& a, const EdgeSstRecord& b) {
      return std::tie(a.key, a.partner) < std::tie(b.key, b.partner);
    });
    EdgeSstSummary f = expect_ok(write_edge_sst(type, def, forward, false));
    EdgeSstSummary i = expect_ok(write_edge_sst(type, def, inverse, true));
    out[{std::string(kEdgesFwdKindWord), type}] = ReferenceFile{f.bytes, f.bloom};
    out[{std::string(kEdgesInvKindWord), type}] = ReferenceFile{i.bytes, i.bloom};
  }
  return out;
}

Bytes object(MemoryNamespace& mem, const std::string& path) {
  auto got = mem.memory->get(ObjectPath::from_text("acme/" + path));
  if (!got.ok()) throw std::runtime_error(got.error().to_string());
  return got->bytes;
}

std::string kind_word(SstKind kind) {
  switch (kind) {
    case SstKind::Nodes: return std::string(kNodesKindWord);
    case SstKind::EdgesFwd: return std::string(kEdgesFwdKindWord);
    case SstKind::EdgesInv: return std::string(kEdgesInvKindWord);
    default: return "other";
  }
}

// What reads return for the sampled nodes and edges.
struct Seen {
  std::vector<std::optional<NodeView>> nodes;
  std::vector<std::vector<EdgeView>> out;
  std::vector<std::vector<EdgeView>> in;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Edges answered from the files come through the edge files themselves, so
// that they carry their properties (the adjacency image has none).
Seen read_back(const WriterSession& s, const std::vector<std::pair<std::string, NodeId>>& nodes,
               const std::vector<std::pair<std::string, NodeId>>& ends) {
  Seen seen;
  const Snapshot snap = s.snapshot();
  const bool from_files = s.memtable().empty();
  for (const auto& [label, id] : nodes) seen.nodes.push_back(expect_ok(snap.lookup_node(label, id)));
  for (const auto& [type, id] : ends) {
    if (from_files) {
      seen.out.push_back(expect_ok(snap.edge_lookup_via_sst(type, id, EdgeDirection::Out)));
      seen.in.push_back(expect_ok(snap.edge_lookup_via_sst(type, id, EdgeDirection::In)));
    } else {
      seen.out.push_back(expect_ok(snap.out_edges(type, id)));
      seen.in.push_back(expect_ok(snap.in_edges(type, id)));
    }
  }
  return seen;
}

TEST(FlushFiles, MatchTheRecordAtATimeWritersAndReadBackTheSame) {
  MemoryNamespace mem;
  auto s = mem.open();
  Schema schema = s->manifest().manifest.schema;
  schema.version = 2;
  schema.labels["U"] = LabelDef{"U", {PropertyDef{"w", DataType::Kind::Float64, true, false}}};
  schema.edge_types["R"] = EdgeTypeDef{"R", "U", "U", {PropertyDef{"w", DataType::Kind::Json, true, false},
                                                       PropertyDef{"v", DataType::Kind::Json, true, false}}};
  std::mt19937_64 rng(11);
  std::vector<NodeId> ids;
  for (int i = 0; i < 2000; ++i) ids.push_back(random_id(rng));
  std::vector<std::pair<std::string, NodeId>> sample_nodes;
  // Undeclared label "P": every kind of record text; declared label "U":
  // typed values; tombstones in both.
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i % 2 == 0) {
      s->upsert_node_encoded("P", ids[i], Bytes::copy_of(kRecordTexts[i % kRecordTexts.size()]));
    } else {
      NodeWriteRecord r;
      r.properties = {{"w", PV::f64(static_cast<double>(i) / 4)}, {"x", PV::str("n" + std::to_string(i))}};
      expect_ok(s->upsert_node("U", ids[i], r));
    }
    if (i % 97 == 0) expect_ok(s->tombstone_node(i % 2 == 0 ? "P" : "U", ids[i]));
    if (i % 50 == 0) sample_nodes.emplace_back(i % 2 == 0 ? "P" : "U", ids[i]);
  }
  // Edges of skewed out-degree: the undeclared type "E" and the declared
  // type "R", each with every kind of record text and some tombstones.
  std::vector<std::pair<std::string, NodeId>> sample_ends;
  for (const std::string type : {"E", "R"}) {
    for (int e = 0; e < 6000; ++e) {
      const NodeId& src = ids[static_cast<size_t>(std::pow(rng() % 1000 / 1000.0, 3) * 1000)];
      const NodeId& dst = ids[rng() % ids.size()];
      if (e % 41 == 0) {
        expect_ok(s->tombstone_edge(type, src, dst));
      } else {
        s->upsert_edge_encoded(type, src, dst, Bytes::copy_of(kRecordTexts[rng() % kRecordTexts.size()]));
      }
      if (e % 500 == 0) {
        sample_ends.emplace_back(type, src);
        sample_ends.emplace_back(type, dst);
      }
    }
  }
  // One run longer than a slice: every source of "S" has the same first
  // byte, so the walk finds them all in one range.
  for (int e = 0; e < 70000; ++e) {
    const NodeId src = random_id(rng, 0x11);
    s->upsert_edge_encoded("S", src, ids[rng() % ids.size()], Bytes::copy_of(kRecordTexts[e % 6]));
    if (e % 9000 == 0) sample_ends.emplace_back("S", src);
  }
  // Destinations that share their first two bytes (as ids counted up from
  // zero do) and differ further on, each the end of several edges.
  std::vector<NodeId> close;
  for (int i = 0; i < 300; ++i) {
    NodeId::Bytes b = random_id(rng).bytes();
    b[0] = 0;
    b[1] = 0;
    b[15] = static_cast<uint8_t>(i);
    close.push_back(NodeId(b));
  }
  for (int e = 0; e < 3000; ++e) {
    const NodeId& src = ids[rng() % ids.size()];
    s->upsert_edge_encoded("Q", src, close[rng() % close.size()], Bytes::copy_of(kRecordTexts[e % 6]));
    if (e % 700 == 0) sample_ends.emplace_back("Q", src);
  }
  expect_ok(s->commit_batch());

  const Seen in_memtable = read_back(*s, sample_nodes, sample_ends);
  const ReferenceRows rows = reference_rows(s->memtable());
  const size_t before = s->manifest().manifest.ssts.size();

  FlushOutcome o = expect_ok(s->flush(schema));
  const Manifest& m = o.manifest.manifest;
  // Each label's file is laid out as the new manifest declares it.
  const auto expected = reference_files(rows, m.schema);
  EXPECT_EQ(o.files_written, expected.size());
  ASSERT_EQ(m.ssts.size(), before + expected.size());
  for (size_t i = before; i < m.ssts.size(); ++i) {
    const SstDescriptor& d = m.ssts[i];
    const std::string kind = kind_word(d.kind);
    SCOPED_TRACE(kind + " " + d.scope);
    auto it = expected.find({kind, d.scope});
    ASSERT_NE(it, expected.end());
    const Bytes got = object(mem, d.path);
    EXPECT_TRUE(got.view() == it->second.bytes.view());
    EXPECT_EQ(d.size_bytes, it->second.bytes.size());
    // The bloom side-car is there exactly when the one-at-a-time writer
    // gives a filter, with the same body.
    auto sidecar = expect_ok(bloom_sidecar(mem.ns, d.id, kind, d.scope, it->second.bloom));
    ASSERT_EQ(d.bloom.has_value(), sidecar.has_value());
    if (sidecar) {
      EXPECT_TRUE(object(mem, d.bloom->path).view() == sidecar->body.view());
    }
  }
  EXPECT_EQ(read_back(*s, sample_nodes, sample_ends), in_memtable);

  s.reset();
  auto again = mem.open();
  EXPECT_TRUE(again->memtable().empty());
  EXPECT_EQ(read_back(*again, sample_nodes, sample_ends), in_memtable);
  // Something was read at all: live nodes and edges among the samples.
  EXPECT_TRUE(std::any_of(in_memtable.nodes.begin(), in_memtable.nodes.end(), [](auto& n) { return n.has_value(); }));
  EXPECT_TRUE(std::any_of(in_memtable.out.begin(), in_memtable.out.end(), [](auto& e) { return !e.empty(); }));
}

// A record that does not decode fails the flush with the decoder's error
// whichever slice it lands in, and the session keeps its memtable.
TEST(FlushFiles, UndecodableRecordFailsTheFlush) {
  MemoryNamespace mem;
  auto s = mem.open();
  std::mt19937_64 rng(5);
  // A node file, which may be built and uploaded before the edge file fails.
  std::vector<std::pair<std::string, NodeId>> sample_nodes;
  for (int i = 0; i < 500; ++i) {
    const NodeId id = random_id(rng);
    s->upsert_node_encoded("P", id, Bytes::copy_of(kRecordTexts[0]));
    if (i % 100 == 0) sample_nodes.emplace_back("P", id);
  }
  for (int e = 0; e < 3000; ++e) {
    s->upsert_edge_encoded("E", random_id(rng), random_id(rng), Bytes::copy_of(kRecordTexts[0]));
  }
  const NodeId bad_src = random_id(rng), bad_dst = random_id(rng);
  s->upsert_edge_encoded("E", bad_src, bad_dst, Bytes::copy_of(R"({"properties":{"w":)"));
  expect_ok(s->commit_batch());
  const size_t entries = s->memtable().size();
  const size_t files = s->manifest().manifest.ssts.size();
  auto failed = s->flush(s->manifest().manifest.schema);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), StorageError::Kind::Json);
  EXPECT_EQ(s->memtable().size(), entries);
  EXPECT_EQ(s->manifest().manifest.ssts.size(), files);

  // With the record mended the next flush writes every file, and reads
  // agree before it, after it and after reopening.
  s->upsert_edge_encoded("E", bad_src, bad_dst, Bytes::copy_of(kRecordTexts[0]));
  expect_ok(s->commit_batch());
  const std::vector<std::pair<std::string, NodeId>> sample_ends = {{"E", bad_src}, {"E", bad_dst}};
  const Seen in_memtable = read_back(*s, sample_nodes, sample_ends);
  FlushOutcome o = expect_ok(s->flush(s->manifest().manifest.schema));
  EXPECT_EQ(o.files_written, 3u);
  EXPECT_EQ(read_back(*s, sample_nodes, sample_ends), in_memtable);
  s.reset();
  auto again = mem.open();
  EXPECT_EQ(read_back(*again, sample_nodes, sample_ends), in_memtable);
  EXPECT_FALSE(in_memtable.out.front().empty());
}

}  // namespace
}  // namespace zorbel
