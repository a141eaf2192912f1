#include "python/client_record.h"

#include <utility>

#include "storage/session/flush.h"

#include "storage/session/ingest.h"
#include "storage/session/session_lock.h"
#include "storage/store/uri.h"

namespace zorbel::py {
namespace {

using LockedSession = Exclusive<std::unique_ptr<WriterSession>>;

Failure uri_failure(const UriError& e) {
  // A back end that cannot be opened is a runtime failure; a URI that does
  // not parse is a bad value.
  Failure::Kind kind =
      e.kind() == UriError::Kind::BackendOpen ? Failure::Kind::Runtime : Failure::Kind::Value;
  return Failure{kind, e.to_string()};
}

template <typename T>
Result<T, Failure> lift(StorageResult<T>&& r) {
  if (!r.ok()) return Err(storage_failure(r.error()));
  return std::move(r).value();
}

Status<Failure> lift_status(const StorageResult<uint64_t>& r) {
  if (!r.ok()) return Err(storage_failure(r.error()));
  return Ok();
}

}  // namespace

// Fields in release order: the session (and with it its worker threads),
// the store handle, the names, the cache, the spare buffers, the encoder
// threads.
struct ClientRecord::State {
  std::shared_ptr<LockedSession> session;
  std::shared_ptr<ObjectStore> store;
  std::string store_prefix;
  std::string namespace_name;
  SstCache sst_cache;
  // Large result buffers given back, kept within the cache's budget.
  std::shared_ptr<SpareBuffers> spare_buffers = SpareBuffers::make(sst_cache.budget());
  // The statistics catalogue of the manifest the last query planned against.
  std::shared_ptr<driver::CatalogMemo> catalogs = std::make_shared<driver::CatalogMemo>();
  // Encodes the rows of batch merges while later rows convert.
  std::unique_ptr<ThreadPool> encoder = std::make_unique<ThreadPool>(2);

  // Runs `read(snapshot)` over a snapshot taken under the session lock and
  // reading through the Client's own cache; the snapshot is gone before the
  // lock is released.
  template <typename Read>
  auto read(Read&& op) {
    auto guard = session->lock();
    Snapshot snapshot = (*guard)->snapshot();
    snapshot.sst_cache = sst_cache;
    return op(snapshot);
  }
};

ClientRecord::ClientRecord(std::unique_ptr<State> state) : state_(std::move(state)) {}
ClientRecord::~ClientRecord() = default;

Result<std::unique_ptr<ClientRecord>, Failure> ClientRecord::open(const std::string& uri,
                                                                  uint64_t cache_bytes) {
  auto parsed = parse_storage_uri(uri);
  if (!parsed.ok()) return Err(uri_failure(parsed.error()));
  NamespaceStore ns = std::move(parsed).value();
  auto session = WriterSession::open(ns);
  if (!session.ok()) return Err(storage_failure(session.error()));
  auto state = std::unique_ptr<State>(new State{
      std::make_shared<LockedSession>(std::move(session).value()),
      ns.store,
      ns.prefix,
      ns.namespace_name,
      SstCache::create(cache_bytes),
  });
  return std::unique_ptr<ClientRecord>(new ClientRecord(std::move(state)));
}

Status<Failure> ClientRecord::upsert_node(const std::string& label, const NodeId& id,
                                          PropertyMap properties) {
  NodeWriteRecord record{std::move(properties), 0};
  return lift_status((*state_->session->lock())->upsert_node(label, id, record));
}

Status<Failure> ClientRecord::tombstone_node(const std::string& label, const NodeId& id) {
  return lift_status((*state_->session->lock())->tombstone_node(label, id));
}

Status<Failure> ClientRecord::upsert_edge(const std::string& edge_type, const NodeId& src,
                                          const NodeId& dst, PropertyMap properties) {
  EdgeWriteRecord record{std::move(properties), 0};
  return lift_status((*state_->session->lock())->upsert_edge(edge_type, src, dst, record));
}

Status<Failure> ClientRecord::tombstone_edge(const std::string& edge_type, const NodeId& src,
                                             const NodeId& dst) {
  return lift_status((*state_->session->lock())->tombstone_edge(edge_type, src, dst));
}

namespace {

// Stages the rows of every chunk in order through `upsert(row, payload)`,
// moving the payloads out of the batch. A row whose record did not encode
// still takes its lsn, as a failed upsert does, and ends the staging with
// its error.
template <typename Row, typename Upsert>
Result<size_t, Failure> stage_rows(WriterSession& session, MergeBatch<Row>& batch, Upsert upsert) {
  session.reserve_staged(batch.size());
  for (const auto& chunk : batch.chunks()) {
    for (size_t i = 0; i < chunk->payloads.size(); ++i) upsert(chunk->rows[i], std::move(chunk->payloads[i]));
    if (chunk->error) {
      session.take_lsn();
      return Err(storage_failure(*chunk->error));
    }
  }
  return batch.size();
}

}  // namespace

Result<size_t, Failure> ClientRecord::merge_nodes(const std::string& label, MergeBatch<NodeRow>& batch) {
  auto guard = state_->session->lock();
  WriterSession& session = **guard;
  return stage_rows(session, batch, [&](const NodeRow& row, Bytes payload) {
    session.upsert_node_encoded(label, row.id, std::move(payload));
  });
}

Result<size_t, Failure> ClientRecord::merge_edges(const std::string& edge_type, MergeBatch<EdgeRow>& batch) {
  auto guard = state_->session->lock();
  WriterSession& session = **guard;
  return stage_rows(session, batch, [&](const EdgeRow& row, Bytes payload) {
    session.upsert_edge_encoded(edge_type, row.src, row.dst, std::move(payload));
  });
}

ThreadPool& ClientRecord::encoder() { return *state_->encoder; }

Result<std::optional<uint64_t>, Failure> ClientRecord::commit() {
  auto receipt = lift((*state_->session->lock())->commit_batch());
  if (!receipt.ok()) return Err(std::move(receipt).error());
  if (!receipt.value()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(receipt.value()->last_lsn);
}

Status<Failure> ClientRecord::flush() {
  auto guard = state_->session->lock();
  // The flush records the schema of the current manifest in the new one.
  Schema schema = (*guard)->snapshot().manifest->manifest.schema;
  const uint64_t before = (*guard)->manifest().manifest.version;
  auto outcome = lift((*guard)->flush(std::move(schema)));
  if (!outcome.ok()) return Err(std::move(outcome).error());
  // The flushed data is committed: the log it came from goes now. A failed
  // removal loses nothing (what it leaves goes later), so it is not reported.
  if (outcome->manifest.manifest.version != before) (void)(*guard)->remove_unlisted_log();
  return Ok();
}

Result<std::optional<NodeView>, Failure> ClientRecord::lookup_node(const std::string& label,
                                                                   const NodeId& id) {
  return lift(state_->read([&](const Snapshot& s) { return s.lookup_node(label, id); }));
}

Result<std::vector<EdgeView>, Failure> ClientRecord::edges(const std::string& edge_type,
                                                           const NodeId& node, EdgeDirection direction) {
  return lift(state_->read([&](const Snapshot& s) {
    // The caller gets every edge with its properties: the edge files hold
    // them, the adjacency cache does not.
    return s.edge_lookup_via_sst(edge_type, node, direction);
  }));
}

Result<std::vector<NodeView>, Failure> ClientRecord::scan_label(const std::string& label) {
  return lift(state_->read([&](const Snapshot& s) { return s.scan_label(label); }));
}

std::optional<std::vector<LabelColumns>> ClientRecord::scan_label_columns(const std::string& label) {
  return state_->read([&](const Snapshot& s) { return s.scan_label_columns(label); });
}

Result<std::vector<EdgeView>, Failure> ClientRecord::scan_edge_type(const std::string& edge_type) {
  return lift(state_->read([&](const Snapshot& s) { return s.scan_edge_type(edge_type); }));
}

Result<markdown::VaultLoadStats, Failure> ClientRecord::load_vault(const std::string& path,
                                                                  const markdown::VaultLoadOptions& options) {
  auto loaded = markdown::load_vault(**state_->session->lock(), path, options);
  if (!loaded.ok()) return Err(Failure{Failure::Kind::Runtime, std::move(loaded).error()});
  return std::move(loaded).value();
}

namespace {

class SessionQueryRunner final : public QueryRunner {
 public:
  SessionQueryRunner(std::shared_ptr<LockedSession> session, SstCache cache, std::shared_ptr<SpareBuffers> spares,
                     std::shared_ptr<driver::CatalogMemo> catalogs)
      : session_(std::move(session)),
        cache_(std::move(cache)),
        spares_(std::move(spares)),
        catalogs_(std::move(catalogs)) {}

  Result<QueryOutput, QueryFailure> run(std::string_view query, const Params& params,
                                        const std::atomic<bool>* cancelled) override {
    QueryControl control;
    control.sst_cache = &cache_;
    control.spare_buffers = spares_;
    control.cancelled = cancelled;
    // The result object converts a columnar result itself.
    control.columnar = true;
    control.catalogs = catalogs_;
    if (cancelled == nullptr) {
      auto guard = session_->lock();
      return run_cypher(query, params, **guard, control);
    }
    auto guard = session_->lock_unless([&] { return cancelled->load(std::memory_order_acquire); });
    if (!guard) return Err(QueryFailure{QueryFailure::Kind::Cancelled, "query cancelled"});
    return run_cypher(query, params, ***guard, control);
  }

 private:
  std::shared_ptr<LockedSession> session_;
  SstCache cache_;
  std::shared_ptr<SpareBuffers> spares_;
  std::shared_ptr<driver::CatalogMemo> catalogs_;
};

}  // namespace

std::shared_ptr<QueryRunner> ClientRecord::query_runner() const {
  return std::make_shared<SessionQueryRunner>(state_->session, state_->sst_cache, state_->spare_buffers,
                                              state_->catalogs);
}

CacheStats ClientRecord::cache_stats() const {
  const SstCache& c = state_->sst_cache;
  return CacheStats{c.counter(SstCache::kObjectHits), c.counter(SstCache::kObjectMisses),
                    c.counter(SstCache::kObjectInserts), c.usage_bytes()};
}

std::string ClientRecord::store_repr() const { return state_->store->debug(); }

std::string ClientRecord::namespace_prefix() const {
  NamespaceStore ns{state_->store, state_->store_prefix, state_->namespace_name};
  return namespace_path(ns).text();
}

}  // namespace zorbel::py
