// Helpers of the planner tests: lower a query text, parse an expression, run
// the optimiser, and build small catalogues and plans by hand.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lower_test_util.h"
#include "query/cost/statistics.h"
#include "query/optimize/optimizer.h"
#include "query/plan/logical_plan.h"

namespace zorbel::plan::testing {

// The lowered plan of `text`, which must lower.
inline LogicalPlan lowered(std::string_view text) {
  auto plan = lower_text(text);
  if (!plan.ok()) {
    ADD_FAILURE() << "lowering failed: " << lower_failure_text(plan.error()) << " for " << text;
    return Empty{};
  }
  return std::move(*plan);
}

// The text of the optimised plan of `text`.
inline std::string optimized_text(std::string_view text, const StatisticsCatalog& catalog = {}) {
  return plan_to_text(optimize(lowered(text), catalog));
}

// The expression written in `text` (parsed as the item of a RETURN).
inline Expr expr_of(std::string_view text) {
  auto parsed = parse_query("RETURN " + std::string(text));
  if (!parsed.ok()) {
    ADD_FAILURE() << "parse failed: " << text;
    return Expr();
  }
  return std::get<Clause::Return>(parsed->first.clauses[0].kind).items[0].expr;
}

inline LabelStats label_stats(std::string name, uint64_t nodes) {
  LabelStats s;
  s.name = std::move(name);
  s.node_count = nodes;
  return s;
}

// Adds a label (and its nodes to the total).
inline void add_label(StatisticsCatalog& c, LabelStats s) {
  c.total_nodes += s.node_count;
  std::string name = s.name;
  c.labels[name] = std::move(s);
}

inline void add_edge_type(StatisticsCatalog& c, std::string name, uint64_t edges, double out_degree,
                          double in_degree) {
  EdgeTypeStats s;
  s.name = name;
  s.edge_count = edges;
  s.avg_out_degree = out_degree;
  s.avg_in_degree = in_degree;
  c.total_edges += edges;
  c.edge_types[name] = std::move(s);
}

inline PropertyStats property_stats(std::optional<uint64_t> ndv, bool unique = false) {
  PropertyStats p;
  p.ndv = ndv;
  p.unique = unique;
  return p;
}

// ---- hand-built operators ----------------------------------------------------

inline LogicalPlan scan(std::optional<std::string> label, std::string alias,
                        std::vector<PropertyPredicate> predicates = {}) {
  return NodeScan{std::move(label), std::move(alias), std::move(predicates), std::nullopt, {}};
}

inline LogicalPlan expand(LogicalPlan input, std::string source, std::string destination,
                          std::vector<std::string> types, std::optional<std::string> destination_label = {},
                          RelDirection direction = RelDirection::Outgoing) {
  return Expand{false,
                false,
                PlanBox(std::move(input)),
                std::move(source),
                std::move(types),
                direction,
                std::nullopt,
                std::move(destination),
                std::move(destination_label),
                std::nullopt,
                ShortestMode::None,
                std::nullopt};
}

inline LogicalPlan filter(LogicalPlan input, std::string_view predicate) {
  return Filter{PlanBox(std::move(input)), expr_of(predicate)};
}

}  // namespace zorbel::plan::testing
