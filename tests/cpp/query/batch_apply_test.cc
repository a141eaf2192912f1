// OPTIONAL MATCH over tables against the row executor: every input row with
// its matches, or once with the optional variables null, in input order,
// on the memtable, after a flush and after reopening.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "query/exec/batch/aggregate_codes.h"
#include "query/exec/batch/apply.h"
#include "query/exec/batch/expand.h"
#include "query/exec/eval/expr.h"
#include "query/exec/row/walker.h"
#include "query_graph_fixture.h"

namespace zorbel::query_testing {
namespace {

using namespace plan;

Expr var(const char* name) { return Expr::variable(Identifier{name, Span{}, false}); }
Expr prop(const char* v, const char* key) {
  return Expr(expr::Property{PropertyAccess{var(v), Identifier{key, {}, false}, {}}}, {});
}

// Node bindings of a label scan as a table.
batch::Table scan_table(const Snapshot& snap, const std::string& label, const char* alias) {
  batch::Table t;
  auto nodes = snap.scan_label(label);
  EXPECT_TRUE(nodes.ok());
  batch::NodeSlot slot;
  slot.labels = {label};
  std::vector<PropertyMap> maps;
  for (NodeView& n : *nodes) {
    slot.ids.push_back(n.id);
    maps.push_back(std::move(n.properties));
  }
  // The first pass only collects the union of the keys, so that the second gives each key's column
  // one cell per node. A key that some nodes lack would otherwise leave its column shorter than
  // the slot's ids.
  std::map<std::string, std::vector<RuntimeValue>> cells;
  for (const PropertyMap& m : maps) {
    for (const auto& [k, v] : m) cells[k];
  }
  for (auto& [k, list] : cells) {
    std::vector<uint8_t> stored;
    for (const PropertyMap& m : maps) {
      auto it = m.find(k);
      list.push_back(it == m.end() ? RuntimeValue::null() : runtime_value_from_property(it->second));
      // A missing key and a stored Null both become a Null cell, and this flag keeps them apart.
      // In the graph of build, node 4 stores x as Null and gets 1, while node 3 has no x and gets
      // 0.
      stored.push_back(it != m.end() && it->second.kind() == PropertyValue::Kind::Null ? 1 : 0);
    }
    if (std::count(stored.begin(), stored.end(), 1) > 0) slot.stored_nulls.emplace(k, std::move(stored));
    slot.properties.emplace(k, batch::Column::from_values(std::move(list)));
  }
  slot.all_properties = true;
  t.rows = slot.ids.size();
  t.slots.emplace(alias, std::move(slot));
  return t;
}

// A runner of Argument -> Expand / Filter chains over tables; Argument
// passes the outer rows' positions on.
ExecResult<batch::Table> run_chain(const LogicalPlan& plan, const batch::Table& outer, const walker::RunContext& ctx) {
  // The recursion reaches the Argument first, and each operator then works on the table its input
  // returned. A failure lower down is passed up at once, and the operators above it do not run.
  switch (plan.kind()) {
    case PlanKind::Argument: {
      batch::Table t;
      t.rows = outer.rows;
      for (const std::string& name : plan.as<Argument>()->variables) {
        if (auto it = outer.slots.find(name); it != outer.slots.end()) t.slots.emplace(name, it->second);
      }
      // The plan's variables need not name this slot, so the loop above cannot be relied on to
      // copy it. It has to survive the chain, since Expand and Filter change which rows there are.
      if (auto it = outer.slots.find(batch::kOuterRowSlot); it != outer.slots.end()) t.slots.emplace(it->first, it->second);
      return t;
    }
    case PlanKind::Expand: {
      const Expand& op = *plan.as<Expand>();
      ZORBEL_ASSIGN_OR_RETURN(batch::Table in, run_chain(*op.input, outer, ctx));
      return batch::expand_table(op, in, ctx);
    }
    case PlanKind::Filter: {
      const Filter& op = *plan.as<Filter>();
      ZORBEL_ASSIGN_OR_RETURN(batch::Table in, run_chain(*op.input, outer, ctx));
      std::vector<uint32_t> keep;
      for (std::size_t r = 0; r < in.rows; ++r) {
        auto ok = evaluate_predicate(op.predicate, in.row(r), ctx.params);
        if (!ok.ok()) return Err(ExecError(std::move(ok).error()));
        if (*ok) keep.push_back(static_cast<uint32_t>(r));
      }
      return in.gather(keep);
    }
    default: return Err(ExecError::runtime("not a chain"));
  }
}

// What one run gave, in a form by which two executors can be compared: rows is the rendered rows
// or, after a failure, "error: " and the message; steps is the work charged in either case.
struct Outcome {
  std::string rows;
  uint64_t steps = 0;
};

// One line per row in the order given, so comparing two texts also checks order, duplicates and
// the number of rows.
std::string render_all(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& row : rows) {
    for (const auto& [name, v] : row) out += name + "=" + v.debug_text() + " ";
    out += "\n";
  }
  return out;
}

Outcome by_rows(const OptionalApply& op, const Snapshot& snap, const VariableSet& referenced, std::size_t bytes) {
  walker::WorkBudget work;
  walker::RunContext ctx{snap, Params{}, nullptr, referenced, bytes, 0, &work};
  auto rows = walker::execute_operator(LogicalPlan(op), ctx);
  if (!rows.ok()) return {"error: " + rows.error().to_string(), work.used()};
  return {render_all(*rows), work.used()};
}

Outcome by_table(const OptionalApply& op, const std::string& label, const Snapshot& snap,
                 const VariableSet& referenced, std::size_t bytes) {
  walker::WorkBudget work;
  walker::RunContext ctx{snap, Params{}, nullptr, referenced, bytes, 0, &work};
  // The scan takes no context, so it is charged neither to the work budget nor to the byte limit.
  // The steps come from the apply and from the chain run through the callback, which shares ctx.
  const batch::Table input = scan_table(snap, label, "a");
  auto out = batch::optional_apply_table(op, input, ctx, [&](const LogicalPlan& sub, const batch::Table& outer) {
    return run_chain(sub, outer, ctx);
  });
  if (!out.ok()) return {"error: " + out.error().to_string(), work.used()};
  return {render_all(out->to_rows()), work.used()};
}

OptionalApply optional_match(const std::string& label, std::vector<std::string> types, RelDirection dir,
                             std::optional<std::string> dest_label, std::optional<Expr> where) {
  LogicalPlan sub(Expand{false, false, LogicalPlan(Argument{{"a"}}), "a", std::move(types), dir, std::string("r"), "b",
                         std::move(dest_label), std::nullopt, ShortestMode::None, std::nullopt});
  // The filter sits inside the optional part. A row whose matches all fail the condition therefore
  // still comes out once with r and b Null, where a filter above the apply would lose it.
  if (where) sub = LogicalPlan(Filter{std::move(sub), std::move(*where)});
  return OptionalApply{LogicalPlan(NodeScan{label, "a", {}, std::nullopt, {}}), std::move(sub), {"r", "b"}};
}

void build(StoredGraph& g) {
  for (uint32_t n = 1; n <= 8; ++n) {
    PropertyMap p = props({{"name", PropertyValue::str("p" + std::to_string(n))}});
    // This leaves x off nodes 3 and 6. Node 4 gets 4 here, and the next line replaces it by a
    // stored Null, so `b.x > 3` meets missing, Null and integer values.
    if (n % 3) p.insert_or_assign("x", PropertyValue::i64(n));
    if (n == 4) p.insert_or_assign("x", PropertyValue::null());
    g.node("P", n, p);
  }
  g.node("Q", 20, props({{"x", PropertyValue::f64(7.5)}}));
  // Node 1 has three outgoing edges, one of them to the Q node 20; 2 -> 2 is a loop; node 4 has no
  // outgoing edge; 40 is not added as a node here; and 9 is tombstoned after the commit.
  for (auto [s, d] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}, {1, 3}, {1, 20}, {2, 2}, {3, 40}, {5, 1},
                                                                 {5, 4}, {7, 8}, {8, 7}, {6, 9}}) {
    // The weight spells the two ends: 1 -> 2 gives 12 and 5 -> 1 gives 51. With `r.w < 50` on
    // incoming edges, node 2 keeps 12 and 22, while node 1 loses its only edge and comes out
    // unmatched.
    g.edge("K", s, d, props({{"w", PropertyValue::i64(s * 10 + d)}}));
  }
  g.node("P", 9, props({}));
  g.commit();
  zorbel::testing::expect_ok(g.session->tombstone_node("P", graph_id(9)));
}

TEST(BatchOptionalApply, GivesTheRowExecutorsRows) {
  using D = RelDirection;
  const Expr gt = Expr::binary(BinaryOp::Gt, prop("b", "x"), Expr::literal(Literal::integer(3), {}), {});
  const Expr w = Expr::binary(BinaryOp::Lt, prop("r", "w"), Expr::literal(Literal::integer(50), {}), {});
  struct Case {
    const char* what;
    OptionalApply op;
  };
  const std::vector<Case> cases = {
      {"no filter", optional_match("P", {"K"}, D::Outgoing, "P", std::nullopt)},
      {"any label", optional_match("P", {"K"}, D::Outgoing, std::nullopt, std::nullopt)},
      {"filter on the destination", optional_match("P", {"K"}, D::Both, std::nullopt, gt)},
      {"filter on the edge", optional_match("P", {"K"}, D::Incoming, "P", w)},
      {"nothing matches", optional_match("P", {"NONE"}, D::Outgoing, "P", std::nullopt)},
      {"no input", optional_match("Z", {"K"}, D::Outgoing, "P", std::nullopt)},
  };
  StoredGraph g;
  g.each_storage(build, [&](Storage storage) {
    const Snapshot snap = g.session->snapshot();
    const VariableSet referenced{"a", "b", "r"};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " on " + storage_name(storage));
      const std::string label = c.op.input->as<NodeScan>()->label.value_or("");
      const Outcome want = by_rows(c.op, snap, referenced, walker::kMaxOperatorBytes);
      const Outcome got = by_table(c.op, label, snap, referenced, walker::kMaxOperatorBytes);
      EXPECT_EQ(got.rows, want.rows);
      // The same rows are not enough: the tables must also charge the same work.
      EXPECT_EQ(got.steps, want.steps);
    }
  });
}

TEST(BatchOptionalApply, RefusesOnlyWhatTheRowBudgetRefuses) {
  StoredGraph g;
  build(g);
  const Snapshot snap = g.session->snapshot();
  const VariableSet referenced{"a", "b", "r"};
  const OptionalApply op = optional_match("P", {"K"}, RelDirection::Both, std::nullopt, std::nullopt);
  // The tables hold fewer bytes than the row executor's rows: what the row
  // executor answers, the tables answer the same, and some of what it
  // refuses. What they refuse, the expansion's table refuses (every outer
  // row's matches, with the edges read).
  const std::string all_rows = by_rows(op, snap, referenced, walker::kMaxOperatorBytes).rows;
  // The loop alone would pass if no budget were small enough to refuse, or if both executors
  // refused at the same sizes. These two flags show that the sweep met a refusal by the tables and
  // a budget where only the rows were refused.
  bool refused = false, rows_refused_only = false;
  for (std::size_t bytes = 64; bytes <= 16384; bytes += 64) {
    SCOPED_TRACE(bytes);
    const std::string want = by_rows(op, snap, referenced, bytes).rows;
    const std::string got = by_table(op, "P", snap, referenced, bytes).rows;
    if (want == all_rows) {
      EXPECT_EQ(got, all_rows);
    }
    if (got == all_rows) {
      rows_refused_only = rows_refused_only || want != all_rows;
      continue;
    }
    // Any answer but the full one must be exactly this refusal, with the budget in its text, so a
    // partial result or a refusal by another operator fails here.
    EXPECT_EQ(got, "error: runtime: Expand would hold more than " + std::to_string(bytes) + " bytes of rows");
    refused = true;
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(rows_refused_only);
}

// The counts of an optional match told without its rows, against those of
// its table: rows, and bindings not Null, or the same refusal.
std::string counts_by_table(const OptionalApply& op, const batch::Table& input, const walker::RunContext& ctx) {
  auto out = batch::optional_apply_table(op, input, ctx, [&](const LogicalPlan& sub, const batch::Table& outer) {
    return run_chain(sub, outer, ctx);
  });
  if (!out.ok()) return "error: " + out.error().to_string();
  std::string text = "rows " + std::to_string(out->rows);
  for (const char* name : {"a", "b", "r", "t"}) {
    uint64_t n = 0;
    // Adds 1 for a binding that is not Null. The lookup by at() throws on an absent slot, so the
    // input must bring t, and r and b must be there even when nothing matched.
    for (std::size_t i = 0; i < out->rows; ++i) n += !batch::slot_null(out->slots.at(name), i);
    text += std::string(" ") + name + " " + std::to_string(n);
  }
  return text;
}

std::string counts_told(const OptionalApply& op, const batch::Table& input, const walker::RunContext& ctx) {
  const std::vector<std::string> names{"a", "b", "r", "t"};
  auto out = batch::optional_apply_counts(
      op, input, ctx, [&](const LogicalPlan& sub, const batch::Table& outer) { return run_chain(sub, outer, ctx); },
      [&](const LogicalPlan& sub, const batch::Table& outer) -> ExecResult<std::optional<batch::ExpansionCounts>> {
        const Expand* e = sub.as<Expand>();
        // An empty optional says that this part cannot be counted without its table, as with a
        // Filter on top. The plans of the test below have a bare Expand there.
        if (e == nullptr) return std::optional<batch::ExpansionCounts>();
        ZORBEL_ASSIGN_OR_RETURN(batch::Table in, run_chain(*e->input, outer, ctx));
        return batch::count_expanded_rows(*e, in, ctx, nullptr, nullptr, nullptr);
      },
      names);
  if (!out.ok()) return "error: " + out.error().to_string();
  // The table's text starts with "rows " or "error: ", so this one cannot equal it: counts that
  // are withheld fail the comparison.
  if (!*out) return "not told";
  std::string text = "rows " + std::to_string((*out)->rows);
  // Counts are matched to names by position, so names must keep the order used in counts_by_table.
  for (std::size_t k = 0; k < names.size(); ++k) text += " " + names[k] + " " + std::to_string((*out)->non_null[k]);
  return text;
}

TEST(BatchOptionalApply, CountsWithoutRowsAreThoseOfTheTableUnderEveryBudget) {
  StoredGraph g;
  build(g);
  g.flush();
  const Snapshot snap = g.session->snapshot();
  const VariableSet referenced{"a", "b", "r"};
  // The input holds a long text (Null on some rows) beside the node that
  // the match reads: its rows hold more than the expansion's.
  batch::Table input = scan_table(snap, "P", "a");
  std::vector<RuntimeValue> texts;
  for (std::size_t i = 0; i < input.rows; ++i) {
    texts.push_back(i % 3 == 1 ? RuntimeValue::null() : RuntimeValue::string(std::string(300 + i, 't')));
  }
  input.slots.emplace("t", batch::Column::from_values(std::move(texts)));
  using D = RelDirection;
  bool refused_matches = false;
  // The third plan asks for a type that no edge has: each input row comes out once, and b and r
  // count 0 when the budget suffices.
  for (const OptionalApply& op : {optional_match("P", {"K"}, D::Outgoing, "P", std::nullopt),
                                  optional_match("P", {"K"}, D::Both, std::nullopt, std::nullopt),
                                  optional_match("P", {"NONE"}, D::Incoming, "P", std::nullopt)}) {
    for (std::size_t bytes = 256; bytes <= 65536; bytes += 256) {
      SCOPED_TRACE(bytes);
      walker::WorkBudget work_table, work_told;
      const walker::RunContext table_ctx{snap, Params{}, nullptr, referenced, bytes, 0, &work_table};
      const walker::RunContext told_ctx{snap, Params{}, nullptr, referenced, bytes, 0, &work_told};
      const std::string want = counts_by_table(op, input, table_ctx);
      EXPECT_EQ(counts_told(op, input, told_ctx), want);
      EXPECT_EQ(work_told.used(), work_table.used());
      // Here the expansion fitted and the apply's own rows did not. The counting path builds no
      // such rows, yet must refuse at the same budget with the same text, so the sweep has to meet
      // this case at least once.
      refused_matches = refused_matches || want.starts_with("error: runtime: OptionalApply would hold");
    }
  }
  EXPECT_TRUE(refused_matches);
}

}  // namespace
}  // namespace zorbel::query_testing
