// Lowering of CREATE, MERGE, SET, REMOVE and DELETE.
#include <gtest/gtest.h>

#include "lower_test_util.h"

namespace zorbel::plan {
namespace {

using testing::lower_text;
using testing::check_cases;
using testing::plan_of;

// Pins the write half of lowering by comparing text for whole queries. check_cases parses, lowers
// and prints each query, so the expected field holds either a plan or a failure message. In a plan
// the write operator sits above the rows it works on, with Empty as the leaf when no reading
// clause comes first. The error cases pin the span along with the message, and the last test opens
// the Create operator to check its fields directly.
TEST(LowerWrite, PlanShapes) {
  // New nodes are listed before relationships, so both end names of a relationship are known when
  // it is reached; unnamed nodes get __anon0 and __anon1 for this. A node bound by MATCH adds no
  // item, which leaves Create [] for (a:Other {x: 1}). The two ON CREATE parts join into one list
  // in written order, even with ON MATCH between them.
  check_cases({
      {"CREATE (a:Person {name: 'A'})-[:KNOWS {since: 2020}]->(b:Person)",
       "Create [(a:Person {name: 'A'}), (b:Person), (a)-[:KNOWS {since: 2020}]->(b)]\n"
       "  Empty\n"},
      {"CREATE (a:P)<-[r:R]-(b:P)", "Create [(a:P), (b:P), (a)<-[r:R]-(b)]\n  Empty\n"},
      {"CREATE (:P)-[:R]->(:P) RETURN *",
       "Cypher lower error: InvalidPattern: `*` projection requires at least one named binding in "
       "scope at [30..31)"},
      {"CREATE (:P)-[:R]->(:P)",
       "Create [(__anon0:P), (__anon1:P), (__anon0)-[:R]->(__anon1)]\n  Empty\n"},
      {"MATCH (a:P) CREATE (a)-[:R]->(b:Q)",
       "Create [(b:Q), (a)-[:R]->(b)]\n  NodeScan a:P\n"},
      {"MATCH (a:P) CREATE (a:Other {x: 1})", "Create []\n  NodeScan a:P\n"},
      {"CREATE (n:P $props)", "Create [(n:P $props)]\n  Empty\n"},
      {"CREATE (n:P {x: m.y, x: 2})", "Create [(n:P {x: m.y, x: 2})]\n  Empty\n"},
      {"CREATE (a:P), (b:P)-[:R]->(a)",
       "Create [(a:P), (b:P), (b)-[:R]->(a)]\n  Empty\n"},
      {"MATCH (n) SET n.x = 1, n += {y: 2}, n = {z: 3}, n:Tag",
       "Set [n.x = 1, n += {y: 2}, n = {z: 3}, n:Tag]\n  NodeScan n\n"},
      {"MATCH (n) REMOVE n.x, n:Tag:Other", "Remove [n.x, n:Tag:Other]\n  NodeScan n\n"},
      {"MERGE (n:P {k: 1}) ON CREATE SET n.created = 1 ON MATCH SET n.seen = 1 ON CREATE SET "
       "n.c2 = 2",
       "Merge [(n:P {k: 1})] on-match=[n.seen = 1] on-create=[n.created = 1, n.c2 = 2]\n"
       "  Empty\n"},
      {"MATCH (a:P) MERGE (a)-[:R]->(b:Q)",
       "Merge [(b:Q), (a)-[:R]->(b)] on-match=[] on-create=[]\n  NodeScan a:P\n"},
      {"MERGE (n:P) RETURN n", "Project [n AS n]\n  Merge [(n:P)] on-match=[] on-create=[]\n    Empty\n"},
      {"MATCH (a), (b) DELETE a, b",
       "Delete [a, b]\n  CrossProduct\n    NodeScan a\n    NodeScan b\n"},
  });
}

TEST(LowerWrite, Errors) {
  // Spans are half-open offsets into the query: in CREATE (n) the node starts at 7 and ends before
  // 10. Pattern faults cover the whole node or relationship, while scope faults cover just the
  // name, such as the second r at [34..35).
  check_cases({
      {"CREATE (n)",
       "Cypher lower error: InvalidPattern: CREATE node must carry exactly one label at [7..10)"},
      {"CREATE (n:A:B)",
       "Cypher lower error: InvalidPattern: CREATE node must carry exactly one label (multi-label "
       "CREATE is RFC-004 out-of-scope) at [7..14)"},
      {"CREATE (a:P)-[:R|S]->(b:P)",
       "Cypher lower error: InvalidPattern: CREATE relationship must have exactly one type at "
       "[12..21)"},
      {"CREATE (a:P)-->(b:P)",
       "Cypher lower error: InvalidPattern: CREATE relationship must have exactly one type at "
       "[12..15)"},
      {"CREATE (a:P)-[:R]-(b:P)",
       "Cypher lower error: InvalidPattern: CREATE relationship must be directed (use `->` or "
       "`<-`) at [12..18)"},
      {"CREATE (a:P)-[:R*1..2]->(b:P)",
       "Cypher lower error: InvalidPattern: CREATE does not accept variable-length patterns at "
       "[12..24)"},
      // Several faults: type first, then direction, then variable length.
      {"CREATE (a:P)-[*1..2]-(b:P)",
       "Cypher lower error: InvalidPattern: CREATE relationship must have exactly one type at "
       "[12..21)"},
      {"CREATE (a:P)-[r:R]->(b:P), (c:P)-[r:R]->(d:P)",
       "Cypher lower error: DoubleBinding: binding `r` is already in scope at [34..35)"},
      {"MATCH (n) SET m.x = 1",
       "Cypher lower error: BindingNotFound: binding `m` is not in scope at [14..15)"},
      {"MATCH (n) SET n.x = m.y",
       "Cypher lower error: BindingNotFound: binding `m` is not in scope at [20..21)"},
      {"MATCH (n) SET m += {}",
       "Cypher lower error: BindingNotFound: binding `m` is not in scope at [14..15)"},
      {"MATCH (n) SET m:L",
       "Cypher lower error: BindingNotFound: binding `m` is not in scope at [14..15)"},
      {"MATCH (n) REMOVE m.x",
       "Cypher lower error: BindingNotFound: binding `m` is not in scope at [17..18)"},
      {"MATCH (n) REMOVE m:L",
       "Cypher lower error: BindingNotFound: binding `m` is not in scope at [17..18)"},
      {"MERGE (n:P) ON MATCH SET m.x = 1",
       "Cypher lower error: BindingNotFound: binding `m` is not in scope at [25..26)"},
  });
}

TEST(LowerWrite, CreateItemsHoldTheirFields) {
  auto plan = lower_text("CREATE (a:P {x: 1})-[r:R $p]->(b:Q)");
  ASSERT_TRUE(plan.ok());
  // The pointer refers into plan, so plan must outlive it, and it has to be checked for null
  // before items is read.
  const Create* create = plan->as<Create>();
  ASSERT_NE(create, nullptr);
  ASSERT_EQ(create->items.size(), 3u);
  // Items 0 and 1 are the nodes a and b, which puts the relationship at index 2. std::get throws
  // if that item holds another alternative.
  const auto& rel = std::get<CreateRelationship>(create->items[2]);
  EXPECT_EQ(rel.variable, std::optional<std::string>("r"));
  EXPECT_EQ(rel.edge_type, "R");
  EXPECT_EQ(rel.left, "a");
  EXPECT_EQ(rel.right, "b");
  EXPECT_EQ(rel.direction, RelDirection::Outgoing);
  EXPECT_TRUE(rel.properties.empty());
  ASSERT_TRUE(rel.spread.has_value());
  // The span covers $p: the dollar sign is at 25 and the closing bracket at 27.
  EXPECT_EQ(*rel.spread, Expr::parameter("p", Span{25, 27}));
}

}  // namespace
}  // namespace zorbel::plan
