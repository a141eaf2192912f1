/*
 * Takes a query text through parsing, statistics, lowering, optimising and running, with
 * cancellation checks between, and returns expected failures as QueryFailure values. run_cypher
 * marks the session's stage first and hands the mark down, so that a failed write or an exception
 * drops back to it. run does the planning and passes the plan to run_write, which also commits, or
 * to run_read, which picks the executor. Column names are settled after the run, and a table the
 * caller does not take becomes rows after that.
 */
#include "query/driver/run_cypher.h"

#include <optional>
#include <utility>

#include "core/profile.h"
#include "query/cost/statistics.h"
#include "query/driver/plan_columns.h"
#include "query/driver/read_executor.h"
#include "query/exec/batch/executor.h"
#include "query/exec/row/plan_analysis.h"
#include "query/exec/write/writer.h"
#include "query/optimize/optimizer.h"
#include "query/parser/grammar.h"
#include "query/plan/lower.h"
#include "storage/read/adjacency.h"

namespace zorbel {
namespace {

using Failed = Result<QueryOutput, QueryFailure>;

QueryFailure value_failure(std::string message) {
  return QueryFailure{QueryFailure::Kind::Value, std::move(message)};
}

QueryFailure execution_failure(const ExecError& e) {
  return QueryFailure{QueryFailure::Kind::Runtime, "Cypher execution error: " + e.to_string()};
}

QueryFailure cancelled_failure() { return QueryFailure{QueryFailure::Kind::Cancelled, "query cancelled"}; }

bool is_cancelled(const QueryControl& control) {
  return control.cancelled != nullptr && control.cancelled->load(std::memory_order_acquire);
}

// Runs a writing plan and commits; on failure the session is back at `mark`.
Result<std::vector<Row>, QueryFailure> run_write(const plan::LogicalPlan& plan, const Params& params,
                                                 WriterSession& session, const WriterSession::StageMark& mark,
                                                 const QueryControl& control) {
  ExecResult<std::vector<Row>> rows = writer::execute_write(plan, session, params, control.cancelled);
  if (!rows.ok()) {
    session.drop_staged_after(mark);
    // A cancelled run also comes back as an executor error, so the flag, not the error, decides
    // which kind of failure is reported.
    return Err(is_cancelled(control) ? cancelled_failure() : execution_failure(rows.error()));
  }
  // Last chance to stop: the plan may have finished without noticing the flag, and after this
  // point a set flag no longer prevents the commit.
  if (is_cancelled(control)) {
    session.drop_staged_after(mark);
    return Err(cancelled_failure());
  }
  auto committed = session.commit_batch();
  if (!committed.ok()) {
    session.drop_staged_after(mark);
    return Err(execution_failure(ExecError(std::move(committed).error())));
  }
  return std::move(rows).value();
}

// Runs a reading plan: by column when the caller takes that and the plan
// has the columnar executor's shape, else by rows.
Result<QueryOutput, QueryFailure> run_read(const plan::LogicalPlan& plan, const Params& params,
                                           const WriterSession& session, const QueryControl& control,
                                           const driver::QuerySwitches& switches) {
  Snapshot snapshot = session.snapshot();
  if (control.sst_cache != nullptr) snapshot.sst_cache = *control.sst_cache;
  if (control.spare_buffers) snapshot.spare_buffers = control.spare_buffers;
  QueryOutput out;
  // Every read is timed under one span, whichever executor answers it.
  profile::ProfileSpan span("walker::execute");
  // Both the caller and the switch must allow columns; a plan without the scan's shape falls
  // through to the executors below.
  if (control.columnar && switches.columnar) {
    if (std::optional<ColumnarScan> shape = columnar_scan_of(plan)) {
      profile::ProfileSpan columnar_span("columnar_scan");
      ExecResult<ColumnarRows> columns = execute_columnar_scan(*shape, snapshot);
      // The inner span is finished before the outer one, and both before the error check, so
      // failed scans are timed as well.
      columnar_span.finish();
      span.finish();
      if (!columns.ok()) return Err(execution_failure(columns.error()));
      out.columnar = std::move(columns).value();
      return out;
    }
  }
  VariableSet referenced;
  referenced_variables(plan, referenced);
  const bool factorize = driver::runs_factorised(plan, switches);
  // control.columnar is not asked for here: a caller that takes only rows gets them from
  // hand_over_rows later. Plans with a multiway join never enter this branch, as runs_factorised
  // is true for them.
  if (!factorize && switches.columnar && batch::batch_supported(plan)) {
    ExecResult<batch::Table> table =
        driver::execute_read_table(plan, snapshot, params, referenced, control.operator_bytes, control.cancelled);
    span.finish();
    if (!table.ok()) return Err(is_cancelled(control) ? cancelled_failure() : execution_failure(table.error()));
    out.table = std::move(table).value();
    out.spare_buffers = snapshot.spare_buffers;
    return out;
  }
  ExecResult<std::vector<Row>> rows =
      driver::execute_read(plan, snapshot, params, referenced, factorize, control.operator_bytes,
                           control.cancelled);
  span.finish();
  if (!rows.ok()) return Err(is_cancelled(control) ? cancelled_failure() : execution_failure(rows.error()));
  out.rows = std::move(rows).value();
  return out;
}

// A result held as a table, as rows of its columns instead.
void hand_over_rows(QueryOutput& out) {
  // out.columns must be filled before this call, since it supplies the names handed to row().
  const VariableSet names(out.columns.begin(), out.columns.end());
  out.rows.reserve(out.table->rows);
  for (std::size_t r = 0; r < out.table->rows; ++r) out.rows.push_back(out.table->row(r, &names));
  // QueryOutput::size() looks at the table before the rows, so the result must be left in one form
  // only.
  out.table.reset();
}

// Whether every part of the query ends in RETURN. A writing query that does
// not returns nothing: its rows are the executor's internal bindings.
bool ends_with_return(const Query& query) {
  auto returns = [](const SingleQuery& part) {
    // The empty check comes first because back() on an empty list is undefined; a part without
    // clauses counts as not returning.
    return !part.clauses.empty() && part.clauses.back().as<Clause::Return>() != nullptr;
  };
  if (!returns(query.first)) return false;
  for (const UnionPart& part : query.unions) {
    if (!returns(part.query)) return false;
  }
  return true;
}

Failed run(std::string_view text, const Params& params, WriterSession& session, const QueryControl& control,
           const WriterSession::StageMark& mark) {
  if (is_cancelled(control)) return Err(cancelled_failure());
  Result<Query, ParseErrors> parsed = parse_query(text);
  if (!parsed.ok()) return Err(value_failure(parse_failure_text(parsed.error())));
  const Query& query = parsed.value();

  std::shared_ptr<const plan::StatisticsCatalog> catalog;
  {
    // The inner scope ends this snapshot as soon as the catalogue is ready, so it is not held
    // through planning and running. run_read takes its own.
    const Snapshot stats = session.snapshot();
    if (control.catalogs) {
      catalog = control.catalogs->of(stats.manifest);
    } else {
      catalog = std::make_shared<const plan::StatisticsCatalog>(
          plan::StatisticsCatalog::from_manifest(stats.manifest->manifest));
    }
  }

  Result<plan::LogicalPlan, LowerError> lowered = plan::lower_union_query(query);
  if (!lowered.ok()) return Err(value_failure(lower_failure_text(lowered.error())));
  plan::LogicalPlan plan = std::move(lowered).value();

  // Asked of the plan as lowered, since the switches that steer the optimiser depend on the
  // answer.
  const bool writes = has_writes(plan);
  // EXPLAIN only describes; it must never run and commit a write.
  if (writes && query.explain) return Err(value_failure(std::string(kExplainWriteRefused)));

  const driver::QuerySwitches switches = driver::read_query_switches(writes);
  plan::OptimizeOptions options;
  options.multiway_join = switches.multiway_join;
  int rounds = 0;
  plan = plan::optimize(std::move(plan), *catalog, options, rounds);

  // Names fixed by the plan let a result without rows still carry its columns; the fallback
  // further down needs at least one row.
  std::optional<std::vector<std::string>> columns = driver::plan_columns(plan);
  if (is_cancelled(control)) return Err(cancelled_failure());

  QueryOutput out;
  if (writes) {
    Result<std::vector<Row>, QueryFailure> rows = run_write(plan, params, session, mark, control);
    if (!rows.ok()) return Err(std::move(rows).error());
    // The write is already committed here. Its rows are dropped and the output is wholly empty,
    // column names included.
    if (!ends_with_return(query)) return QueryOutput();
    out.rows = std::move(rows).value();
  } else {
    Result<QueryOutput, QueryFailure> read = run_read(plan, params, session, control, switches);
    if (!read.ok()) return Err(std::move(read).error());
    out = std::move(read).value();
  }
  if (columns) {
    out.columns = std::move(*columns);
  } else if (!out.rows.empty()) {
    for (const auto& [name, value] : out.rows.front()) out.columns.push_back(name);
  } else if (out.table && out.table->rows > 0) {
    for (const auto& [name, slot] : out.table->slots) out.columns.push_back(name);
  }
  if (out.table && !(control.columnar && switches.columnar)) hand_over_rows(out);
  return out;
}

}  // namespace

Result<QueryOutput, QueryFailure> run_cypher(std::string_view query, const Params& params,
                                             WriterSession& session, const QueryControl& control) {
  // Taken before anything runs, so mutations staged by earlier calls lie before the mark and
  // survive a failure of this query.
  const WriterSession::StageMark mark = session.stage_mark();
  // An adjacency image heavier than its cache's budget serves this query
  // alone: once it is done, the cache is back within its budget.
  struct SettleImages {
    const std::shared_ptr<AdjacencyCache>& cache;
    // As a destructor this runs on a return and on a throw alike, after run has let go of its own
    // snapshots.
    ~SettleImages() {
      if (cache) cache->settle();
    }
  } settle_images{session.adjacency_cache()};
  // run_write undoes the failures it returns as values, so the handler is needed only for
  // exceptions, which go on to the caller after the drop.
  try {
    return run(query, params, session, control, mark);
  } catch (...) {
    // Out of memory part-way through a write: leave nothing of it staged.
    session.drop_staged_after(mark);
    throw;
  }
}

}  // namespace zorbel
