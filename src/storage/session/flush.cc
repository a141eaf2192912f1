#include "storage/session/flush.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/profile.h"
#include "core/property_value.h"
#include "core/touch_pages.h"
#include "core/write_record.h"
#include "storage/session/flush_groups.h"
#include "storage/session/ingest.h"
#include "storage/session/thread_pool.h"
#include "storage/sst/flushed_file.h"
#include "storage/sst/node_column_choice.h"
#include "storage/sst/nodes_writer.h"
#include "storage/sst/record_text.h"
#include "storage/sst/unused_memory.h"

namespace zorbel {
namespace {

// Upload threads of one flush at most.
constexpr size_t kMaxUploadThreads = 8;
// Threads that encode the files of one flush at most.
constexpr size_t kMaxEncodeThreads = 8;

// The cores this process may run on: fewer than the machine has when it is
// pinned to some of them, and more workers than that only take turns.
size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<size_t>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

size_t encode_threads() { return std::clamp<size_t>(usable_cores(), 2, kMaxEncodeThreads); }

// The uploads of a flush, each started as soon as its file is built, side
// by side with the building of the rest. After the first failure (or
// stop()) no further upload starts; the uploads already running finish, and
// the first failure is the result of wait().
class UploadQueue {
 public:
  UploadQueue(ObjectStore& store, size_t threads) : store_(store), pool_(threads) {}

  // Queues the file and its side-cars, whose bytes move to their uploads:
  // each goes once written, while the rest of the flush is still built.
  // Safe to call from any thread.
  void add(FlushedFile& f) {
    put(f.object_path, std::exchange(f.file_bytes, Bytes()));
    if (f.bloom_object_path) put(*f.bloom_object_path, std::move(*f.bloom_bytes));
    f.bloom_bytes.reset();
    for (auto& [path, body] : f.unique_uploads) put(path, std::move(body));
    f.unique_uploads.clear();
  }

  void stop() { failed_.store(true); }

  // Waits for every upload queued; call once nothing more is added.
  StorageStatus wait() {
    std::vector<std::future<void>> done;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done = std::move(done_);
    }
    for (auto& f : done) f.wait();
    // A task that threw (out of memory) is a failed upload, never a done one.
    for (auto& f : done) {
      try {
        f.get();
      } catch (const std::exception& e) {
        fail(StorageError::invariant(std::string("upload: ") + e.what()));
      } catch (...) {
        fail(StorageError::invariant("upload: unknown failure"));
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (first_) return Err(std::move(*first_));
    return Ok();
  }

 private:
  void put(ObjectPath path, Bytes bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    // The task lets go of the bytes once written: its future, which keeps
    // the task until wait(), must not keep them too.
    done_.push_back(pool_.submit([this, path = std::move(path), bytes = std::move(bytes)]() mutable {
      const Bytes body = std::exchange(bytes, Bytes());
      if (failed_.load()) return;
      auto st = upload_sst_object(store_, path, body);
      if (!st.ok()) fail(std::move(st).error());
    }));
  }

  void fail(StorageError e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!first_) first_ = std::move(e);
    failed_.store(true);
  }

  ObjectStore& store_;
  std::mutex mu_;
  std::optional<StorageError> first_;
  std::atomic<bool> failed_{false};
  std::vector<std::future<void>> done_;
  // Last: its workers use the members above until it has joined.
  ThreadPool pool_;
};

const EdgeTypeDef* find_edge_type(const Schema& schema, const std::string& name) {
  auto it = schema.edge_types.find(name);
  return it == schema.edge_types.end() ? nullptr : &it->second;
}

// The definition a label's node file is written against: its declaration;
// for an undeclared label without node files yet, typed columns chosen from
// its rows (`chosen` tells that they were); else no declared properties.
// A label's files are thus all laid out alike, as its declaration says.
LabelDef label_def(const Schema& schema, const Manifest& manifest, const std::string& label,
                   std::span<const NodeSstRow> rows, bool& chosen) {
  chosen = false;
  auto it = schema.labels.find(label);
  if (it != schema.labels.end()) return it->second;
  for (const SstDescriptor& d : manifest.ssts) {
    if (d.kind == SstKind::Nodes && d.scope == label) return LabelDef{label, {}};
  }
  LabelDef def{label, choose_node_columns(rows)};
  chosen = !def.properties.empty();
  return def;
}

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

// `rows` value-initialised items. The pages of a large list are first
// touched on a few threads: value-initialising them one by one on this
// thread would have it take every page fault of the list alone.
template <typename T>
std::vector<T> zeroed(size_t rows) {
  std::vector<T> out;
  out.reserve(rows);
  if (rows * sizeof(T) >= kTouchPagesFrom) touch_pages(out.data(), rows * sizeof(T));
  out.resize(rows);
  return out;
}

// The columns of one edge type's entries in forward order, which both of
// its files are written from. Property texts point into the memtable's
// record bytes where those already hold them, else into `owned`.
struct EdgeColumnsData {
  std::vector<EdgeId> src;
  std::vector<EdgeId> dst;
  std::vector<uint64_t> lsns;
  std::vector<uint8_t> tombstones;
  std::vector<std::vector<EdgeText>> texts;  // overflow, then each declared property
  std::vector<std::deque<std::string>> owned;  // one per slice; a deque never moves its strings
  std::vector<size_t> inverse_order;

  EdgeColumnsData(size_t rows, size_t streams, size_t slices)
      : src(zeroed<EdgeId>(rows)),
        dst(zeroed<EdgeId>(rows)),
        lsns(zeroed<uint64_t>(rows)),
        tombstones(zeroed<uint8_t>(rows)),
        owned(slices) {
    texts.reserve(streams);
    for (size_t s = 0; s < streams; ++s) texts.push_back(zeroed<EdgeText>(rows));
  }

  EdgeFileColumns forward() const {
    return EdgeFileColumns::of(src, dst, lsns, tombstones, texts);
  }
  // The same rows filed under their destinations, in (destination, source)
  // order: the forward columns read through `inverse_order`, so that the
  // flush holds the rows once.
  EdgeFileColumns inverse() const {
    EdgeFileColumns c = forward();
    c.order = inverse_order;
    c.swap_ends = true;
    return c;
  }
};

// Fills rows [start, end) of `out` from the memtable entries. A record the
// encoder wrote with plain values lends its member texts as they are, which
// are the bytes decoding and encoding them again would give; any other is
// decoded and its texts encoded afresh into `owned`.
StorageStatus prepare_edge_rows(std::span<const MemEdge> rows, size_t start, size_t end, size_t offset,
                                std::span<const std::string> declared, EdgeColumnsData& out,
                                std::deque<std::string>& owned) {
  std::vector<RecordMemberText> members;
  RecordTextReader reader;
  std::string overflow;
  // Each entry's node and payload lie far apart in memory: their lines are
  // asked for a few entries ahead, the node first.
  constexpr size_t kNodeAhead = 16;
  constexpr size_t kPayloadAhead = 8;
  for (size_t i = start; i < end; ++i) {
    if (i + kNodeAhead < end) {
      __builtin_prefetch(rows[i + kNodeAhead - offset].key);
      __builtin_prefetch(rows[i + kNodeAhead - offset].value);
    }
    if (i + kPayloadAhead < end) {
      const std::optional<Bytes>& ahead = rows[i + kPayloadAhead - offset].value->payload;
      if (ahead) __builtin_prefetch(ahead->data());
    }
    const MemEdge& entry = rows[i - offset];
    std::copy(entry.key->src.bytes().begin(), entry.key->src.bytes().end(), out.src[i].begin());
    std::copy(entry.key->dst.bytes().begin(), entry.key->dst.bytes().end(), out.dst[i].begin());
    out.lsns[i] = entry.value->lsn;
    const std::optional<Bytes>& payload = entry.value->payload;
    if (!payload) {
      out.tombstones[i] = 1;
      continue;
    }
    RecordText text;
    if (reader.read(payload->view(), text, declared.empty() ? nullptr : &members)) {
      if (declared.empty()) {
        if (text.properties.size() > 2) out.texts[0][i] = EdgeText::of(text.properties);
        continue;
      }
      // Declared values leave the map; the rest, in order, is the overflow.
      overflow.clear();
      bool all_overflow = true;
      for (const RecordMemberText& m : members) {
        auto it = std::find(declared.begin(), declared.end(), m.name);
        if (it != declared.end()) {
          out.texts[1 + static_cast<size_t>(it - declared.begin())][i] = EdgeText::of(m.value);
          all_overflow = false;
          continue;
        }
        overflow.push_back(overflow.empty() ? '{' : ',');
        overflow.push_back('"');
        overflow.append(m.name);
        overflow.append("\":");
        overflow.append(m.value);
      }
      if (overflow.empty()) continue;
      if (all_overflow) {
        out.texts[0][i] = EdgeText::of(text.properties);
        continue;
      }
      overflow.push_back('}');
      out.texts[0][i] = EdgeText::of(std::string_view(owned.emplace_back(std::move(overflow))));
      overflow = std::string();
      continue;
    }
    ZORBEL_ASSIGN_OR_RETURN(EdgeSstRecord record, edge_record_of(payload, entry.key->src, entry.key->dst,
                                                                 entry.value->lsn, declared));
    if (record.overflow_json) out.texts[0][i] = EdgeText::of(std::string_view(owned.emplace_back(std::move(*record.overflow_json))));
    for (size_t k = 0; k < record.declared_values.size(); ++k) {
      if (record.declared_values[k]) {
        out.texts[k + 1][i] = EdgeText::of(std::string_view(owned.emplace_back(std::move(*record.declared_values[k]))));
      }
    }
  }
  return Ok();
}

using Built = StorageResult<FlushedFile>;

// Rows of a property stream one worker encodes at least.
constexpr size_t kStreamChunkRows = 64 * kEdgeStreamBatchRows;

// One edge file whose parts (the fixed sections and each property stream)
// run on workers side by side; the worker that ends the last part
// assembles the file, names it and queues its upload. The job keeps the
// columns' data (`rows`) only until it has joined the fixed sections, the
// last step that reads them.
class EdgeFileJob {
 public:
  EdgeFileJob(const NamespaceStore& ns, const std::string& edge_type, const EdgeTypeDef* def, bool inverse,
              std::shared_ptr<const EdgeColumnsData> rows, UploadQueue& uploads)
      : ns_(ns),
        uploads_(uploads),
        edge_type_(edge_type),
        shape_(EdgeFileShape::of(def)),
        inverse_(inverse),
        columns_(inverse ? rows->inverse() : rows->forward()),
        rows_(std::move(rows)),
        names_(edge_stream_names(shape_)),
        streams_(names_.size()),
        remaining_(0) {}

  std::future<Built> result() { return done_.get_future(); }

  // Runs `next` once every part of this file is done (before the file is
  // put together from them): at once when they are done already.
  void then(std::function<void()> next) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!parts_done_) {
        next_ = std::move(next);
        return;
      }
    }
    next();
  }

  // Queues every part on `pool`: the fixed sections, and each property
  // stream in chunks of whole batches.
  static void start(const std::shared_ptr<EdgeFileJob>& job, ThreadPool& pool) {
    const size_t rows = job->columns_.size();
    const size_t chunk_rows = std::max<size_t>(
        kStreamChunkRows, (rows / pool.size() + kEdgeStreamBatchRows) / kEdgeStreamBatchRows * kEdgeStreamBatchRows);
    const size_t chunks = std::max<size_t>(1, (rows + chunk_rows - 1) / chunk_rows);
    for (auto& s : job->streams_) s.resize(chunks);
    // The fixed sections in runs of whole keys of about the same rows.
    job->distinct_ = edge_file_distinct_keys(job->columns_);
    job->index_starts_ = edge_index_chunk_starts(job->columns_, chunk_rows);
    const size_t index_chunks = job->index_starts_.size();
    job->index_chunks_.resize(index_chunks);
    job->remaining_.store(index_chunks + job->names_.size() * chunks);
    const uint64_t split_limit = edge_split_limit(job->distinct_);
    for (size_t k = 0; k < index_chunks; ++k) {
      const size_t begin = job->index_starts_[k];
      const size_t end = k + 1 < index_chunks ? job->index_starts_[k + 1] : rows;
      pool.submit([job, k, begin, end, split_limit] {
        job->run_part([&] { job->index_chunks_[k] = build_edge_index_chunk(job->columns_, begin, end, split_limit); });
      });
    }
    for (size_t i = 0; i < job->names_.size(); ++i) {
      for (size_t k = 0; k < chunks; ++k) {
        const size_t begin = std::min(rows, k * chunk_rows);
        const size_t end = std::min(rows, begin + chunk_rows);
        pool.submit([job, i, k, begin, end] {
          job->run_part([&] {
            job->streams_[i][k] = encode_edge_stream_chunk(job->names_[i], job->columns_, i, begin, end);
          });
        });
      }
    }
  }

 private:
  template <typename F>
  void run_part(F&& part) {
    try {
      part();
    } catch (const std::exception& e) {
      fail(StorageError::invariant(std::string("edge file: ") + e.what()));
    } catch (...) {
      fail(StorageError::invariant("edge file: unknown failure"));
    }
    if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) finish();
  }

  void fail(StorageError e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!thrown_) thrown_ = std::move(e);
  }

  void finish() {
    std::function<void()> next;
    {
      std::lock_guard<std::mutex> lock(mu_);
      parts_done_ = true;
      next = std::move(next_);
    }
    if (next) next();
    try {
      Built built = assemble();
      if (built.ok()) uploads_.add(*built);
      done_.set_value(std::move(built));
    } catch (const std::exception& e) {
      done_.set_value(Err(StorageError::invariant(std::string("edge file: ") + e.what())));
    } catch (...) {
      done_.set_value(Err(StorageError::invariant("edge file: unknown failure")));
    }
  }

  Built assemble() {
    if (thrown_) return Err(std::move(*thrown_));
    std::vector<StorageResult<EdgeIndexChunk>> index_chunks;
    index_chunks.reserve(index_chunks_.size());
    for (auto& c : index_chunks_) index_chunks.push_back(std::move(*c));
    StorageResult<EdgeIndexSections> joined =
        join_edge_index(columns_, index_starts_, std::move(index_chunks), distinct_);
    rows_.reset();
    if (!joined.ok()) return Err(std::move(joined).error());
    EdgeIndexSections index = std::move(joined).value();
    std::vector<std::optional<std::string>> bodies;
    bodies.reserve(streams_.size());
    for (size_t i = 0; i < streams_.size(); ++i) {
      std::vector<EdgeStreamChunk> chunks;
      for (auto& c : streams_[i]) {
        if (!c->ok()) return Err(std::move(*c).error());
        chunks.push_back(std::move(**c));
      }
      ZORBEL_ASSIGN_OR_RETURN(std::optional<std::string> body, join_edge_stream(names_[i], std::move(chunks)));
      bodies.push_back(std::move(body));
    }
    ZORBEL_ASSIGN_OR_RETURN(EdgeSstSummary summary,
                            assemble_edge_file(edge_type_, shape_, inverse_, std::move(index), std::move(bodies)));
    return edge_sst_descriptor(ns_, edge_type_, inverse_, summary);
  }

  const NamespaceStore& ns_;
  UploadQueue& uploads_;
  const std::string& edge_type_;
  const EdgeFileShape shape_;
  const bool inverse_;
  const EdgeFileColumns columns_;
  std::shared_ptr<const EdgeColumnsData> rows_;  // what columns_ views
  const std::vector<std::string> names_;
  uint64_t distinct_ = 1;
  std::vector<size_t> index_starts_;
  std::vector<std::optional<StorageResult<EdgeIndexChunk>>> index_chunks_;
  // Per stream, its chunks in row order.
  std::vector<std::vector<std::optional<StorageResult<EdgeStreamChunk>>>> streams_;
  std::mutex mu_;
  std::optional<StorageError> thrown_;
  bool parts_done_ = false;
  std::function<void()> next_;
  std::atomic<size_t> remaining_;
  std::promise<Built> done_;
};

// A future that is ready with `error`.
std::future<Built> failed_file(StorageError error) {
  std::promise<Built> p;
  p.set_value(Err(std::move(error)));
  return p.get_future();
}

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
  // in ascending key order. The walk is split into key ranges that workers
  // walk side by side (below); the groups then take their ranges' entries
  // in order. Edge groups point at the entries, which `memtable` keeps
  // alive for the whole flush.
  std::map<std::string, std::vector<NodeSstRow>> nodes;
  std::map<std::string, EdgeGroup> edges;
  std::vector<std::future<Built>> building;
  // Outlive the pool: its workers read them until it has joined.
  std::deque<std::vector<std::string>> declared_names;
  // The definitions chosen for undeclared labels, by label, which the new
  // manifest's schema declares.
  std::mutex chosen_mu;
  std::map<std::string, LabelDef> chosen_defs;
  // Each file is uploaded as soon as it is built, while the rest are built.
  UploadQueue uploads(*ns.store, kMaxUploadThreads);
  {
    ThreadPool pool(encode_threads());
    group_memtable(memtable.entries(), pool, nodes, edges);
    // Every node file is written on a worker of its own; each edge type's
    // entries are turned into columns in slices on the workers, while its
    // inverse order is worked out, and then the parts of its forward file,
    // and after them those of its inverse file, run side by side on the
    // workers (with the next edge type's). The files keep production order, and
    // the first failure in that order is the one reported; a failure to
    // build comes before any failure to upload.
    //
    // Named references rather than structured bindings: the lambdas capture
    // them, which not every compiler accepts for bindings.
    for (const auto& node_group : nodes) {
      const auto& label = node_group.first;
      const auto& rows = node_group.second;
      building.push_back(pool.submit([&ns, &schema, &current, &uploads, &chosen_mu, &chosen_defs, &label,
                                      &rows]() -> Built {
        bool chosen = false;
        const LabelDef def = label_def(schema, current.manifest, label, rows, chosen);
        if (chosen) {
          std::lock_guard<std::mutex> lock(chosen_mu);
          chosen_defs.emplace(label, def);
        }
        ZORBEL_ASSIGN_OR_RETURN(NodeSstSummary summary, write_node_sst(def, rows));
        Built built = node_sst_descriptor(ns, label, def, rows, summary);
        if (built.ok()) uploads.add(*built);
        return built;
      }));
    }
    for (auto& edge_group : edges) {
      const auto& edge_type = edge_group.first;
      EdgeGroup& group = edge_group.second;
      const EdgeTypeDef* def = find_edge_type(schema, edge_type);
      std::vector<std::string>& declared = declared_names.emplace_back();
      if (def) {
        for (const PropertyDef& p : def->properties) declared.push_back(p.name);
      }
      // Each run is turned into columns in slices of at most kSliceRows.
      constexpr size_t kSliceRows = 65536;
      size_t slices = 0;
      for (const EdgeRun& run : group.runs) slices += (run.entries.size() + kSliceRows - 1) / kSliceRows;
      // The two files' jobs keep the columns until they are done with them;
      // the tasks below that use them directly are waited for in this round.
      const auto columns = std::make_shared<EdgeColumnsData>(group.size, declared.size() + 1, slices);
      EdgeColumnsData& data = *columns;
      // The forward list is in (key, partner) order, so its positions
      // already order the keys within one partner: sorting (partner,
      // position) pairs gives (partner, key) order. The pairs hold the
      // partner as two big-endian halves and compare as integers. The order
      // is worked out on a worker while the rows are turned into columns.
      std::future<void> merged =
          pool.submit([&group, &data] { data.inverse_order = inverse_order(group.runs, group.size); });
      std::vector<std::future<StorageStatus>> prepared;
      size_t slice = 0;
      for (const EdgeRun& run : group.runs) {
        for (size_t start = 0; start < run.entries.size(); start += kSliceRows) {
          const size_t end = std::min(run.entries.size(), start + kSliceRows);
          std::deque<std::string>& owned = data.owned[slice++];
          prepared.push_back(pool.submit([&run, &declared, &data, &owned, start, end]() -> StorageStatus {
            return prepare_edge_rows(run.entries, run.offset + start, run.offset + end, run.offset, declared, data,
                                     owned);
          }));
        }
      }
      std::optional<StorageError> failed;
      for (auto& f : prepared) {
        StorageStatus got = f.get();
        if (!got.ok() && !failed) failed = std::move(got).error();
      }
      if (failed) {
        // Ends the flush once the files already queued are done with.
        merged.wait();
        building.push_back(failed_file(std::move(*failed)));
        break;
      }
      auto forward = std::make_shared<EdgeFileJob>(ns, edge_type, def, false, columns, uploads);
      building.push_back(forward->result());
      EdgeFileJob::start(forward, pool);
      merged.get();
      // The columns hold all the files need: the group's list of entries
      // goes before the files are encoded.
      std::vector<EdgeRun>().swap(group.runs);
      // The inverse file starts once the forward one's parts are done: the
      // parts of one file at a time, rather than of both, are held beside
      // the columns, and the forward file is put together meanwhile.
      auto inverse = std::make_shared<EdgeFileJob>(ns, edge_type, def, true, columns, uploads);
      building.push_back(inverse->result());
      forward->then([inverse, &pool] { EdgeFileJob::start(inverse, pool); });
    }
    for (auto& f : building) f.wait();
  }
  std::vector<FlushedFile> files;
  files.reserve(building.size());
  for (auto& f : building) {
    Built b = f.get();
    if (!b.ok()) {
      uploads.stop();
      return Err(std::move(b).error());
    }
    files.push_back(std::move(*b));
  }
  uint64_t blooms = 0;
  for (const FlushedFile& f : files) {
    if (f.bloom_object_path) ++blooms;
  }
  // Freed while the last uploads run rather than after the manifest.
  edges.clear();
  nodes.clear();
  // Every file and side-car is durable before the manifest lists them.
  ZORBEL_TRY(uploads.wait());
  Manifest next = next_manifest(current.manifest, writer_id);
  next.schema = schema;
  if (!chosen_defs.empty()) {
    for (auto& [label, def] : chosen_defs) next.schema.labels.insert_or_assign(label, std::move(def));
    if (next.schema.version != UINT64_MAX) ++next.schema.version;
  }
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
  // some of them keep those alive through their own references. Then what
  // the allocator keeps free goes back to the system: the memtable the
  // commits built up and the buffers the files were built in are gone, and
  // what is left is what the caches keep.
  io_->submit([released = std::move(taken)]() mutable {
    released = Memtable();
    release_unused_memory();
  });
  return outcome;
}

}  // namespace zorbel
