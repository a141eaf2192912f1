// Helpers of the write executor tests: a small graph committed in a memory
// namespace, left in the memtable, flushed, or reopened; writing queries run
// through parse, lowering, optimisation and the write executor, then
// committed (or, on failure, discarded by reopening the session); reads
// through the row executor.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec_test_util.h"
#include "query/cost/statistics.h"
#include "query/exec/write/writer.h"
#include "query/optimize/optimizer.h"
#include "storage/read_fixture.h"
#include "storage/session/flush.h"

namespace zorbel::writer_testing {

using exec_testing::node_id;
using exec_testing::render_rows;

// Where the seeded graph lives when the test's queries run.
enum class Where { Memtable, Flushed, Reopened };

inline std::string where_name(const ::testing::TestParamInfo<Where>& info) {
  switch (info.param) {
    case Where::Memtable: return "Memtable";
    case Where::Flushed: return "Flushed";
    case Where::Reopened: return "Reopened";
  }
  return "Unknown";
}

// The seeded graph:
//   (Ann:P {name, age 30, city 'Oslo'}) -KNOWS {since 2010, note 'x'}-> (Bob:P {name, age 25})
//   (Bob) -KNOWS {since 2015}-> (Cid:P {name, age 40})
//   (Dan:Q {name}) with no relationships
// Node ids: Ann 1, Bob 2, Cid 3, Dan 4.
class WriterFixture : public ::testing::TestWithParam<Where> {
 protected:
  void SetUp() override {
    session = mem.open();
    add_node("P", 1, {{"name", PropertyValue::str("Ann")}, {"age", PropertyValue::i64(30)},
                      {"city", PropertyValue::str("Oslo")}});
    add_node("P", 2, {{"name", PropertyValue::str("Bob")}, {"age", PropertyValue::i64(25)}});
    add_node("P", 3, {{"name", PropertyValue::str("Cid")}, {"age", PropertyValue::i64(40)}});
    add_node("Q", 4, {{"name", PropertyValue::str("Dan")}});
    add_edge("KNOWS", 1, 2, {{"since", PropertyValue::i64(2010)}, {"note", PropertyValue::str("x")}});
    add_edge("KNOWS", 2, 3, {{"since", PropertyValue::i64(2015)}});
    zorbel::testing::expect_ok(session->commit_batch());
    settle(GetParam());
  }

  // Moves what is committed where `where` says.
  void settle(Where where) {
    if (where == Where::Flushed) zorbel::testing::expect_ok(session->flush(session->manifest().manifest.schema));
    if (where == Where::Reopened) reopen();
  }

  void reopen() {
    session.reset();
    session = mem.open();
  }

  void add_node(const std::string& label, uint8_t n, PropertyMap props) {
    zorbel::testing::expect_ok(session->upsert_node(label, node_id(n), NodeWriteRecord{std::move(props), 1}));
  }
  void add_edge(const std::string& type, uint8_t src, uint8_t dst, PropertyMap props) {
    zorbel::testing::expect_ok(
        session->upsert_edge(type, node_id(src), node_id(dst), EdgeWriteRecord{std::move(props), 1}));
  }

  std::optional<plan::LogicalPlan> plan_of(std::string_view text) {
    auto parsed = parse_query(text);
    if (!parsed.ok()) {
      ADD_FAILURE() << "parse error: " << parse_failure_text(parsed.error()) << " in " << text;
      return std::nullopt;
    }
    auto lowered = plan::lower_union_query(*parsed);
    if (!lowered.ok()) {
      ADD_FAILURE() << lower_failure_text(lowered.error()) << " in " << text;
      return std::nullopt;
    }
    return plan::optimize(std::move(*lowered), plan::StatisticsCatalog::from_manifest(session->manifest().manifest));
  }

  // Runs a writing query and commits it: the rendered rows ("ok" without
  // RETURN), or "error: " and the error text, in which case the staged batch
  // is discarded.
  std::string write(std::string_view text, const Params& params = {}) {
    std::optional<plan::LogicalPlan> plan = plan_of(text);
    if (!plan) return "no plan";
    auto rows = writer::execute_write(*plan, *session, params);
    if (!rows.ok()) {
      reopen();
      return "error: " + rows.error().to_string();
    }
    auto committed = session->commit_batch();
    if (!committed.ok()) return "commit failed";
    // A query without RETURN has no columns.
    switch (plan->kind()) {
      case plan::PlanKind::Create:
      case plan::PlanKind::Merge:
      case plan::PlanKind::Set:
      case plan::PlanKind::Remove:
      case plan::PlanKind::Delete: return "ok";
      default: return render_rows(*rows);
    }
  }

  // The rows of a reading query on the committed state.
  std::string read(std::string_view text, const Params& params = {}) {
    std::optional<plan::LogicalPlan> plan = plan_of(text);
    if (!plan) return "no plan";
    Snapshot snap = session->snapshot();
    auto rows = walker::execute_rows(*plan, snap, params, nullptr);
    if (!rows.ok()) return "error: " + rows.error().to_string();
    return render_rows(*rows);
  }

  // The stored properties of a node, read by id ("absent" when none).
  std::string node_props(const std::string& label, const NodeId& id) {
    Snapshot snap = session->snapshot();
    auto found = snap.lookup_node(label, id);
    if (!found.ok()) return "error";
    if (!*found) return "absent";
    return exec_testing::render(RuntimeValue::map(value_map_from_properties((*found)->properties)));
  }

  // The stored properties of an edge, read from the edge files and the
  // memtable ("absent" when none).
  std::string edge_props(const std::string& type, uint8_t src, uint8_t dst) {
    return edge_props(type, node_id(src), node_id(dst));
  }
  std::string edge_props(const std::string& type, const NodeId& src, const NodeId& dst) {
    Snapshot snap = session->snapshot();
    auto found = snap.edge_lookup_via_sst(type, src, EdgeDirection::Out);
    if (!found.ok()) return "error";
    for (const EdgeView& e : *found) {
      if (e.dst == dst) {
        return exec_testing::render(RuntimeValue::map(value_map_from_properties(e.properties)));
      }
    }
    return "absent";
  }

  // The stored properties of every edge of a type, one map per line.
  std::string edge_type_props(const std::string& type) {
    Snapshot snap = session->snapshot();
    auto found = snap.scan_edge_type(type);
    if (!found.ok()) return "error";
    std::string out;
    for (const EdgeView& e : *found) {
      out += exec_testing::render(RuntimeValue::map(value_map_from_properties(e.properties))) + "\n";
    }
    return out;
  }

  // Flushes what the test wrote, then reopens: the result must not change.
  template <typename Check>
  void check_everywhere(Check check) {
    check();
    zorbel::testing::expect_ok(session->flush(session->manifest().manifest.schema));
    check();
    reopen();
    check();
  }

  zorbel::testing::MemoryNamespace mem;
  std::unique_ptr<WriterSession> session;
};

}  // namespace zorbel::writer_testing
