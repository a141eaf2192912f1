// Helpers for the snapshot-read tests: a writer session on a memory store
// whose manifest can be given edge files written directly with the edge
// file writer (forward and inverse, optionally with a bloom side-car).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/property_value.h"
#include "storage/session_fixture.h"
#include "storage/log/manifest.h"
#include "storage/read/read.h"
#include "storage/read/source_edges.h"
#include "storage/sst/bloom.h"
#include "storage/session/flush.h"
#include "storage/sst/edges/writer.h"
#include "storage/sst/flushed_file.h"
#include "storage/sst/nodes_writer.h"
#include "sst/edge_file_test_util.h"

namespace zorbel::testing {

// One edge record of a file: both ends, lsn, tombstone flag, properties.
struct FileEdge {
  NodeId src;
  NodeId dst;
  uint64_t lsn = 0;
  bool tombstone = false;
  PropertyMap properties;
};

inline PropertyMap props_w(int64_t w) {
  PropertyMap p;
  p.emplace("w", PropertyValue::i64(w));
  return p;
}

// edges_of_sources gives the same lists and properties over `got` as over
// `expected`, reading every property and then `name` alone.
inline void expect_same_source_edges(const Snapshot& expected, const Snapshot& got, const std::string& edge_type,
                                     const std::vector<NodeId>& sources, const std::string& name) {
  for (bool all : {true, false}) {
    EdgePropertyReads reads{true, all, all ? std::vector<std::string>{} : std::vector<std::string>{name}};
    const SourceEdgeLists want = expect_ok(edges_of_sources(expected, edge_type, sources, EdgeDirection::Out, reads));
    const SourceEdgeLists have = expect_ok(edges_of_sources(got, edge_type, sources, EdgeDirection::Out, reads));
    EXPECT_EQ(have.begin, want.begin);
    EXPECT_EQ(have.partners, want.partners);
    EXPECT_EQ(have.properties, want.properties);
  }
}

// Sets or unsets one environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The runs of a label scan as rows: id -> (name -> cell), every row of a
// run holding an id.
using ScannedRows = std::map<NodeId, std::map<std::string, PropertyValue>>;

inline ScannedRows rows_of_runs(const std::vector<LabelColumns>& runs) {
  ScannedRows out;
  for (const LabelColumns& run : runs) {
    EXPECT_EQ(run.ids.size(), run.size());
    for (size_t r = 0; r < run.ids.size(); ++r) out[run.ids[r]];
    for (const std::string& name : run.names()) {
      for (auto& [row, value] : run.cells(name)) out[run.ids[row]].emplace(name, std::move(value));
    }
  }
  return out;
}

struct ReadNamespace : MemoryNamespace {
  std::unique_ptr<WriterSession> s;
  // Edge files are uploaded as writers before edge starts and frames wrote
  // them (legacy_edge_file).
  bool legacy_edge_files = false;

  explicit ReadNamespace(const SessionSettings& settings = {}) { s = open(settings); }

  // Adds `descriptors` (and a schema change) to the manifest in one commit.
  void commit_files(const std::vector<SstDescriptor>& descriptors,
                    const std::optional<Schema>& schema = std::nullopt) {
    Manifest next = next_manifest(s->manifest().manifest, s->writer_id());
    for (const SstDescriptor& d : descriptors) next.ssts.push_back(d);
    if (schema) next.schema = *schema;
    ManifestHandle h = expect_ok(
        commit_manifest(ns, WriterIdentity{s->writer_id(), s->epoch()}, s->manifest(), std::move(next)));
    s->replace_manifest(std::move(h));
  }

  // Declares `edge_type` with `properties` (each Json-typed).
  void declare_edge_type(const std::string& edge_type, const std::vector<std::string>& properties) {
    Schema schema = s->manifest().manifest.schema;
    EdgeTypeDef def;
    def.name = edge_type;
    def.src_label = "A";
    def.dst_label = "B";
    for (const std::string& p : properties) {
      PropertyDef d;
      d.name = p;
      d.data_type = DataType::Kind::Json;
      d.nullable = true;
      def.properties.push_back(d);
    }
    schema.edge_types[edge_type] = def;
    commit_files({}, schema);
  }

  // Writes one edge file of `edge_type` in one direction and uploads it
  // (and a side-car when `bloom`); returns its descriptor. `overflow_only`
  // keeps every property in the overflow object even when declared.
  SstDescriptor write_edge_file(const std::string& edge_type, std::vector<FileEdge> edges, bool inverse,
                                bool bloom = false) {
    const EdgeTypeDef* def = nullptr;
    const Schema& schema = s->manifest().manifest.schema;
    if (auto it = schema.edge_types.find(edge_type); it != schema.edge_types.end()) def = &it->second;
    std::vector<EdgeSstRecord> records;
    for (const FileEdge& e : edges) {
      EdgeSstRecord r;
      r.key = inverse ? e.dst.bytes() : e.src.bytes();
      r.partner = inverse ? e.src.bytes() : e.dst.bytes();
      r.lsn = e.lsn;
      r.tombstone = e.tombstone;
      PropertyMap overflow = e.properties;
      if (def) {
        for (const PropertyDef& p : def->properties) {
          auto it = overflow.find(p.name);
          if (it == overflow.end() || e.tombstone) {
            r.declared_values.push_back(std::nullopt);
            continue;
          }
          std::string text;
          encode_property_value_json(it->second, text);
          r.declared_values.push_back(text);
          overflow.erase(it);
        }
      }
      if (!overflow.empty() && !e.tombstone) {
        std::string text;
        encode_property_map_json(overflow, text);
        r.overflow_json = text;
      }
      records.push_back(std::move(r));
    }
    return upload_edge_file(edge_type, std::move(records), inverse, bloom);
  }

  // Writes `records` (sorted here) as one edge file and uploads it, with a
  // bloom side-car over its keys when `bloom`; returns its descriptor.
  SstDescriptor upload_edge_file(const std::string& edge_type, std::vector<EdgeSstRecord> records, bool inverse,
                                 bool bloom = false) {
    const EdgeTypeDef* def = nullptr;
    const Schema& schema = s->manifest().manifest.schema;
    if (auto it = schema.edge_types.find(edge_type); it != schema.edge_types.end()) def = &it->second;
    std::sort(records.begin(), records.end(), [](const EdgeSstRecord& a, const EdgeSstRecord& b) {
      return std::tie(a.key, a.partner) < std::tie(b.key, b.partner);
    });
    EdgeSstSummary summary = expect_ok(write_edge_sst(edge_type, def, records, inverse));
    if (legacy_edge_files) summary.bytes = Bytes(legacy_edge_file(summary.bytes.to_string()));
    SstDescriptor d;
    d.id = new_uuid_v7();
    d.kind = inverse ? SstKind::EdgesInv : SstKind::EdgesFwd;
    d.scope = edge_type;
    const std::string name = d.id.to_string() + (inverse ? "-inv-" : "-fwd-") + edge_type + ".csr";
    d.path = "sst/level0/" + name;
    d.size_bytes = summary.bytes.size();
    d.row_count = summary.edge_count;
    d.min_key = NodeId(summary.min_key);
    d.max_key = NodeId(summary.max_key);
    d.min_lsn = summary.min_lsn;
    d.max_lsn = summary.max_lsn;
    d.kind_specific = KindSpecificStats::edges(summary.key_count, summary.tombstone_count, summary.degree_histogram);
    expect_put(namespace_path(ns, {"sst", "level0", name}), summary.bytes);
    if (bloom) {
      BloomFilter filter(records.size(), BloomFilter::kBitsPerKey);
      for (const EdgeSstRecord& r : records) filter.insert(r.key);
      auto sidecar = expect_ok(bloom_sidecar(ns, d.id, inverse ? "inv" : "fwd", edge_type, filter));
      expect_put(sidecar->object_path, sidecar->body);
      d.bloom = sidecar->descriptor;
    }
    return d;
  }

  // The forward and the inverse file of `edges`, added to the manifest.
  std::pair<SstDescriptor, SstDescriptor> add_edge_files(const std::string& edge_type,
                                                         const std::vector<FileEdge>& edges, bool bloom = false) {
    SstDescriptor fwd = write_edge_file(edge_type, edges, false, bloom);
    SstDescriptor inv = write_edge_file(edge_type, edges, true, bloom);
    commit_files({fwd, inv});
    return {fwd, inv};
  }

  // Declares `label` with `properties` (name, type, unique).
  void declare_label(const std::string& label, const std::vector<PropertyDef>& properties) {
    Schema schema = s->manifest().manifest.schema;
    schema.labels[label] = LabelDef{label, properties};
    commit_files({}, schema);
  }

  // Flushes the memtable with the current schema.
  void flush() { expect_ok(s->flush(s->manifest().manifest.schema)); }

  // One node row of a hand-written node file: a record, or a tombstone.
  struct FileNode {
    NodeId id;
    uint64_t lsn = 0;
    std::optional<NodeWriteRecord> record;
  };

  // Writes one node file of `label` (rows sorted here; a bloom side-car when
  // asked; row groups of `rows_per_group` rows, 0 for the layout's size) and
  // adds it to the manifest; returns its descriptor.
  SstDescriptor add_node_file(const std::string& label, std::vector<FileNode> nodes, bool bloom = false,
                              size_t rows_per_group = 0) {
    std::sort(nodes.begin(), nodes.end(), [](const FileNode& a, const FileNode& b) { return a.id < b.id; });
    std::vector<NodeSstRow> rows;
    for (const FileNode& n : nodes) {
      NodeSstRow r;
      r.node_id = n.id;
      r.lsn = n.lsn;
      if (n.record) r.record = expect_ok(encode_write_record(*n.record));
      rows.push_back(std::move(r));
    }
    const Schema& schema = s->manifest().manifest.schema;
    auto it = schema.labels.find(label);
    const LabelDef def = it != schema.labels.end() ? it->second : LabelDef{label, {}};
    NodeSstSummary summary = expect_ok(write_node_sst(def, rows, rows_per_group));
    if (bloom) {
      BloomFilter filter(rows.size(), BloomFilter::kBitsPerKey);
      for (const NodeSstRow& r : rows) filter.insert(r.node_id.bytes());
      summary.bloom = std::move(filter);
    }
    FlushedFile f = expect_ok(node_sst_descriptor(ns, label, def, rows, summary));
    expect_put(f.object_path, f.file_bytes);
    if (f.bloom_object_path) expect_put(*f.bloom_object_path, *f.bloom_bytes);
    for (const auto& [path, body] : f.unique_uploads) expect_put(path, body);
    commit_files({f.descriptor});
    return f.descriptor;
  }

  void expect_put(const ObjectPath& path, const Bytes& bytes) {
    auto put = memory->put(path, bytes, PutOptions::overwrite());
    ASSERT_TRUE(put.ok()) << put.error().to_string();
  }

  void commit() { expect_ok(s->commit_batch()); }

  Snapshot snapshot() const { return s->snapshot(); }
};

}  // namespace zorbel::testing
