// Running a query text end to end in the tests: parse, lower, optionally
// optimise, then run the reading plan with the row executor or the
// factorised executor on a snapshot of the session.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "query/cost/statistics.h"
#include "query/driver/plan_columns.h"
#include "query/driver/read_executor.h"
#include "query/exec/batch/executor.h"
#include "query/exec/columnar/columnar_scan.h"
#include "query/exec/factor/executor.h"
#include "query/exec/row/plan_analysis.h"
#include "query/exec/row/walker.h"
#include "query/optimize/optimizer.h"
#include "query/parser/grammar.h"
#include "query/plan/lower.h"
#include "storage/session/ingest.h"

namespace zorbel::query_testing {

// How a query runs. New executors or switches add a field here and a name in
// `variant_name`.
struct Variant {
  bool optimize = true;
  // Run the plan through the factorised executor.
  bool factorize = false;
  // Let the optimiser plan multiway joins (only with `factorize`).
  bool multiway_join = false;
  // Run a plan of the columnar executor's shape there.
  bool columnar = false;
  // Run a plan the batch executor runs there (without `factorize`).
  bool batch = false;
};

inline std::string variant_name(const Variant& v) {
  std::string name = v.optimize ? "optimised" : "unoptimised";
  if (v.factorize) name += ", factorised";
  if (v.multiway_join) name += ", multiway join";
  if (v.columnar) name += ", columnar";
  if (v.batch) name += ", batch";
  return name;
}

// The rows of a query, or the text of its failure (parse, lower or
// execution).
struct Outcome {
  std::vector<Row> rows;
  std::string error;
  // The plan that ran holds a multiway join.
  bool multiway_join = false;
  bool ok() const { return error.empty(); }
};

// With `work`, the walks count their steps against it; every operator's
// rows against `operator_bytes`.
inline Outcome run_query(const WriterSession& session, std::string_view text, const Variant& variant,
                         const Params& params = {}, walker::WorkBudget* work = nullptr,
                         std::size_t operator_bytes = walker::kMaxOperatorBytes) {
  Outcome out;
  auto parsed = parse_query(text);
  if (!parsed.ok()) {
    out.error = "parse error: " + parse_failure_text(parsed.error());
    return out;
  }
  auto lowered = plan::lower_union_query(*parsed);
  if (!lowered.ok()) {
    out.error = lower_failure_text(lowered.error());
    return out;
  }
  plan::LogicalPlan plan = std::move(*lowered);
  const Snapshot snapshot = session.snapshot();
  if (variant.optimize) {
    const plan::StatisticsCatalog catalog = plan::StatisticsCatalog::from_manifest(snapshot.manifest->manifest);
    plan::OptimizeOptions options;
    options.multiway_join = variant.multiway_join;
    int rounds = 0;
    plan = plan::optimize(std::move(plan), catalog, options, rounds);
  }
  out.multiway_join = plan::plan_to_text(plan).find("MultiwayJoin") != std::string::npos;
  auto rows = [&]() -> ExecResult<std::vector<Row>> {
    if (variant.columnar) {
      if (std::optional<ColumnarScan> shape = columnar_scan_of(plan)) {
        ZORBEL_ASSIGN_OR_RETURN(ColumnarRows columns, execute_columnar_scan(*shape, snapshot));
        return columns.to_rows(driver::plan_columns(plan).value_or(std::vector<std::string>{}));
      }
    }
    VariableSet referenced;
    referenced_variables(plan, referenced);
    walker::RunContext ctx{snapshot, params, nullptr, referenced, operator_bytes};
    ctx.work = work;
    // The plan's property reads, as the driver gives them.
    const walker::PropertyReads reads = driver::property_reads(plan);
    ctx.property_reads = &reads;
    if (variant.batch && !variant.factorize && batch::batch_supported(plan)) {
      ZORBEL_ASSIGN_OR_RETURN(batch::Table table, batch::execute_table(plan, ctx, driver::plan_binding_reads(plan)));
      return table.to_rows();
    }
    if (!variant.factorize) return walker::execute_operator(plan, ctx);
    ZORBEL_ASSIGN_OR_RETURN(FactorisedResult result, walker::execute_factor(plan, walker::FactorContext{ctx}));
    return FactorisedResult::rows(result);
  }();
  if (!rows.ok()) {
    out.error = "error: " + rows.error().to_string();
    return out;
  }
  out.rows = std::move(*rows);
  return out;
}

// A full text of a value for comparing results: nodes and relationships
// with their properties (relationships inside paths without them: a path
// may carry edges read without their properties).
inline std::string full_text(const RuntimeValue& v, bool in_path = false) {
  using K = RuntimeValue::Kind;
  auto map_text = [](const ValueMap& m) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, x] : m) {
      out += (first ? "" : ", ") + k + ": " + full_text(x);
      first = false;
    }
    return out + "}";
  };
  switch (v.kind()) {
    case K::Null: return "null";
    case K::String: {
      std::string out = "'";
      for (char c : v.as_string()) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
      }
      return out + "'";
    }
    case K::Float: {
      char buf[64];
      auto res = std::to_chars(buf, buf + sizeof buf, v.as_float());
      return "f" + std::string(buf, res.ptr);
    }
    case K::Node: {
      const NodeValue& n = v.as_node();
      return "(" + n.label + " " + n.id.to_string() + " " + map_text(n.properties) + ")";
    }
    case K::Rel: {
      const RelValue& r = v.as_rel();
      std::string out = "[" + r.edge_type + " " + r.src.to_string() + "->" + r.dst.to_string();
      if (!in_path) out += " " + map_text(r.properties);
      return out + "]";
    }
    case K::List:
    case K::Path: {
      const bool path = v.is(K::Path);
      const ValueList& items = path ? v.as_path() : v.as_list();
      std::string out = path ? "<" : "[";
      for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + full_text(items[i], path);
      return out + (path ? ">" : "]");
    }
    case K::Map: return map_text(v.as_map());
    default: return v.debug_text();
  }
}

// One row as text, bindings in name order; generated names left out.
inline std::string row_full_text(const Row& row) {
  std::string out;
  for (const auto& [name, value] : row) {
    if (name.rfind("__", 0) == 0) continue;
    if (!out.empty()) out += " | ";
    out += name + "=" + full_text(value);
  }
  return out;
}

inline std::vector<std::string> rows_full_text(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(row_full_text(row));
  return out;
}

}  // namespace zorbel::query_testing
