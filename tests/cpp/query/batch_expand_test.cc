// The batch expansion against the row executor: the same rows in the same
// order, the same steps and the same failures, on the memtable, after a
// flush and after reopening.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/batch/expand.h"
#include "query/exec/batch/expand_row_bytes.h"
#include "query/exec/row/walker.h"
#include "query_graph_fixture.h"

namespace zorbel::query_testing {
namespace {

using namespace plan;

// The rows as a table: node bindings as node slots, anything else as columns.
batch::Table table_of(const std::vector<Row>& rows) {
  // Works in two passes: the first collects the names bound in any row, the second gives each name
  // one value per row. All columns therefore end up rows.size() long, which the table needs
  // because cells are matched by row index.
  batch::Table t;
  t.rows = rows.size();
  std::map<std::string, std::vector<RuntimeValue>> values;
  for (const Row& row : rows) {
    for (const auto& [name, v] : row) values[name];
  }
  for (const Row& row : rows) {
    for (auto& [name, list] : values) {
      auto it = row.find(name);
      // A name missing from this row is padded with Null. Without the padding, later values would
      // move up into the wrong rows.
      list.push_back(it == row.end() ? RuntimeValue::null() : it->second);
    }
  }
  for (auto& [name, list] : values) {
    // One value that is neither a node nor Null makes the whole binding a plain column. A binding
    // that is Null on every row still becomes a node slot, with no row present; relationships end
    // up in plain columns.
    bool nodes = !list.empty();
    for (const RuntimeValue& v : list) nodes = nodes && (v.is_null() || v.is(RuntimeValue::Kind::Node));
    if (!nodes) {
      t.slots.emplace(name, batch::Column::from_values(list));
      continue;
    }
    batch::NodeSlot slot;
    // The union of the nodes' property names is built first, so that each name gets a cell for
    // every row, including rows whose node lacks it.
    std::map<std::string, std::vector<RuntimeValue>> props;
    for (const RuntimeValue& v : list) {
      if (!v.is_null()) {
        for (const auto& [key, p] : v.as_node().properties) props[key];
      }
    }
    for (std::size_t r = 0; r < list.size(); ++r) {
      const RuntimeValue& v = list[r];
      slot.present.push_back(v.is_null() ? 0 : 1);
      slot.ids.push_back(v.is_null() ? NodeId() : v.as_node().id);
      // The index is taken before the push, so row r points at labels[r]. Labels are repeated per
      // row rather than shared, and the 16-bit index bounds the input at 65536 rows.
      slot.row_labels.push_back(static_cast<uint16_t>(slot.labels.size()));
      slot.labels.push_back(v.is_null() ? std::string() : v.as_node().label);
      for (auto& [key, cells] : props) {
        const ValueMap* held = v.is_null() ? nullptr : &v.as_node().properties;
        // For a Null row the iterator is a mere placeholder; the test of `held` on the next line
        // has to come first, so that it is never compared or dereferenced.
        auto it = held ? held->find(key) : ValueMap::const_iterator();
        cells.push_back(held && it != held->end() ? it->second : RuntimeValue::null());
      }
    }
    for (auto& [key, cells] : props) {
      // A node holding the name with a Null value keeps it apart from one
      // without the name.
      std::vector<uint8_t> stored(list.size(), 0);
      // Both a missing property and a stored Null give a Null cell above, so the difference lives
      // in this mask alone. A name with no stored Null gets no mask at all.
      bool any = false;
      for (std::size_t r = 0; r < list.size(); ++r) {
        if (list[r].is_null()) continue;
        auto it = list[r].as_node().properties.find(key);
        if (it != list[r].as_node().properties.end() && it->second.is_null()) stored[r] = 1, any = true;
      }
      if (any) slot.stored_nulls.emplace(key, std::move(stored));
      // The cells are moved out here, so this has to be the last use of the name's list.
      slot.properties.emplace(key, batch::Column::from_values(std::move(cells)));
    }
    // True because the loops above copied each property name found on any of the nodes.
    slot.all_properties = true;
    t.slots.emplace(name, std::move(slot));
  }
  return t;
}

// Every binding's value; a node or relationship the plan does not read
// without its properties, which executors need not read for it.
std::string render_all(const std::vector<Row>& rows, const VariableSet& referenced) {
  // One line per row, in the order given, so comparing two texts also compares the order of the
  // rows.
  std::string out;
  for (const Row& row : rows) {
    for (const auto& [name, v] : row) {
      std::string text = v.debug_text();
      // An unreferenced node is reduced to its id and label, and a relationship to its ends and
      // type. Otherwise two correct executors could differ merely in which unread properties they
      // loaded. Null and other values keep their full text.
      if (!referenced.contains(name) && v.is(RuntimeValue::Kind::Node)) {
        text = v.as_node().id.to_string() + ":" + v.as_node().label;
      } else if (!referenced.contains(name) && v.is(RuntimeValue::Kind::Rel)) {
        text = v.as_rel().src.to_string() + "-" + v.as_rel().edge_type + "->" + v.as_rel().dst.to_string();
      }
      out += name + "=" + text + " ";
    }
    out += "\n";
  }
  return out;
}

// What one run gave. Rows and failures share one string, so a single comparison also catches one
// executor failing where the other answers, or failing with another message.
struct Outcome {
  std::string rows;  // or "error: ..."
  uint64_t steps = 0;
};

// Runs the whole plan, input included, under a single work budget and the byte limit `bytes`. The
// steps returned thus cover the scan as well as the expansion, and by_table has to add its input's
// steps to be comparable.
Outcome by_rows(const Expand& op, const Snapshot& snap, const VariableSet& referenced, std::size_t bytes) {
  walker::WorkBudget work;
  walker::RunContext ctx{snap, Params{}, nullptr, referenced, bytes, 0, &work};
  auto rows = walker::execute_operator(LogicalPlan(op), ctx);
  // The steps are reported for a failed run too, so tests can check that both sides stopped after
  // the same amount of work.
  if (!rows.ok()) return {"error: " + rows.error().to_string(), work.used()};
  return {render_all(*rows, referenced), work.used()};
}

// With `row_limit`, the table is made under that limit, reading every
// property of `a`, `b` and `r` unless `reads` says otherwise.
Outcome by_table(const Expand& op, const Snapshot& snap, const VariableSet& referenced, std::size_t bytes,
                 const batch::BindingReads* reads = nullptr, std::optional<uint64_t> row_limit = std::nullopt) {
  // The input is produced by the row executor under its own budget and the full byte limit. A
  // small `bytes` then restricts the expansion alone, and a refusal can't come from preparing the
  // input.
  walker::WorkBudget input_work;
  walker::RunContext input_ctx{snap, Params{}, nullptr, referenced, walker::kMaxOperatorBytes, 0, &input_work};
  auto input = walker::execute_operator(*op.input, input_ctx);
  if (!input.ok()) return {"error: " + input.error().to_string(), 0};
  walker::WorkBudget work;
  walker::RunContext ctx{snap, Params{}, nullptr, referenced, bytes, 0, &work};
  // Carries the input's steps over into the expansion's budget, since by_rows counts both in one
  // run.
  work.add(input_work.used()).ok();
  const batch::Table table = table_of(*input);
  const batch::BindingReads every{{"a", {}}, {"b", {}}, {"r", {}}};
  // The overload with a row limit also takes the reads, so `every` stands in when the caller gave
  // a limit but no reads. Without a limit, the absence of reads selects the shortest overload.
  auto out = row_limit ? batch::expand_table(op, table, ctx, reads ? *reads : every, *row_limit)
             : reads   ? batch::expand_table(op, table, ctx, *reads)
                       : batch::expand_table(op, table, ctx);
  if (!out.ok()) return {"error: " + out.error().to_string(), work.used()};
  return {render_all(out->to_rows(), referenced), work.used()};
}

LogicalPlan scan(std::optional<std::string> label, const char* alias) {
  return LogicalPlan(NodeScan{std::move(label), alias, {}, std::nullopt, {}});
}

Expand expand(LogicalPlan input, std::optional<std::vector<std::string>> types, RelDirection dir,
              std::optional<std::string> label, bool optional = false) {
  // The names `a`, `r` and `b` are fixed here, and the tests' reads and referenced sets use them
  // as keys. An input plan therefore has to bind its source as `a`.
  return Expand{optional, false, std::move(input), "a", std::move(types), dir, std::string("r"), "b",
                std::move(label), std::nullopt, ShortestMode::None, std::nullopt};
}

// A second hop from `b` to `c` over `s`, after the expansion `first`: its
// input holds a source on as many rows as reach it.
Expand second_hop(Expand first, std::optional<std::vector<std::string>> types, RelDirection dir,
                  std::optional<std::string> label, bool optional = false) {
  // The second hop needs names of its own, `s` and `c`, because its rows also carry the first
  // hop's `a`, `r` and `b`.
  return Expand{optional, false, LogicalPlan(std::move(first)), "b", std::move(types), dir, std::string("s"), "c",
                std::move(label), std::nullopt, ShortestMode::None, std::nullopt};
}

// A and B nodes with mixed properties, edges of three types (self loops,
// edges to a node never written and to a deleted one).
void build(StoredGraph& g) {
  for (uint32_t n = 1; n <= 6; ++n) {
    // Across the A nodes `x` takes each form a column must cope with: an integer on 1, 3 and 5, a
    // float on 4, a stored Null on 6 and nothing on 2.
    PropertyMap p = props({{"name", PropertyValue::str("a" + std::to_string(n))}});
    if (n % 2) p.insert_or_assign("x", PropertyValue::i64(n));
    if (n == 4) p.insert_or_assign("x", PropertyValue::f64(4.5));
    if (n == 6) p.insert_or_assign("x", PropertyValue::null());  // stored as Null
    g.node("A", n, p);
  }
  for (uint32_t n = 7; n <= 10; ++n) g.node("B", n, props({{"name", PropertyValue::str("b" + std::to_string(n))}}));
  g.node("C", 11, props({{"y", PropertyValue::boolean(true)}}));
  // The order matters, since the loop below derives each edge's properties from its position. Node
  // 50 is the one never written; 12 is written and deleted after the loop.
  const std::vector<std::tuple<const char*, uint32_t, uint32_t>> edges = {
      {"R", 1, 7}, {"R", 1, 2}, {"R", 1, 8}, {"R", 2, 50}, {"R", 3, 3}, {"R", 3, 10}, {"R", 5, 12},
      {"R", 6, 11}, {"T", 7, 1}, {"T", 8, 1}, {"T", 1, 9}, {"T", 9, 9}, {"S", 2, 4}, {"S", 4, 2},
      {"S", 10, 3}, {"S", 3, 1}, {"S", 12, 6}};
  int64_t w = 0;
  for (auto [type, s, d] : edges) {
    PropertyMap p;
    // `w` counts edges from 1, and every third edge goes without the property. Edge 1 holds w=1
    // and no tag, edge 3 holds neither, edge 4 has w=4 and tag "t4", edge 5 has w=5 and a Null
    // tag. With 17 edges no position is a multiple of both 4 and 5, so the two tag rules never
    // meet.
    if (++w % 3) p.insert_or_assign("w", PropertyValue::i64(w));
    if (w % 4 == 0) p.insert_or_assign("tag", PropertyValue::str("t" + std::to_string(w)));
    if (w % 5 == 0) p.insert_or_assign("tag", PropertyValue::null());
    g.edge(type, s, d, p);
  }
  // Node 12 is committed before it is deleted, so the edges 5->12 and 12->6 have an end that once
  // existed, a different situation from the edge to 50.
  g.node("A", 12, props({{"name", PropertyValue::str("gone")}}));
  g.commit();
  zorbel::testing::expect_ok(g.session->tombstone_node("A", graph_id(12)));
}

// One expansion to compare. `referenced` goes to the executors as the bindings the plan reads, and
// also decides what render_all prints in full.
struct Case {
  const char* what;
  Expand op;
  VariableSet referenced;
};

// The expansions to run over the graph of `build`. The later ones are made by copying an earlier
// one and changing a field, so they inherit what was set before the copy.
std::vector<Case> cases() {
  using D = RelDirection;
  using Types = std::optional<std::vector<std::string>>;
  const Types R = std::vector<std::string>{"R"};
  const Types RT = std::vector<std::string>{"T", "R"};
  const VariableSet all{"a", "b", "r"};
  std::vector<Case> out = {
      {"out, labelled", expand(scan("A", "a"), R, D::Outgoing, "B"), all},
      {"out, any label", expand(scan("A", "a"), R, D::Outgoing, std::nullopt), all},
      {"in", expand(scan("A", "a"), RT, D::Incoming, std::nullopt), all},
      {"both, self loops", expand(scan(std::nullopt, "a"), std::nullopt, D::Both, std::nullopt), all},
      {"both, labelled", expand(scan("A", "a"), std::vector<std::string>{"S", "R"}, D::Both, "A"), all},
      {"edges unread", expand(scan("A", "a"), RT, D::Outgoing, std::nullopt), VariableSet{"a", "b"}},
      {"optional", expand(scan("A", "a"), R, D::Outgoing, "B", true), all},
      {"optional, no type", expand(scan("B", "a"), std::vector<std::string>{"NONE"}, D::Both, std::nullopt, true),
       all},
      {"two hops", second_hop(expand(scan("A", "a"), RT, D::Both, std::nullopt), std::nullopt, D::Both, std::nullopt),
       VariableSet{"a", "b", "r", "c", "s"}},
  };
  // With a bound target, `b` comes from the input instead of being found by the expansion. The
  // cross product pairs each A node with nodes of any label, so many pairs have no edge between
  // them.
  Expand bound = expand(LogicalPlan(CrossProduct{scan("A", "a"), scan(std::nullopt, "b")}), RT, D::Both,
                        std::nullopt);
  bound.target_bound = true;
  out.push_back({"bound target", bound, all});
  // The earlier case holds its own copy, so setting this flag doesn't change it. The null and bad
  // targets below are copied afterwards and are optional as well.
  bound.optional = true;
  out.push_back({"bound target, optional", bound, all});
  Expand null_target = bound;
  // `b` is Null on each row, so table_of hands it over as a node slot with no row present.
  null_target.input =
      PlanBox(LogicalPlan(Project{false, false, scan("A", "a"), {{Expr::literal(Literal::null(), {}), "b"}}}));
  out.push_back({"null target", null_target, all});
  Expand bad_target = null_target;
  // The integer 5 makes `b` a plain column instead of a node slot, so the expansion meets a bound
  // target of the wrong kind rather than an absent one.
  bad_target.input =
      PlanBox(LogicalPlan(Project{false, false, scan("A", "a"), {{Expr::literal(Literal::integer(5), {}), "b"}}}));
  out.push_back({"target not a node", bad_target, all});
  // The source itself is a Null literal here, under an optional expansion.
  Expand no_source = expand(LogicalPlan(Project{false, false, LogicalPlan(Empty{}),
                                                {{Expr::literal(Literal::null(), {}), "a"}}}),
                            R, D::Outgoing, std::nullopt, true);
  out.push_back({"source not a node", no_source, all});
  return out;
}

TEST(BatchExpand, GivesTheRowExecutorsRowsAndSteps) {
  StoredGraph g;
  g.each_storage(build, [&](Storage storage) {
    // Taken anew for each storage state, so both executors read the same data in that state.
    const Snapshot snap = g.session->snapshot();
    for (const Case& c : cases()) {
      SCOPED_TRACE(std::string(c.what) + " on " + storage_name(storage));
      const Outcome want = by_rows(c.op, snap, c.referenced, walker::kMaxOperatorBytes);
      const Outcome got = by_table(c.op, snap, c.referenced, walker::kMaxOperatorBytes);
      // The row executor is the reference: no expected rows are written out, so a change to its
      // order or its messages changes what the batch side must give.
      EXPECT_EQ(got.rows, want.rows);
      EXPECT_EQ(got.steps, want.steps);
    }
  });
}

TEST(BatchExpand, RefusesWhatTheRowBudgetRefuses) {
  StoredGraph g;
  g.each_storage(
      [](StoredGraph& g) {
        g.node("A", 1);
        // One source with 150 edges, to destinations 10 to 159 that are never written as nodes.
        for (uint32_t n = 10; n < 160; ++n) g.edge("FAN", 1, n, props({{"w", PropertyValue::i64(n)}}));
      },
      [&](Storage storage) {
        SCOPED_TRACE(storage_name(storage));
        const Snapshot snap = g.session->snapshot();
        // Bound to itself, no edge leads back: only the fetched edges count.
        Expand e = expand(LogicalPlan(Project{false, false, scan("A", "a"), {{Expr::variable(Identifier{"a", {}, false}), "b"}}}),
                          std::vector<std::string>{"FAN"}, RelDirection::Outgoing, std::nullopt);
        // Makes the expansion check each fetched edge against the `b` of the input instead of
        // binding a new one.
        e.target_bound = true;
        const VariableSet referenced{"r"};
        for (std::size_t bytes : {std::size_t{8192}, std::size_t{1} << 20}) {
          EXPECT_EQ(by_table(e, snap, referenced, bytes).rows, by_rows(e, snap, referenced, bytes).rows);
        }
        // Pins the message itself. Equality alone would also hold if both sides answered, or if
        // both failed for some other reason.
        EXPECT_EQ(by_table(e, snap, referenced, 8192).rows, "error: runtime: Expand would hold more than 8192 bytes of rows");
      });
}

// Texts of many lengths on the destinations and the edges (missing or
// Null on some): the rows differ in width, and the budget refuses at the
// same row whether they are charged together or one input row at a time
// (as under a row limit that every row fits in).
TEST(BatchExpand, RowsOfVaryingWidthsMeetTheBudgetAsOneByOne) {
  StoredGraph g;
  g.each_storage(
      [](StoredGraph& g) {
        for (uint32_t n = 1; n <= 40; ++n) {
          PropertyMap p;
          // Name lengths vary with n: node 1 has 7 characters, node 8 has 6. Multiples of 5 have
          // no name, and the next line replaces the text with Null on 9, 18, 27 and 36, so it has
          // to run second.
          if (n % 5 != 0) p.insert_or_assign("name", PropertyValue::str(std::string((n * 7) % 50, 'x')));
          if (n % 9 == 0) p.insert_or_assign("name", PropertyValue::null());
          p.insert_or_assign("x", PropertyValue::i64(n));
          g.node(n % 3 ? "A" : "B", n, p);
        }
        for (uint32_t n = 1; n <= 40; ++n) {
          // A source has n % 6 edges: five for node 5, none for node 6. That mixes input rows that
          // add many rows with others that add none.
          for (uint32_t k = 1; k <= n % 6; ++k) {
            PropertyMap p;
            // The tag is missing where n + k is a multiple of 4, as for n=3, k=1, and is an empty
            // text where n * k is a multiple of 30, as for n=10, k=3.
            if ((n + k) % 4) p.insert_or_assign("tag", PropertyValue::str(std::string((n * k) % 30, 't')));
            // Destinations run from 1 to 45 while nodes stop at 40: n=2, k=2 gives 1 + 40 % 45 =
            // 41, which doesn't exist. At most five steps of 7 stay under 45, so a source never
            // gets the same destination twice.
            g.edge("R", n, 1 + (n * 13 + k * 7) % 45, p);  // some to nodes never written
          }
        }
      },
      [&](Storage storage) {
        const Snapshot snap = g.session->snapshot();
        using D = RelDirection;
        const std::vector<std::string> R{"R"};
        const VariableSet all{"a", "b", "r"};
        // Also names `c` and `s`, which by_table's own default leaves out, because the two-hop
        // cases bind them.
        const batch::BindingReads every{{"a", {}}, {"b", {}}, {"r", {}}, {"c", {}}, {"s", {}}};
        const VariableSet five{"a", "b", "r", "c", "s"};
        const std::vector<Case> cases = {
            {"out, labelled", expand(scan("A", "a"), R, D::Outgoing, "B"), all},
            {"in, any label", expand(scan(std::nullopt, "a"), R, D::Incoming, std::nullopt), all},
            {"both", expand(scan("A", "a"), R, D::Both, "A"), all},
            {"edges unread", expand(scan("A", "a"), R, D::Outgoing, std::nullopt), VariableSet{"a", "b"}},
            {"optional", expand(scan("B", "a"), R, D::Outgoing, "A", true), all},
            {"two hops", second_hop(expand(scan("A", "a"), R, D::Incoming, "B"), R, D::Outgoing, std::nullopt),
             five},
            {"two hops, optional", second_hop(expand(scan("B", "a"), R, D::Both, "A"), R, D::Incoming, "B", true),
             five},
        };
        for (const Case& c : cases) {
          bool refused = false, answered = false;
          // Walks the limit up in steps of 256 bytes, so the point of refusal is approached from
          // both sides for each case.
          for (std::size_t bytes = 256; bytes <= 65536; bytes += 256) {
            SCOPED_TRACE(std::string(c.what) + " on " + storage_name(storage) + " under " + std::to_string(bytes));
            const Outcome together = by_table(c.op, snap, c.referenced, bytes, &every);
            // A limit of UINT64_MAX rows is never reached, so no row is cut off and any difference
            // comes from how the bytes were charged.
            const Outcome one_by_one = by_table(c.op, snap, c.referenced, bytes, &every, UINT64_MAX);
            EXPECT_EQ(together.rows, one_by_one.rows);
            EXPECT_EQ(together.steps, one_by_one.steps);
            refused = refused || together.rows.starts_with("error: runtime: ");
            answered = answered || !together.rows.starts_with("error: ");
          }
          // The range of limits must contain both a refusal and an answer. If all runs fell on one
          // side, the comparisons above would say nothing about where the budget refuses.
          EXPECT_TRUE(refused) << c.what;
          EXPECT_TRUE(answered) << c.what;
        }
      });
}

TEST(BatchExpand, HoldsOnlyThePropertiesRead) {
  StoredGraph g;
  g.each_storage(build, [&](Storage storage) {
    SCOPED_TRACE(storage_name(storage));
    const Snapshot snap = g.session->snapshot();
    const Expand e = expand(scan("A", "a"), std::vector<std::string>{"R"}, RelDirection::Outgoing, "B");
    batch::BindingReads reads;
    // "nothing" is a name no node holds, so a request for an absent property is covered together
    // with a real one.
    reads["b"] = batch::PropertyReads{false, {"name", "nothing"}};
    reads["r"] = batch::PropertyReads{false, {"w"}};
    const VariableSet all{"a", "b", "r"};
    const std::string rows = by_table(e, snap, all, walker::kMaxOperatorBytes, &reads).rows;
    EXPECT_EQ(rows.find("tag"), std::string::npos);
    EXPECT_NE(rows.find("b8"), std::string::npos);
    // Three R edges lead from A to B nodes, and just 1->7 holds a `w`; 1->8 and 3->10 are the
    // third and sixth edges written, which go without. This check rests on that one edge.
    EXPECT_NE(rows.find("w"), std::string::npos);
    EXPECT_EQ(by_table(e, snap, all, walker::kMaxOperatorBytes).rows, by_rows(e, snap, all, walker::kMaxOperatorBytes).rows);
  });
}

// The row executor's rows with only the properties `reads` names.
std::vector<Row> trimmed(std::vector<Row> rows, const batch::BindingReads& reads) {
  // A binding that `reads` doesn't name, or names with `all` set, keeps its properties. The others
  // lose each property not listed, so an empty list of names removes them all.
  for (Row& row : rows) {
    for (auto& [name, v] : row) {
      auto it = reads.find(name);
      if (it == reads.end() || it->second.all) continue;
      // The maps are changed in place through the const accessors. Taking `rows` by value doesn't
      // protect the caller, because copied rows share their values: after this call the caller's
      // rows are trimmed too.
      ValueMap* held = v.is(RuntimeValue::Kind::Node)  ? &const_cast<NodeValue&>(v.as_node()).properties
                       : v.is(RuntimeValue::Kind::Rel) ? &const_cast<RelValue&>(v.as_rel()).properties
                                                       : nullptr;
      if (held == nullptr) continue;
      ValueMap kept;
      for (auto& [key, value] : *held) {
        if (it->second.names.count(key)) kept.emplace(key, value);
      }
      *held = std::move(kept);
    }
  }
  return rows;
}

// Many sources and destinations: the destinations are read by one scan of
// their label or by batches of lookups.
TEST(BatchExpand, ManySourcesReadTheirDestinationsInBatches) {
  StoredGraph g;
  g.each_storage(
      [](StoredGraph& g) {
        for (uint32_t n = 1; n <= 1500; ++n) {
          PropertyMap p = props({{"name", PropertyValue::str("n" + std::to_string(n))}});
          // Later writes win, so `age` mixes kinds: 77 is a multiple of 7 and gets no integer but
          // then 0.5, while 143 gets the integer 53, then 0.5, and ends as a stored Null.
          if (n % 7) p.insert_or_assign("age", PropertyValue::i64(n % 90));
          if (n % 11 == 0) p.insert_or_assign("age", PropertyValue::f64(0.5));
          if (n % 13 == 0) p.insert_or_assign("age", PropertyValue::null());
          // Held packed: integers and floats of one kind each, missing on some.
          if (n % 17) p.insert_or_assign("rank", PropertyValue::i64(n));
          if (n % 19) p.insert_or_assign("score", PropertyValue::f64(n * 0.5));
          g.node(n % 5 ? "A" : "B", n, p);
        }
        for (uint32_t n = 1; n <= 1500; ++n) {
          // Three kinds of destination: one spread over the nodes, one that can pass 1500 and then
          // has no node (n=116 gives 1509), and one of the nodes 1 to 3, which are shared by very
          // many sources.
          for (uint32_t k : {n * 7 % 1500 + 1, n * 13 % 1700 + 1, n % 3 + 1}) {
            g.edge("K", n, k, props({{"w", PropertyValue::f64(n * 0.25)}}));
          }
        }
        g.commit();
        // The first one deleted is node 3, one of the three shared destinations, so a great many
        // edges lead to a node that is gone.
        for (uint32_t n = 3; n <= 1500; n += 97) zorbel::testing::expect_ok(g.session->tombstone_node("A", graph_id(n)));
        // A second edge file: edges changed, deleted and added over the first.
        g.commit();
        g.flush();
        for (uint32_t n = 1; n <= 1500; n += 5) {
          // Rewrites the source's first edge with a text `w` where the flushed one held a float,
          // and adds `z`. The newer version has to win, and the column of `w` then holds mixed
          // kinds.
          g.edge("K", n, n * 7 % 1500 + 1, props({{"w", PropertyValue::str("new")}, {"z", PropertyValue::i64(n)}}));
          zorbel::testing::expect_ok(g.session->tombstone_edge("K", graph_id(n + 1), graph_id(n % 3 + 1)));
          g.edge("K", n + 2, n + 3);
        }
      },
      [&](Storage storage) {
        SCOPED_TRACE(storage_name(storage));
        const Snapshot snap = g.session->snapshot();
        const VariableSet all{"a", "b", "r"};
        batch::BindingReads reads;
        reads["b"] = batch::PropertyReads{false, {"age"}};
        reads["r"] = batch::PropertyReads{false, {"w"}};
        for (RelDirection dir : {RelDirection::Outgoing, RelDirection::Incoming, RelDirection::Both}) {
          for (const std::optional<std::string>& label : {std::optional<std::string>("A"), std::optional<std::string>()}) {
            SCOPED_TRACE(label.value_or("any label"));
            // The label also sets `optional`: labelled runs are optional and runs over any label
            // are not, so the two are not varied independently.
            const Expand e = expand(scan("A", "a"), std::vector<std::string>{"K"}, dir, label, label.has_value());
            // This run keeps its rows unrendered so that they can be trimmed to the reads below;
            // by_rows returns text alone.
            walker::RunContext ctx{snap, Params{}, nullptr, all};
            auto rows = walker::execute_operator(LogicalPlan(e), ctx);
            ASSERT_TRUE(rows.ok());
            const Outcome want = by_rows(e, snap, all, walker::kMaxOperatorBytes);
            EXPECT_EQ(by_table(e, snap, all, walker::kMaxOperatorBytes).rows, want.rows);
            EXPECT_EQ(by_table(e, snap, all, walker::kMaxOperatorBytes, &reads).rows,
                      render_all(trimmed(*rows, reads), all));
            batch::BindingReads numbers;
            numbers["b"] = batch::PropertyReads{false, {"rank", "score"}};
            // `all` is false and no names are given: nothing is read of the relationships, as
            // opposed to the default `{}` that reads everything.
            numbers["r"] = batch::PropertyReads{false, {}};
            // (trimmed changes the values the rows share: a fresh run.)
            auto fresh = walker::execute_operator(LogicalPlan(e), ctx);
            ASSERT_TRUE(fresh.ok());
            EXPECT_EQ(by_table(e, snap, all, walker::kMaxOperatorBytes, &numbers).rows,
                      render_all(trimmed(*fresh, numbers), all));
            // Only ids read of the destinations: their presence alone.
            batch::BindingReads ids_only;
            // `*rows` was already trimmed to `age` and `w`, yet can be reused here: no node holds
            // a property named "_id", so the expected rows keep no properties of `b` or `r`. The
            // numbers above needed a fresh run because `rank` and `score` were already gone.
            ids_only["b"] = batch::PropertyReads{false, {"_id"}};
            ids_only["r"] = batch::PropertyReads{false, {}};
            EXPECT_EQ(by_table(e, snap, all, walker::kMaxOperatorBytes, &ids_only).rows,
                      render_all(trimmed(*rows, ids_only), all));
          }
        }
      });
}

// Under a LIMIT without ORDER BY input rows are taken only while fewer
// rows are held: the same rows and steps as the row executor's.
TEST(BatchExpand, RowLimitTakesInputRowsWhileTooFewRowsAreHeld) {
  StoredGraph g;
  g.each_storage(
      [](StoredGraph& g) {
        for (uint32_t n = 1; n <= 400; ++n) {
          g.node("A", n, props({{"name", PropertyValue::str("n" + std::to_string(n))}}));
          // Sources have 0 to 3 edges, to consecutive destinations: node 3 leads to 22, 23 and 24.
          // Each group of four nodes adds 6 edges, 600 in all.
          for (uint32_t k = 0; k < n % 4; ++k) g.edge("K", n, (n * 7 + k) % 400 + 1);
        }
      },
      [&](Storage storage) {
        SCOPED_TRACE(storage_name(storage));
        const Snapshot snap = g.session->snapshot();
        const VariableSet all{"a", "b", "r"};
        const batch::BindingReads reads{{"a", {}}, {"b", {}}, {"r", {}}};
        // The last input row is no node: refused only when it is reached.
        Expand refused = expand(LogicalPlan(Union{true, scan("A", "a"),
                                                  LogicalPlan(Project{false, true, LogicalPlan(Empty{}),
                                                                      {{Expr::literal(Literal::integer(1), {}), "a"}}})}),
                                std::vector<std::string>{"K"}, RelDirection::Outgoing, "A");
        for (bool optional : {false, true}) {
          // The nodes can give 600 rows, or 700 when optional, as the 100 sources without edges
          // then give one each. A limit of 2000 is thus never met, and the run goes on to the
          // integer row and fails; smaller limits can be met before it.
          for (uint64_t limit : {0, 1, 5, 64, 65, 300, 600, 2000}) {
            for (const Expand* base : {&refused}) {
              SCOPED_TRACE(std::to_string(limit) + (optional ? " optional" : ""));
              Expand e = *base;
              e.optional = optional;
              walker::WorkBudget want_work;
              walker::RunContext want_ctx{snap, Params{}, nullptr, all, walker::kMaxOperatorBytes, 0, &want_work};
              auto want = walker::execute_limited(LogicalPlan(e), want_ctx, limit);
              // The same context serves the input and the expansion below, so this budget ends up
              // with the steps of both, as `want_work` does for the whole plan.
              walker::WorkBudget input_work;
              walker::RunContext ctx{snap, Params{}, nullptr, all, walker::kMaxOperatorBytes, 0, &input_work};
              auto input = walker::execute_operator(*e.input, ctx);
              ASSERT_TRUE(input.ok());
              auto got = batch::expand_table(e, table_of(*input), ctx, reads, limit);
              // Has to stop the test on a mismatch, since the lines below take the error or the
              // rows of both results.
              ASSERT_EQ(got.ok(), want.ok());
              if (!want.ok()) {
                EXPECT_EQ(got.error().to_string(), want.error().to_string());
                continue;
              }
              EXPECT_EQ(render_all(got->to_rows(), all), render_all(*want, all));
              EXPECT_EQ(input_work.used(), want_work.used());
            }
          }
        }
      });
}

TEST(BatchExpand, RowBytesCountTheTablesBuffers) {
  using batch::Column;
  // A text row costs its characters plus 5 bytes: "ab" gives 7, while the empty text and the Null
  // give 5 each.
  Column strs = Column::from_values({RuntimeValue::string("ab"), RuntimeValue::string(""), RuntimeValue::null()});
  batch::NodeSlot nodes;
  nodes.ids.resize(3);
  nodes.labels = {"A"};
  nodes.properties.emplace("w", Column::floats({1.0, 2.0, 3.0}));
  batch::RelSlot rels;
  rels.src.resize(3);
  rels.dst.resize(3);
  rels.types = {"S", "T"};
  // Indexes into `types`, one per row: the relationships are of types S, T and S.
  rels.row_types = {0, 1, 0};
  const RuntimeValue list = RuntimeValue::list({RuntimeValue::integer(1), RuntimeValue::string("xyz")});
  // Hides the outer Case within this test. `null_row` is what a row costs once it is Null, which
  // can be more than any row present: integers without a Null cost 8 each, but 9 as soon as the
  // column has to mark Nulls.
  struct Case {
    const char* what;
    batch::Slot slot;
    std::vector<std::size_t> rows;  // each row's bytes
    std::size_t null_row;           // a Null cell picked into it
  };
  // The expected sizes follow the form a column takes. One Null raises all three integer rows to
  // 9, a column of nothing but Nulls costs 0, and mixed values are charged cell by cell, so the
  // list counts in full on both rows holding it.
  const std::vector<Case> cases = {
      {"ints", Column::ints({1, 2, 3}), {8, 8, 8}, 9},
      {"ints with a null", Column::from_values({RuntimeValue::integer(1), RuntimeValue::null(), RuntimeValue::integer(3)}),
       {9, 9, 9}, 9},
      {"texts", strs, {7, 5, 5}, 5},
      {"all null", Column::nulls_of(3), {0, 0, 0}, 0},
      {"values", Column::from_values({list, RuntimeValue::integer(1), list}),
       {approx_value_bytes(list), approx_value_bytes(RuntimeValue::integer(1)), approx_value_bytes(list)},
       sizeof(RuntimeValue)},
      {"nodes with a property", nodes, {24, 24, 24}, 26},
      {"relationships of two types", rels, {34, 34, 34}, 35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const batch::RowBytes bytes = batch::row_bytes(c.slot, 3);
    std::size_t total = 0;
    for (std::size_t r = 0; r < 3; ++r) {
      EXPECT_EQ(bytes.at(r), c.rows[r]) << r;
      total += c.rows[r];
    }
    // The total for the slot has to equal the sum of its rows; otherwise charging a table at once
    // and row by row would refuse at different points.
    EXPECT_EQ(batch::slot_bytes(c.slot), total);
    EXPECT_EQ(batch::null_row_bytes(c.slot), c.null_row);
  }
}

TEST(BatchExpand, TableRowsHoldLessThanTheRowExecutorsRows) {
  StoredGraph g;
  build(g);
  const Snapshot snap = g.session->snapshot();
  const VariableSet all{"a", "b", "r"};
  // Any type in both directions gives the widest choice of rows from this graph, including self
  // loops and edges with a missing or Null property.
  const Expand e = expand(scan("A", "a"), std::nullopt, RelDirection::Both, std::nullopt);
  auto rows = walker::execute_operator(LogicalPlan(e), snap, Params{}, nullptr, all);
  ASSERT_TRUE(rows.ok());
  // Without a row the loop below would check nothing and the test would pass.
  ASSERT_FALSE(rows->empty());
  const batch::RowBytes bytes = batch::row_bytes(table_of(*rows));
  for (std::size_t r = 0; r < rows->size(); ++r) {
    // The lower bound keeps the comparison meaningful: a count of 0 would also be less than the
    // row executor's.
    EXPECT_GT(bytes.at(r), 0u) << r;
    EXPECT_LT(bytes.at(r), approx_row_bytes((*rows)[r])) << r;
  }
}

}  // namespace
}  // namespace zorbel::query_testing
