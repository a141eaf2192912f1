// The query driver: one query text and its parameters in, result columns and
// rows (or a failure) out. It parses, takes the statistics of the current
// manifest, lowers, optimises and runs the plan: a reading plan on a
// snapshot, a writing plan through the write executor followed by a commit.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/spare_buffers.h"
#include "query/driver/catalog_memo.h"
#include "query/exec/batch/table.h"
#include "query/exec/columnar/columnar_scan.h"
#include "query/exec/values/value.h"
#include "query/exec/row/walker.h"
#include "storage/read/cache.h"
#include "storage/session/ingest.h"

namespace zorbel {

// How a query failed; the binding raises the matching Python exception.
struct QueryFailure {
  enum class Kind : uint8_t {
    // Parse and lowering faults, and queries refused before they run.
    Value = 0,
    // Execution and commit faults.
    Runtime = 1,
    // The caller asked the query to stop before it finished.
    Cancelled = 2,
  };
  Kind kind = Kind::Runtime;
  std::string message;
  friend bool operator==(const QueryFailure&, const QueryFailure&) = default;
};

struct QueryOutput {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  // The result held by column instead of `rows` (which is then empty), one
  // source per column; only when the caller accepts it.
  std::optional<ColumnarRows> columnar;
  // The result held as the batch executor's table instead of `rows` (which
  // is then empty): `columns` name its slots, in order; only when the
  // caller accepts a result held by column.
  std::optional<batch::Table> table;
  // The client's spare buffers, for large buffers of the table's export;
  // they go when the client does.
  std::weak_ptr<SpareBuffers> spare_buffers;

  // The number of result rows, however held.
  std::size_t size() const {
    if (columnar) return static_cast<std::size_t>(columnar->count);
    return table ? table->rows : rows.size();
  }
};

// What the driver may consult while it runs.
struct QueryControl {
  // The client's sorted-file cache; the read snapshot uses it instead of the
  // session's own. Absent: the session's cache.
  const SstCache* sst_cache = nullptr;
  // The client's spare result buffers, kept within that cache's budget; the
  // read snapshot uses them instead of the session's. Absent: the session's.
  std::shared_ptr<SpareBuffers> spare_buffers;
  // Set by another thread to stop the query at its next stage boundary.
  const std::atomic<bool>* cancelled = nullptr;
  // The most memory the rows of one operator of a reading plan may take.
  std::size_t operator_bytes = walker::kMaxOperatorBytes;
  // Whether the caller takes a result held by column (QueryOutput::columnar
  // or QueryOutput::table) where the plan allows one.
  bool columnar = false;
  // The catalogue of the client's last planned manifest. Absent: built
  // afresh for every query.
  std::shared_ptr<driver::CatalogMemo> catalogs;
};

// The message of a writing query under EXPLAIN, which is refused.
inline constexpr std::string_view kExplainWriteRefused =
    "Cypher explain error: EXPLAIN cannot be used with a query that writes "
    "(CREATE, MERGE, SET, REMOVE or DELETE); run it without EXPLAIN";

// Runs one query with exclusive use of `session` (the caller holds the
// session lock). A writing query that succeeds is committed together with
// whatever was staged before it. On every failure (and on cancellation) the
// mutations the query staged are dropped again, so the session holds what
// it held before the call.
Result<QueryOutput, QueryFailure> run_cypher(std::string_view query, const Params& params,
                                             WriterSession& session, const QueryControl& control = {});

}  // namespace zorbel
