// Required properties and the fetch lists of node scans.
#include <gtest/gtest.h>

#include <functional>

#include "optimize_test_util.h"
#include "query/optimize/pushdown.h"
#include "query/optimize/required_properties.h"

#include <optional>
#include <set>
#include <string>

namespace zorbel::plan {
namespace {

using testing::lowered;
using testing::scan;

// Pushdown first (so that predicates sit on the scans), then fetch lists.
std::string fetched(const char* query) {
  LogicalPlan plan = push_down_predicates(lowered(query), {});
  RequiredProperties required;
  // Needs are gathered while `plan` is still intact, because the next line moves it into the
  // rewrite.
  collect_required_properties(plan, required);
  return plan_to_text(push_down_properties(std::move(plan), required));
}

// Each case pins one scan line. Names come out sorted and without repeats, and a nested read needs
// only its first step: n.name, n.name, n.address.city gives [address, name]. A scan that starts an
// expansion needs id, even if the query reads nothing else of it. No list is printed both when the
// node is needed whole (RETURN n) and when nothing of it is read (count(*)), so this text cannot
// tell those two apart; the tests on the collected map do.
TEST(RequiredProperties, FetchListsOfScans) {
  struct Case {
    const char* query;
    const char* scan_line;  // the line of the scan in the plan text
  };
  const Case cases[] = {
      {"MATCH (n:Person) RETURN n.name, n.age", "NodeScan n:Person fetch=[age, name]"},
      {"MATCH (n:Person) WHERE n.name > 'K' RETURN n.age", "NodeScan n:Person predicates=[name > 'K'] fetch=[age, name]"},
      {"MATCH (n:Person) RETURN n.name, n.name, n.address.city", "NodeScan n:Person fetch=[address, name]"},
      {"MATCH (n:Person) RETURN n", "NodeScan n:Person\n"},
      {"MATCH (n:Person) WITH n RETURN n.name", "NodeScan n:Person fetch=[name]"},
      {"MATCH (n:Person) RETURN id(n)", "NodeScan n:Person\n"},
      {"MATCH (n:Person) SET n.seen = true", "NodeScan n:Person\n"},
      {"MATCH (n:Person) REMOVE n.seen", "NodeScan n:Person\n"},
      {"MATCH (n:Person) RETURN count(*)", "NodeScan n:Person\n"},
      {"MATCH (n:Person) RETURN count(n), sum(n.age)", "NodeScan n:Person fetch=[age]"},
      {"MATCH (n:Person) RETURN count(DISTINCT n), sum(n.age)", "NodeScan n:Person fetch=[age]"},
      {"MATCH (n:Person) RETURN collect(n), sum(n.age)", "NodeScan n:Person\n"},
      {"MATCH (n:Person) DETACH DELETE n", "NodeScan n:Person\n"},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN b.name", "NodeScan a:Person fetch=[id]"},
      {"MATCH (n:P) RETURN [x IN n.list WHERE x > n.min | x]", "NodeScan n:P fetch=[list, min]"},
      {"MATCH (n:P) RETURN CASE WHEN n.a THEN n.b ELSE n.c END ORDER BY n.d", "NodeScan n:P fetch=[a, b, c, d]"},
      {"MATCH (n:P) RETURN [(n)-->(m) | m.x]", "NodeScan n:P fetch=[id]"},
      {"MATCH (n:P) RETURN exists((n)-->()) AS e", "NodeScan n:P\n"},
      {"MATCH (n:P) WITH n.k AS k, collect(n.v) AS vs RETURN k", "NodeScan n:P fetch=[k, v]"},
      {"MATCH (n:P) MERGE (m:Q {k: n.k}) ON MATCH SET m.x = n.x", "NodeScan n:P fetch=[k, x]"},
      // A path holds its end nodes whole.
      {"MATCH (a:P), (b:Q) MATCH p = shortestPath((a)-[:S*..5]-(b)) WHERE a.name = 'x' RETURN p",
       "NodeScan a:P predicates=[name = 'x']\n"},
      {"MATCH (a:P), (b:Q) MATCH p = shortestPath((a)-[:S*..5]-(b)) WHERE a.name = 'x' RETURN p", "NodeScan b:Q\n"},
  };
  for (const Case& c : cases) {
    const std::string text = fetched(c.query);
    // This is a substring search, so a case that expects no fetch list must end in a newline:
    // without it, "NodeScan n:Person" would also match a line that goes on with fetch=[...]. The
    // closing bracket does the same job for cases with a list.
    EXPECT_NE(text.find(c.scan_line), std::string::npos) << c.query << "\n" << text;
  }
}

// A label check of a node reads its labels, none of its properties.
TEST(RequiredProperties, LabelChecksReadNoProperty) {
  struct Case {
    const char* predicate;
    bool all;
    std::set<std::string> names;
  };
  // The label check stands before and after the property read, so that neither order hides age or
  // turns the need into the whole node. Comparing n with itself does use the node as a value,
  // which sets `all` and leaves no names. With n.x as its argument, the check reads x like any
  // other expression.
  const Case cases[] = {
      {"__label_eq(n, 'Q') AND n.age > 3", false, {"age"}},
      {"n.age > 3 AND __label_eq(n, 'Q')", false, {"age"}},
      {"__label_eq(n, 'Q') AND n = n", true, {}},
      {"__label_eq(n.x, 'Q')", false, {"x"}},
  };
  for (const Case& c : cases) {
    RequiredProperties required;
    // The plan is a filter put directly on a scan, with no pushdown and nothing above it, so each
    // need found comes from the predicate alone.
    collect_required_properties(testing::filter(scan("P", "n"), c.predicate), required);
    ASSERT_TRUE(required.contains("n")) << c.predicate;
    EXPECT_EQ(required["n"].all, c.all) << c.predicate;
    EXPECT_EQ(required["n"].names, c.names) << c.predicate;
  }
  // With the label check as the only use, the node may have no entry at all or an entry that does
  // not ask for everything; both are accepted.
  RequiredProperties alone;
  collect_required_properties(testing::filter(scan("P", "n"), "__label_eq(n, 'Q')"), alone);
  EXPECT_FALSE(alone.contains("n") && alone["n"].all);
}

// A variable a projection passes on needs what later clauses read of it,
// under any name; only a result returns it whole. Writes read whole.
TEST(RequiredProperties, VariablesPassedOnNeedWhatIsReadLater) {
  struct Case {
    const char* query;
    const char* variable;
    std::optional<PropertyNeed> need;  // nothing: no property at all
  };
  // Needs are traced back through renames to the variable the MATCH binds: u AS x, then x AS y,
  // then y.name puts name on u. Reasons add up, so with `u AS x, count(*) AS c RETURN x.age, c` u
  // needs age for the result and id for the expansion it starts. In the UNION case both branches
  // bind u and share one entry, where the branch returning it whole wins over the one reading
  // u.name. A whole need is expected with an empty name set.
  const Case cases[] = {
      {"MATCH (u:U)-[:L]->(t:T) WITH DISTINCT u, t RETURN count(*)", "u", PropertyNeed{false, {"id"}}},
      {"MATCH (u:U)-[:L]->(t:T) WITH DISTINCT u, t RETURN count(*)", "t", std::nullopt},
      {"MATCH (u:U)-[r:L]->(t:T) WITH r RETURN count(*)", "r", std::nullopt},
      {"MATCH (u:U)-[:L]->(t:T) RETURN count(DISTINCT t)", "t", std::nullopt},
      {"MATCH (u:U) WITH DISTINCT u RETURN u", "u", PropertyNeed{true, {}}},
      {"MATCH (u:U) WITH u AS x WITH x AS y RETURN y.name", "u", PropertyNeed{false, {"name"}}},
      {"MATCH (u:U) WITH u AS x WITH x AS y RETURN y", "u", PropertyNeed{true, {}}},
      {"MATCH (u:U) WITH u, u.age AS a WHERE a > 1 RETURN u.name", "u", PropertyNeed{false, {"age", "name"}}},
      {"MATCH (u:U) WITH u ORDER BY u.age RETURN DISTINCT u", "u", PropertyNeed{true, {}}},
      {"MATCH (u:U) WITH u RETURN u.name AS n UNION MATCH (u:U) RETURN u AS n", "u", PropertyNeed{true, {}}},
      {"MATCH (u:U) WITH u RETURN collect(u) AS c", "u", PropertyNeed{true, {}}},
      {"MATCH (u:U)-[:L]->(t) WITH u, count(*) AS c RETURN u.name, c", "u", PropertyNeed{false, {"id", "name"}}},
      {"MATCH (u:U)-[:L]->(t) WITH u AS x, count(*) AS c WHERE c > 1 RETURN count(*)", "u", PropertyNeed{false, {"id"}}},
      {"MATCH (u:U)-[:L]->(t) WITH u AS x, count(*) AS c RETURN x.age, c", "u", PropertyNeed{false, {"age", "id"}}},
      {"MATCH (u:U)-[:L]->(t) WITH u, count(*) AS c RETURN u, c", "u", PropertyNeed{true, {}}},
      {"MATCH (u:U)-[:L]->(t) RETURN u, count(*) AS c", "u", PropertyNeed{true, {}}},
      {"MATCH (u:U)-[:L]->(t) RETURN u, count(*) AS c ORDER BY c LIMIT 2", "u", PropertyNeed{true, {}}},
      {"MATCH (u:U)-[:L]->(t) WITH u, count(*) AS c SET u.c = c", "u", PropertyNeed{true, {}}},
      {"MATCH (u:U) WITH u SET u.seen = true", "u", PropertyNeed{true, {}}},
      {"MATCH (u:U) WITH u CREATE (v:V {k: 1})", "u", PropertyNeed{true, {}}},
  };
  for (const Case& c : cases) {
    RequiredProperties required;
    collect_required_properties(push_down_predicates(lowered(c.query), {}), required);
    const auto it = required.find(c.variable);
    if (!c.need) {
      // A variable that needs nothing may be missing from the map or hold a default need. The test
      // for the end comes first, as only a found entry may be dereferenced.
      EXPECT_TRUE(it == required.end() || it->second == PropertyNeed{}) << c.query;
      continue;
    }
    ASSERT_NE(it, required.end()) << c.query;
    EXPECT_EQ(it->second, *c.need) << c.query;
  }
}

// A property read only by null tests (in a filter, a pushed-down predicate
// or a projection, also under another name) is needed for whether it is
// set; any other read of it needs its value.
TEST(RequiredProperties, NullTestsNeedOnlyWhetherAPropertyIsSet) {
  struct Case {
    const char* query;
    // The third part of a need lists the names, also present in the second, that are read by null
    // tests alone. One read of the value takes a name out of it: with `u.bio IS NULL` and RETURN
    // u.bio, bio stays in the second set only. count(u.bio) is such a read too. When the node is
    // needed whole, both sets are empty.
    PropertyNeed need;
  };
  const Case cases[] = {
      {"MATCH (u:U) WHERE u.bio IS NULL RETURN u.name", PropertyNeed{false, {"bio", "name"}, {"bio"}}},
      {"MATCH (u:U) RETURN u.bio IS NULL AS b, u.age IS NOT NULL AS a, count(*)",
       PropertyNeed{false, {"age", "bio"}, {"age", "bio"}}},
      {"MATCH (u:U) WHERE u.bio IS NULL RETURN u.bio", PropertyNeed{false, {"bio"}, {}}},
      {"MATCH (u:U) WHERE u.bio IS NOT NULL AND u.bio STARTS WITH 'a' RETURN count(*)",
       PropertyNeed{false, {"bio"}, {}}},
      {"MATCH (u:U) RETURN count(u.bio), u.age IS NULL", PropertyNeed{false, {"age", "bio"}, {"age"}}},
      {"MATCH (u:U) WITH u AS x WHERE x.bio IS NULL RETURN x.name", PropertyNeed{false, {"bio", "name"}, {"bio"}}},
      {"MATCH (u:U) WHERE u.bio IS NULL RETURN u", PropertyNeed{true, {}, {}}},
  };
  for (const Case& c : cases) {
    RequiredProperties required;
    collect_required_properties(push_down_predicates(lowered(c.query), {}), required);
    ASSERT_TRUE(required.contains("u")) << c.query;
    EXPECT_EQ(required["u"], c.need) << c.query;
  }
  // The scan fetches both and marks the one read only for whether it is set.
  LogicalPlan plan = push_down_predicates(lowered("MATCH (u:U) WHERE u.bio IS NULL RETURN u.name"), {});
  RequiredProperties required;
  collect_required_properties(plan, required);
  plan = push_down_properties(std::move(plan), required);
  // Points into `plan`, so it is valid only as long as that plan is neither moved nor changed. The
  // walk keeps the last scan it meets, which is enough for a query with a single MATCH.
  const NodeScan* found = nullptr;
  // A std::function rather than `auto`, since the lambda calls itself through the captured name.
  std::function<void(const LogicalPlan&)> find = [&](const LogicalPlan& p) {
    if (const NodeScan* s = p.as<NodeScan>()) found = s;
    for (const LogicalPlan* child : p.children()) find(*child);
  };
  find(plan);
  ASSERT_NE(found, nullptr);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments;
  // the one-element list below needs none.
  EXPECT_EQ(found->fetch, (std::vector<std::string>{"bio", "name"}));
  EXPECT_EQ(found->presence_only, std::vector<std::string>{"bio"});
}

// The read of a.y alone would give a the list [y]; as an end of the new relationship it must lose
// that list, and b, of which no property is read, must get none. The newline in both searched
// texts proves that nothing follows the label.
TEST(RequiredProperties, CreatedRelationshipsNeedTheirEndsWhole) {
  const std::string text = fetched("MATCH (a:Person), (b:Person) CREATE (a)-[:KNOWS {since: a.y}]->(b)");
  EXPECT_NE(text.find("NodeScan a:Person\n"), std::string::npos) << text;
  EXPECT_NE(text.find("NodeScan b:Person\n"), std::string::npos) << text;
}

// Asking for everything clears the names gathered so far, and later names are not added: a, then
// all, then b ends as {true, {}}. This keeps equal needs comparing equal whatever the order of the
// calls. Without a whole need, repeated names collapse, so y, x, y gives {x, y}.
TEST(RequiredProperties, AllStaysAllWhateverTheOrder) {
  RequiredProperties map;
  require_property(map, "n", "a");
  require_all_properties(map, "n");
  require_property(map, "n", "b");
  EXPECT_EQ(map.at("n"), (PropertyNeed{true, {}}));
  require_property(map, "m", "y");
  require_property(map, "m", "x");
  require_property(map, "m", "y");
  EXPECT_EQ(map.at("m"), (PropertyNeed{false, {"x", "y"}}));
}

// A list already on the scan can only shrink: [a, b] with a need for b and c leaves [b], and c is
// not added.
TEST(RequiredProperties, ExistingFetchListNeverGains) {
  auto with_fetch = [](std::vector<std::string> fetch) {
    NodeScan s{std::string("L"), "n", {}, std::move(fetch), {}};
    return LogicalPlan(std::move(s));
  };
  RequiredProperties needs_bc{{"n", PropertyNeed{false, {"b", "c"}}}};
  EXPECT_EQ(plan_to_text(push_down_properties(with_fetch({"a", "b"}), needs_bc)), "NodeScan n:L fetch=[b]\n");
  RequiredProperties needs_ab{{"n", PropertyNeed{false, {"b", "a"}}}};
  EXPECT_EQ(plan_to_text(push_down_properties(with_fetch({"a", "b"}), needs_ab)), "NodeScan n:L fetch=[a, b]\n");
  // Neither a need for the whole node nor a missing entry changes the existing list: it is not
  // dropped, widened or emptied.
  RequiredProperties needs_all{{"n", PropertyNeed{true, {}}}};
  EXPECT_EQ(plan_to_text(push_down_properties(with_fetch({"a"}), needs_all)), "NodeScan n:L fetch=[a]\n");
  EXPECT_EQ(plan_to_text(push_down_properties(with_fetch({"a"}), {})), "NodeScan n:L fetch=[a]\n");
}

// What the optional part of an OPTIONAL MATCH reads counts for the scans on
// both sides of it.
TEST(RequiredProperties, OptionalPartsAreWalked) {
  const std::string text =
      fetched("MATCH (a:P) OPTIONAL MATCH (a)-[:T]->(b:Q), (c:R) WHERE c.x = a.y RETURN c.z");
  // a gets id because the optional expansion starts from it, and y from the WHERE inside the
  // optional part. c gets x from that same WHERE and z from the RETURN above.
  EXPECT_NE(text.find("NodeScan a:P fetch=[id, y]"), std::string::npos) << text;
  EXPECT_NE(text.find("NodeScan c:R fetch=[x, z]"), std::string::npos) << text;
}

}  // namespace
}  // namespace zorbel::plan
