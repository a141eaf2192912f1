// The engine side of a Client: the writer session behind its lock, the
// store handle and names, and the Client's own sorted-file cache. Every
// method here runs without the interpreter lock and touches no Python
// object; each operation on the session holds the session lock throughout.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "core/result.h"
#include "markdown/load.h"
#include "python/failure.h"
#include "python/merge_batch.h"
#include "query/driver/run_cypher.h"
#include "storage/read/read.h"

namespace zorbel::py {

struct CacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t inserts = 0;
  uint64_t usage_bytes = 0;
};

// Runs queries through shared handles of a Client's session lock and cache,
// so that a query started by the Client may outlive it.
class QueryRunner {
 public:
  virtual ~QueryRunner() = default;
  // Waits for the session lock, runs the query with the lock held and
  // releases it. Once `cancelled` (when given) is set the wait is given up,
  // or the query stops at its next stage boundary, leaving nothing staged.
  virtual Result<QueryOutput, QueryFailure> run(std::string_view query, const Params& params,
                                                const std::atomic<bool>* cancelled) = 0;
};

class ClientRecord {
 public:
  // Parses the URI, opens the namespace's writer session and builds the
  // cache of `cache_bytes` bytes.
  static Result<std::unique_ptr<ClientRecord>, Failure> open(const std::string& uri,
                                                            uint64_t cache_bytes);
  ~ClientRecord();
  ClientRecord(const ClientRecord&) = delete;
  ClientRecord& operator=(const ClientRecord&) = delete;

  // Staging: nothing is durable or visible before commit.
  Status<Failure> upsert_node(const std::string& label, const NodeId& id, PropertyMap properties);
  Status<Failure> tombstone_node(const std::string& label, const NodeId& id);
  Status<Failure> upsert_edge(const std::string& edge_type, const NodeId& src, const NodeId& dst,
                              PropertyMap properties);
  Status<Failure> tombstone_edge(const std::string& edge_type, const NodeId& src, const NodeId& dst);
  // Stages every row of an encoded batch in order, moving its records out;
  // returns the number staged.
  Result<size_t, Failure> merge_nodes(const std::string& label, MergeBatch<NodeRow>& batch);
  Result<size_t, Failure> merge_edges(const std::string& edge_type, MergeBatch<EdgeRow>& batch);
  // The threads that encode the rows of batch merges.
  ThreadPool& encoder();

  // The last lsn of the committed batch; nothing when the batch was empty.
  Result<std::optional<uint64_t>, Failure> commit();
  // Commits the open batch, then writes the memtable into level-0 files.
  Status<Failure> flush();

  // Reads over the committed state, each from a snapshot of its own.
  Result<std::optional<NodeView>, Failure> lookup_node(const std::string& label, const NodeId& id);
  Result<std::vector<EdgeView>, Failure> edges(const std::string& edge_type, const NodeId& node,
                                               EdgeDirection direction);
  Result<std::vector<NodeView>, Failure> scan_label(const std::string& label);
  // The label's nodes by column in chunks, or nothing when scan_label must answer.
  std::optional<std::vector<LabelColumns>> scan_label_columns(const std::string& label);
  Result<std::vector<EdgeView>, Failure> scan_edge_type(const std::string& edge_type);

  // Loads the markdown vault at `path` with the session lock held from the
  // walk to the final commit. A failure is a RuntimeError with the loader's
  // text.
  Result<markdown::VaultLoadStats, Failure> load_vault(const std::string& path,
                                                       const markdown::VaultLoadOptions& options);
  // Queries.
  std::shared_ptr<QueryRunner> query_runner() const;

  // Inspection: no session lock.
  CacheStats cache_stats() const;
  std::string store_repr() const;
  std::string namespace_prefix() const;

 private:
  struct State;
  explicit ClientRecord(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zorbel::py
