#include "storage/session/flush.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/profile.h"
#include "core/property_value.h"
#include "core/write_record.h"
#include "storage/session/ingest.h"
#include "storage/sst/flushed_file.h"
#include "storage/sst/nodes_writer.h"
#include "storage/session/thread_pool.h"

namespace zorbel {
namespace {

// Upload threads of one flush at most.
constexpr size_t kMaxUploadThreads = 8;
// Threads that encode the files of one flush at most.
constexpr size_t kMaxEncodeThreads = 4;

struct Upload {
  const ObjectPath* path;
  const Bytes* bytes;
};

// Runs every upload side by side. After the first failure no further upload
// starts; the uploads already running finish, and the first failure is the
// result.
StorageStatus upload_all(ObjectStore& store, const std::vector<Upload>& uploads) {
  if (uploads.empty()) return Ok();
  std::mutex mu;
  std::optional<StorageError> first;
  std::atomic<bool> failed{false};
  {
    ThreadPool pool(std::min(uploads.size(), kMaxUploadThreads));
    std::vector<std::future<void>> done;
    done.reserve(uploads.size());
    for (const Upload& u : uploads) {
      done.push_back(pool.submit([&store, &mu, &first, &failed, u] {
        if (failed.load()) return;
        auto st = upload_sst_object(store, *u.path, *u.bytes);
        if (!st.ok()) {
          std::lock_guard<std::mutex> lock(mu);
          if (!first) first = std::move(st).error();
          failed.store(true);
        }
      }));
    }
    for (auto& f : done) f.wait();
    // A task that threw (out of memory) is a failed upload, never a done one.
    for (auto& f : done) {
      try {
        f.get();
      } catch (const std::exception& e) {
        if (!first) first = StorageError::invariant(std::string("upload: ") + e.what());
      } catch (...) {
        if (!first) first = StorageError::invariant("upload: unknown failure");
      }
    }
  }
  if (first) return Err(std::move(*first));
  return Ok();
}

// One edge of the inverse file while its order is worked out: the
// partner's 16 bytes as two big-endian numbers, and the position in the
// forward list.
struct InverseSlot {
  uint64_t high = 0;
  uint64_t low = 0;
  size_t position = 0;

  static InverseSlot of(const NodeId& partner, size_t position) {
    const uint8_t* id = partner.data();
    auto half = [id](size_t at) {
      uint64_t v = 0;
      for (size_t i = 0; i < 8; ++i) v = (v << 8) | id[at + i];
      return v;
    };
    return InverseSlot{half(0), half(8), position};
  }
  friend auto operator<=>(const InverseSlot&, const InverseSlot&) = default;
};

const EdgeTypeDef* find_edge_type(const Schema& schema, const std::string& name) {
  auto it = schema.edge_types.find(name);
  return it == schema.edge_types.end() ? nullptr : &it->second;
}

LabelDef label_def(const Schema& schema, const std::string& label) {
  auto it = schema.labels.find(label);
  if (it != schema.labels.end()) return it->second;
  return LabelDef{label, {}};
}

}  // namespace

namespace {

// The edge-file record of an edge from `src` to `dst` with the memtable's
// `payload` (nothing for a tombstone) at `lsn`.
StorageResult<EdgeSstRecord> edge_record_of(const std::optional<Bytes>& payload, const NodeId& src,
                                            const NodeId& dst, uint64_t lsn, std::span<const std::string> declared) {
  EdgeSstRecord out;
  out.declared_values.resize(declared.size());
  std::copy(src.bytes().begin(), src.bytes().end(), out.key.begin());
  std::copy(dst.bytes().begin(), dst.bytes().end(), out.partner.begin());
  out.lsn = lsn;
  if (!payload) {
    out.tombstone = true;
    return out;
  }
  ZORBEL_ASSIGN_OR_RETURN(EdgeWriteRecord record, decode_edge_write_record(payload->view()));
  // The declared properties leave the map; what stays is the overflow.
  PropertyMap& overflow = record.properties;
  if (!declared.empty()) {
    for (auto p = overflow.begin(); p != overflow.end();) {
      auto it = std::find(declared.begin(), declared.end(), p->first);
      if (it == declared.end()) {
        ++p;
        continue;
      }
      std::string text;
      encode_property_value_json(p->second, text);
      out.declared_values[static_cast<size_t>(it - declared.begin())] = std::move(text);
      p = overflow.erase(p);
    }
  }
  if (!overflow.empty()) {
    std::string text;
    encode_property_map_json(overflow, text);
    out.overflow_json = std::move(text);
  }
  return out;
}

// One edge entry of the memtable as the flush reads it, in place.
struct MemEdge {
  const EdgeKey* key;
  const MemValue* value;
};

// The entries of one edge type in key order, and a slot per entry for
// ordering the inverse file.
struct EdgeGroup {
  std::vector<MemEdge> entries;
  std::vector<InverseSlot> inverse;
};

}  // namespace

StorageResult<EdgeSstRecord> edge_flush_record(const EdgeFlushRow& row, std::span<const std::string> declared) {
  return edge_record_of(row.record, row.src, row.dst, row.lsn, declared);
}

StorageStatus upload_sst_object(ObjectStore& store, const ObjectPath& path, const Bytes& bytes) {
  if (bytes.size() < kSinglePutMaxBytes) {
    auto put = store.put(path, bytes, PutOptions::create());
    if (!put.ok()) return Err(StorageError::object_store(std::move(put).error()));
    return Ok();
  }
  if (bytes.size() < kUploadPartBytes) {
    // A buffered body below one part goes out as one put when it completes.
    auto put = store.put(path, bytes, PutOptions::overwrite());
    if (!put.ok()) return Err(StorageError::object_store(std::move(put).error()));
    return Ok();
  }
  auto upload_r = store.put_multipart(path);
  if (!upload_r.ok()) return Err(StorageError::object_store(std::move(upload_r).error()));
  std::unique_ptr<MultipartUpload> upload = std::move(*upload_r);
  for (size_t offset = 0; offset < bytes.size(); offset += kUploadPartBytes) {
    auto part = upload->put_part(bytes.slice(offset, kUploadPartBytes));
    if (!part.ok()) {
      (void)upload->abort();
      return Err(StorageError::object_store(std::move(part).error()));
    }
  }
  auto complete = upload->complete();
  if (!complete.ok()) return Err(StorageError::object_store(std::move(complete).error()));
  return Ok();
}

StorageResult<FlushOutcome> flush_memtable(const NamespaceStore& ns, const Schema& schema,
                                           const ManifestHandle& current, const NodeId& writer_id, Epoch epoch,
                                           const Memtable& memtable) {
  profile::ProfileSpan span("flush::flush_memtable");
  if (current.manifest.epoch > epoch) return Err(StorageError::fenced(epoch, current.manifest.epoch));
  if (memtable.empty()) return FlushOutcome{current, 0, 0};

  // Group by label and by edge type; the memtable's order keeps each group
  // in ascending key order.
  // Consecutive entries mostly share their group, which is looked up again
  // only when the label or edge type changes. Edge groups point at the
  // entries, which `memtable` keeps alive for the whole flush.
  std::map<std::string, std::vector<NodeSstRow>> nodes;
  std::map<std::string, EdgeGroup> edges;
  std::vector<NodeSstRow>* node_group = nullptr;
  const std::string* node_group_label = nullptr;
  EdgeGroup* edge_group = nullptr;
  const std::string* edge_group_type = nullptr;
  for (auto c = memtable.entries().begin(); c.valid(); c.next()) {
    const MemKey& key = c.key();
    const MemValue& value = c.value();
    if (key.is_node()) {
      const std::string& label = key.as_node().label;
      if (!node_group_label || *node_group_label != label) {
        auto it = nodes.try_emplace(label).first;
        node_group = &it->second;
        node_group_label = &it->first;
      }
      node_group->push_back(NodeSstRow{value.payload, key.as_node().id, value.lsn});
    } else {
      const EdgeKey& e = key.as_edge();
      if (!edge_group_type || *edge_group_type != e.edge_type) {
        auto it = edges.try_emplace(e.edge_type).first;
        edge_group = &it->second;
        edge_group_type = &it->first;
      }
      edge_group->inverse.push_back(InverseSlot::of(e.dst, edge_group->entries.size()));
      edge_group->entries.push_back(MemEdge{&e, &value});
    }
  }

  // Every file is encoded on a worker of its own: one per label, and per
  // edge type one for the forward and one for the inverse file. The files
  // keep production order, and the first failure in that order is the one
  // reported.
  using Built = StorageResult<FlushedFile>;
  std::vector<std::future<Built>> building;
  std::vector<std::shared_ptr<const std::vector<EdgeSstRecord>>> forward_lists;
  {
    ThreadPool pool(std::min<size_t>(kMaxEncodeThreads, nodes.size() + 2 * edges.size()));
    ThreadPool decode_pool(edges.empty() ? 1 : kMaxEncodeThreads);
    // Named references rather than structured bindings: the lambdas capture
    // them, which not every compiler accepts for bindings.
    for (const auto& node_group : nodes) {
      const auto& label = node_group.first;
      const auto& rows = node_group.second;
      building.push_back(pool.submit([&ns, &schema, &label, &rows]() -> Built {
        const LabelDef def = label_def(schema, label);
        ZORBEL_ASSIGN_OR_RETURN(NodeSstSummary summary, write_node_sst(def, rows));
        return node_sst_descriptor(ns, label, def, rows, summary);
      }));
    }
    for (auto& edge_group : edges) {
      const auto& edge_type = edge_group.first;
      const auto& rows = edge_group.second.entries;
      // The inverse file's order is worked out while the records decode.
      // The forward list is in (key, partner) order, so its positions
      // already order the keys within one partner: sorting (partner,
      // position) pairs gives (partner, key) order. The pairs hold the
      // partner as two big-endian halves and compare as integers, without
      // touching the records.
      std::vector<InverseSlot>& slots = edge_group.second.inverse;
      std::future<std::shared_ptr<const std::vector<size_t>>> inverse_order =
          decode_pool.submit([&slots]() -> std::shared_ptr<const std::vector<size_t>> {
            std::sort(slots.begin(), slots.end());
            auto order = std::make_shared<std::vector<size_t>>(slots.size());
            for (size_t i = 0; i < slots.size(); ++i) (*order)[i] = slots[i].position;
            slots = std::vector<InverseSlot>();
            return order;
          });
      const EdgeTypeDef* def = find_edge_type(schema, edge_type);
      std::vector<std::string> declared;
      if (def) {
        for (const PropertyDef& p : def->properties) declared.push_back(p.name);
      }
      // The records decode in slices on the workers, each straight into its
      // place in the list.
      constexpr size_t kDecodeSlice = 65536;
      auto forward = std::make_shared<std::vector<EdgeSstRecord>>(rows.size());
      std::vector<std::future<StorageStatus>> slices;
      for (size_t start = 0; start < rows.size(); start += kDecodeSlice) {
        const size_t end = std::min(rows.size(), start + kDecodeSlice);
        EdgeSstRecord* out = forward->data();
        slices.push_back(decode_pool.submit([&rows, &declared, out, start, end]() -> StorageStatus {
          // Each entry's node and payload lie far apart in memory: their
          // lines are asked for a few entries ahead, the node first.
          constexpr size_t kNodeAhead = 16;
          constexpr size_t kPayloadAhead = 8;
          for (size_t i = start; i < end; ++i) {
            if (i + kNodeAhead < end) {
              __builtin_prefetch(rows[i + kNodeAhead].key);
              __builtin_prefetch(rows[i + kNodeAhead].value);
            }
            if (i + kPayloadAhead < end) {
              const std::optional<Bytes>& ahead = rows[i + kPayloadAhead].value->payload;
              if (ahead) __builtin_prefetch(ahead->data());
            }
            const MemEdge& entry = rows[i];
            ZORBEL_ASSIGN_OR_RETURN(out[i], edge_record_of(entry.value->payload, entry.key->src, entry.key->dst,
                                                           entry.value->lsn, declared));
          }
          return Ok();
        }));
      }
      std::optional<StorageError> failed;
      std::shared_ptr<const std::vector<size_t>> order = inverse_order.get();
      for (auto& slice : slices) {
        StorageStatus got = slice.get();
        if (!got.ok() && !failed) failed = std::move(got).error();
      }
      if (failed) {
        // Ends the flush once the files already queued are done with.
        std::promise<Built> p;
        p.set_value(Err(std::move(*failed)));
        building.push_back(p.get_future());
        break;
      }
      forward_lists.push_back(forward);
      building.push_back(pool.submit([&ns, &edge_type, def, forward]() -> Built {
        ZORBEL_ASSIGN_OR_RETURN(EdgeSstSummary fwd, write_edge_sst(edge_type, def, *forward, false));
        return edge_sst_descriptor(ns, edge_type, false, fwd);
      }));
      building.push_back(pool.submit([&ns, &edge_type, def, forward, order]() -> Built {
        // Written from the forward records in partner order, their ends
        // swapped.
        ZORBEL_ASSIGN_OR_RETURN(EdgeSstSummary inv, write_inverse_edge_sst(edge_type, def, *forward, *order));
        return edge_sst_descriptor(ns, edge_type, true, inv);
      }));
    }
    for (auto& f : building) f.wait();
  }
  std::vector<FlushedFile> files;
  files.reserve(building.size());
  for (auto& f : building) {
    Built b = f.get();
    if (!b.ok()) return Err(std::move(b).error());
    files.push_back(std::move(*b));
  }
  forward_lists.clear();

  std::vector<Upload> uploads;
  uint64_t blooms = 0;
  for (const FlushedFile& f : files) {
    uploads.push_back({&f.object_path, &f.file_bytes});
    if (f.bloom_object_path) {
      uploads.push_back({&*f.bloom_object_path, &*f.bloom_bytes});
      ++blooms;
    }
    for (const auto& [path, body] : f.unique_uploads) uploads.push_back({&path, &body});
  }
  ZORBEL_TRY(upload_all(*ns.store, uploads));

  Manifest next = next_manifest(current.manifest, writer_id);
  next.schema = schema;
  for (FlushedFile& f : files) next.ssts.push_back(std::move(f.descriptor));
  next.wal_segments.clear();
  // The body goes to the first free version, past bodies that an earlier
  // failed attempt left behind without moving the pointer.
  const WriterIdentity writer{writer_id, epoch};
  ZORBEL_ASSIGN_OR_RETURN(ManifestPointer pointer, write_manifest_body_past_orphans(ns, writer, current, next));
  ZORBEL_ASSIGN_OR_RETURN(ManifestHandle committed,
                          cas_manifest_pointer(ns, writer, current, std::move(next), std::move(pointer)));
  return FlushOutcome{std::move(committed), files.size(), blooms};
}

StorageResult<FlushOutcome> WriterSession::flush(Schema schema) {
  profile::ProfileSpan span("WriterSession::flush");
  ZORBEL_TRY(commit_batch());
  Memtable taken = take_memtable();
  auto outcome = flush_memtable(store(), schema, manifest(), writer_id(), epoch(), taken);
  if (!outcome.ok()) {
    restore_memtable(std::move(taken));
    return Err(std::move(outcome).error());
  }
  replace_manifest(outcome->manifest);
  publish_memtable();
  unique_index_cache()->clear();
  // Freeing the flushed entries (millions after a large load) runs on a
  // worker instead of holding up the caller; snapshots that still share
  // some of them keep those alive through their own references.
  io_->submit([released = std::move(taken)]() mutable { released = Memtable(); });
  return outcome;
}

}  // namespace zorbel
