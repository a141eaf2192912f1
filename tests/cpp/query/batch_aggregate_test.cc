// Grouping over tables: every grouping gives the row executor's groups, in
// its order, with its key values and aggregates, and fails with its first
// failure, over tables of packed columns with nulls, floats that keys tell
// apart (-0.0, NaN), mixed value columns and node and relationship slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <regex>

#include "exec_test_util.h"
#include "query/exec/batch/aggregate.h"
#include "query/exec/batch/aggregate_codes.h"
#include "query/exec/batch/group_counts.h"
#include "query/exec/row/aggregate.h"

namespace zorbel::batch {
namespace {

using exec_testing::boolean;
using exec_testing::f64;
using exec_testing::i64;
using exec_testing::node_id;
using exec_testing::null;
using exec_testing::str;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

constexpr std::size_t kRows = 12;

// Twelve rows:
//   k: integer key with nulls; g: text key with nulls and ""; fk: float key
//   with 0.0, -0.0, NaNs of both signs; b: booleans; z: all Null;
//   x: integers; y: floats with -0.0, 0.0 and NaN; m: integers and floats
//   (1 and 1.0); v: mixed kinds; s: texts (some ordering around "|"); big: integers that overflow a
//   sum in group k = 3; p: Person nodes repeating ids (rows 3 and 8
//   absent) with an age; e: relationships repeating keys (row 5 absent).
Table fixture_table() {
  Table t;
  t.rows = kRows;
  auto put = [&](const char* name, std::vector<RuntimeValue> cells) {
    EXPECT_EQ(cells.size(), kRows) << name;
    t.slots.emplace(name, Column::from_values(std::move(cells)));
  };
  put("k", {i64(3), i64(1), i64(3), null(), i64(1), i64(10), i64(2), i64(3), null(), i64(10), i64(1), i64(2)});
  put("g", {str("a"), str("b"), str("a"), null(), str("b"), str(""), str("a"), str("b"), null(), str(""),
            str("a"), str("b|")});
  put("fk", {f64(0.0), f64(-0.0), f64(kNaN), f64(-kNaN), f64(1.5), null(), f64(0.0), f64(1.5), f64(-0.0),
             f64(kNaN), f64(2.0), f64(1e-20)});
  put("b", {boolean(true), boolean(false), null(), boolean(true), boolean(false), null(), boolean(true),
            boolean(false), boolean(true), boolean(true), null(), boolean(false)});
  put("z", std::vector<RuntimeValue>(kRows));
  put("x", {i64(5), i64(-2), i64(5), null(), i64(7), i64(0), i64(5), i64(1), i64(-3), null(), i64(-2), i64(9)});
  put("y", {f64(0.0), f64(-0.0), f64(-0.0), f64(1.5), null(), f64(kNaN), f64(0.0), f64(2.5), f64(0.5),
            f64(-1.0), f64(kNaN), f64(1e300)});
  put("m", {i64(1), f64(1.0), f64(2.5), i64(1), null(), i64(4), f64(0.5), i64(1), f64(1.0), i64(3), i64(1),
            f64(-0.0)});
  put("v", {i64(3), f64(2.5), str("3"), null(), boolean(true), RuntimeValue::list({i64(1)}),
            RuntimeValue::map({{"a", i64(1)}}), RuntimeValue::date(3), i64(3), RuntimeValue::list({i64(1)}),
            f64(kNaN), i64(-4)});
  put("s", {str("b"), str("a"), null(), str("a!"), str("a"), str(""), str("b"), str("a~"), str("a"), null(),
            str("b"), str("a")});
  put("big", {i64(kMax), i64(1), i64(1), i64(5), i64(2), i64(3), i64(4), i64(kMax), i64(6), i64(kMax), i64(-1),
              i64(0)});

  NodeSlot p;
  p.labels = {"Person"};
  for (uint8_t n : {1, 2, 1, 3, 2, 4, 1, 3, 5, 4, 2, 6}) p.ids.push_back(node_id(n));
  p.present = {1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1};
  p.properties.emplace("age", Column::from_values({i64(30), i64(25), i64(30), null(), i64(25), null(), i64(30),
                                                   i64(40), null(), null(), i64(25), i64(8)}));
  t.slots.emplace("p", std::move(p));

  RelSlot e;
  e.types = {"KNOWS", "LIKES"};
  e.row_types = {0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0};
  for (uint8_t n : {1, 1, 1, 2, 1, 3, 1, 2, 1, 2, 1, 3}) {
    e.src.push_back(node_id(n));
    e.dst.push_back(node_id(static_cast<uint8_t>(n + 1)));
  }
  e.present = {1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1};
  e.properties.emplace("w", Column::from_values({f64(0.5), i64(2), null(), f64(-1.0), i64(2), f64(kNaN), f64(3.0),
                                                 i64(7), i64(2), f64(1.0), f64(0.5), i64(1)}));
  t.slots.emplace("e", std::move(e));
  return t;
}

Expr parsed(const std::string& text) {
  auto e = parse_expression(text);
  EXPECT_TRUE(e.ok()) << text;
  return e.ok() ? std::move(e).value() : Expr();
}

// Keys are expression texts, aliased k0, k1, ...; aggregates are written
// as "count(*)", "sum(x)", "collect(DISTINCT m)", aliased a0, a1, ...
plan::Aggregate grouping(const std::vector<std::string>& keys, const std::vector<std::string>& aggregates) {
  plan::Aggregate op{plan::LogicalPlan(), {}, {}};
  for (std::size_t i = 0; i < keys.size(); ++i) op.keys.push_back({parsed(keys[i]), "k" + std::to_string(i)});
  static const std::regex form(R"((\w+)\((DISTINCT )?(.*)\))");
  for (std::size_t i = 0; i < aggregates.size(); ++i) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(aggregates[i], m, form)) << aggregates[i];
    plan::AggregateItem item;
    item.alias = "a" + std::to_string(i);
    const std::string name = m[1];
    for (auto kind : {plan::AggregateKind::Count, plan::AggregateKind::Sum, plan::AggregateKind::Avg,
                      plan::AggregateKind::Min, plan::AggregateKind::Max, plan::AggregateKind::Collect}) {
      if (plan::aggregate_name(kind) == name) item.function.kind = kind;
    }
    item.function.distinct = m[2].matched;
    if (m[3] != "*") item.function.argument = parsed(m[3]);
    op.aggregates.push_back(std::move(item));
  }
  return op;
}

std::string render(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& row : rows) {
    for (const auto& [name, value] : row) out += name + "=" + value.debug_text() + " ";
    out += "\n";
  }
  return out;
}

// Runs groupings on tables with a context over an empty store.
class BatchAggregate : public ::testing::Test {
 protected:
  void SetUp() override { session = mem.open(); }

  std::string batch(const plan::Aggregate& op, const Table& table, const Params& params = {},
                    walker::WorkBudget* work = nullptr) {
    const Snapshot snapshot = session->snapshot();
    const VariableSet referenced;
    walker::RunContext ctx{snapshot, params, nullptr, referenced};
    ctx.work = work;
    auto out = aggregate_table(op, table, ctx);
    if (!out.ok()) return "error: " + out.error().to_string();
    EXPECT_EQ(out->rows, out->to_rows().size());
    for (const auto& [name, slot] : out->slots) {
      const std::size_t size = std::visit([](const auto& s) { return s.size(); }, slot);
      EXPECT_EQ(size, out->rows) << name;
    }
    return render(out->to_rows());
  }

  static std::string reference(const plan::Aggregate& op, const Table& table, const Params& params = {}) {
    auto rows = aggregate_rows(table.to_rows(), op.keys, op.aggregates, params);
    if (!rows.ok()) return "error: " + rows.error().to_string();
    return render(*rows);
  }

  void check_same(const std::vector<std::string>& keys, const std::vector<std::string>& aggregates,
                  const Table& table) {
    const plan::Aggregate op = grouping(keys, aggregates);
    std::string label;
    for (const std::string& k : keys) label += k + ", ";
    for (const std::string& a : aggregates) label += a + ", ";
    EXPECT_EQ(batch(op, table), reference(op, table)) << label;
  }

  zorbel::testing::MemoryNamespace mem;
  std::unique_ptr<WriterSession> session;
};

const std::vector<std::string> kAllFunctions = {
    "count(*)", "count(x)", "sum(x)",   "avg(x)",   "min(x)",   "max(x)",   "collect(x)", "count(y)",
    "sum(y)",   "avg(y)",   "min(y)",   "max(y)",   "collect(y)", "sum(m)", "avg(m)",     "min(m)",
    "max(m)",   "collect(m)", "min(s)", "max(s)",   "collect(s)", "count(s)", "min(b)",   "max(b)",
    "min(v)",   "max(v)",   "collect(v)", "count(v)", "count(z)", "sum(z)", "avg(z)",     "min(z)",
    "max(z)",   "collect(z)", "count(p)", "collect(p)", "min(p)", "max(p)", "count(e)", "collect(e)",
    "min(e)",   "max(e)",   "sum(p.age)", "avg(e.w)", "max(e.w)"};

TEST_F(BatchAggregate, EveryFunctionUnderEveryKindOfKey) {
  const Table table = fixture_table();
  for (const std::vector<std::string>& keys : std::vector<std::vector<std::string>>{
           {}, {"k"}, {"g"}, {"fk"}, {"b"}, {"z"}, {"v"}, {"p"}, {"e"}, {"m"}, {"k", "g"}, {"g", "fk", "b"},
           {"p", "k"}, {"e", "s"}, {"k % 2"}, {"p.age"}, {"x > 0", "s"}, {"k", "k"}, {"s"}, {"s", "k"},
           {"g", "k"}, {"v", "k"}, {"fk", "s", "p"}, {"big"}, {"big", "s"}}) {
    check_same(keys, kAllFunctions, table);
  }
}

TEST_F(BatchAggregate, DistinctCountsEachValueKeyOncePerGroup) {
  const Table table = fixture_table();
  const std::vector<std::string> distinct = {
      "count(DISTINCT x)", "sum(DISTINCT x)",   "avg(DISTINCT x)",   "collect(DISTINCT x)", "count(DISTINCT y)",
      "sum(DISTINCT y)",   "collect(DISTINCT y)", "count(DISTINCT m)", "collect(DISTINCT m)", "avg(DISTINCT m)",
      "count(DISTINCT v)", "collect(DISTINCT v)", "count(DISTINCT s)", "collect(DISTINCT b)", "count(DISTINCT p)",
      "collect(DISTINCT p)", "count(DISTINCT e)", "count(DISTINCT z)", "count(DISTINCT e.w)"};
  for (const std::vector<std::string>& keys :
       std::vector<std::vector<std::string>>{{}, {"k"}, {"g", "b"}, {"p"}}) {
    check_same(keys, distinct, table);
  }
}

TEST_F(BatchAggregate, EmptyInputGivesOneRowOnlyWithoutKeys) {
  Table empty = fixture_table().gather(std::vector<uint32_t>{});
  check_same({}, kAllFunctions, empty);
  check_same({"k"}, kAllFunctions, empty);
  check_same({"p", "g"}, {"count(*)"}, empty);
  EXPECT_EQ(batch(grouping({}, {"count(*)", "sum(x)", "collect(x)"}), empty), "a0=Integer(0) a1=Null a2=List([]) \n");
  EXPECT_EQ(batch(grouping({"k"}, {"count(*)"}), empty), "");
}

TEST_F(BatchAggregate, FailuresAreTheFirstGroupsThenTheFirstFunctions) {
  const Table table = fixture_table();
  for (const auto& [keys, aggregates] : std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{}, {"sum(big)"}},
           {{}, {"avg(big)", "sum(big)"}},
           {{"k"}, {"sum(big)"}},
           {{"k"}, {"avg(big)"}},
           {{"k"}, {"sum(s)"}},
           {{"k"}, {"sum(big)", "sum(s)"}},
           {{"k"}, {"sum(s)", "sum(big)"}},
           {{"k"}, {"avg(v)", "sum(big)"}},
           {{"g"}, {"sum(v)", "avg(s)", "sum(big)"}},
           {{"p"}, {"sum(b)", "sum(big)"}},
           {{}, {"sum(p)"}},
           {{"k"}, {"sum(DISTINCT big)", "sum(e)"}},
           // Failures of the expressions themselves: the row executor's
           // order (keys row by row, then functions group by group).
           {{"10 / (k - 10)", "nope"}, {"count(*)"}},
           {{"k / (x - 7)", "10 / (k - 10)"}, {"count(*)"}},
           {{"k"}, {"sum(x / (k - 10))", "sum(s)"}},
           {{"k"}, {"sum(s)", "sum(x / (k - 10))"}},
           {{"k"}, {"count(*)", "max(1 / (k - 3))"}},
           {{}, {"count(missing)"}},
       }) {
    check_same(keys, aggregates, table);
  }
  EXPECT_EQ(batch(grouping({"k"}, {"sum(big)"}), table), "error: runtime: sum/avg: attempt to add with overflow");
  EXPECT_EQ(batch(grouping({"k"}, {"sum(s)", "sum(big)"}), table),
            "error: runtime: sum/avg requires numeric values, got STRING");
}

// Keys whose texts hold "|": groups whose joined key texts coincide stay
// apart, in the order of their lists of texts, and a key text followed by
// "|" orders against the next key's text.
TEST_F(BatchAggregate, KeyTextsHoldingBarsOrderAsJoinedTexts) {
  for (const auto& [u, w] : std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{"a|s:b", "a", "a|s:b"}, {"c", "b|s:c", "c"}},
           {{"a|s:c", "a", "a"}, {"x", "d", "b"}},
           {{"a", "a!", "a~", "a|", "a||", ""}, {"|", "|", "", "s:", "a", "|"}},
       }) {
    Table table;
    table.rows = u.size();
    std::vector<RuntimeValue> us, ws;
    for (const std::string& text : u) us.push_back(str(text));
    for (const std::string& text : w) ws.push_back(str(text));
    table.slots.emplace("u", Column::from_values(std::move(us)));
    table.slots.emplace("w", Column::from_values(std::move(ws)));
    for (const std::vector<std::string>& keys :
         std::vector<std::vector<std::string>>{{"u", "w"}, {"w", "u"}, {"u"}, {"w"}}) {
      const plan::Aggregate op = grouping(keys, {"count(*)"});
      EXPECT_EQ(batch(op, table), reference(op, table)) << u[0] << " " << keys[0];
    }
  }
}

// Texts that agree on their first bytes order by the rest: around the
// eighth byte, with "|", bytes over 0x7f, zero bytes and texts that start
// others, alone and among values of other kinds.
TEST_F(BatchAggregate, TextKeysAgreeingOnTheirFirstBytes) {
  using namespace std::string_literals;
  const std::vector<std::string> texts = {"abcdefgh", "abcdefg", "abcdefg|", "abcdefg|x", "abcdefgh|", "abcdefgha",
                                          "abcdefg!", "abcdefg~", "abcdefghij", "abcdefgh\xc3\xa9", "abcdefg\xc3\xa9",
                                          "abcdefgh", "abcdef", "", "|", "abcdefg}", "abcdefgi", "abcdefg{",
                                          "\0"s, "a\0"s, "a", "a\0\0"s, "ab\0c"s, "ab\0d"s, "abcdefg\0"s,
                                          "abcdefg\0\0"s, "\0"s, "a\0"s};
  for (const bool mixed : {false, true}) {
    std::vector<RuntimeValue> cells;
    for (const std::string& text : texts) cells.push_back(str(text));
    cells.push_back(null());
    if (mixed) cells.push_back(i64(7));
    Table table;
    table.rows = cells.size();
    table.slots.emplace("t", Column::from_values(std::move(cells)));
    for (const std::vector<std::string>& keys : std::vector<std::vector<std::string>>{{"t"}, {"t", "t"}}) {
      const plan::Aggregate op = grouping(keys, {"count(*)"});
      EXPECT_EQ(batch(op, table), reference(op, table)) << mixed << " " << keys.size();
    }
  }
}

// Integer keys order as their texts do: "-" first, then digit by digit,
// a shorter number after the longer ones it starts.
TEST_F(BatchAggregate, IntegerKeysOrderAsTheirTexts) {
  std::vector<RuntimeValue> cells;
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{-10}, int64_t{-2}, int64_t{1}, int64_t{10}, int64_t{19},
                    int64_t{2}, int64_t{100}, std::numeric_limits<int64_t>::min(), kMax, int64_t{-9},
                    int64_t{9}, int64_t{90}, int64_t{-100}, int64_t{-19}, int64_t{1}, int64_t{-1}}) {
    cells.push_back(i64(v));
  }
  cells.push_back(null());
  Table table;
  table.rows = cells.size();
  table.slots.emplace("n", Column::from_values(std::move(cells)));
  for (const std::vector<std::string>& keys : std::vector<std::vector<std::string>>{{"n"}, {"n", "n * 2"}}) {
    const plan::Aggregate op = grouping(keys, {"count(*)"});
    EXPECT_EQ(batch(op, table), reference(op, table)) << keys.size();
  }
}

TEST_F(BatchAggregate, NodeKeysStayNodeSlotsWithTheirProperties) {
  const Snapshot snapshot = session->snapshot();
  const VariableSet referenced;
  const Params params;
  walker::RunContext ctx{snapshot, params, nullptr, referenced};
  const Table table = fixture_table();
  auto out = aggregate_table(grouping({"p", "e"}, {"count(*)"}), table, ctx);
  ASSERT_TRUE(out.ok());
  const NodeSlot* nodes = std::get_if<NodeSlot>(&out->slots.at("k0"));
  ASSERT_NE(nodes, nullptr);
  EXPECT_TRUE(nodes->properties.contains("age"));
  EXPECT_NE(std::get_if<RelSlot>(&out->slots.at("k1")), nullptr);
  EXPECT_EQ(std::get<Column>(out->slots.at("a0")).kind(), Column::Kind::Int);
}

TEST_F(BatchAggregate, CancelledQueriesStop) {
  std::atomic<bool> cancelled{true};
  walker::WorkBudget work(walker::kMaxQuerySteps, &cancelled);
  EXPECT_EQ(batch(grouping({"k"}, {"count(*)"}), fixture_table(), {}, &work), "error: runtime: query cancelled");
}

// Many rows with keys whose values are too spread for direct tables, and
// nodes with random ids.
TEST_F(BatchAggregate, ManyRowsWithWideKeys) {
  std::mt19937_64 random(31);
  constexpr std::size_t kMany = 3000;
  std::vector<RuntimeValue> wide, narrow, text, real, mixed;
  for (std::size_t r = 0; r < kMany; ++r) {
    const uint64_t draw = random();
    wide.push_back(draw % 17 == 0 ? null() : i64(static_cast<int64_t>(draw % 40) * 1'000'000'007LL - 7));
    narrow.push_back(i64(static_cast<int64_t>(draw >> 20) % 5));
    text.push_back(draw % 13 == 0 ? null() : str("t" + std::to_string((draw >> 8) % 300)));
    real.push_back(f64(static_cast<double>((draw >> 30) % 50) / 4.0 - 3.0));
    mixed.push_back((draw >> 40) % 2 ? i64(static_cast<int64_t>((draw >> 41) % 9))
                                     : f64(static_cast<double>((draw >> 41) % 9)));
  }
  // Nodes with random ids, each on a few rows.
  NodeSlot nodes;
  nodes.labels = {"Person"};
  std::vector<NodeId> ids;
  for (int i = 0; i < 500; ++i) {
    NodeId::Bytes bytes{};
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    ids.push_back(NodeId(bytes));
  }
  for (std::size_t r = 0; r < kMany; ++r) nodes.ids.push_back(ids[random() % ids.size()]);
  Table table;
  table.rows = kMany;
  table.slots.emplace("q", std::move(nodes));
  table.slots.emplace("w", Column::from_values(std::move(wide)));
  table.slots.emplace("n", Column::from_values(std::move(narrow)));
  table.slots.emplace("t", Column::from_values(std::move(text)));
  table.slots.emplace("r", Column::from_values(std::move(real)));
  table.slots.emplace("x", Column::from_values(std::move(mixed)));
  const std::vector<std::string> functions = {"count(*)",          "sum(n)", "avg(r)", "min(t)", "max(r)",
                                              "count(DISTINCT x)", "sum(x)", "count(DISTINCT t)"};
  for (const std::vector<std::string>& keys : std::vector<std::vector<std::string>>{
           {"w"}, {"t"}, {"r"}, {"w", "t"}, {"t", "r", "n"}, {"x"}, {"n", "w"}, {"q"}, {"q", "n"}}) {
    check_same(keys, functions, table);
  }
}

// The fixture's rows repeated past several blocks of the block-wise
// grouping, with a row of its own late in the table: keys computed from
// node properties and columns, nulls, mixed kinds, sums that overflow and
// failing expressions agree with the row executor there too.
TEST_F(BatchAggregate, RepeatedRowsOverManyBlocks) {
  const Table fixture = fixture_table();
  constexpr std::size_t kCopies = 3000;
  std::vector<uint32_t> picks;
  for (std::size_t r = 0; r < kRows * kCopies; ++r) picks.push_back(static_cast<uint32_t>(r % kRows));
  // Row 11 (k = 2, text "b|", 1e-20, 1e300) appears only near the end.
  for (uint32_t& r : picks) r = r == 11 ? 6 : r;
  picks[picks.size() - 5] = 11;
  const Table table = fixture.gather(picks);
  const std::vector<std::string> functions = {"count(*)", "count(x)", "sum(x)",  "avg(y)",    "sum(m)",
                                              "avg(m)",   "count(v)", "sum(z)",  "sum(p.age)", "count(p.age)",
                                              "avg(x * 2)", "sum(x % 3)"};
  for (const std::vector<std::string>& keys : std::vector<std::vector<std::string>>{
           {}, {"k"}, {"g"}, {"fk"}, {"b"}, {"z"}, {"k % 2", "x > 0"}, {"p.age % 10", "y > 0.0", "g"},
           {"p.age"}, {"s", "k"}, {"v"}, {"m"}, {"k * 1000000007"}, {"g + 'x'", "b"}, {"p"}, {"fk", "b"}}) {
    check_same(keys, functions, table);
  }
  for (const auto& [keys, aggregates] : std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{"k"}, {"sum(big)"}},
           {{"k % 2"}, {"count(*)", "sum(s)"}},
           {{"k"}, {"sum(x / (k - 10))"}},
           {{"10 / (k - 10)"}, {"count(*)"}},
           {{"k"}, {"count(DISTINCT x)", "min(x)", "max(y)", "collect(b)"}},
           {{"id(p)"}, {"count(*)"}},
       }) {
    check_same(keys, aggregates, table);
  }
}

// Counts fed a part of the rows at a time, as a scan's slices feed them:
// parts of one row, of five rows, and the whole table give the row
// executor's groups, or hand the rows back (a node key, a key held as
// values, a failure).
TEST_F(BatchAggregate, CountsFedPartByPartAreTheRowExecutorsCounts) {
  const Table table = fixture_table();
  const std::vector<std::string> counts = {"count(DISTINCT x)", "count(DISTINCT y)", "count(DISTINCT s)",
                                           "count(DISTINCT p)", "count(DISTINCT z)", "count(DISTINCT b)",
                                           "count(*)",          "count(y)",          "count(p)",
                                           "count(DISTINCT p.age)"};
  const Params params;
  for (const std::vector<std::string>& keys : std::vector<std::vector<std::string>>{
           {}, {"k"}, {"g", "b"}, {"fk"}, {"m"}, {"k % 2", "s", "z"}, {"p"}, {"v"}, {"10 / (k - 10)"}}) {
    const plan::Aggregate op = grouping(keys, counts);
    for (const std::size_t part_rows : {std::size_t{1}, std::size_t{5}, kRows}) {
      std::optional<GroupCounts> grouped = GroupCounts::of(op);
      ASSERT_TRUE(grouped.has_value());
      bool coded = true;
      for (std::size_t lo = 0; lo < kRows && coded; lo += part_rows) {
        std::vector<uint32_t> rows;
        for (std::size_t r = lo; r < std::min(kRows, lo + part_rows); ++r) rows.push_back(static_cast<uint32_t>(r));
        coded = grouped->add(table.gather(rows), params);
      }
      std::optional<Table> out = coded ? grouped->finish() : std::nullopt;
      // Keys of nodes and of mixed kinds (held as values, in parts of one
      // row too), and failing keys, are handed back.
      const bool handed_back = keys == std::vector<std::string>{"p"} || keys == std::vector<std::string>{"v"} ||
                               keys == std::vector<std::string>{"10 / (k - 10)"} ||
                               keys == std::vector<std::string>{"m"};
      EXPECT_EQ(!out.has_value(), handed_back) << keys[0] << " " << part_rows;
      if (out) {
        EXPECT_EQ(render(out->to_rows()), reference(op, table)) << keys.size() << " " << part_rows;
      }
    }
  }
  // Aggregates other than counts are not taken.
  EXPECT_FALSE(GroupCounts::of(grouping({"k"}, {"count(DISTINCT x)", "sum(x)"})).has_value());
}

// Distinct counts over many groups and values, whose pairs outgrow the
// groups' bitmaps and go on as words: the counts of the whole table.
TEST_F(BatchAggregate, DistinctCountsOverManyGroupsAndValues) {
  constexpr std::size_t kMany = 300000;
  std::mt19937_64 random(5);
  std::vector<int64_t> groups(kMany), values(kMany);
  for (std::size_t r = 0; r < kMany; ++r) {
    groups[r] = static_cast<int64_t>(r % 1500);
    values[r] = static_cast<int64_t>(random() % 200000);
  }
  Table table;
  table.rows = kMany;
  table.slots.emplace("g", Column::ints(std::move(groups)));
  table.slots.emplace("x", Column::ints(std::move(values)));
  const plan::Aggregate op = grouping({"g"}, {"count(DISTINCT x)", "count(*)"});
  std::optional<GroupCounts> grouped = GroupCounts::of(op);
  ASSERT_TRUE(grouped.has_value());
  constexpr std::size_t kPart = 4096;
  for (std::size_t lo = 0; lo < kMany; lo += kPart) {
    std::vector<uint32_t> rows;
    for (std::size_t r = lo; r < std::min(kMany, lo + kPart); ++r) rows.push_back(static_cast<uint32_t>(r));
    ASSERT_TRUE(grouped->add(table.gather(rows), {}));
  }
  std::optional<Table> out = grouped->finish();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(render(out->to_rows()), batch(op, table));
}

// Keys whose values widen from a small range to a spread one, and pairs of
// codes that outgrow a direct table, block after block.
TEST_F(BatchAggregate, KeysThatWidenAcrossBlocks) {
  constexpr std::size_t kMany = 100000;
  std::mt19937_64 random(11);
  std::vector<RuntimeValue> widening, texts, reals, flags;
  for (std::size_t r = 0; r < kMany; ++r) {
    const uint64_t draw = random();
    const auto spread = static_cast<int64_t>(r < 40000 ? draw % 50 : r < 70000 ? draw % 60000 : draw % 9000000000ULL);
    widening.push_back(draw % 23 == 0 ? null() : i64(spread - 20));
    texts.push_back(str("t" + std::to_string((draw >> 16) % (r < 50000 ? 10 : 400))));
    reals.push_back(draw % 19 == 0 ? null() : f64(static_cast<double>((draw >> 24) % 300) / 8.0));
    flags.push_back((draw >> 50) % 7 == 0 ? null() : boolean((draw >> 52) % 2 == 1));
  }
  Table table;
  table.rows = kMany;
  table.slots.emplace("w", Column::from_values(std::move(widening)));
  table.slots.emplace("t", Column::from_values(std::move(texts)));
  table.slots.emplace("r", Column::from_values(std::move(reals)));
  table.slots.emplace("f", Column::from_values(std::move(flags)));
  for (const std::vector<std::string>& keys : std::vector<std::vector<std::string>>{
           {"w"}, {"w % 1000", "t"}, {"t", "r"}, {"f", "w % 300", "r > 10.0"}, {"r"}}) {
    check_same(keys, {"count(*)", "sum(w)", "avg(r)", "count(f)"}, table);
  }
}

// The codes of each row numbered in order of first appearance, as one pass
// in row order gives them.
Codes first_appearance_codes(const std::vector<uint64_t>& keys) {
  Codes out;
  std::map<uint64_t, uint32_t> seen;
  for (std::size_t r = 0; r < keys.size(); ++r) {
    auto [it, added] = seen.try_emplace(keys[r], static_cast<uint32_t>(seen.size()));
    if (added) out.first_row.push_back(static_cast<uint32_t>(r));
    out.of_row.push_back(it->second);
  }
  return out;
}

// Many rows on small keys, some of which first appear late: the codes,
// their first rows and the groups are those of one pass in row order.
TEST_F(BatchAggregate, ManyRowsOnSmallKeys) {
  constexpr std::size_t kRows = 300000;
  std::mt19937_64 random(7);
  std::vector<int64_t> digit(kRows), flag(kRows);
  std::vector<uint64_t> digit_keys(kRows), pair_keys(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    const uint64_t draw = random();
    // 9 first appears in the last part, 8 only on the last row.
    digit[r] = static_cast<int64_t>(draw % (r < 250000 ? 8 : 10));
    if (digit[r] == 8 && r + 1 < kRows) digit[r] = 7;
    if (r + 1 == kRows) digit[r] = 8;
    flag[r] = static_cast<int64_t>((draw >> 32) % 2);
    digit_keys[r] = static_cast<uint64_t>(digit[r]);
    pair_keys[r] = static_cast<uint64_t>(digit[r]) * 2 + static_cast<uint64_t>(flag[r]);
  }
  Table table;
  table.rows = kRows;
  table.slots.emplace("d", Column::ints(digit));
  table.slots.emplace("b", Column::bools(flag));
  const Codes digits = slot_codes(table.slots.at("d"), kRows);
  const Codes want = first_appearance_codes(digit_keys);
  EXPECT_EQ(digits.of_row, want.of_row);
  EXPECT_EQ(digits.first_row, want.first_row);
  const Codes pairs = pair_codes(digits, slot_codes(table.slots.at("b"), kRows));
  const Codes want_pairs = first_appearance_codes(pair_keys);
  EXPECT_EQ(pairs.of_row, want_pairs.of_row);
  EXPECT_EQ(pairs.first_row, want_pairs.first_row);
  for (const std::vector<std::string>& keys : std::vector<std::vector<std::string>>{{"d"}, {"d", "b"}, {"b", "d"}}) {
    check_same(keys, {"count(*)", "sum(d)"}, table);
  }
}

// Enough rows for the grouping to split them into parts on threads: keys
// that first appear in a late part, NaN of both signs and nulls; integer
// sums that overflow in row order but not part by part, or that would
// overflow part by part but not in row order; float sums whose value
// depends on the order of their terms; a column that turns from integers
// to floats, or to mixed kinds, in a late part.
TEST_F(BatchAggregate, RowsGroupedInPartsAgree) {
  constexpr std::size_t kMany = 140000;
  std::mt19937_64 random(5);
  std::vector<RuntimeValue> digit, real, small, big, big_ok, wide, turn, mixed, text;
  std::vector<std::string> texts = {"", std::string("\0", 1), "a", std::string("a\0", 2), "ab", std::string("ab\0", 3),
                                    std::string("\0\0\0", 3), std::string("\0\0\0\0", 4), std::string("abc\0", 4),
                                    "abcd", std::string("abc\0e", 5), std::string("abcdef\0", 7), "abcdefgh",
                                    std::string("abcdefgh\0", 9), "abcdefghijklmnop", "abcdefghijklmnoq",
                                    "abcdefghijklmnopq", "abcdefghijklmnopqrstuvwxyz0123456789"};
  for (std::size_t n = 1; n <= 17; ++n) texts.push_back(std::string(n, 'z'));
  for (std::size_t r = 0; r < kMany; ++r) {
    const uint64_t draw = random();
    digit.push_back(i64(static_cast<int64_t>(draw % (r < 120000 ? 8 : 10))));
    const double key = r % 97 == 0 ? (r > 70000 ? -kNaN : kNaN) : static_cast<double>((draw >> 8) % 5) / 10.0;
    real.push_back(r % 89 == 0 ? null() : f64(key));
    small.push_back(r % 31 == 0 ? null() : i64(static_cast<int64_t>((draw >> 16) % 200) - 50));
    big.push_back(i64(r == 3 ? kMax : r == 130000 ? 1 : r == 131000 ? -1 : 0));
    big_ok.push_back(i64(r == 3 ? kMax : r == 4 ? -1 : r == 130000 ? 1 : 0));
    wide.push_back(f64(r % 3 == 0 ? 1e16 : r % 3 == 1 ? 1.0 : -1e16 + 3.0));
    turn.push_back(r > 120000 && r % 7 == 0 ? f64(0.5) : i64(static_cast<int64_t>(r % 5)));
    mixed.push_back(r == 100000 ? str("x") : i64(static_cast<int64_t>(r % 3)));
    // Texts of every length up to 17 bytes, some differing only past a zero
    // byte or in length.
    const std::size_t pick = (draw >> 24) % (texts.size() + 1);
    text.push_back(pick == texts.size() ? null() : str(texts[pick]));
  }
  Table table;
  table.rows = kMany;
  table.slots.emplace("d", Column::from_values(std::move(digit)));
  table.slots.emplace("f", Column::from_values(std::move(real)));
  table.slots.emplace("i", Column::from_values(std::move(small)));
  table.slots.emplace("big", Column::from_values(std::move(big)));
  table.slots.emplace("ok", Column::from_values(std::move(big_ok)));
  table.slots.emplace("w", Column::from_values(std::move(wide)));
  table.slots.emplace("t", Column::from_values(std::move(turn)));
  table.slots.emplace("m", Column::from_values(std::move(mixed)));
  table.slots.emplace("s", Column::from_values(std::move(text)));
  const std::vector<std::string> functions = {"count(*)", "sum(i)", "avg(i)", "count(f)",  "sum(ok)", "avg(ok)",
                                              "avg(big)", "sum(w)", "avg(w)", "sum(t)", "avg(t)",  "sum(i * 2)"};
  for (const std::vector<std::string>& keys :
       std::vector<std::vector<std::string>>{{}, {"d % 3", "i > 20"}, {"f", "d"}, {"m"}, {"s"}, {"s", "d"}}) {
    check_same(keys, functions, table);
  }
  // Computed keys or arguments split the rows into parts.
  for (const std::vector<std::string>& keys : std::vector<std::vector<std::string>>{
           {}, {"f", "d * 1"}, {"CASE WHEN d < 3 THEN s WHEN d < 6 THEN 'mid' END"}}) {
    check_same(keys, {"count(*)", "sum(big)", "count(d + 1)"}, table);
    check_same(keys, {"sum(m)", "count(m)", "count(d + 1)"}, table);
  }
  // Aggregates the blocks leave to the whole-input grouping, over the texts.
  check_same({"s"}, {"min(i)", "max(d)"}, table);
}

// Integer sums whose partial sums leave 64 bits in some order of the rows
// but whose totals fit: rows in either order give the totals (and avg the
// exact total divided), over a few rows (as the row executor gives them),
// over many blocks and in parts on threads (computed keys and arguments);
// a total that does not fit fails in either order.
TEST_F(BatchAggregate, IntegerSumsDoNotDependOnRowOrder) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Layout {
    const char* name;
    // The values of rows 0, 3, 6, ... (of group 0); every other row is 0.
    std::vector<RuntimeValue> values;
  };
  const std::vector<Layout> layouts = {
      {"up then back", {i64(kMax), i64(1), i64(-1)}},
      {"down then back", {i64(kMin + 1), i64(-2), i64(1)}},
      {"twice up, once down", {i64(kMax), i64(kMax), i64(-kMax), i64(-5)}},
      {"a null among them", {i64(kMax), null(), i64(2), i64(-3)}},
      {"beyond 64 bits", {i64(kMax), i64(kMax), i64(-1)}},
  };
  const std::string overflow = "error: runtime: sum/avg: attempt to add with overflow";
  const std::string zeros = "a0=Integer(0) k0=Integer(1) \na0=Integer(0) k0=Integer(2) \n";
  for (const std::size_t rows : {std::size_t{12}, std::size_t{140000}}) {
    for (const Layout& layout : layouts) {
      __int128 total = 0;
      std::size_t nulls = 0;
      for (const RuntimeValue& v : layout.values) {
        if (v.is_null()) {
          ++nulls;
        } else {
          total += v.as_integer();
        }
      }
      const bool fits = total >= kMin && total <= kMax;
      const std::string sum = "a0=Integer(" + std::to_string(static_cast<int64_t>(total)) + ")";
      const auto count = static_cast<int64_t>((rows + 2) / 3 - nulls);
      const RuntimeValue mean = RuntimeValue::floating(static_cast<double>(total) / static_cast<double>(count));
      const std::string avg =
          "a0=" + mean.debug_text() + " a1=Integer(" + std::to_string(count) + ") k0=Integer(0) \n";
      for (const bool reversed : {false, true}) {
        for (const bool packed : {false, true}) {
          if (packed && nulls > 0) continue;
          std::vector<RuntimeValue> cells(rows, i64(0));
          for (std::size_t i = 0; i < layout.values.size(); ++i) cells[3 * i] = layout.values[i];
          std::vector<int64_t> groups;
          for (std::size_t r = 0; r < rows; ++r) groups.push_back(static_cast<int64_t>(r % 3));
          if (reversed) {
            std::reverse(cells.begin(), cells.end());
            std::reverse(groups.begin(), groups.end());
          }
          std::vector<int64_t> ints;
          for (const RuntimeValue& v : cells) ints.push_back(v.is_null() ? 0 : v.as_integer());
          Table table;
          table.rows = rows;
          table.slots.emplace("v", packed ? Column::ints(std::move(ints)) : Column::from_values(std::move(cells)));
          table.slots.emplace("g", Column::ints(std::move(groups)));
          const std::string label = std::string(layout.name) + ", " + std::to_string(rows) + " rows" +
                                    (reversed ? ", reversed" : "") + (packed ? ", packed" : "");
          for (const auto& [keys, function] : std::vector<std::pair<std::vector<std::string>, std::string>>{
                   {{}, "sum(v)"}, {{}, "sum(v * 1)"}, {{"g"}, "sum(v)"}, {{"g * 1"}, "sum(v + 0)"}}) {
            const plan::Aggregate op = grouping(keys, {function});
            const std::string got = batch(op, table);
            if (rows < 100) {
              EXPECT_EQ(got, reference(op, table)) << label << ", " << function;
            }
            const std::string want = !fits ? overflow : sum + (keys.empty() ? " \n" : " k0=Integer(0) \n" + zeros);
            EXPECT_EQ(got, want) << label << ", " << function;
          }
          const plan::Aggregate avg_op = grouping({"g"}, {"avg(v)", "count(v)"});
          const std::string got = batch(avg_op, table);
          if (rows < 100) {
            EXPECT_EQ(got, reference(avg_op, table)) << label;
          }
          EXPECT_EQ(got.substr(0, got.find('\n') + 1), avg) << label;
        }
      }
    }
  }
}

TEST_F(BatchAggregate, CancelledGroupingInPartsStops) {
  constexpr std::size_t kMany = 140000;
  std::vector<int64_t> digit(kMany);
  for (std::size_t r = 0; r < kMany; ++r) digit[r] = static_cast<int64_t>(r % 10);
  Table table;
  table.rows = kMany;
  table.slots.emplace("d", Column::ints(std::move(digit)));
  std::atomic<bool> cancelled{true};
  walker::WorkBudget work(walker::kMaxQuerySteps, &cancelled);
  EXPECT_EQ(batch(grouping({"d % 3"}, {"count(*)", "sum(d)"}), table, {}, &work), "error: runtime: query cancelled");
}

}  // namespace
}  // namespace zorbel::batch
