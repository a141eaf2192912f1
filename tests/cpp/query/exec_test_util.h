// Helpers of the execution tests: evaluating expression texts, a small
// committed graph in a memory namespace, and running query texts on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "query/exec/eval/expr.h"
#include "query/exec/row/walker.h"
#include "query/parser/grammar.h"
#include "query/plan/lower.h"
#include "storage/session_fixture.h"

namespace zorbel::exec_testing {

inline NodeId node_id(uint8_t n) { return zorbel::testing::id_of(n, n); }

inline RuntimeValue node(uint8_t n, std::string label, ValueMap props = {}) {
  NodeValue v;
  v.id = node_id(n);
  v.label = std::move(label);
  v.properties = std::move(props);
  return RuntimeValue::node(std::move(v));
}

inline RuntimeValue rel(std::string type, uint8_t src, uint8_t dst, ValueMap props = {}) {
  RelValue v;
  v.edge_type = std::move(type);
  v.src = node_id(src);
  v.dst = node_id(dst);
  v.properties = std::move(props);
  return RuntimeValue::rel(std::move(v));
}

inline RuntimeValue str(std::string s) { return RuntimeValue::string(std::move(s)); }
inline RuntimeValue i64(int64_t v) { return RuntimeValue::integer(v); }
inline RuntimeValue f64(double v) { return RuntimeValue::floating(v); }
inline RuntimeValue boolean(bool v) { return RuntimeValue::boolean(v); }
inline RuntimeValue null() { return RuntimeValue::null(); }

// The debug form of the value of `text`, or "error: <message>".
inline std::string eval_text(std::string_view text, const Row& row = {}, const Params& params = {}) {
  auto parsed = parse_expression(text);
  if (!parsed.ok()) return "parse error: " + parse_failure_text(parsed.error());
  auto v = evaluate(*parsed, row, params);
  if (!v.ok()) return "error: " + v.error().message;
  return v->debug_text();
}

// A compact text of a value for executor results: a node as (name) or
// (:Label), a relationship as [TYPE a->b], scalars as their text form.
inline std::string render(const RuntimeValue& v) {
  using K = RuntimeValue::Kind;
  auto name_of = [](const ValueMap& props, const std::string& fallback) {
    auto it = props.find("name");
    return it != props.end() && it->second.is(K::String) ? it->second.as_string() : fallback;
  };
  switch (v.kind()) {
    case K::Null: return "null";
    case K::String: return "'" + v.as_string() + "'";
    case K::Node: return "(" + name_of(v.as_node().properties, ":" + v.as_node().label) + ")";
    case K::Rel: return "[" + v.as_rel().edge_type + "]";
    case K::List:
    case K::Path: {
      std::string out = v.is(K::Path) ? "<" : "[";
      const ValueList& items = v.is(K::Path) ? v.as_path() : v.as_list();
      for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + render(items[i]);
      return out + (v.is(K::Path) ? ">" : "]");
    }
    case K::Map: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, x] : v.as_map()) {
        out += (first ? "" : ", ") + k + ": " + render(x);
        first = false;
      }
      return out + "}";
    }
    default: return v.to_text();
  }
}

inline std::string render_row(const Row& row) {
  std::string out;
  for (const auto& [name, value] : row) {
    if (name.rfind("__", 0) == 0) continue;  // generated names
    if (!out.empty()) out += ' ';
    out += name + "=" + render(value);
  }
  return out;
}

inline std::string render_rows(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& row : rows) out += render_row(row) + "\n";
  return out;
}

// A committed graph in a memory namespace:
//   (Ann:Person {age 30}) -KNOWS {since 2010}-> (Bob:Person {age 25})
//   (Bob) -KNOWS-> (Cid:Person {age 40}) -KNOWS-> (Ann)
//   (Ann) -LIVES_IN-> (Oslo:City), (Bob) -LIVES_IN-> (Oslo)
// Node ids: Ann 1, Bob 2, Cid 3, Oslo 9.
class GraphFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    session = mem.open();
    add_node("Person", 1, "Ann", 30);
    add_node("Person", 2, "Bob", 25);
    add_node("Person", 3, "Cid", 40);
    add_node("City", 9, "Oslo", std::nullopt);
    add_edge("KNOWS", 1, 2, 2010);
    add_edge("KNOWS", 2, 3, std::nullopt);
    add_edge("KNOWS", 3, 1, std::nullopt);
    add_edge("LIVES_IN", 1, 9, std::nullopt);
    add_edge("LIVES_IN", 2, 9, std::nullopt);
    zorbel::testing::expect_ok(session->commit_batch());
  }

  void add_node(const std::string& label, uint8_t n, const std::string& name, std::optional<int64_t> age) {
    NodeWriteRecord r;
    r.properties.emplace("name", PropertyValue::str(name));
    if (age) r.properties.emplace("age", PropertyValue::i64(*age));
    zorbel::testing::expect_ok(session->upsert_node(label, node_id(n), r));
  }

  void add_edge(const std::string& type, uint8_t src, uint8_t dst, std::optional<int64_t> since) {
    EdgeWriteRecord r;
    if (since) r.properties.emplace("since", PropertyValue::i64(*since));
    zorbel::testing::expect_ok(session->upsert_edge(type, node_id(src), node_id(dst), r));
  }

  // The rows of a query, rendered one per line, or "error: <ExecError text>".
  std::string run(std::string_view text, const Params& params = {}) {
    auto parsed = parse_query(text);
    if (!parsed.ok()) return "parse error: " + parse_failure_text(parsed.error());
    auto plan = plan::lower_union_query(*parsed);
    if (!plan.ok()) return lower_failure_text(plan.error());
    return run_plan(*plan, params);
  }

  std::string run_plan(const plan::LogicalPlan& plan, const Params& params = {}) {
    Snapshot snap = session->snapshot();
    auto rows = walker::execute_rows(plan, snap, params, nullptr);
    if (!rows.ok()) return "error: " + rows.error().to_string();
    return render_rows(*rows);
  }

  zorbel::testing::MemoryNamespace mem;
  std::unique_ptr<WriterSession> session;
};

}  // namespace zorbel::exec_testing
