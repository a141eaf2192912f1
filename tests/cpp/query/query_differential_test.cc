// The standing guard of the query engine: every query of a table runs over a
// few generated graphs in every variant (optimiser on and off, and any
// further executor switch added to `variants()`) on the memtable, after a
// flush and after reopening; every run must give the rows of the first one,
// as a multiset, or in order where the query orders its rows completely.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/profile.h"
#include "query_graph_fixture.h"

namespace zorbel::query_testing {
namespace {

// The variants every query runs in. A new executor or switch adds its
// variants here (and its field in Variant).
std::vector<Variant> variants() {
  return {Variant{false},
          Variant{true},
          Variant{true, true},
          Variant{true, true, true},
          Variant{true, false, false, true},
          Variant{false, false, false, false, true},
          Variant{true, false, false, false, true}};
}

struct Case {
  const char* query;
  bool ordered = false;  // the query orders its rows completely
};

// Names are unique per node, so ordering by them is total.
const Case kCases[] = {
    {"MATCH (a:A) RETURN a.name AS n"},
    {"MATCH (a:Person) RETURN a.x AS x, a._id AS id, a.y AS y, a.nothing AS none"},
    {"MATCH (n) RETURN n"},
    {"MATCH (a:A)-[r:R]->(b) RETURN a.name AS a, b.name AS b, r"},
    {"MATCH (a)-[r:T]-(b) RETURN a.name AS a, b.name AS b, r"},
    {"MATCH (a:A)-[:R]->(b:B)<-[:S]-(c) RETURN a.name AS a, b.name AS b, c.name AS c"},
    {"MATCH (a)-[:R]->(b)-[:R]->(a:Person) RETURN a.name AS a"},
    {"MATCH (a)-[:R]->(b)-[:T]->(a) RETURN a, b"},
    {"MATCH (a:A), (b:B) WHERE a.x = b.x RETURN a.name AS a, b.name AS b"},
    {"MATCH (a:A), (b:B) WHERE a.x = b.x AND a.name < b.name RETURN a.name AS a, b.name AS b"},
    {"MATCH (a:A), (b:Person) WHERE a.x = b.y RETURN a.name AS a, b.name AS b"},
    {"MATCH (a:A {x: 1}) RETURN a.name AS a"},
    {"MATCH (a {x: 2.0}) RETURN a.name AS a"},
    {"MATCH (a:B) WHERE a.x = 2 ^ 0 RETURN a.name AS a"},
    {"MATCH (a:A {_id: '10000000-0000-0000-0000-000000000000'}) RETURN a.name AS a, a.x AS x"},
    {"MATCH (a:B {_id: '10000000-0000-0000-0000-000000000001', x: 1.0}) RETURN a.name AS a"},
    {"MATCH (a:Person) WHERE a.y > 0 AND a.x <> 2 RETURN a.name AS a, a.y AS y"},
    {"MATCH (a:A) OPTIONAL MATCH (a)-[:T]->(b:B) RETURN a.name AS a, b.name AS b"},
    {"MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b)-[:R]->(c) RETURN a.name AS a, c.name AS c"},
    {"MATCH (a) OPTIONAL MATCH (a)-[r:S]->(b) WHERE b.x = 1 RETURN a.name AS a, b.name AS b, r"},
    {"MATCH (a:A) WHERE EXISTS((a)-[:R]->()) RETURN a.name AS a"},
    {"MATCH (a:A) WHERE NOT EXISTS((a)-[:S]->(:B)) RETURN a.name AS a"},
    {"MATCH (x)-[:T]->(a:Person) WHERE EXISTS((a)-[:R]->(:A)) RETURN x.name AS x, a.name AS a"},
    {"MATCH (z) MATCH (a:A) WHERE NOT EXISTS((a)-[:R]->(z:Person)) AND EXISTS((z)-[:R]->()) "
     "RETURN z.name AS z, a.name AS a"},
    {"MATCH (a)-[:R]->(b) WHERE NOT (b)-[:R]->(a) RETURN a.name AS a, b.name AS b"},
    {"MATCH (a:A)-[k:R|T]->(b) WHERE (b)-[:S]->(:B) AND NOT (b)-[:T]-(a) RETURN a.name AS a, b.name AS b, k"},
    {"MATCH (a:Person) WHERE exists((a)-[:R]->(:A)) AND NOT exists((a)<-[:S]-(:B)) RETURN a.name AS a"},
    {"MATCH (a:A) RETURN a.name AS a, [(a)-[:R]->(b) | b.name] AS names"},
    // Pattern predicates in the WHERE of a WITH.
    {"MATCH (a)-[:R]->(b) WITH a, b WHERE exists((b)-[:S]->()) RETURN a.name AS a, b.name AS b"},
    {"MATCH (a:A)-[:R|T]->(b) WITH a, count(*) AS c WHERE NOT exists((a)<-[:S]-(:B)) AND c > 0 "
     "RETURN a.name AS a, c"},
    {"MATCH (a) WITH a.name AS n, a WHERE n <> 'n3' AND (a)-[:T]->() AND NOT (a)-[:R]->(a) RETURN n"},
    // Edges between two bound ends whose properties nothing reads, both
    // ways, over several types, self-loops.
    {"MATCH (a:A), (b:B) MATCH (a)-[:R|S|T]-(b) RETURN a.name AS a, b.name AS b"},
    {"MATCH (a) MATCH (a)-[:R|S]-(a) RETURN a.name AS a"},
    {"MATCH (a:Person), (b) MATCH (a)<-[:S]-(b) RETURN a.name AS a, b.name AS b"},
    {"MATCH (a)-[:R]->(b) RETURN a.name AS a, count(*) AS c, min(b.name) AS lo, max(b.x) AS hi"},
    {"MATCH (a)-[:R|T]->(b) RETURN b.x AS x, count(DISTINCT a) AS c, sum(a.y) AS s"},
    {"MATCH (a) RETURN count(*) AS c, avg(a.y) AS m, count(a.x) AS k"},
    {"MATCH ()-[r:R]->() RETURN count(r) AS c"},
    {"MATCH ()-[r:R]->() RETURN sum(r.w) AS s, min(r.w) AS lo, max(r.w) AS hi, avg(r.w) AS a, count(r.w) AS c"},
    {"MATCH (a)-[r:R|S]->(b) RETURN a.name AS a, sum(r.w) AS s, max(r.w) AS m, count(r.w) AS c"},
    {"MATCH (a)<-[r:R|S]-(b) RETURN count(r) AS c, count(*) AS d"},
    {"MATCH (a)-[:S]->(b) RETURN count(*) AS c"},
    // Aggregates over every edge of a type that read only its properties.
    {"MATCH ()-[r:R]->() WHERE r.w > 1 RETURN sum(r.w) AS s, count(*) AS c, count(r) AS d"},
    {"MATCH ()<-[r:S]-() RETURN r.w AS w, count(*) AS c, sum(r.w) AS s"},
    {"MATCH (a)-[r:T]->(b) RETURN count(r.w) AS k, min(r.w) AS lo, max(r.w) AS hi, collect(r.w) AS l"},
    {"MATCH ()-[r:R]->() RETURN avg(r.w * 0.1) AS a, sum(CASE WHEN r.w IS NULL THEN 1.5 ELSE r.w / 3.0 END) AS f"},
    {"MATCH ()-[r:R]->() WHERE r.nothing IS NULL RETURN sum(r.nothing) AS s, count(DISTINCT r.w) AS d"},
    {"MATCH (a)<-[:R]-(b) RETURN count(*) AS c"},
    {"MATCH (a)-[r:R]->(b) RETURN count(DISTINCT r) AS c"},
    {"MATCH ()<-[r:R|S]-() RETURN count(DISTINCT r) AS c"},
    {"MATCH ()-[:R|S|R]->() RETURN count(*) AS c"},
    {"MATCH (a)-[r:R|T]->(b) RETURN count(a) AS c"},
    {"MATCH (a)-[:T]->(b) RETURN count(*) AS c"},
    {"MATCH (a:A)-[:R]->(b:B) RETURN count(b) AS c, count(*) AS d"},
    {"MATCH (a:Person)<-[:R|S]-(b) RETURN count(b) AS c"},
    {"MATCH (a {name: 'n1'})-[:T]-(b:A) RETURN count(*) AS c"},
    {"MATCH (a) RETURN a.name AS n ORDER BY n SKIP 2 LIMIT 3", true},
    {"MATCH (a)-[:R]->(b) RETURN a.name AS a, b.name AS b ORDER BY b DESC, a LIMIT 4", true},
    {"MATCH (a:A)-[:R]->(b) WITH b, count(*) AS c RETURN b.name AS b, c ORDER BY c DESC, b LIMIT 3", true},
    {"MATCH (a) WITH a ORDER BY a.name LIMIT 4 MATCH (a)-[:R]->(b) RETURN a.name AS a, b.name AS b"},
    {"MATCH (a)-[:R|T]->(b) RETURN DISTINCT b.name AS b"},
    {"MATCH (a)-[:R]->(b) RETURN DISTINCT b.x AS x"},
    // DISTINCT over 1 and 1.0, texts, Null, lists, maps, nodes, NaN.
    {"MATCH (a)-[:R|S]->(b) RETURN DISTINCT a.x AS x, b"},
    {"MATCH (a)-[:R|S]->(b) WITH DISTINCT a, b RETURN count(*) AS c"},
    {"MATCH (a)-[:R|S]->(b) WITH DISTINCT a, b RETURN a, b"},
    // Variables passed on, read or returned whole later, under other names.
    {"MATCH (a)-[:R|S]->(b) WITH DISTINCT a, b WITH a AS x, b RETURN x.name AS x, b"},
    {"MATCH (a)-[:R|S]->(b) WITH DISTINCT a AS x, b AS y WITH x, y ORDER BY x.name, y.name LIMIT 3 RETURN x, y.y AS y"},
    {"MATCH (a)-[r:R|S]->(b) WITH DISTINCT r RETURN count(*) AS c"},
    {"MATCH (a)-[r:R|S]->(b) WITH r, b WITH DISTINCT r AS e, b RETURN e, b.name AS b"},
    {"MATCH (a:A)-[:R]->(b) WITH a WITH a, count(*) AS c RETURN a.name AS a, c"},
    {"MATCH (a)-[:R|T]->(b) RETURN count(DISTINCT [a._id, b._id]) AS p, count(DISTINCT [a, b.x]) AS q, "
     "count(DISTINCT [b._id, a.y, null]) AS r"},
    {"MATCH (a)-[:R|T]->(b) RETURN DISTINCT [a.x, b.x] AS l, {y: b.y} AS m"},
    {"MATCH (a)-[:R|T]->(b) RETURN DISTINCT CASE WHEN a.y > 0 THEN a.x ELSE b.name END AS v, a.x / 0.0 AS nan"},
    {"MATCH (a)-[:R|S]->(b) RETURN DISTINCT CASE WHEN a.y > 0 THEN a ELSE b END AS n"},
    {"MATCH (a) OPTIONAL MATCH (a)-[r:S]->(b) RETURN DISTINCT b.x AS x, b, r"},
    {"MATCH (a)-[:R|S]->(b) RETURN count(DISTINCT b.x) AS x, count(DISTINCT [a.x, b.y]) AS p, "
     "count(DISTINCT {x: b.x}) AS m, count(DISTINCT b) AS n, count(DISTINCT a.x / 0.0) AS nan, count(*) AS c"},
    {"MATCH (a)-[:R|S]->(b) RETURN count(DISTINCT CASE WHEN a.y > 0 THEN a ELSE b END) AS n, min(b.name) AS m"},
    {"MATCH (a:A)-[:R|S]->(b) RETURN a.y AS y, count(DISTINCT b.x) AS c, count(DISTINCT b) AS n"},
    {"MATCH (a)-[:R|T]->(b) RETURN a.x AS x, b.y AS y, count(DISTINCT b.name) AS n, count(DISTINCT a.y) AS d"},
    // One text key, and distinct texts of which some begin others.
    {"MATCH (a)-[:R|S|T]->(b) RETURN b.name AS k, count(DISTINCT a.name + b.name) AS n, "
     "count(DISTINCT toUpper(a.name)) AS f, count(*) AS c"},
    // DISTINCT aggregates of the start of an expansion alone, beside
    // counts of its rows: repeats, Nulls, no rows at all.
    {"MATCH (a)-[:R|S]->(b) RETURN count(DISTINCT a.name) AS n, count(DISTINCT a.x) AS x, count(*) AS c"},
    {"MATCH (a)-[:R]->(b) RETURN a.y AS y, count(DISTINCT a.x) AS d, collect(DISTINCT a.name) AS l, "
     "sum(DISTINCT a.x) AS s, avg(DISTINCT a.y) AS v, count(*) AS c"},
    {"MATCH (a)-[k:R|T]->(b) RETURN count(DISTINCT a) AS n, collect(DISTINCT a.x) AS l, count(k) AS c"},
    {"MATCH (a:A), (b:B) MATCH (a)-[:R|S|T]-(b) RETURN a.x AS x, count(DISTINCT b.name) AS n, count(DISTINCT a.y) AS y"},
    {"MATCH (a:A)-[:R]->(b:Nothing) RETURN count(DISTINCT a.name) AS n, sum(DISTINCT a.y) AS s, "
     "collect(DISTINCT a.x) AS l, count(*) AS c"},
    {"MATCH (a)-[:R|S]->(b) RETURN count(DISTINCT b.x + 1) AS c"},
    // Distinct ends of chains, counted over frontiers of nodes.
    {"MATCH (a:A)-[:R]->(b)-[:S]->(c:B) RETURN count(DISTINCT c) AS n"},
    {"MATCH (a)-[:R|T]->(b) RETURN count(DISTINCT b) AS n, count(DISTINCT b) AS m"},
    {"MATCH (a:A)-[:R]->(b)-[:R]->(c) WHERE a.x = 1 RETURN count(DISTINCT c) AS n"},
    {"MATCH (a:Person)-[:R]->(b:A)-[:R]->(c) WHERE a.y > 0 AND b.x >= 1 RETURN count(DISTINCT c) AS n"},
    {"MATCH (a)-[:R]->(b)<-[:S]-(c:Person) RETURN count(DISTINCT c) AS n"},
    {"MATCH (a:A)-[:T]-(b)-[:S]-(c)-[:R]->(d) RETURN count(DISTINCT d) AS n"},
    {"MATCH (a)-[:R]->(b) RETURN count(DISTINCT b) AS n, count(*) AS c"},
    {"MATCH (a:A {_id: '10000000-0000-0000-0000-000000000000'})-[:R|S]->(b)-[:R|S]->(c) RETURN count(DISTINCT c) AS n"},
    {"MATCH (a)-[:T]->(b) RETURN DISTINCT a.x AS v UNION MATCH (c:B) RETURN c.y AS v"},
    {"MATCH (a:A) RETURN a.name AS n UNION MATCH (b:B) RETURN b.name AS n"},
    {"MATCH (a:A) RETURN a.x AS v UNION ALL MATCH (b:B) RETURN b.x AS v"},
    {"MATCH (a:A) RETURN a.x AS v UNION MATCH (b:Person) RETURN b.x AS v"},
    {"MATCH (a:A)-[:R*1..3]->(b) RETURN a.name AS a, b.name AS b"},
    {"MATCH (a:A)-[:R*0..2]->(b:A) RETURN a.name AS a, b.name AS b"},
    // A step of length zero ends at its start, which must carry the end's
    // label and properties: rows and counts.
    {"MATCH (a:A)-[:T*0..1]->(b:B) RETURN a.name AS a, b.name AS b"},
    {"MATCH (a:A)-[:S*0..2]-(b:B) RETURN a.name AS a, b AS b"},
    {"MATCH (a:A)-[:R*0..0]->(b:B) RETURN count(*) AS c"},
    {"MATCH (a:B)-[:S*0..1]->(b:B) RETURN count(*) AS c, count(b) AS d"},
    {"MATCH (a)-[:R*0..1]->(b:Person) RETURN count(*) AS c"},
    {"MATCH (a)-[:T]->(c:Person)-[:R*0..2]->(b:Person) RETURN count(*) AS c"},
    {"MATCH (a)-[:T]->(c:A)-[:R*0..2]->(b:B) RETURN count(*) AS c"},
    {"MATCH (a)-[:T]->(c)-[:R*0..1]->(b:B) RETURN c.name AS c, b AS b"},
    {"MATCH (a)-[:T]->(c)-[:R*0..1]->(b) RETURN b.name AS b, b.y AS y"},
    {"MATCH (a)-[:S]->(c)-[:R*0..1]->(b:Person)-[:T*0..1]->(d {x: 1}) RETURN count(*) AS n"},
    {"MATCH (a:A)-[:S*0..2]->(b {x: 1}) RETURN a.name AS a, b.name AS b"},
    {"MATCH (a:A)-[:R*0..1]->(b:A {x: 1}) RETURN count(*) AS c"},
    {"MATCH (a:B)-[:T*0..1]->(b:B) WHERE b.y > 0 RETURN a.name AS a, b.y AS y"},
    {"MATCH (a:A) WHERE EXISTS((a)-[:S*0..1]->(:B)) RETURN a.name AS a"},
    {"MATCH (a:A) RETURN a.name AS a, [(a)-[:T*0..1]->(b:Person) | b.name] AS names"},
    {"MATCH (a:A)-[r:T*2..3]-(b:B) RETURN a.name AS a, b.name AS b, r"},
    {"MATCH (a:A), (q:B) MATCH (a)-[:T*1..6]->(q) RETURN a.name AS a, q.name AS q"},
    {"MATCH (a:A), (b:B) MATCH p = shortestPath((a)-[:R*..4]->(b)) RETURN p"},
    {"MATCH (a:A), (b:B) MATCH p = shortestPath((a)-[:S*..5]-(b)) WHERE a.x = 1 RETURN p"},
    {"MATCH (b:B) MATCH p = shortestPath((a:A)-[:R*..4]->(b)) RETURN p"},
    {"MATCH (a:A), (b:B) MATCH p = shortestPath((a)-[:R|S|T*..5]-(b)) WHERE a.name = 'n0' RETURN p"},
    {"MATCH (a:A), (b:B) MATCH p = allShortestPaths((a)-[:R|T*..4]-(b)) RETURN a.name AS a, b.name AS b, "
     "length(p) AS n"},
    {"MATCH (a:A), (b:A) MATCH p = shortestPath((a)-[:T*2..4]->(b)) RETURN a.name AS a, b.name AS b, "
     "length(p) AS n"},
    {"MATCH p = (a:A)-[r:R]->(b) RETURN p"},
    {"MATCH (a)-[r:R]->(b) RETURN a.name AS a, b.name AS b, r.w AS w"},
    {"MATCH (a:A)-[r:R|T]-(b) WHERE r.w > 0 RETURN a.name AS a, b.name AS b, r.w AS w"},
    {"MATCH (a)-[r:S]->(b) RETURN r.w AS w, count(*) AS c"},
    {"MATCH (a)-[r:R]->(b)-[s:R]->(c) WHERE r.w = s.w RETURN a.name AS a, c.name AS c, r.w + s.w AS w"},
    {"MATCH (a:A)-[r:T {w: 2}]->(b) RETURN a.name AS a, b.name AS b, r"},
    {"MATCH (a)-[r:R]->(b)-[:S]->(c), (a)-[:T]->(c) RETURN a.name AS a, b.name AS b, c.name AS c, r.w AS w"},
    {"MATCH (a:A)-[:R]->(b)-[:S]->(c)-[:T]->(a) RETURN a.name AS a, b.name AS b, c.name AS c"},
    {"MATCH (a:A)-[:R]->(b:B)-[:S]->(c:Person)-[:T]->(a) RETURN a.name AS a, b.name AS b, c.name AS c"},
    {"MATCH (a:Person)-[:R]->(b:A)-[:R]->(a) RETURN a.name AS a, b.name AS b"},
    {"MATCH (a:A)-[:R]->(b:A)-[:R]->(a) RETURN a.name AS a, b.name AS b"},
    {"MATCH (a:A)-[:R]->(b)-[:R]->(c:A), (a)-[:R]->(c) RETURN a, c.name AS c"},
    {"MATCH (a:A)-[:R]->(b)-[:S]->(c), (c)-[:R]->(a) WHERE c.y > 1 RETURN b, count(*) AS n"},
    {"MATCH (a:B)-[:R]->(b:A)-[:T]->(c:B), (c)-[:S]->(a) RETURN a.name AS a, count(*) AS n"},
    {"MATCH (a:A)-[:R|T]->(b:B)-[:S]-(c), (c)-[:R]->(a) RETURN a.name AS a, count(*) AS n"},
    {"MATCH (a)-[r]->(b) RETURN a.name AS a, b.name AS b, type(r) AS t, r.w AS w ORDER BY a, b, t, w", true},
    {"MATCH (a)-[:R]->(b)-[:S]->(c) RETURN count(*) AS n"},
    {"MATCH (a)-[:R]->(b)-[:R]->(c), (a)-[:R]->(c) RETURN count(*) AS n"},
    {"MATCH (a)-[:R|T]->(b)-[:S]-(c), (a)-[:T]->(c) RETURN count(*) AS n"},
    {"MATCH (a)-[:R]->(b)-[:R]->(c)-[:R]->(a) RETURN count(*) AS n, count(b.y) AS k"},
    {"MATCH (a)-[:R]->(b)-[:T]->(c) WITH a, count(*) AS paths, sum(c.y) AS ys RETURN a.name AS a, paths, ys"},
    // Grouped counts of a second hop whose sources many first-hop rows
    // share, the destinations partly of another label.
    {"MATCH (a)<-[:R]-(b)<-[:S]-(c:Person) RETURN a.name AS a, count(*) AS n"},
    {"MATCH (a:A)-[:R|T]->(b)-[:R]->(c:B) RETURN a.name AS a, count(*) AS n, count(c) AS k"},
    {"MATCH (a)-[:R]->(b)-[:T]->(c) RETURN a.x AS x, count(c.x) AS k, sum(c.x) AS s"},
    {"MATCH (a:A)-[r:S]-(b)<-[:R]-(c:B) RETURN a.name AS a, count(*) AS n, sum(a.y) AS s, count(c.y) AS k"},
    {"MATCH (a)-[:T]->(b) WITH a, b MATCH (b)-[:S]->(c) RETURN count(*) AS n, sum(1) AS one, sum(b.y) AS s"},
    {"MATCH (a)-[:R]->(b) WITH a, count(*) AS n WITH a, n, n AS m RETURN a.name AS a, n, m, count(a) AS k"},
    // Nodes grouped on and dropped, renamed, or handed out whole later.
    {"MATCH (a:A)-[:R]->(b) WITH a, count(b) AS n WHERE n > 1 RETURN count(*) AS c"},
    {"MATCH (a)<-[:R]-(b) WITH a, count(b) AS d RETURN max(d) AS m, avg(d) AS v"},
    {"MATCH (a:B)<-[:R]-(b:A) WITH a, count(b) AS d RETURN max(d) AS m, avg(d) AS v, count(*) AS c"},
    {"MATCH (a)-[:R]->(b) WITH a, collect(b.y) AS ys UNWIND ys AS y RETURN count(*) AS c, sum(y) AS s"},
    {"MATCH (a)-[:R]->(b) WITH a AS x, count(*) AS n WHERE n > 1 RETURN x.name AS name, x.y AS y, n"},
    {"MATCH (a)-[k:R]->(b) WITH k, count(*) AS n RETURN k.w AS w, n"},
    {"MATCH (a)-[:R]->(b) WITH a, count(*) AS n RETURN a, n"},
    {"MATCH (a)-[:R]->(b) RETURN a, count(*) AS n"},
    {"MATCH (a:A)-[:R]->(b) WITH a, count(*) AS n ORDER BY n DESC, a.name LIMIT 3 RETURN a, n"},
    {"UNWIND [1, 1.0, 2, 'x', null] AS v RETURN DISTINCT v"},
    {"UNWIND [9223372036854775807, 1, -1] AS v RETURN sum(v) AS s, avg(v) AS m"},
    {"UNWIND [1, 9223372036854775807, 0.5] AS v RETURN sum(v) AS s"},
    {"UNWIND [[1, 'a'], [1.0, 'a'], [1, 'a']] AS v RETURN v[0] AS x, count(*) AS c"},
    {"MATCH (a:A) UNWIND [a.x, a.y] AS v MATCH (b:B) WHERE b.x = v RETURN a.name AS a, b.name AS b"},
    // UNWIND and UNION over expanded rows, semi-joins with a filter across
    // both sides.
    {"MATCH (a:A)-[:R]->(b) UNWIND [b.y, a.y, null] AS v RETURN a.name AS a, b.name AS b, v"},
    {"MATCH (a:A)-[:R]->(b) RETURN b.name AS n UNION ALL MATCH (c:B)-[:S]->(d) RETURN d.name AS n"},
    {"MATCH (a)-[:R]->(b) WHERE NOT (b)-[:S]->(a) AND b.y > a.y RETURN a.name AS a, b.name AS b"},
    // Closed pairs and cycles, counted and bound, with and without labels.
    {"MATCH (a)-[:R]->(b)-[:R]->(a) RETURN count(*) AS n"},
    {"MATCH (a)-[:R]->(b)-[:T]->(a) RETURN count(*) AS n, count(b) AS k"},
    {"MATCH (a)<-[:S]-(b)<-[:R|S]-(a) RETURN count(*) AS n"},
    {"MATCH (a)-[r:R]->(b)-[s:R]->(a) RETURN a.name AS a, b.name AS b, r, s"},
    {"MATCH (a:A)-[:R]->(b)-[:R]->(a) RETURN a.name AS a, b.name AS b"},
    {"MATCH (a:Person)-[:R]->(b)-[:S]->(c)-[:T]->(a) RETURN count(*) AS n"},
    {"MATCH (a)-[:R]->(b)-[:R]->(c)-[:R]->(a) RETURN a.name AS a, b.name AS b, c.name AS c"},
    // Lookups by lists of ids: duplicates, nulls, other kinds, texts that
    // are no stored id's text (upper case, not an id), a deleted and a
    // missing node, a node under two labels.
    {"MATCH (n) WHERE n._id IN ['10000000-0000-0000-0000-000000000001', null, 3, "
     "'10000000-0000-0000-0000-000000000001', '10000000-0000-0000-0000-000000000002', "
     "'10000000-0000-0000-0000-00000000000A', '10000000-0000-0000-0000-00000000000a', 'x', "
     "'10000000-0000-0000-0000-000000000005', '10000000-0000-0000-0000-0000000000ff'] "
     "RETURN n.name AS n, labels(n) AS l"},
    {"MATCH (n:A) WHERE n._id IN ['10000000-0000-0000-0000-000000000001', '10000000-0000-0000-0000-000000000003', "
     "'10000000-0000-0000-0000-000000000006'] AND n.x >= 1 RETURN n.name AS n, n.x AS x"},
    {"MATCH (n) WHERE n._id = '10000000-0000-0000-0000-000000000001' RETURN n"},
    {"MATCH (n:B) WHERE '10000000-0000-0000-0000-000000000004' = n._id OR n.x = 1 RETURN n.name AS n"},
    {"MATCH (n) WHERE n._id IN null RETURN count(*) AS c"},
    {"MATCH (n:Person) WHERE n._id IN '10000000-0000-0000-0000-000000000002' RETURN count(*) AS c"},
    {"MATCH (n) WHERE n._id IN [] RETURN count(*) AS c"},
    {"MATCH (m:A) MATCH (n) WHERE n._id IN ['10000000-0000-0000-0000-000000000004', "
     "'10000000-0000-0000-0000-000000000001'] RETURN m.name AS m, n.name AS n"},
    {"MATCH (n) WHERE n._id IN ['10000000-0000-0000-0000-000000000003'] MATCH (n)-[:R|S]->(b) "
     "RETURN n.name AS n, b.name AS b"},
    {"MATCH (a:A)-[:R]->(b) WITH a, [b._id, 'x'] AS ids MATCH (c) WHERE c._id IN ids RETURN a.name AS a, c.name AS c"},
    // Edges to destinations given by id: one node per row instead of every
    // neighbour, the id missing, null, of another kind or a deleted node's.
    {"UNWIND [{a: '10000000-0000-0000-0000-000000000000', b: '10000000-0000-0000-0000-000000000003'}, "
     "{a: '10000000-0000-0000-0000-000000000001', b: null}, {a: '10000000-0000-0000-0000-000000000003', b: 7}, "
     "{a: '10000000-0000-0000-0000-000000000004', b: '10000000-0000-0000-0000-000000000002'}, "
     "{a: '10000000-0000-0000-0000-000000000000', b: '10000000-0000-0000-0000-000000000003'}, "
     "{a: '10000000-0000-0000-0000-000000000006', b: '10000000-0000-0000-0000-000000000001'}, "
     "{a: '10000000-0000-0000-0000-000000000006'}] AS p "
     "MATCH (a:A {_id: p.a})-[k:R|S|T]->(b:B {_id: p.b}) RETURN a.name AS a, b.name AS b, k"},
    {"UNWIND ['10000000-0000-0000-0000-000000000001', '10000000-0000-0000-0000-000000000004', "
     "'10000000-0000-0000-0000-000000000007'] AS i MATCH (a:B {_id: i})-[:R|T]-(b:Person) "
     "WHERE b._id = '10000000-0000-0000-0000-000000000005' AND a.x <> 9 RETURN a.name AS a, b.name AS b"},
    {"MATCH (a)-[k:R]->(b:A) WHERE b._id = a.name OR b._id = '10000000-0000-0000-0000-000000000000' "
     "RETURN count(*) AS c"},
    {"MATCH (a:Person)-[k:S]->(b:Person {_id: '10000000-0000-0000-0000-000000000002'}) RETURN count(*) AS c"},
    // Chains whose later node is given by id run backwards from it: the
    // scanned end unlabelled, labelled or with a predicate, the node at the
    // end or in the middle, either direction, several ids, a node stored
    // under two labels, a deleted node, ids of other kinds.
    {"MATCH (a)-[:R|S]->(h:B {_id: '10000000-0000-0000-0000-000000000001'}) RETURN count(a) AS c"},
    {"MATCH (a)-[k:R|T]->(h:A {_id: '10000000-0000-0000-0000-000000000001'}) RETURN a.name AS a, k"},
    {"MATCH (a:A)-[:T]-(h:A {_id: '10000000-0000-0000-0000-000000000003'}) RETURN a.name AS a, h.name AS h"},
    {"MATCH (a:Person)<-[k:S]-(h:Person {_id: '10000000-0000-0000-0000-000000000002'}) RETURN count(*) AS c"},
    {"MATCH (a)-[:R]->(b:Person)-[:R|S]->(h:B {_id: '10000000-0000-0000-0000-000000000004'}) "
     "RETURN a.name AS a, b.name AS b"},
    {"MATCH (a)-[:R|S|T]->(m:A {_id: '10000000-0000-0000-0000-000000000000'})-[:S|T]->(c) "
     "WHERE a.x <> c.x RETURN a.name AS a, c.name AS c"},
    // Counted walks whose unlabelled ends count once per label holding them.
    {"MATCH (a)-[:R]->(b:Person)-[:R|S]->(h:B {_id: '10000000-0000-0000-0000-000000000004'}) "
     "RETURN count(*) AS c"},
    {"MATCH (a)-[:R|S]->(b)-[:R|S|T]->(h:A {_id: '10000000-0000-0000-0000-000000000001'}) "
     "RETURN count(*) AS c, count(a) AS d"},
    {"MATCH (a)-[:R|S|T]-(h:Person {_id: '10000000-0000-0000-0000-000000000005'}) RETURN count(*) AS c"},
    {"MATCH (a)-[k:R|S]->(h:B) WHERE h._id = '10000000-0000-0000-0000-000000000007' AND a.x <> 9 "
     "RETURN a.name AS a, k"},
    {"MATCH (a:A)-[:R|S|T]->(h:Person) WHERE a.y > 0 AND h._id IN ['10000000-0000-0000-0000-000000000005', "
     "'10000000-0000-0000-0000-000000000002', '10000000-0000-0000-0000-000000000005', null, 3, 'x'] "
     "RETURN a.name AS a, h.name AS h"},
    {"UNWIND ['10000000-0000-0000-0000-000000000001', '10000000-0000-0000-0000-000000000004', null, 7] AS i "
     "MATCH (a)-[:R|T]->(h:B {_id: i}) RETURN i, a.name AS a"},
    {"MATCH (x:B) OPTIONAL MATCH (y)-[:R|S]->(h:A {_id: '10000000-0000-0000-0000-000000000003'}) "
     "RETURN x.name AS x, y.name AS y"},
    {"MATCH (x:B) WHERE x.x = 1 MATCH (y)-[:T]->(h:Person {_id: '10000000-0000-0000-0000-000000000005'})"
     "<-[:R|S|T]-(x) RETURN x.name AS x, y.name AS y"},
    // Variable-length walks into counts, DISTINCT, LIMIT, grouping, with
    // the relationship variable bound (to the last hop's).
    {"MATCH (a:A)-[:R*1..3]->(b) RETURN count(DISTINCT b) AS n, count(DISTINCT b.x) AS x, max(b.name) AS m"},
    {"MATCH (a:A {_id: '10000000-0000-0000-0000-000000000000'})-[:R|S*1..3]->(b) RETURN count(DISTINCT b) AS n"},
    {"MATCH (a)-[:R*2..4]->(b:A) RETURN DISTINCT b.name AS b"},
    {"MATCH (a)-[:T*1..2]-(b) RETURN a.name AS a, b.name AS b"},
    {"MATCH (a)-[:R|T*0..2]-(b:B) RETURN DISTINCT a.name AS a, b"},
    {"MATCH (a:A)-[:R|S*1..3]->(b) RETURN a.name AS a, b.name AS b LIMIT 5"},
    {"MATCH (a:A)-[r:R|S*1..2]->(b) RETURN a.name AS a, r, b.name AS b"},
    {"MATCH (a)-[*1..2]->(b:B) RETURN a.name AS a, b.name AS b"},
    {"MATCH (a)-[:R*1..2]->(b)-[:S]->(c) RETURN count(DISTINCT c) AS n, count(DISTINCT b) AS m"},
    {"MATCH (a:A)-[:R*1..2]->(b) WITH DISTINCT b RETURN count(*) AS n"},
    {"MATCH (a:A)-[:R*0..2]->(b) RETURN b.x AS x, count(*) AS c, count(DISTINCT b) AS d"},
    // Hops back to a bound node, counted and grouped without their rows:
    // either direction, several types (partners in several ascending
    // runs, the same pair under two types), self-loops, a node of two
    // labels, filters across the ends, and a bound end that may be Null.
    {"MATCH (a)-[:R]->(b)-[:R]->(a) RETURN a.name AS a, count(*) AS n"},
    {"MATCH (a:A)-[:R|T]->(b)-[:S]-(a) RETURN count(*) AS n"},
    {"MATCH (a)-[:R|S]->(b)-[r:R|S|T]-(a) RETURN count(r) AS k, count(*) AS n"},
    {"MATCH (a)-[:T]-(b)-[:R|T]-(a) RETURN b.name AS b, count(*) AS n"},
    {"MATCH (a:B)-[:S]->(b:A)-[:R]->(a) RETURN count(*) AS n, count(b) AS k"},
    {"MATCH (a)-[:R]->(b)-[:S]->(c), (a)-[:T]-(c) WHERE c.y > a.y RETURN count(*) AS n"},
    {"MATCH (a:Person)-[:R]->(b)-[:R|S]->(c), (c)-[:T]->(a) WHERE b.x <> 1 RETURN a.name AS a, count(*) AS n"},
    {"MATCH (a)-[:R]->(b)-[:R]->(a) WHERE a.y > b.y RETURN count(*) AS n"},
    {"MATCH (a) OPTIONAL MATCH (a)-[:R]->(x) MATCH (a)-[:S]->(b)-[:T]->(x) RETURN count(x) AS k, count(*) AS n"},
    {"MATCH (a) OPTIONAL MATCH (a)-[:S]->(x) MATCH (a)-[:R]->(b)-[:R|T]-(x) RETURN x.name AS x, count(*) AS n"},
    {"MATCH (a)-[:R]->(b)-[:R|S]->(a) RETURN count(b.y) AS k, count(*) AS n"},
    {"MATCH (a) OPTIONAL MATCH (a)-[:T]->(x) MATCH (a)-[:R]->(b)-[:S]-(x) RETURN count(x.x) AS k"},
    {"MATCH (a)-[:R]->(b)-[:T]->(c) RETURN count(a.x + b.y) AS k"},
    // Counts over three hops filtered on the last end alone or on both.
    {"MATCH (a:Person)-[:R]->(b)-[:S]->(c)-[:R|T]->(d) WHERE d.y > 0 RETURN count(*) AS n"},
    {"MATCH (a)-[:R]->(b)-[:R]->(c)-[:T]-(d) WHERE d.y > a.y RETURN count(*) AS n"},
};

// Shapes of analytic queries, run over a graph with many rows: filters,
// grouping, top-N, every edge with its ends, joins on values, OPTIONAL
// MATCH over every node, path counts and incoming edges.
const Case kManyRowCases[] = {
    {"MATCH (a:Person) WHERE a.y > 0 RETURN a.name AS n, a.y AS y"},
    {"MATCH (a) RETURN a.y AS y, count(*) AS c ORDER BY c DESC, y LIMIT 3", true},
    {"MATCH (a) RETURN a.name AS n, a.y AS y ORDER BY y DESC, n LIMIT 10", true},
    {"MATCH (a) RETURN a.y % 2 AS d, a.x > 1 AS hi, count(*) AS c, sum(a.y) AS s"},
    {"MATCH (a)-[r:R]->(b) RETURN a._id AS a, b._id AS b, r.w AS w"},
    {"MATCH (a:A)-[r:R]->(b) RETURN a.name AS a, b.name AS b, r.w AS w"},
    {"MATCH (a)-[k:R]->(b) RETURN b.name AS b, k.w AS w ORDER BY b, w LIMIT 20", true},
    {"MATCH (a)-[:R]->(b) WHERE a.y = b.y RETURN count(*) AS c"},
    {"MATCH (a) OPTIONAL MATCH (a)-[:S]->(b) WHERE b.y > 1 RETURN a.name AS a, count(b) AS c"},
    {"MATCH (a) OPTIONAL MATCH (a)-[:T]->(b:B) RETURN a.name AS a, b.name AS b"},
    {"MATCH (a)-[:R]->(b)-[:R]->(c) RETURN count(*) AS n"},
    {"MATCH (a:Person)-[:R]->(b:Person)-[:R]->(c:Person) RETURN count(*) AS n"},
    {"MATCH (a)<-[:R]-(b)<-[:R]-(c:Person) RETURN a.name AS a, count(*) AS n ORDER BY n DESC, a LIMIT 5", true},
    // A second hop from the destinations of a first (some dropped by a
    // filter): counted, and its rows made.
    {"MATCH (a:Person)<-[:R]-(b:Person)<-[:S]-(c:Person) RETURN a.name AS a, count(*) AS n"},
    {"MATCH (a)<-[:R]-(b:Person)<-[:R]-(c) WHERE b.y > 1 RETURN a.name AS a, count(*) AS n"},
    {"MATCH (a:Person)-[:R]->(b:Person)-[:S]->(c) RETURN a.name AS a, b.name AS b, c.name AS c"},
    {"MATCH (a)-[:R]->(b)-[:R]->(c), (a)-[:R]->(c) RETURN count(*) AS n"},
    {"MATCH (a:A)<-[:T]-(b) RETURN count(*) AS n"},
    {"MATCH (a:A)<-[:T]-(b) RETURN a.name AS a, b.name AS b"},
    {"MATCH (a {name: 'n5'})-[:R*1..2]->(b) RETURN count(*) AS n"},
    // Many ids matched under a label at once (each twice, most of another
    // label): nothing, some or every property of the nodes read.
    {"MATCH (a) WITH collect(a._id) AS ids UNWIND ids + ids AS i MATCH (b:A {_id: i})-[:R]->(c) "
     "RETURN count(*) AS n"},
    {"MATCH (a) WITH collect(a._id) AS ids UNWIND ids AS i MATCH (b:A {_id: i}) RETURN b.name AS b, b.y AS y"},
    {"MATCH (a) WITH collect(a._id) AS ids UNWIND ids AS i MATCH (b:Person {_id: i}) RETURN b"},
    // MATCH clauses joined by equalities: counted, with a residual, rows.
    {"MATCH (a:A), (b:B) WHERE a.y = b.y RETURN count(*) AS c"},
    {"MATCH (a:A), (b:Person) WHERE a.x = b.x AND a.y < b.y RETURN count(*) AS c, count(*) AS d"},
    {"MATCH (a:A) MATCH (b:B) WHERE b.y = a.y + 1 RETURN a.name AS a, b.name AS b"},
    {"MATCH (a:A) MATCH (b) WHERE b.x = a.x AND b.name <> a.name RETURN a.x AS x, count(*) AS c"},
    // Pattern predicates over many rows: bound at both ends, and on a node
    // of a known label (a join on its id).
    // CASE arms chosen column at a time: texts, other kinds mixed, WHEN
    // parts that are not booleans, no ELSE.
    {"MATCH (a) RETURN CASE WHEN a.y IS NULL THEN 'none' WHEN a.y < 2 THEN 'low' ELSE a.name END AS k, "
     "count(*) AS c"},
    {"MATCH (a) RETURN CASE WHEN a.x > 1 THEN a.y WHEN a.name STARTS WITH 'n1' THEN a.name END AS k, "
     "count(*) AS c"},
    {"MATCH (a) RETURN a.name AS n, CASE WHEN a.y THEN 1 WHEN a.x = 1 THEN a.x / 0.0 ELSE [a.y] END AS k"},
    {"MATCH (a)-[:R]->(b) WHERE NOT (b)-[:R]->(a) RETURN count(*) AS n"},
    {"MATCH (a)-[:R]->(b) WHERE (b)-[:S]->(a) RETURN a.name AS a, b.name AS b"},
    {"MATCH (a:Person) WHERE exists((a)-[:R]->(:A)) RETURN a.name AS a"},
    {"MATCH (a:Person) WHERE NOT exists((a)-[:S]->()-[:T]->()) RETURN count(*) AS n"},
    // The same on few rows of a label, which test their own nodes.
    {"MATCH (a:A)-[:R]->(b:Person) WHERE a.x = 1 WITH a, b WHERE exists((b)-[:S]->(:A)) RETURN count(*) AS n"},
    {"MATCH (a:Person) WHERE a.name = 'n5' AND exists((a)-[:R]->(:A)) RETURN a.name AS a"},
    {"MATCH (a:A)-[:T]->(b:B) WHERE a.y = 1 AND NOT exists((b)<-[:R]-(:Person)) RETURN a.name AS a, b.name AS b"},
    {"MATCH (a)-[:S]->(b) WITH b, count(*) AS k WHERE k > 1 RETURN b.name AS b, k"},
    {"MATCH (a:Person)-[:R]->(b:Person)-[:R]->(c:Person), (a)-[:R]->(c) RETURN count(*) AS n"},
    {"MATCH (a)-[:R]->(b)-[:R]->(c)-[:R]->(d), (a)-[:R]->(d) RETURN count(*) AS n"},
    {"MATCH (a)-[:R]->(b)-[:R]-(c), (a)<-[:R]-(c) RETURN count(*) AS n"},
    {"MATCH (a)-[:R]->(b)-[:S]->(c), (a)-[:R|S]->(c) RETURN count(*) AS n"},
    {"MATCH (a {name: 'n5'})-[:R]->(b)-[:R]->(c), (a)-[:R]->(c) RETURN count(*) AS n"},
    {"MATCH (a {name: 'n5'})-[:R]->(b)-[:R]->(c)-[:R]->(d) RETURN count(*) AS n"},
    {"MATCH (a:A)<-[:R]-(b)<-[:R]-(c:B) RETURN count(*) AS n"},
    // Columns read as the scan holds them, once or more than once.
    {"MATCH (a) RETURN a.y AS y, a.y AS z, a AS whole, a.name AS n"},
    {"MATCH (a) RETURN a.y AS y, count(a.y) AS c, sum(a.y) AS s, max(a.name) AS m"},
    {"MATCH (a:Person) WITH a, a.y AS y RETURN a.y AS y2, y, a.name AS n"},
    {"MATCH (a)-[r:R]->(b) RETURN r.w AS w, count(*) AS c ORDER BY w, c", true},
    {"MATCH ()-[r:R]->() RETURN sum(r.w / 7.0) AS f, max(r.w) AS m, avg(r.w) AS a"},
    {"MATCH ()<-[r:R]-() WHERE r.w IN [1, 2] OR r.w IS NULL RETURN r.w % 2 AS k, count(*) AS c, sum(r.w / 3.0) AS s"},
    {"MATCH (a) OPTIONAL MATCH (a)-[:S]->(b) RETURN b.y AS y, count(*) AS c"},
    {"MATCH (a)-[:R]->(b)-[:R|S]->(c) RETURN DISTINCT a.x AS x, c.y AS y"},
    {"MATCH (a)-[:R]->(b)-[:R|S]->(c) WITH DISTINCT a, c RETURN count(*) AS n"},
    {"MATCH (a)-[:R]->(b)-[:R|S]->(c) RETURN DISTINCT a._id AS a, c._id AS c"},
    {"MATCH (a)-[:R]->(b)-[:R|S]->(c) RETURN count(DISTINCT c) AS c, count(DISTINCT [a.x, c.x]) AS p, "
     "count(DISTINCT c.name) AS n, max(c.y) AS m"},
    {"MATCH (a)-[:R]->(b)-[:R|S]->(c) RETURN a.x AS x, count(DISTINCT c) AS c"},
    {"MATCH (a)-[:R]->(b)-[:R|S]->(c) RETURN a.x AS x, b.y AS y, count(DISTINCT c) AS n, count(DISTINCT c.name) AS t, "
     "count(DISTINCT c.y) AS d, count(c.x) AS k, count(*) AS m"},
    {"MATCH (a) OPTIONAL MATCH (a)-[:S]->(b) WHERE b.y > 0 RETURN DISTINCT a.y AS y, b"},
    // Distinct pairs of a scanned start and an end, told apart while
    // walking; filters on either end; the same pairs named otherwise.
    {"MATCH (a:Person)-[:R]->(b)-[:R|S]->(c) WITH DISTINCT a, c RETURN count(*) AS n"},
    {"MATCH (a:A)-[:R|T]->(b) WITH DISTINCT b AS x, a AS y RETURN count(*) AS n, count(*) AS m"},
    {"MATCH (a:Person)-[:R]->(b)-[:S]->(c:B) WITH DISTINCT a._id AS a, c._id AS c RETURN count(*) AS n"},
    {"MATCH (a:Person)-[:R]->(b)<-[:R]-(c:Person) RETURN count(DISTINCT [a._id, c._id]) AS p, "
     "count(DISTINCT [c, a]) AS q"},
    {"MATCH (a:Person)-[:R]->(b:A)-[:R]->(c) WHERE a.y > 0 AND c.x >= 1 RETURN count(DISTINCT [a, c]) AS p"},
    {"MATCH (a:Person)-[:R]->(b)-[:R]->(c) WHERE b.x <> 1 WITH DISTINCT a, c RETURN count(*) AS n"},
    {"MATCH (a:Person)-[:R]->(b)-[:R]->(c:Person) WHERE c.y > 1 RETURN count(DISTINCT c) AS n"},
    {"MATCH (a:Person)-[:R]->(b)-[:R]->(c) RETURN count(DISTINCT [a, c.x]) AS p, count(DISTINCT [a, c, b]) AS q"},
    {"MATCH (a:Person)-[:R]->(b)-[:R]->(c) WITH DISTINCT a, c, b RETURN count(*) AS n"},
    // Joins on values: integers equal to floats, missing and null values,
    // self-loops and edges to deleted nodes; matches that never happen.
    {"MATCH (a)-[k:R]->(b:Person) WHERE a.x = b.x RETURN count(*) AS c"},
    {"MATCH (a:A)-[:S]->(b:A) WHERE a.y = b.y RETURN count(*) AS c"},
    {"MATCH (a)-[k:S]->(b) WHERE a.y = b.y RETURN a._id AS a, b._id AS b, k.w AS w"},
    {"MATCH (a)<-[k:T]-(b:B) RETURN a._id AS a, b._id AS b, type(k) AS t, k.w AS w"},
    {"MATCH (a) OPTIONAL MATCH (a)-[:T]->(b:Person) WHERE b.x > 5 RETURN count(b) AS c"},
    {"MATCH (a:Person) OPTIONAL MATCH (a)-[:R]->(b:Person) WHERE b.y > 1 RETURN count(b) AS c, count(*) AS n"},
    {"MATCH (a) RETURN a.name AS n ORDER BY a.y DESC, n LIMIT 7", true},
    {"MATCH (a)-[k:R]->(b) RETURN k.w AS w, b.name AS b ORDER BY w DESC, b LIMIT 9", true},
    {"MATCH (a) RETURN a.name AS n, count(*) AS c ORDER BY c DESC, n LIMIT 4", true},
    // Filters that read both ends of an expansion, and constants.
    {"MATCH (a)-[:R]->(b) WHERE a.y = b.y + 1 AND b.x > 0 RETURN count(*) AS c"},
    {"MATCH (a)-[:S]->(b:Person) WHERE a.x = b.x RETURN a.name AS a, b.name AS b"},
    {"MATCH (a)-[:R]->(b) WHERE a.name = b.y OR a.x = b.x RETURN count(*) AS c"},
    {"MATCH (a) OPTIONAL MATCH (a)-[:R]->(b) WHERE b.y > a.y RETURN count(b) AS c, count(*) AS n"},
    {"MATCH (a) OPTIONAL MATCH (a)-[:T]->(b) WHERE b.y = a.y RETURN a.name AS a, b.name AS b"},
    {"MATCH (a) OPTIONAL MATCH (a)-[:R]->(b) WHERE a.y > b.y + 100 RETURN a.name AS a, b AS b"},
    // Counts over joins of several hops, filtered across them.
    {"MATCH (a:Person)-[:R]->(b)-[:R]->(c)-[:S]->(d) WHERE d.y > a.y RETURN count(*) AS n"},
    {"MATCH (a)-[:R]->(b)-[:R|T]->(c)-[:R]->(d) WHERE d.y > a.y AND b.x <> 1 RETURN count(*) AS n, count(d.x) AS k"},
    {"MATCH (a)-[:R]->(b) WITH a, b WHERE b.y > 0 MATCH (b)-[:S]->(c) WHERE c.x >= a.x RETURN count(c) AS n"},
    {"MATCH (a:A) UNWIND [1, 2] AS i MATCH (a)-[:R*1..2]->(b) WHERE b.y > i RETURN count(*) AS n"},
    {"MATCH (a) OPTIONAL MATCH (a)-[:T]->(b)-[:R]->(c) WHERE c.y < a.y RETURN count(c) AS n, count(*) AS m"},
    {"MATCH (a)-[:R]->(b)-[:R]->(a) RETURN count(*) AS n"},
    {"MATCH (a:Person)-[:R]->(b)-[:R]->(c), (a)-[:R]->(c) RETURN a.name AS a, count(*) AS n"},
    // Variable-length walks from many starts into DISTINCT and LIMIT.
    {"MATCH (a {name: 'n5'})-[:R*1..3]->(b) RETURN count(DISTINCT b) AS n, count(DISTINCT b.y) AS y"},
    {"MATCH (a:Person)-[:R|S*1..2]-(b) RETURN count(DISTINCT b.name) AS n, max(b.y) AS m"},
    {"MATCH (a:A)-[:R*2..3]->(b) RETURN DISTINCT b._id AS b"},
    {"MATCH (a:A)-[:R*1..2]->(b:Person) RETURN a.name AS a, b.name AS b LIMIT 10"},
    // A zero-length walk binds its end as any walk reaching that node does.
    {"MATCH (a:Person)-[:R*0..3]->(b:Person) WITH DISTINCT a, b RETURN count(*) AS n"},
    {"MATCH (a)-[:R*0..2]->(b) RETURN DISTINCT a, b"},
    // Filters on the relationships of a chain, alone and with the ends.
    {"MATCH (a)-[r:R]->(b)-[s:S]->(c) WHERE r.w > 0 AND s.w < 2 RETURN count(*) AS n"},
    {"MATCH (a:Person)-[r:R]->(b:A)-[s:R|T]->(c) WHERE r.w >= 1 AND s.w <> r.w RETURN count(*) AS n"},
    {"MATCH (a:Person)-[r:R]->(b) WHERE r.w = a.y AND b.x >= 1 RETURN a.name AS a, b.name AS b, r.w AS w"},
    {"MATCH (a)-[r:R|T]->(b) WHERE r.w <> b.y OR r.w = 2 RETURN a.name AS a, b.name AS b, r"},
    {"MATCH (a)-[r:S]->(b) WHERE r.w * 2 > b.y RETURN count(*) AS n, min(b.name) AS m"},
    // Pattern predicates told over the adjacency: a bound end looked up
    // among one type's partners or several types', a self-loop, joins on
    // a labelled node's id.
    {"MATCH (a:Person)-[:R|T]->(b) WHERE NOT (b)-[:R|S]->(a) RETURN count(*) AS n"},
    {"MATCH (a)-[:S]->(b) WHERE (b)-[:R]->(b) RETURN a.name AS a, b.name AS b"},
    {"MATCH (a)-[:T]->(b:B) WHERE NOT (a)<-[:S]-(b) AND (b)-[:T]-(a) RETURN count(*) AS n"},
    {"MATCH (a:A) WHERE NOT exists((a)-[:S]->(:Person)) RETURN a.name AS a, a.y AS y"},
    {"MATCH (a:B) WHERE exists((a)<-[:R|T]-(:Person)) RETURN count(*) AS n"},
    // Hops back to a bound node, and filters on the ends of a chain.
    {"MATCH (a)-[:R]->(b)-[:R|S]-(a) RETURN count(*) AS n"},
    {"MATCH (a:A)-[:R|S]->(b)-[:T]->(a) RETURN a.name AS a, count(*) AS n"},
    {"MATCH (a)-[:R]->(b)-[:S]->(c), (a)-[:R|T]-(c) WHERE c.x >= a.x RETURN count(*) AS n"},
    {"MATCH (a:Person)-[:R]->(b)-[:R]->(c)-[:S]->(d) WHERE d.y > 1 RETURN count(*) AS n"},
};

void strip_edge_properties(RuntimeValue& v) {
  using K = RuntimeValue::Kind;
  if (v.is(K::Rel)) {
    RelValue r = v.as_rel();
    r.properties.clear();
    v = RuntimeValue::rel(std::move(r));
  } else if (v.is(K::List) || v.is(K::Path)) {
    ValueList items = v.is(K::List) ? v.as_list() : v.as_path();
    for (RuntimeValue& item : items) strip_edge_properties(item);
    v = v.is(K::List) ? RuntimeValue::list(std::move(items)) : RuntimeValue::path(std::move(items));
  }
}

// A graph of `n` nodes labelled A, B or Person with names, integer or float
// x values (1 and 1.0 both occur), y values, and R, S and T edges that form
// cycles and self-loops; one id under two labels, and edges to a deleted
// and to a missing node.
// How many times the profile has recorded `name` so far.
uint64_t profile_count(const char* name) {
  auto e = profile::lookup(name);
  return e ? e->count : uint64_t{0};
}

void build_graph(StoredGraph& g, uint32_t seed, uint32_t n) {
  std::mt19937 rng(seed);
  const char* labels[] = {"A", "B", "Person"};
  for (uint32_t k = 0; k < n; ++k) {
    PropertyMap p;
    p.emplace("name", PropertyValue::str("n" + std::to_string(k)));
    const uint32_t x = rng() % 4;
    if (x == 3) {
      // no x
    } else if (rng() % 2) {
      p.emplace("x", PropertyValue::f64(static_cast<double>(x)));
    } else {
      p.emplace("x", PropertyValue::i64(x));
    }
    if (rng() % 3) p.emplace("y", PropertyValue::i64(static_cast<int64_t>(rng() % 5) - 1));
    g.node(labels[k % 3], k, std::move(p));
  }
  const char* types[] = {"R", "S", "T"};
  const uint32_t edges = n * 2;
  for (uint32_t k = 0; k < edges; ++k) {
    const uint32_t src = rng() % n;
    const uint32_t dst = rng() % 5 == 0 ? src : rng() % n;
    PropertyMap p;
    p.emplace("w", PropertyValue::i64(rng() % 3));
    g.edge(types[rng() % 3], src, dst, std::move(p));
  }
  // Node 1 is also stored under a second label; edges lead to node n, which
  // never existed, and node 2 is deleted after its edges were written.
  g.node("A", 1, props({{"name", PropertyValue::str("n1")}}));
  g.edge("R", 0, n);
  g.edge("T", n, 1);
  g.edge("S", 1, 2);
  g.edge("R", 2, 1);
  g.commit();
  zorbel::testing::expect_ok(g.session->tombstone_node(labels[2 % 3], graph_id(2)));
}

// The rows as texts, sorted unless the query orders them; with
// `edge_properties` clear, relationships without their properties.
std::vector<std::string> canonical(const Outcome& out, bool ordered, bool edge_properties) {
  if (!out.ok()) return {"error: " + out.error};
  std::vector<Row> rows = out.rows;
  if (!edge_properties) {
    for (Row& row : rows) {
      for (auto& [name, value] : row) strip_edge_properties(value);
    }
  }
  std::vector<std::string> texts = rows_full_text(rows);
  if (!ordered) std::sort(texts.begin(), texts.end());
  return texts;
}

class QueryDifferential : public ::testing::TestWithParam<uint32_t> {};

// Relationships keep their properties on every storage, so rows are
// compared whole across storages too.
constexpr bool kCompareEdgePropertiesAcrossStorages = true;

// Runs every case over the graph of `seed` with `nodes` nodes in every
// variant and storage.
void expect_variants_agree(std::span<const Case> cases, uint32_t seed, uint32_t nodes, bool need_multiway) {
  StoredGraph g;
  const size_t n = cases.size();
  const std::vector<Variant> runs = variants();
  std::vector<std::vector<std::string>> first_storage(n);
  size_t multiway_runs = 0;
  g.each_storage(
      [&](StoredGraph& graph) { build_graph(graph, seed, nodes); },
      [&](Storage storage) {
        for (size_t c = 0; c < n; ++c) {
          const Case& test = cases[c];
          std::vector<std::string> baseline;
          for (size_t k = 0; k < runs.size(); ++k) {
            SCOPED_TRACE(std::string(test.query) + " [seed " + std::to_string(seed) + ", " +
                         storage_name(storage) + ", " + variant_name(runs[k]) + "]");
            const Outcome out = g.run(test.query, runs[k]);
            if (out.multiway_join) ++multiway_runs;
            EXPECT_TRUE(out.ok()) << out.error;
            std::vector<std::string> rows = canonical(out, test.ordered, true);
            if (k == 0) {
              baseline = std::move(rows);
            } else {
              EXPECT_EQ(rows, baseline);
            }
            std::vector<std::string> across = canonical(out, test.ordered, kCompareEdgePropertiesAcrossStorages);
            if (storage == Storage::Memtable && k == 0) {
              first_storage[c] = std::move(across);
            } else {
              EXPECT_EQ(across, first_storage[c]);
            }
          }
        }
      });
  // The multiway variant must exercise the multiway join on some queries.
  if (need_multiway) {
    EXPECT_GT(multiway_runs, 0u);
  }
}

TEST_P(QueryDifferential, EveryVariantGivesTheSameRows) {
  const uint32_t seed = GetParam();
  expect_variants_agree(kCases, seed, 9 + seed % 4, true);
}

TEST_P(QueryDifferential, EveryVariantGivesTheSameRowsOverManyRows) {
  const uint32_t seed = GetParam();
  expect_variants_agree(kManyRowCases, seed, 600 + 37 * seed, false);
}

// A budget the row executor's expansion exceeds refuses the filtered
// expansion of the batch executor too where it makes rows (`rows_query`);
// a count of them (`count_query`) takes the scanned nodes a slice at a time
// and answers within it.
void expect_counts_within_refused_budget(const StoredGraph& g, const char* count_query, const char* rows_query,
                                         std::size_t bytes) {
  const Variant rows{true}, batch{true, false, false, false, true};
  const std::string refusal = "error: runtime: Expand would hold more than " + std::to_string(bytes) + " bytes of rows";
  for (const char* query : {count_query, rows_query}) {
    EXPECT_EQ(run_query(*g.session, query, rows, {}, nullptr, bytes).error, refusal) << query;
  }
  EXPECT_EQ(canonical(run_query(*g.session, count_query, batch, {}, nullptr, bytes), true, true),
            canonical(g.run(count_query, rows), true, true));
  EXPECT_EQ(run_query(*g.session, rows_query, batch, {}, nullptr, bytes).error, refusal);
}

// Filters over expansions with more rows than one chunk of the batch
// filter: ages of every kind (integers equal to floats, missing, stored
// Null, text, NaN), self-loops, edges to missing and deleted nodes, on the
// memtable, flushed, with more in the memtable over the file, and reopened.
// The batch executor and the factorised one give the row executor's rows,
// failures and budget refusals.
TEST(QueryDifferentialFilters, FiltersOverManyExpandedRowsAgree) {
  const char* const queries[] = {
      "MATCH (a:P)-[:R]->(b:P) WHERE a.y = b.y RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b) WHERE a.y = b.y RETURN a.name AS a, b.name AS b",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.y < b.y + 1 AND b.x = 2 RETURN count(*) AS c",
      "MATCH (a:P)-[k:R]->(b:P) WHERE a.x = b.x RETURN a.name AS a, k.w AS w, b.name AS b",
      "MATCH (a:P)-[:R]->(b:P) WHERE a = b OR a.y = 3 RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.y = b.y AND a._id < b._id RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.name = b.name OR a.y <> b.y RETURN count(*) AS c",
      "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) WHERE b.y = a.y RETURN a.name AS a, count(b) AS c, count(*) AS n",
      "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) WHERE a.y > b.y + 100 RETURN a.name AS a, b AS b",
      "MATCH (a:P) OPTIONAL MATCH (a)-[:NONE]->(b:P) WHERE a.y = b.y RETURN count(b) AS c, count(*) AS n",
      "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) WHERE b.y = a.y RETURN count(b) AS c, count(*) AS n, count(a) AS m",
      "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b) WHERE a.y > b.y + 100 RETURN count(*) AS n, count(b) AS c",
      // Comparisons decided pair by pair from the two ends' cells: integers,
      // integers against floats (NaN, missing), texts, booleans, kinds that
      // never compare, a property no node holds, literals.
      "MATCH (a:P)-[:R]->(b:P) WHERE a.x <> b.x AND b.x >= 1 RETURN a.name AS a, b.name AS b",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.y > b.y RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b:P) WHERE b.y <= a.y AND a.y <> b.y RETURN a.name AS a, b.name AS b",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.f = b.x RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.f < b.f RETURN a.name AS a, b.name AS b",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.name < b.name AND b.name >= 'n5' RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.t = b.t RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.t <> b.t RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.name = b.x RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.name <> b.x RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.name < b.x RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.none = b.x RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b:P) WHERE 1 = b.x AND a.y = b.y RETURN a.name AS a, b.name AS b",
      "MATCH (a:P)-[:R]->(b) WHERE a.x = b.x AND b.x = 2.0 RETURN count(*) AS c",
      "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) WHERE a.f >= b.f RETURN count(b) AS c, count(*) AS n",
      // Filters that read the relationship: alone, against either end, and
      // with its cells compared as values.
      "MATCH (a:P)-[k:R]->(b:P) WHERE k.w > 100 RETURN count(*) AS c",
      "MATCH (a:P)-[k:R]->(b:P) WHERE k.w > 60 AND b.y = a.y RETURN count(*) AS c",
      "MATCH (a:P)-[k:R]->(b:P) WHERE k.w < a.f * 30 AND k.w >= b.x RETURN a.name AS a, k.w AS w, b.name AS b",
      "MATCH (a:P)-[k:R]->(b) WHERE k.w % 7 = b.x OR k.w = 3 RETURN a.name AS a, b.name AS b, k",
      "MATCH (a:P)-[k:R]->(b:P) WHERE k.w = b.y AND a.t RETURN count(*) AS c",
      "MATCH (a:P)-[k:R]->(b:P)-[m:R]->(c:P) WHERE k.w > 120 AND m.w < 5 RETURN count(*) AS c",
      // Counts of the pairs kept, without their rows.
      "MATCH (a:P)-[:R]->(b:P) WHERE a.f = b.y RETURN count(*) AS c, count(*) AS d",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.y >= b.y AND a.name <> b.name RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.t <> b.t AND a.y < 3 RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.x = 1.0 AND b.x = a.x RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.x / (b.x - b.x) = 1 RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.x - b.name > 0 RETURN count(*) AS c",
      "MATCH (a:P)-[k:R]->(b:P) WHERE k.w > 10 AND k.w - b.name > 0 RETURN count(*) AS c",
  };
  // Expansions whose input holds bindings nothing above them reads (the
  // start, a relationship, a first hop): the rows above are those made
  // with every binding, and the budgets of the first three, which make
  // every row they hold, count the bindings left unread as the row
  // executor's do (the others are decided before their rows are made).
  const char* const unread_inputs[] = {
      "MATCH (a:P)-[:R]->(b) RETURN b.name AS b, sum(b.x) AS s, max(b.y) AS m",
      "MATCH (a:P)-[k:R]->(b:P) WHERE k.w > 100 RETURN b.name AS b, collect(k.w) AS ws",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.y = b.y RETURN b.name AS b, collect(b.x) AS xs",
      "MATCH (a:P)-[:R]->(b:P) WHERE b.x = 2 RETURN b.name AS b, min(b.f) AS m",
      "MATCH (a:P)-[:R]->(b:P)-[:R]->(c:Q) RETURN c.y AS y, sum(b.x) AS s, count(*) AS n",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.t RETURN b.name AS b ORDER BY b LIMIT 9",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.x = 1 RETURN b.f + b.x AS v",
  };
  const Variant rows{true}, factorised{true, true}, batch{true, false, false, false, true};
  constexpr uint32_t kNodes = 160;
  const auto node = [](StoredGraph& g, uint32_t k, int64_t shift) {
    PropertyMap p = props({{"name", PropertyValue::str("n" + std::to_string(k))},
                           {"x", PropertyValue::i64((k + shift) % 3)}});
    const int64_t v = (k + shift) % 5;
    // Floats (a NaN among them, some missing), booleans.
    if (k % 11 == 4) {
      p.emplace("f", PropertyValue::f64(std::nan("")));
    } else if (k % 11 != 6) {
      p.emplace("f", PropertyValue::f64(static_cast<double>((k + shift) % 4)));
    }
    p.emplace("t", PropertyValue::boolean((k + shift) % 3 == 0));
    switch (k % 7) {
      case 0: p.emplace("y", PropertyValue::i64(v)); break;
      case 1: p.emplace("y", PropertyValue::f64(static_cast<double>(v))); break;
      case 2: break;
      case 3: p.emplace("y", PropertyValue::null()); break;
      case 4: p.emplace("y", PropertyValue::str("s")); break;
      case 5: p.emplace("y", PropertyValue::f64(std::nan(""))); break;
      default: p.emplace("y", PropertyValue::i64(v)); break;
    }
    g.node("P", k, std::move(p));
  };
  StoredGraph g;
  // The factorised executor is slow over this many rows: it runs on one
  // stage.
  const auto check = [&](const std::string& stage, bool with_factorised = false) {
    for (const char* query : queries) {
      SCOPED_TRACE(std::string(query) + " [" + stage + "]");
      // The batch executor keeps the row executor's order too.
      const Outcome expected = g.run(query, rows);
      EXPECT_EQ(canonical(g.run(query, batch), true, true), canonical(expected, true, true));
      if (with_factorised) {
        EXPECT_EQ(canonical(g.run(query, factorised), false, true), canonical(expected, false, true));
      }
    }
    // The last three fail on some row.
    for (std::size_t k = std::size(queries) - 3; k < std::size(queries); ++k) EXPECT_FALSE(g.run(queries[k], rows).ok());
    expect_counts_within_refused_budget(g, queries[0], queries[1], 200000);
    for (std::size_t k = 0; k < std::size(unread_inputs); ++k) {
      const char* query = unread_inputs[k];
      SCOPED_TRACE(std::string(query) + " [" + stage + "]");
      EXPECT_EQ(canonical(g.run(query, batch), true, true), canonical(g.run(query, rows), true, true));
      if (k >= 3) continue;
      for (const std::size_t bytes : {std::size_t{200000}, std::size_t{1400000}}) {
        EXPECT_EQ(run_query(*g.session, query, batch, {}, nullptr, bytes).error,
                  run_query(*g.session, query, rows, {}, nullptr, bytes).error)
            << bytes;
      }
    }
  };
  for (uint32_t k = 0; k < kNodes; ++k) node(g, k, 0);
  g.node("Q", kNodes + 20, props({{"y", PropertyValue::i64(1)}}));
  for (uint32_t s = 0; s < kNodes; ++s) {
    for (uint32_t j = 0; j < 130; ++j) g.edge("R", s, (s * 31 + j * 7) % (kNodes + 30), props({{"w", PropertyValue::i64(j)}}));
    if (s % 10 == 0) g.edge("R", s, s);
  }
  g.commit();
  zorbel::testing::expect_ok(g.session->tombstone_node("P", graph_id(5)));
  g.commit();
  check("memtable");
  g.flush();
  check("flushed", true);
  for (uint32_t k = 0; k < kNodes; k += 3) node(g, k, 1);
  for (uint32_t s = 0; s < kNodes; s += 4) g.edge("R", s, (s + 1) % kNodes);
  // A node that no file knows, reached from the memtable only.
  node(g, kNodes + 40, 0);
  for (uint32_t s = 0; s < kNodes; s += 5) g.edge("R", s, kNodes + 40);
  zorbel::testing::expect_ok(g.session->tombstone_node("P", graph_id(7)));
  // Deleted edges, some of them to nodes whose ages match.
  for (uint32_t s = 0; s < kNodes; s += 3) {
    const uint32_t d = (s * 31 + 7 * (s % 130)) % (kNodes + 30);
    zorbel::testing::expect_ok(g.session->tombstone_edge("R", graph_id(s), graph_id(d)));
  }
  g.commit();
  check("memtable over file");
  g.reopen();
  check("reopened");
}

// Filters over a label scan on texts and nullable properties: IN, AND, OR,
// NOT, null tests, CONTAINS and STARTS WITH on long texts, over values of
// every kind (integers equal to floats, stored Null, text, NaN, missing);
// on the memtable, flushed, with newer versions of some nodes in the
// memtable over the file (some of them passing the filters no longer, some
// passing now), and reopened. Every variant gives the first one's rows.
TEST(QueryDifferentialFilters, FiltersOverScannedPropertiesAgree) {
  const char* const queries[] = {
      "MATCH (a:P) WHERE a.c IN ['c1', 'c3', 'c5'] AND (a.y < 2 OR a.t = true) RETURN count(*) AS n",
      "MATCH (a:P) WHERE a.bio IS NULL AND a.y IS NOT NULL RETURN a.c AS c, count(*) AS n",
      "MATCH (a:P) WHERE a.bio IS NOT NULL AND a.y IS NULL RETURN a.name AS name",
      "MATCH (a:P) WHERE a.bio CONTAINS 'amet' RETURN a.t AS t, count(*) AS n",
      "MATCH (a:P) WHERE a.name CONTAINS '1' AND a.bio CONTAINS 'dolor' AND a.y < 3 RETURN a.name AS name, a.y AS y",
      "MATCH (a:P) WHERE a.c = 'c2' AND a.y > 0 RETURN a.name AS name, a.bio AS bio, a.y AS y",
      "MATCH (a:P) WHERE NOT a.bio STARTS WITH 'lorem' AND a.f >= 1.0 RETURN a.name AS name, a.f AS f",
      "MATCH (a:P) WHERE a.y = 1 RETURN a.name AS name, a.c AS c",
      "MATCH (a:P) WHERE a.c = 'c4' RETURN a",
      "MATCH (a:P) WHERE a.y >= 1 AND a.c <> 'c0' RETURN a.c AS c, avg(a.f) AS f, count(*) AS n",
      // Properties read only as whether they are set, beside values.
      "MATCH (a:P) RETURN a.bio IS NULL AS b, a.y IS NULL AS y, count(*) AS n",
      "MATCH (a:P) WHERE a.t OR a.bio IS NULL RETURN a.t AS t, count(*) AS n",
      "MATCH (a:P) WHERE a.bio IS NOT NULL AND a.c IS NULL RETURN a.name AS name, a.y IS NOT NULL AS y",
      // Text functions and CASE over texts with other characters than
      // ASCII, empty texts, stored Nulls and values of other kinds.
      "MATCH (a:P) WHERE toLower(a.tx) CONTAINS '\xCF\x82' AND a.bio ENDS WITH ' ' AND size(a.bio) > 100 "
      "RETURN count(*) AS n",
      "MATCH (a:P) WHERE toLower(a.tx) CONTAINS 'e' AND a.bio ENDS WITH 't ' AND size(a.tx) > 4 RETURN a.name AS name",
      "MATCH (a:P) RETURN a.name AS name, toLower(a.tx) AS l, toUpper(a.tx) AS u, size(a.tx) AS s, trim(a.tx) AS t",
      "MATCH (a:P) RETURN a.name AS name, size(a.y) AS s, toLower(a.y) AS l, length(a.c) AS c, toUpper(a.bio) AS b",
      "MATCH (a:P) RETURN CASE WHEN a.tx IS NULL THEN 'none' WHEN size(a.tx) = 0 THEN 'empty' "
      "WHEN toLower(a.tx) = a.tx THEN 'lower' ELSE toUpper(a.tx) END AS k, count(*) AS n",
      "MATCH (a:P) RETURN CASE WHEN a.y IS NULL THEN 'none' WHEN a.y < 2 THEN 'low' WHEN a.y < 3 THEN 'mid' "
      "ELSE 'high' END AS k, count(*) AS n",
      "MATCH (a:P) RETURN a.name AS name, a.f * 2 + size(a.bio) AS s ORDER BY s DESC, name SKIP 3 LIMIT 5",
      "MATCH (a:P) WHERE a.bio CONTAINS 'sit' AND a.t RETURN a.name AS name, a.bio AS bio, a.t AS t",
  };
  const char* const words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "elit"};
  // Texts of other characters: a final sigma, the sharp s, accented
  // capitals, the dotted capital I, an ideographic space, an empty text.
  const char* const texts[] = {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "Stra\xC3\x9F\x65", "CAF\xC3\x89 caf\xC3\xA9",
                               "\xC4\xB0stanbul", "", "plain ascii", "\xE3\x80\x80 Mixed Case \xE3\x80\x80",
                               "lower"};
  const auto node = [&](StoredGraph& g, uint32_t k, uint32_t shift) {
    const uint32_t v = k + shift;
    PropertyMap p = props({{"name", PropertyValue::str("n" + std::to_string(k))},
                           {"t", PropertyValue::boolean(v % 3 == 0)}});
    if (k % 13 != 5) p.emplace("f", PropertyValue::f64(k % 17 == 3 ? std::nan("") : static_cast<double>(v % 4)));
    if (v % 6 != 1) p.emplace("c", PropertyValue::str("c" + std::to_string(v % 7)));
    // A long text of words, a stored Null or nothing.
    if (v % 5 == 2) {
      p.emplace("bio", PropertyValue::null());
    } else if (v % 5 != 4) {
      std::string bio;
      for (uint32_t w = 0; bio.size() < 60 + v % 200; ++w) bio += std::string(words[(v * 7 + w * 3) % 6]) + " ";
      p.emplace("bio", PropertyValue::str(bio));
    }
    if (v % 11 == 4) {
      p.emplace("tx", PropertyValue::null());
    } else if (v % 11 == 7) {
      p.emplace("tx", PropertyValue::i64(v));
    } else if (v % 11 != 9) {
      p.emplace("tx", PropertyValue::str(std::string(texts[v % 8]) + (v % 3 == 0 ? "" : std::to_string(v))));
    }
    switch (v % 8) {
      case 0: p.emplace("y", PropertyValue::i64(v % 4)); break;
      case 1: p.emplace("y", PropertyValue::f64(static_cast<double>(v % 4))); break;
      case 2: break;
      case 3: p.emplace("y", PropertyValue::null()); break;
      case 4: p.emplace("y", PropertyValue::str("s")); break;
      case 5: p.emplace("y", PropertyValue::f64(std::nan(""))); break;
      default: p.emplace("y", PropertyValue::i64(v % 5)); break;
    }
    g.node("P", k, std::move(p));
  };
  constexpr uint32_t kNodes = 700;
  StoredGraph g;
  const std::vector<Variant> runs = variants();
  const auto check = [&](const std::string& stage) {
    for (const char* query : queries) {
      const std::vector<std::string> expected = canonical(g.run(query, runs[0]), false, true);
      ASSERT_FALSE(expected.empty()) << query;
      for (const Variant& variant : runs) {
        SCOPED_TRACE(std::string(query) + " [" + stage + ", " + variant_name(variant) + "]");
        EXPECT_EQ(canonical(g.run(query, variant), false, true), expected);
      }
    }
  };
  for (uint32_t k = 0; k < kNodes; ++k) node(g, k, 0);
  g.node("Q", kNodes + 1, props({{"c", PropertyValue::str("c1")}, {"y", PropertyValue::i64(1)}}));
  g.commit();
  zorbel::testing::expect_ok(g.session->tombstone_node("P", graph_id(9)));
  g.commit();
  check("memtable");
  g.flush();
  check("flushed");
  for (uint32_t k = 0; k < kNodes; k += 3) node(g, k, 1);
  // A run of memtable versions among the file's rows whose texts are all
  // stored Nulls.
  for (uint32_t k = 301; k < 305; ++k) {
    g.node("P", k, props({{"name", PropertyValue::str("n" + std::to_string(k))}, {"bio", PropertyValue::null()},
                          {"t", PropertyValue::boolean(true)}}));
  }
  node(g, kNodes + 5, 0);
  zorbel::testing::expect_ok(g.session->tombstone_node("P", graph_id(12)));
  g.commit();
  check("memtable over file");
  g.reopen();
  check("reopened");
}

// Expansions of more edges than one thread takes: the rows a filter keeps
// are found in parts on threads and joined in input order.
TEST(QueryDifferentialFilters, FiltersOverExpansionsInPartsAgree) {
  const char* const queries[] = {
      "MATCH (a:P)-[:R]->(b:P) WHERE a.x = b.x RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.x = b.x AND a.f < b.f RETURN a.name AS a, b.name AS b",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.x <> b.x AND a.f >= b.f RETURN a.name AS a, b.x AS x, b.f AS f",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.y = b.y RETURN a.name AS a, b.name AS b",
      "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) WHERE b.x > 1 RETURN a.name AS a, b.f AS f",
      "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) WHERE b.x > 1 RETURN count(b) AS c, count(*) AS n",
      "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) WHERE b.x > 1 RETURN a.name AS a, b.name AS b",
      "MATCH (a:P)-[:R]->(b:P) WHERE a.x / (b.x - b.x) = 1 RETURN count(*) AS c",
  };
  const Variant rows{true}, batch{true, false, false, false, true};
  constexpr uint32_t kNodes = 300;
  StoredGraph g;
  for (uint32_t k = 0; k < kNodes; ++k) {
    PropertyMap p = props({{"name", PropertyValue::str("n" + std::to_string(k))},
                           {"x", PropertyValue::i64(k % 3)},
                           {"f", PropertyValue::f64(k % 13 == 0 ? std::nan("") : static_cast<double>(k % 5))}});
    if (k % 4 == 0) {
      p.emplace("y", PropertyValue::f64(static_cast<double>(k % 6)));
    } else if (k % 4 == 1) {
      p.emplace("y", PropertyValue::str("s"));
    } else if (k % 4 == 2) {
      p.emplace("y", PropertyValue::i64(k % 6));
    }
    g.node("P", k, std::move(p));
  }
  // About 78,000 edges, some to nodes that do not exist.
  for (uint32_t s = 0; s < kNodes; ++s) {
    for (uint32_t j = 0; j < 260; ++j) g.edge("R", s, (s * 17 + j * 13) % (kNodes + 10));
  }
  g.commit();
  const auto check = [&](const std::string& stage) {
    for (const char* query : queries) {
      SCOPED_TRACE(std::string(query) + " [" + stage + "]");
      const Outcome expected = g.run(query, rows);
      const Outcome got = g.run(query, batch);
      EXPECT_EQ(canonical(got, true, true), canonical(expected, true, true));
      EXPECT_EQ(got.error, expected.error);
    }
    EXPECT_FALSE(g.run(queries[std::size(queries) - 1], rows).ok());
    expect_counts_within_refused_budget(g, queries[0], queries[1], 1000000);
    // Both count the same steps, and refuse a step limit at the same row:
    // the last step, or halfway.
    for (const char* query : {queries[0], queries[3]}) {
      walker::WorkBudget by_rows_work, by_batch_work;
      ASSERT_TRUE(run_query(*g.session, query, rows, {}, &by_rows_work).ok());
      ASSERT_TRUE(run_query(*g.session, query, batch, {}, &by_batch_work).ok());
      EXPECT_EQ(by_batch_work.used(), by_rows_work.used());
      for (const uint64_t limit : {by_rows_work.used() - 1, by_rows_work.used() / 2}) {
        walker::WorkBudget rows_limited(limit), batch_limited(limit);
        const Outcome rows_refused = run_query(*g.session, query, rows, {}, &rows_limited);
        const Outcome batch_refused = run_query(*g.session, query, batch, {}, &batch_limited);
        EXPECT_NE(rows_refused.error.find("steps of expansion"), std::string::npos) << rows_refused.error;
        EXPECT_EQ(batch_refused.error, rows_refused.error);
      }
    }
  };
  check("memtable");
  g.flush();
  check("flushed");
  g.reopen();
  check("reopened");
}

// Nodes 0 .. n-1 named "n<k>" with x = k % 4, of label Q where `other`
// holds, else of label P.
void add_named_nodes(StoredGraph& g, uint32_t n, const std::function<bool(uint32_t)>& other) {
  for (uint32_t k = 0; k < n; ++k) {
    g.node(other(k) ? "Q" : "P", k,
           props({{"name", PropertyValue::str("n" + std::to_string(k))}, {"x", PropertyValue::i64(k % 4)}}));
  }
}

// The batch executor gives the row executor's rows of `query` (as a
// multiset) with the same steps, and refuses a step limit (the last step,
// or halfway) with the row executor's text, which holds `refusal_part`.
// The row executor's outcome.
Outcome expect_batch_steps_as_rows(const StoredGraph& g, const char* query, const std::string& refusal_part) {
  const Variant rows{true}, batch{true, false, false, false, true};
  walker::WorkBudget by_rows_work, by_batch_work;
  const Outcome expected = run_query(*g.session, query, rows, {}, &by_rows_work);
  const Outcome got = run_query(*g.session, query, batch, {}, &by_batch_work);
  EXPECT_TRUE(expected.ok()) << expected.error;
  EXPECT_EQ(canonical(got, false, true), canonical(expected, false, true));
  EXPECT_EQ(by_batch_work.used(), by_rows_work.used());
  for (const uint64_t limit : {by_rows_work.used() - 1, by_rows_work.used() / 2}) {
    walker::WorkBudget rows_limited(limit), batch_limited(limit);
    const Outcome rows_refused = run_query(*g.session, query, rows, {}, &rows_limited);
    const Outcome batch_refused = run_query(*g.session, query, batch, {}, &batch_limited);
    EXPECT_FALSE(rows_refused.ok());
    EXPECT_NE(rows_refused.error.find(refusal_part), std::string::npos) << rows_refused.error;
    EXPECT_EQ(batch_refused.error, rows_refused.error);
  }
  return expected;
}

// Counts over hops back to a bound node and over chains filtered on their
// ends: the batch executor gives the row executor's counts with the same
// steps, refuses a step limit with the same text, and answers under a
// budget of an operator's rows that refuses a query returning the rows.
// Partners under two types and in both directions, self-loops, mutual
// edges and edges to nodes that do not exist; on the memtable, flushed and
// reopened.
TEST(QueryDifferentialClosing, CountsOverClosingHopsAgreeAndStream) {
  const char* const count_queries[] = {
      "MATCH (a:P)-[:R]->(b)-[:R]->(a) RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b:P)-[:R|T]-(a) RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b)-[:R]->(c), (a)-[:T]-(c) WHERE c.x > a.x RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b)-[:R]->(c)-[:R]->(d) WHERE d.x > 1 RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b)-[:R]->(c)-[:R]->(d) WHERE d.x > a.x RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b)-[:R]->(a) RETURN count(b.x) AS k, count(*) AS c",
  };
  const char* const rows_query = "MATCH (a:P)-[:R]->(b)-[:R]->(c)-[:R]->(d) RETURN a.name AS a, d.name AS d";
  const Variant batch{true, false, false, false, true};
  constexpr uint32_t kNodes = 150;
  constexpr std::size_t kBytes = 1 << 16;
  StoredGraph g;
  const auto build = [&](StoredGraph& graph) {
    add_named_nodes(graph, kNodes, [](uint32_t k) { return k % 11 == 4; });
    for (uint32_t s = 0; s < kNodes; ++s) {
      for (uint32_t j = 0; j < 7; ++j) {
        const uint32_t d = j == 6 ? s : (s * 29 + j * 13) % (kNodes + 3);
        graph.edge("R", s, d);
        // Some followed back, some also joined by T either way.
        if (j % 3 == 0) graph.edge("R", d, s);
        if (j % 2 == 0) graph.edge("T", j % 4 == 0 ? s : d, j % 4 == 0 ? d : s);
      }
    }
  };
  g.each_storage(build, [&](Storage storage) {
    for (const char* query : count_queries) {
      SCOPED_TRACE(std::string(query) + " [" + storage_name(storage) + "]");
      const Outcome expected = expect_batch_steps_as_rows(g, query, "");
      EXPECT_EQ(canonical(run_query(*g.session, query, batch, {}, nullptr, kBytes), false, true),
                canonical(expected, false, true));
    }
    const std::string refusal =
        "error: runtime: Expand would hold more than " + std::to_string(kBytes) + " bytes of rows";
    EXPECT_EQ(run_query(*g.session, rows_query, batch, {}, nullptr, kBytes).error, refusal);
  });
}

// Pattern predicates between two bound nodes: the batch executor gives the
// row executor's rows with the same steps and refusals, and the
// unoptimised plans' rows. Both directions, either way, several types, a
// type that no edge has, a label that no node has, Null ends, self-loops,
// mutual edges and edges to nodes that do not exist; on the memtable,
// flushed, with edges added and deleted and nodes deleted in the memtable
// over the files, and reopened.
TEST(QueryDifferentialClosing, PatternPredicatesBetweenBoundNodesAgree) {
  const char* const queries[] = {
      "MATCH (a:P)-[:R]->(b) WHERE NOT (b)-[:R]->(a) RETURN a.name AS a, b.name AS b",
      "MATCH (a:P)-[:R]->(b:P) WHERE (b)-[:R]->(a) RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b) WHERE NOT (a)<-[:R]-(b) RETURN count(*) AS c",
      "MATCH (a)-[:R]->(b) WHERE (a)-[:T]-(b) RETURN a.name AS a, b.name AS b",
      "MATCH (a)-[:R]->(b) WHERE NOT (b)-[:T|R]-(a) RETURN a.name AS a, b.name AS b",
      "MATCH (a:P)-[:R]->(b) WHERE exists((b)-[:Nothing]->(a)) RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b) WHERE NOT exists((b)-[:R]->(a:Nothing)) RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b:Nothing) WHERE NOT (b)-[:R]->(a) RETURN count(*) AS c",
      "MATCH (a:P), (b:Q) WHERE (a)-[:R]->(b) AND NOT (b)-[:T]->(a) RETURN a.name AS a, b.name AS b",
      "MATCH (a)-[:T]->(b) WITH a, b WHERE NOT (a)-[:R]->(b) AND (b)<-[:T]-(a) RETURN a.name AS a, b.name AS b",
      "MATCH (a:P) OPTIONAL MATCH (a)-[:T]->(b:Q) WITH a, b WHERE NOT (a)-[:R]->(b) RETURN a.name AS a, b.name AS b",
  };
  const Variant unoptimised{false};
  constexpr uint32_t kNodes = 60;
  StoredGraph g;
  const auto check = [&](const char* storage) {
    for (const char* query : queries) {
      SCOPED_TRACE(std::string(query) + " [" + storage + "]");
      const Outcome expected = expect_batch_steps_as_rows(g, query, "");
      EXPECT_EQ(canonical(g.run(query, unoptimised), false, true), canonical(expected, false, true));
    }
  };
  add_named_nodes(g, kNodes, [](uint32_t k) { return k % 7 == 3; });
  for (uint32_t s = 0; s < kNodes; ++s) {
    for (uint32_t j = 0; j < 5; ++j) {
      const uint32_t d = j == 4 ? s : (s * 17 + j * 11) % (kNodes + 3);
      g.edge("R", s, d);
      if (j % 2 == 0) g.edge("R", d, s);
      if (j % 3 == 1) g.edge("T", j % 2 == 0 ? s : d, j % 2 == 0 ? d : s);
    }
  }
  g.commit();
  check("memtable");
  g.flush();
  check("flushed");
  for (uint32_t s = 0; s < kNodes; s += 4) g.edge("R", (s * 5 + 1) % kNodes, s);
  for (uint32_t s = 0; s < kNodes; s += 3) {
    zorbel::testing::expect_ok(g.session->tombstone_edge("R", graph_id(s), graph_id((s * 17) % (kNodes + 3))));
  }
  zorbel::testing::expect_ok(g.session->tombstone_edge("R", graph_id(8), graph_id(8)));
  zorbel::testing::expect_ok(g.session->tombstone_node("P", graph_id(9)));
  g.edge("T", 10, 10);
  g.commit();
  check("memtable over files");
  g.reopen();
  check("reopened");
}

// The same over nodes whose ids differ in their leading bytes, as random
// ids do, and enough of them that the ends of the pairs are found through
// their images' keys in no order: on the memtable, flushed, with edges
// added and deleted over the files, and reopened. Under a small budget of
// an operator's rows, the predicates run over slices of the pairs, which
// grow once their matches are told: the same rows with the same steps.
TEST(QueryDifferentialClosing, PatternPredicatesOverSpreadIdsAgree) {
  const char* const queries[] = {
      "MATCH (a:P)-[:R]->(b) WHERE NOT (b)-[:R]->(a) RETURN a.name AS a, b.name AS b",
      "MATCH (a)-[:R]->(b) WHERE (b)-[:R]->(a) RETURN count(*) AS c",
      "MATCH (a)<-[:R]-(b) WHERE NOT (a)<-[:R]-(b) RETURN count(*) AS c",
      "MATCH (a)-[:R]->(b) WHERE NOT (b)-[:T|R]-(a) RETURN a.name AS a, b.name AS b",
  };
  constexpr uint32_t kNodes = 400;
  const auto spread_id = [](uint32_t n) {
    NodeId::Bytes b{};
    const uint64_t mixed = (uint64_t{n} + 1) * 0x9E3779B97F4A7C15ULL;
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(mixed >> (56 - 8 * i));
    b[15] = static_cast<uint8_t>(n);
    return NodeId(b);
  };
  StoredGraph g;
  const auto edge = [&](const std::string& type, uint32_t s, uint32_t d) {
    zorbel::testing::expect_ok(g.session->upsert_edge(type, spread_id(s), spread_id(d), EdgeWriteRecord{}));
  };
  const Variant unoptimised{false}, batch{true, false, false, false, true};
  constexpr std::size_t kSliceBytes = std::size_t{1} << 20;
  const auto check = [&](const char* storage) {
    for (const char* query : queries) {
      SCOPED_TRACE(std::string(query) + " [" + storage + "]");
      const Outcome expected = expect_batch_steps_as_rows(g, query, "");
      EXPECT_EQ(canonical(g.run(query, unoptimised), false, true), canonical(expected, false, true));
      walker::WorkBudget whole_work, sliced_work;
      ASSERT_TRUE(run_query(*g.session, query, batch, {}, &whole_work).ok());
      EXPECT_EQ(canonical(run_query(*g.session, query, batch, {}, &sliced_work, kSliceBytes), false, true),
                canonical(expected, false, true));
      EXPECT_EQ(sliced_work.used(), whole_work.used());
    }
  };
  for (uint32_t k = 0; k < kNodes; ++k) {
    NodeWriteRecord r;
    r.properties = props({{"name", PropertyValue::str("n" + std::to_string(k))}});
    zorbel::testing::expect_ok(g.session->upsert_node(k % 5 == 2 ? "Q" : "P", spread_id(k), r));
  }
  for (uint32_t s = 0; s < kNodes; ++s) {
    for (uint32_t j = 0; j < 6; ++j) {
      const uint32_t d = (s * 31 + j * 97 + 7) % (kNodes + 5);
      edge("R", s, d);
      if (j % 3 == 0) edge("R", d, s);
      if (j % 4 == 1) edge("T", d, s);
    }
  }
  g.commit();
  check("memtable");
  g.flush();
  check("flushed");
  for (uint32_t s = 0; s < kNodes; s += 7) edge("R", (s * 13 + 3) % kNodes, s);
  for (uint32_t s = 0; s < kNodes; s += 5) {
    zorbel::testing::expect_ok(g.session->tombstone_edge("R", spread_id(s), spread_id((s * 31 + 7) % (kNodes + 5))));
  }
  g.commit();
  check("memtable over files");
  g.reopen();
  check("reopened");
}

// Counts over hops and sums over an edge type's properties while the
// memtable holds writes over the files, commit after commit: what one copy
// of the memtable taught a read (which nodes are live, edge properties
// merged over a file's) must not answer for the next one. Nodes deleted,
// written again and added, edges deleted, added and written again, a type
// the memtable holds no edge of; every variant gives the unoptimised rows.
TEST(QueryDifferentialCopies, ReadsOverSuccessiveMemtableCopiesAgree) {
  const char* const queries[] = {
      "MATCH (a:P)-[:R]->(b:P)-[:S]->(c:Q) RETURN count(*) AS c",
      "MATCH (a:P)-[:S]->(c:Q) RETURN count(*) AS c",
      "MATCH (a:P)-[:R]->(b:P) WHERE b.x > 1 RETURN count(*) AS c",
      "MATCH ()-[r:R]->() RETURN sum(r.w) AS s, count(*) AS c",
      "MATCH (a:P)-[r:R]->(b) WHERE r.w > 3 RETURN count(*) AS c",
      "MATCH (a:P)<-[r:R]-(b:P) RETURN sum(r.w) AS s",
      "MATCH (a:P) WHERE a.x = 2 RETURN a.name AS n",
  };
  const Variant unoptimised{false};
  constexpr uint32_t kNodes = 80;
  StoredGraph g;
  const auto check = [&](const std::string& stage) {
    for (const char* query : queries) {
      const std::vector<std::string> expected = canonical(g.run(query, unoptimised), false, true);
      for (const Variant& variant : variants()) {
        SCOPED_TRACE(std::string(query) + " [" + stage + ", " + variant_name(variant) + "]");
        EXPECT_EQ(canonical(g.run(query, variant), false, true), expected);
      }
    }
  };
  const auto weight = [](int64_t w) { return props({{"w", PropertyValue::i64(w)}}); };
  add_named_nodes(g, kNodes, [](uint32_t k) { return k % 5 == 2; });
  for (uint32_t s = 0; s < kNodes; ++s) {
    for (uint32_t j = 0; j < 3; ++j) g.edge("R", s, (s * 13 + j * 7) % kNodes, weight((s + j) % 7));
    g.edge("S", s, (s * 3 + 2) % kNodes);
  }
  g.commit();
  check("memtable");
  g.flush();
  check("flushed");
  for (uint32_t round = 0; round < 3; ++round) {
    const std::string stage = "copy " + std::to_string(round);
    for (uint32_t k = round; k < kNodes; k += 9) {
      zorbel::testing::expect_ok(g.session->tombstone_node(k % 5 == 2 ? "Q" : "P", graph_id(k)));
    }
    for (uint32_t k = round + 4; k < kNodes; k += 11) {
      g.node(k % 5 == 2 ? "Q" : "P", k, props({{"name", PropertyValue::str("m" + std::to_string(k))},
                                                {"x", PropertyValue::i64((k + round) % 4)}}));
    }
    g.node("P", kNodes + round, props({{"name", PropertyValue::str("new")}, {"x", PropertyValue::i64(2)}}));
    if (round > 0) {
      for (uint32_t s = round; s < kNodes; s += 6) g.edge("R", s, (s * 13) % kNodes, weight(10 + round));
      g.edge("R", kNodes + round, round, weight(5));
      zorbel::testing::expect_ok(g.session->tombstone_edge("R", graph_id(round + 1), graph_id(((round + 1) * 13) % kNodes)));
    }
    g.commit();
    check(stage);
  }
  g.reopen();
  check("reopened");
}

// Variable-length walks over many paths: the batch executor gives the row
// executor's rows, counts the same steps and refuses a step limit with the
// same text; DISTINCT and counts of distinct values over the walks hold only
// what they keep, so they answer under a budget of an operator's rows that
// refuses the row executor, while a query returning every walk is refused
// alike. On the memtable, flushed and reopened.
TEST(QueryDifferentialWalks, WalksAgreeAndStreamIntoDistinct) {
  const char* const distinct_queries[] = {
      "MATCH (a:P {_id: '10000000-0000-0000-0000-000000000000'})-[:R*1..3]->(b:P) RETURN count(DISTINCT b) AS c",
      "MATCH (a:P)-[:R*1..3]->(b:P) WHERE a.x = 1 RETURN count(DISTINCT b.x) AS c, count(DISTINCT b) AS d",
      "MATCH (a:P)-[:R*2..3]-(b) RETURN DISTINCT b.name AS b",
      "MATCH (a:P)-[:R*0..3]->(b:P) WITH DISTINCT a.name AS a, b.name AS b RETURN count(*) AS c",
  };
  const char* const rows_query = "MATCH (a:P)-[:R*1..3]->(b:P) RETURN a.name AS a, b.name AS b";
  const char* const other_queries[] = {
      "MATCH (a:P)-[:R*1..3]->(b:P) RETURN a.name AS a, b.name AS b LIMIT 7",
      "MATCH (a:P)-[k:R*2..2]-(b) WHERE b.x = 2 RETURN a.name AS a, b.name AS b, k.w AS w",
      "MATCH (a:P)-[:R*1..2]->(b:P) RETURN b.x AS x, count(*) AS c, min(b.name) AS m",
      "MATCH (a:P)-[:R*0..3]->(b:P) RETURN DISTINCT a.name AS a, b.name AS b",
      "MATCH (a:P)-[:R*0..3]->(b:P) RETURN a.name AS a, b.name AS b",
  };
  const Variant rows{true}, batch{true, false, false, false, true};
  constexpr uint32_t kNodes = 200;
  constexpr std::size_t kBytes = 1 << 16;
  StoredGraph g;
  // Every seventh node is of another label, which ends the walks there.
  add_named_nodes(g, kNodes, [](uint32_t k) { return k % 7 == 3; });
  // Six edges a node, self-loops and edges to nodes that do not exist.
  for (uint32_t s = 0; s < kNodes; ++s) {
    for (uint32_t j = 0; j < 6; ++j) {
      g.edge("R", s, j == 5 ? s : (s * 31 + j * 17) % (kNodes + 5), props({{"w", PropertyValue::i64(j % 3)}}));
    }
  }
  g.commit();
  const auto check = [&](const std::string& stage) {
    std::vector<const char*> all(std::begin(distinct_queries), std::end(distinct_queries));
    all.push_back(rows_query);
    all.insert(all.end(), std::begin(other_queries), std::end(other_queries));
    for (const char* query : all) {
      SCOPED_TRACE(std::string(query) + " [" + stage + "]");
      expect_batch_steps_as_rows(g, query, "steps of expansion");
    }
    const std::string refusal =
        "error: runtime: Expand would hold more than " + std::to_string(kBytes) + " bytes of rows";
    // The row executor counts the distinct ends of one start's walks
    // without making their rows; the others it makes and refuses.
    for (const char* query : distinct_queries) {
      SCOPED_TRACE(std::string(query) + " [" + stage + ", budget]");
      const std::vector<std::string> unlimited = canonical(g.run(query, rows), false, true);
      if (query == distinct_queries[0]) {
        EXPECT_EQ(canonical(run_query(*g.session, query, rows, {}, nullptr, kBytes), false, true), unlimited);
      } else {
        EXPECT_EQ(run_query(*g.session, query, rows, {}, nullptr, kBytes).error, refusal);
      }
      EXPECT_EQ(canonical(run_query(*g.session, query, batch, {}, nullptr, kBytes), false, true), unlimited);
    }
    EXPECT_EQ(run_query(*g.session, rows_query, rows, {}, nullptr, kBytes).error, refusal);
    EXPECT_EQ(run_query(*g.session, rows_query, batch, {}, nullptr, kBytes).error, refusal);
  };
  check("memtable");
  g.flush();
  check("flushed");
  g.reopen();
  check("reopened");
}

// Counts over variable-length walks from one node or from a label's nodes,
// answered without the walks' rows, against the rows the expansion makes:
// count(*) is the number of rows of RETURN b, count(DISTINCT b) that of
// RETURN DISTINCT b; in both directions, with and without an end label,
// from length 0 up, under a budget of an operator's rows that refuses the
// rows themselves. Nodes of another label end the walks there; edges lead
// to nodes that do not exist. On the memtable, flushed and reopened.
TEST(QueryDifferentialWalks, WalkCountsAgreeWithTheRowsOfTheExpansion) {
  const char* const starts[] = {"(a:P {_id: '10000000-0000-0000-0000-000000000000'})", "(a:P)"};
  const char* const walks[] = {"-[:R*1..3]->(b:P)", "-[:R*2..3]->(b:P)", "-[:R*0..2]->(b:P)",
                               "<-[:R*1..3]-(b:P)", "-[:R*1..2]-(b:P)", "-[:R*1..3]->(b)"};
  const Variant rows{true};
  constexpr uint32_t kNodes = 120;
  constexpr std::size_t kBytes = 1 << 12;
  StoredGraph g;
  g.each_storage(
      [&](StoredGraph& graph) {
        add_named_nodes(graph, kNodes, [](uint32_t k) { return k % 9 == 5; });
        for (uint32_t s = 0; s < kNodes; ++s) {
          for (uint32_t j = 0; j < 4; ++j) graph.edge("R", s, j == 3 ? s : (s * 37 + j * 11) % (kNodes + 4));
        }
      },
      [&](Storage storage) {
        for (const char* start : starts) {
          for (const char* walk : walks) {
            const std::string pattern = std::string("MATCH ") + start + walk;
            SCOPED_TRACE(pattern + " [" + storage_name(storage) + "]");
            const Outcome all = g.run(pattern + " RETURN b", rows);
            const Outcome distinct = g.run(pattern + " RETURN DISTINCT b", rows);
            ASSERT_TRUE(all.ok()) << all.error;
            ASSERT_TRUE(distinct.ok()) << distinct.error;
            ASSERT_FALSE(run_query(*g.session, pattern + " RETURN b", rows, {}, nullptr, kBytes).ok());
            const Outcome counted =
                run_query(*g.session, pattern + " RETURN count(*) AS c, count(b) AS k", rows, {}, nullptr, kBytes);
            const Outcome distinct_counted =
                run_query(*g.session, pattern + " RETURN count(DISTINCT b) AS c", rows, {}, nullptr, kBytes);
            ASSERT_TRUE(counted.ok()) << counted.error;
            ASSERT_EQ(counted.rows.size(), 1u);
            EXPECT_EQ(counted.rows[0].at("c"), RuntimeValue::integer(static_cast<int64_t>(all.rows.size())));
            EXPECT_EQ(counted.rows[0].at("k"), RuntimeValue::integer(static_cast<int64_t>(all.rows.size())));
            if (std::string(start) == "(a:P)") continue;
            ASSERT_TRUE(distinct_counted.ok()) << distinct_counted.error;
            EXPECT_EQ(distinct_counted.rows.at(0).at("c"),
                      RuntimeValue::integer(static_cast<int64_t>(distinct.rows.size())));
          }
        }
      });
}

// Walks over a complete graph outnumber what a count holds: counting them
// is refused by the step limit, as making them is, on every variant.
TEST(QueryDifferentialWalks, CountsOfMoreWalksThanACountHoldsAreRefused) {
  constexpr uint32_t kNodes = 12;
  StoredGraph g;
  g.each_storage(
      [&](StoredGraph& graph) {
        add_named_nodes(graph, kNodes, [](uint32_t) { return false; });
        for (uint32_t s = 0; s < kNodes; ++s) {
          for (uint32_t d = 0; d < kNodes; ++d) {
            if (s != d) graph.edge("R", s, d);
          }
        }
      },
      [&](Storage storage) {
        for (const char* query : {"MATCH (a:P {_id: '10000000-0000-0000-0000-000000000000'})-[:R*1..25]->(b) "
                                  "RETURN count(*) AS c",
                                  "MATCH (a:P)-[:R*1..25]->(b:P) RETURN count(*) AS c"}) {
          for (const Variant& variant : {Variant{true}, Variant{true, false, false, false, true}}) {
            SCOPED_TRACE(std::string(query) + " [" + storage_name(storage) + ", " + variant_name(variant) + "]");
            const Outcome out = g.run(query, variant);
            EXPECT_NE(out.error.find("steps of expansion"), std::string::npos) << out.error;
          }
        }
      });
}

// Integer sums over stored values whose partial sums in storage order leave
// 64 bits while their totals fit: every variant gives the totals on every
// storage, over few nodes and over more than one block of rows, grouped,
// ungrouped, folded over groups, and along expansions; a total that does
// not fit fails alike.
TEST(QueryDifferentialSums, IntegerSumsDoNotDependOnStorageOrder) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const auto integer = [](int64_t v) { return "Integer(" + std::to_string(v) + ")"; };
  const std::string max = integer(kMax), total = integer(kMax - 5);
  for (const uint32_t many : {0u, 17000u}) {
    StoredGraph g;
    g.each_storage(
        [&](StoredGraph& graph) {
          // Groups in key order w, x, y; their sums' partial sums and group
          // x's own leave 64 bits before the later values bring them back.
          const std::vector<std::pair<const char*, int64_t>> values = {
              {"x", kMax}, {"x", 1}, {"x", -1}, {"y", -10}, {"w", 5}};
          for (uint32_t n = 0; n < values.size(); ++n) {
            graph.node("V", n, props({{"g", PropertyValue::str(values[n].first)},
                                       {"v", PropertyValue::i64(values[n].second)}}));
            graph.node("S", 100 + n, props({{"name", PropertyValue::str(values[n].first)}}));
            graph.edge("T", 100 + n, n);
          }
          // Walks whose sums by start are folded into one: three large sums
          // first in key order, then two negative ones.
          constexpr int64_t kLarge = (int64_t{1} << 62) - 1;
          for (uint32_t n = 0; n < 5; ++n) {
            graph.node("P", 300 + n, props({{"name", PropertyValue::str(std::string(1, static_cast<char>('a' + n)))}}));
            graph.node("Q", 400 + n, props({{"v", PropertyValue::i64(n < 3 ? kLarge : -kLarge)}}));
            graph.edge("T", 300 + n, 400 + n);
          }
          graph.node("U", 200, props({{"v", PropertyValue::i64(kMax)}}));
          graph.node("U", 201, props({{"v", PropertyValue::i64(1)}}));
          // Zeros after the values: many rows, the same sums.
          for (uint32_t n = 0; n < many; ++n) {
            graph.node("V", 1000 + n, props({{"g", PropertyValue::str("x")}, {"v", PropertyValue::i64(0)}}));
          }
        },
        [&](Storage storage) {
          const std::string count = integer(5 + many);
          const std::pair<std::string, std::string> cases[] = {
              {"MATCH (n:V) RETURN sum(n.v) AS s, count(n.v) AS c",
               "c=" + count + " | s=" + total},
              {"MATCH (n:V) RETURN n.g AS g, sum(n.v) AS s",
               "g='w' | s=Integer(5)\ng='x' | s=" + max + "\ng='y' | s=Integer(-10)"},
              {"MATCH (n:V) WITH n.g AS g, sum(n.v) AS s RETURN sum(s) AS t", "t=" + total},
              {"MATCH (n:V) RETURN sum(n.v * 1) AS s", "s=" + total},
              {"MATCH (a:S)-[:T]->(n:V) RETURN sum(n.v) AS s", "s=" + total},
              {"MATCH (a:S)-[:T]->(n:V) RETURN a.name AS g, sum(n.v) AS s",
               "g='w' | s=Integer(5)\ng='x' | s=" + max + "\ng='y' | s=Integer(-10)"},
              {"MATCH (a:S)-[:T]->(n:V) WITH a, sum(n.v) AS s RETURN sum(s) AS t", "t=" + total},
              {"MATCH (a:P)-[:T]->(n:Q) WITH a.name AS g, sum(n.v) AS s RETURN sum(s) AS t, count(g) AS c",
               "c=Integer(5) | t=" + integer((int64_t{1} << 62) - 1)},
              {"MATCH (n:U) RETURN sum(n.v) AS s", "error: error: runtime: sum/avg: attempt to add with overflow"},
          };
          for (const auto& [query, want] : cases) {
            for (const Variant& v : variants()) {
              SCOPED_TRACE(query + " [" + std::to_string(many) + " more, " + storage_name(storage) + ", " +
                           variant_name(v) + "]");
              const Outcome out = g.run(query, v);
              std::vector<std::string> rows = canonical(out, false, true);
              std::string got;
              for (const std::string& row : rows) got += (got.empty() ? "" : "\n") + row;
              EXPECT_EQ(got, want);
            }
          }
        });
  }
}

// Over the small graph of `seed` on every storage, runs the two queries
// `pair_of` makes of each text and expects the rows of the first to be
// those of the second (as multisets), without its column "whole_b".
void expect_pairs_agree(std::span<const char* const> texts, uint32_t seed,
                        const std::function<std::pair<std::string, std::string>(const std::string&)>& pair_of) {
  StoredGraph g;
  g.each_storage([&](StoredGraph& graph) { build_graph(graph, seed, 9 + seed % 4); },
                 [&](Storage storage) {
                   for (const char* text : texts) {
                     const auto [query, reference] = pair_of(text);
                     SCOPED_TRACE(query + " [" + storage_name(storage) + "]");
                     const Outcome out = g.run(query);
                     Outcome expected = g.run(reference);
                     ASSERT_TRUE(out.ok()) << out.error;
                     ASSERT_TRUE(expected.ok()) << expected.error;
                     for (Row& row : expected.rows) row.erase("whole_b");
                     std::vector<std::string> got = rows_full_text(out.rows);
                     std::vector<std::string> want = rows_full_text(expected.rows);
                     std::sort(got.begin(), got.end());
                     std::sort(want.begin(), want.end());
                     EXPECT_EQ(got, want);
                   }
                 });
}

// Patterns whose walks a count makes without rows; count(1) counts the rows
// the expansion binds.
const char* const kCountedWalks[] = {
    "(a {name: 'n5'})-[:R*1..2]->(b)",
    "(a)-[:R*1..3]->(b:A)",
    "(a:A)-[:T*0..2]-(b)",
    "(a)-[:R|S*2..3]->(b:Person)",
    "(a)-[:S*3..3]->(b)",
    "(a)<-[:S*1..2]-(b)-[:T]->(c:B)",
    "(a:Person)-[:R]->(b)-[:T*1..2]->(c)",
    "(a)-[:R*1..2]->(b)-[:R]->(a)",
};

TEST_P(QueryDifferential, CountsOfVariableLengthWalksAreTheRowsTheyCount) {
  expect_pairs_agree(kCountedWalks, GetParam(), [](const std::string& pattern) {
    return std::pair{"MATCH " + pattern + " RETURN count(*) AS n", "MATCH " + pattern + " RETURN count(1) AS n"};
  });
}

// Runs `queries` over the shared graph of `seed` on every storage: the
// batch executor, under a budget of an operator's rows that makes slices of
// two rows and without it, gives the row executor's rows or error.
// `must_succeed` says that every query has rows to give.
void expect_sliced_batch_as_rows(uint32_t seed, std::span<const char* const> queries, bool must_succeed) {
  const Variant rows{true}, batch{true, false, false, false, true};
  constexpr std::size_t kBytes = 1 << 20;  // a slice of two rows
  StoredGraph g;
  g.each_storage([&](StoredGraph& graph) { build_graph(graph, seed, 200); },
                 [&](Storage storage) {
                   for (const char* query : queries) {
                     SCOPED_TRACE(std::string(query) + " [" + storage_name(storage) + "]");
                     const Outcome expected = g.run(query, rows);
                     if (must_succeed) {
                       ASSERT_TRUE(expected.ok()) << expected.error;
                     }
                     EXPECT_EQ(canonical(run_query(*g.session, query, batch, {}, nullptr, kBytes), false, true),
                               canonical(expected, false, true));
                     EXPECT_EQ(canonical(g.run(query, batch), false, true), canonical(expected, false, true));
                   }
                 });
}

// Pattern predicates under a small budget of an operator's rows, which the
// batch executor answers a few input rows at a time: the row executor's
// rows, on every storage.
TEST_P(QueryDifferential, PatternPredicatesInSlicesGiveTheRowExecutorsRows) {
  const char* const queries[] = {
      "MATCH (a)-[:R]->(b) WHERE NOT (b)-[:R]->(a) RETURN a.name AS a, b.name AS b",
      "MATCH (a) WHERE (a)-[:S]->()-[:R]->(a) RETURN a.name AS a",
      "MATCH (a:Person) WHERE exists((a)-[:R]->(:A)) RETURN a.name AS a",
  };
  expect_sliced_batch_as_rows(GetParam(), queries, true);
}

// Counts of distinct values per group under a small budget of an
// operator's rows, which the batch executor takes a few scanned rows at a
// time: keys of integers and floats (1 and 1.0 apart), Null keys and
// values, several keys, texts, nodes, computed values, and the forms it
// hands back whole (a node key, a relationship, values of mixed kinds).
TEST_P(QueryDifferential, GroupedDistinctCountsInSlicesGiveTheRowExecutorsRows) {
  const char* const queries[] = {
      "MATCH (a)-[:R|S]->(b) RETURN a.x AS x, count(DISTINCT b) AS n, count(DISTINCT b.x) AS d, count(*) AS c",
      "MATCH (a)-[:R|T]->(b)-[:S]->(c) RETURN a.x AS x, b.y AS y, count(DISTINCT c.name) AS n, count(c.x) AS k",
      "MATCH (a:Person)-[:R]->(b) RETURN a.y AS y, count(DISTINCT b.y + 1) AS d, count(DISTINCT toString(b.x)) AS t",
      "MATCH (a)-[:R|S|T]->(b) RETURN b.y AS y, a.x AS x, b.x AS bx, count(DISTINCT a.name) AS n",
      "MATCH (a)-[:R]->(b) RETURN a, count(DISTINCT b.x) AS c",
      "MATCH (a)-[r:R|S]->(b) RETURN a.y AS y, count(DISTINCT r) AS c",
      "MATCH (a)-[:R|S]->(b) RETURN a.y AS y, count(DISTINCT CASE WHEN b.y > 0 THEN b.x ELSE b.name END) AS c",
      "MATCH (a)-[:R]->(b) RETURN a.y AS y, count(DISTINCT b.y / (b.y - b.y)) AS c",
      "MATCH (a)-[:S]->(b) RETURN count(DISTINCT a.y / (a.y - a.y)) AS e, count(*) AS c",
      "MATCH (a)-[:S]->(b) RETURN a.x AS x, collect(DISTINCT a.y / (a.y - a.y)) AS e",
  };
  expect_sliced_batch_as_rows(GetParam(), queries, false);
}

// Distinct counts, minima and maxima over variable-length walks, which the
// batch executor makes once per end of each start; with a count of every
// row, or the relationships read, every walk is made. The row executor's
// rows, on every storage.
TEST_P(QueryDifferential, DistinctCountsOverWalksGiveTheRowExecutorsRows) {
  const char* const queries[] = {
      "MATCH (a {name: 'n5'})-[:R*1..3]->(b) RETURN count(DISTINCT b) AS n",
      "MATCH (a:A)-[:R|S*1..3]->(b:Person) RETURN count(DISTINCT b) AS n, max(b.x) AS m, min(b.name) AS f",
      "MATCH (a:Person)-[:T*2..3]-(b) RETURN a.name AS a, count(DISTINCT b.name) AS n",
      "MATCH (a)-[:R*0..2]->(b) RETURN a.x AS x, count(DISTINCT b) AS n, count(*) AS c",
      "MATCH (a:A)-[:S*1..2]->(b)-[:R]->(c) RETURN count(DISTINCT c) AS n, min(c.x) AS m",
      "MATCH (a:B)-[r:R*1..2]->(b) RETURN count(DISTINCT b) AS n, count(DISTINCT r) AS k",
      "MATCH (a:B)-[:R*1..2]->(b) RETURN count(DISTINCT b.x) AS n, count(b) AS k, sum(b.x) AS s",
  };
  expect_sliced_batch_as_rows(GetParam(), queries, true);
}

// Queries that read only some properties of an expansion's destination
// `b`, and give the rows they give when `b` is also returned whole.
const char* const kPartlyReadDestinations[] = {
    "MATCH (a:A)-[:R]->(b) RETURN a.name AS a, b.name AS n, b.y AS y",
    "MATCH (a)-[k:S]->(b:Person) WHERE b.x = 1 RETURN b.name AS n, k.w AS w",
    "MATCH (a)-[:R]->(b) WITH b.name AS n, b MATCH (b)-[:S]->(c) RETURN n, b.y AS y, c.x AS x",
    "MATCH (a:A)-[:T*1..2]->(b) RETURN b.name AS n, [(b)-[:S]->(c) | c.x] AS xs, b.y AS y",
    "MATCH (a)-[:R]->(b:A) WHERE a.y > 0 RETURN b.x AS x",
};

TEST_P(QueryDifferential, PartlyReadDestinationsGiveWhatWholeOnesGive) {
  expect_pairs_agree(kPartlyReadDestinations, GetParam(),
                     [](const std::string& query) { return std::pair{query, query + ", b AS whole_b"}; });
}

// Bindings of a value `v` (and of keys after "#"): the size of its
// collected list, plain and DISTINCT, taken in the aggregate and taken from
// the list made by a WITH. Nulls among the values, lists holding nulls and
// lists of lists, nodes, two hops, optional ends and no rows at all.
const char* const kSizedCollects[] = {
    "MATCH (a)-[:R|S]->(b) WITH a.x AS k, b.x AS v#k, ",
    "MATCH (a:A)-[:R]->(b)-[:T]->(c) WITH a.name AS k, c.name AS v#k, ",
    "MATCH (a)-[:R]->(b) WITH a.y AS k, [b.x, null] AS v#k, ",
    "MATCH (a)-[:R|T]->(b) WITH b.y AS k, [[a.x], [b.x]] AS v#k, ",
    "MATCH (a) OPTIONAL MATCH (a)-[:S]->(b) WITH a.name AS k, b AS v#k, ",
    "MATCH (a)-[:R]->(b) WITH b.x AS v#",
    "MATCH (a:A)-[:R]->(b:Nothing) WITH b.x AS v#",
};

TEST_P(QueryDifferential, SizesOfCollectedListsGiveTheSizesOfTheLists) {
  expect_pairs_agree(kSizedCollects, GetParam(), [](const std::string& text) {
    const std::size_t bar = text.rfind('#');
    const std::string bind = text.substr(0, bar), keys = text.substr(bar + 1);
    return std::pair{bind + " RETURN " + keys + "size(collect(v)) AS n, size(collect(DISTINCT v)) AS d",
                     bind + " WITH " + keys + "collect(v) AS l, collect(DISTINCT v) AS m RETURN " + keys +
                         "size(l) AS n, size(m) AS d"};
  });
}

// Closed patterns that the multiway join binds (rows) or only counts:
// several types per relation, edges against the written direction,
// relations from a node to itself, a predicate on the first variable, and
// closed chains of four and five variables.
const char* const kClosedPatterns[] = {
    "(a:Person)-[:R]->(b:Person)-[:R]->(c:Person), (a)-[:R]->(c)",
    "(a:A)-[:R]->(b:B)-[:S]->(c:Person), (a)-[:T]->(c)",
    "(a:A)-[:R|S]->(b:B)-[:S]->(c:A), (a)-[:R|T]->(c)",
    "(a:B)<-[:R]-(b:A)<-[:S]-(c:B), (a)<-[:T]-(c)",
    "(a:Person)-[:R]->(a)",
    "(a:A)-[:R]->(b:B)-[:R]->(a), (b)-[:S]->(b)",
    "(a:Person {x: 1})-[:R]->(b:A)-[:S]->(c:B), (c)-[:T]->(a)",
    "(a:A)-[:R]->(b:B)-[:S]->(c:Person)-[:T]->(d:A)-[:R]->(a)",
    "(a:B)-[:R]->(b:A)-[:R]->(c:B)-[:S]->(d:Person)-[:R]->(e:B)-[:T]->(a)",
    "(a:B)-[:R]->(b:A)-[:R]->(c:B)-[:S]->(d:Person)-[:R]->(e:Person)-[:T]->(a), (b)-[:T|R]->(d)",
};

// `n` nodes labelled A, B or Person and R, S and T edges with self-loops,
// written in three layers, calling `check` with the number of layers after
// each: a first flushed file; a second one that writes some edges again
// with other properties, adds more, deletes edges and nodes (some ends of
// edges that stay); then more R edges and deletions left in the memtable
// over the files.
void build_layers(StoredGraph& g, uint32_t seed, uint32_t n, const std::function<void(int)>& check) {
  std::mt19937 rng(seed);
  const char* labels[] = {"A", "B", "Person"};
  const char* types[] = {"R", "S", "T"};
  std::vector<std::tuple<const char*, uint32_t, uint32_t>> written;
  const auto edges = [&](uint32_t count, std::span<const char* const> of) {
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t src = rng() % n;
      const uint32_t dst = rng() % 6 == 0 ? src : rng() % n;
      const char* type = of[rng() % of.size()];
      g.edge(type, src, dst, props({{"w", PropertyValue::i64(rng() % 4)}}));
      written.emplace_back(type, src, dst);
    }
  };
  for (uint32_t k = 0; k < n; ++k) {
    PropertyMap p;
    p.emplace("name", PropertyValue::str("n" + std::to_string(k)));
    if (rng() % 4 != 0) p.emplace("x", PropertyValue::i64(rng() % 3));
    g.node(labels[k % 3], k, std::move(p));
  }
  edges(n * 24, types);
  g.commit();
  g.flush();
  check(1);
  for (uint32_t k = 0; k < n / 2; ++k) {
    const auto& [type, src, dst] = written[rng() % written.size()];
    g.edge(type, src, dst, props({{"w", PropertyValue::i64(10 + k)}}));
  }
  edges(n, types);
  for (uint32_t k = 0; k < n / 8; ++k) {
    const auto& [type, src, dst] = written[rng() % written.size()];
    zorbel::testing::expect_ok(g.session->tombstone_edge(type, graph_id(src), graph_id(dst)));
  }
  for (uint32_t k = 0; k < n / 20; ++k) {
    const uint32_t node = rng() % n;
    zorbel::testing::expect_ok(g.session->tombstone_node(labels[node % 3], graph_id(node)));
  }
  g.commit();
  g.flush();
  check(2);
  const char* const only_r[] = {"R"};
  edges(n / 2, only_r);
  for (uint32_t k = 0; k < n / 10; ++k) {
    const auto& [type, src, dst] = written[rng() % written.size()];
    zorbel::testing::expect_ok(g.session->tombstone_edge(type, graph_id(src), graph_id(dst)));
  }
  const uint32_t node = rng() % n;
  zorbel::testing::expect_ok(g.session->tombstone_node(labels[node % 3], graph_id(node)));
  g.commit();
  check(3);
}

// Each closed pattern's rows and its count, by the row executor, the
// factorised one and the multiway join, after one, two and three layers and
// after reopening: the multiway join binds the rows and counts the count
// (over more starts than one thread takes, for the flushed layers).
TEST_P(QueryDifferential, ClosedPatternsAgreeOverLayeredFiles) {
  const uint32_t seed = GetParam();
  const Variant rows_only{false}, factorised{true, true}, multiway{true, true, true};
  const auto on_threads = [] { return profile_count("walker::MultiwayJoin.counted_on_threads"); };
  const uint64_t threads_before = on_threads();
  StoredGraph g;
  const auto check = [&](int layers, bool reopened) {
    for (const char* pattern : kClosedPatterns) {
      const bool has_b = std::string(pattern).find("(b") != std::string::npos;
      for (const std::string ret : {" RETURN count(*) AS n", has_b ? " RETURN a.name AS a, b AS b, a.x AS x"
                                                                 : " RETURN a.name AS a, a.x AS x"}) {
        const std::string query = "MATCH " + std::string(pattern) + ret;
        SCOPED_TRACE(query + " [seed " + std::to_string(seed) + ", " + std::to_string(layers) + " layers" +
                     (reopened ? ", reopened" : "") + "]");
        const Outcome expected = g.run(query, rows_only);
        ASSERT_TRUE(expected.ok()) << expected.error;
        const std::vector<std::string> want = canonical(expected, false, true);
        EXPECT_FALSE(want.empty());
        for (const Variant& v : {factorised, multiway}) {
          const Outcome got = g.run(query, v);
          ASSERT_TRUE(got.ok()) << got.error;
          EXPECT_EQ(canonical(got, false, true), want) << variant_name(v);
          if (v.multiway_join) {
            EXPECT_TRUE(got.multiway_join);
          }
        }
      }
    }
  };
  build_layers(g, seed, 240 + 20 * seed, [&](int layers) { check(layers, false); });
  g.reopen();
  check(3, true);
  // Counts over flushed layers share their starts out between threads.
  EXPECT_GT(on_threads(), threads_before);
}

// Closed patterns counted while reading properties of their nodes, by the
// row executor and every executor that joins them, after one, two and
// three layers (the last with edges and deletions of R in the memtable
// over the files) and after reopening.
TEST_P(QueryDifferential, ClosedCountsReadingPropertiesAgreeOverLayeredFiles) {
  const char* const queries[] = {
      "MATCH (a:A)-[:R]->(b)-[:R]->(a) RETURN count(b.x) AS c",
      "MATCH (a)-[:R]->(b)-[:R]->(a) RETURN count(b.x) AS c, count(*) AS n",
      "MATCH (a:Person)-[:R]->(b:Person)-[:R]->(c:Person), (a)-[:R]->(c) WHERE a.x > 0 RETURN count(*) AS c",
      "MATCH (a)-[:R]->(b)-[:R]->(c), (a)-[:R]->(c) WHERE a.x = 1 RETURN count(*) AS c",
      "MATCH (a:A)-[:R|S]->(b:B)-[:S]->(c:A), (a)-[:R|T]->(c) WHERE c.x = 1 RETURN count(*) AS c",
      "MATCH (a:B)<-[:R]-(b:A)<-[:S]-(c:B), (a)<-[:T]-(c) RETURN count(c.x) AS c",
  };
  const uint32_t seed = GetParam();
  const Variant rows_only{false}, rows{true}, factorised{true, true}, multiway{true, true, true},
      batch{true, false, false, false, true};
  StoredGraph g;
  const auto check = [&](int layers, bool reopened) {
    for (const char* query : queries) {
      SCOPED_TRACE(std::string(query) + " [seed " + std::to_string(seed) + ", " + std::to_string(layers) +
                   " layers" + (reopened ? ", reopened" : "") + "]");
      const Outcome expected = g.run(query, rows_only);
      ASSERT_TRUE(expected.ok()) << expected.error;
      for (const Variant& v : {rows, factorised, multiway, batch}) {
        EXPECT_EQ(canonical(g.run(query, v), false, true), canonical(expected, false, true)) << variant_name(v);
      }
    }
  };
  build_layers(g, seed, 120 + 20 * seed, [&](int layers) { check(layers, false); });
  g.reopen();
  check(3, true);
}

// Aggregates over every edge of a type that read only its properties, in
// both directions, filtered and grouped, with float sums whose value
// depends on the order of addition.
const char* const kEdgeAggregates[] = {
    "MATCH ()-[r:R]->() RETURN sum(r.w) AS s, count(r) AS c, count(r.w) AS k, avg(r.w / 3.0) AS a",
    "MATCH ()<-[r:R]-() RETURN sum(r.w / 7.0) AS f, min(r.w) AS lo, max(r.w) AS hi",
    "MATCH (a)-[r:S]->(b) WHERE r.w <> 2 RETURN r.w AS w, count(*) AS c, sum(r.w * 0.3) AS f",
    "MATCH ()-[r:T]->() WHERE r.w > 10 OR r.w IS NULL RETURN count(*) AS c, collect(r.w) AS l",
};

// Counts of walks ending at an unlabelled node, run backwards from a node
// given by a parameter id: an end counts once per label holding a live node
// of it (as a scan of every node binds it), and not at all when it was
// deleted (in a file, or in the memtable over the files) or never written.
// The optimised plans, on the row and the batch executor, give the
// unoptimised plan's rows for `query` with `params`.
void expect_optimised_as_unoptimised(const StoredGraph& g, const char* query, const Params& params) {
  const Variant rows_only{false}, optimised{true}, batch{true, false, false, false, true};
  const Outcome expected = run_query(*g.session, query, rows_only, params);
  ASSERT_TRUE(expected.ok()) << expected.error;
  for (const Variant& v : {optimised, batch}) {
    const Outcome got = run_query(*g.session, query, v, params);
    ASSERT_TRUE(got.ok()) << got.error;
    EXPECT_EQ(canonical(got, false, true), canonical(expected, false, true)) << variant_name(v);
  }
}

// The optimised plans count without rows and must give the unoptimised
// plans' rows, after one, two and three layers and after reopening; one id
// is stored under a second label from the second layer on.
TEST_P(QueryDifferential, CountsOverUnlabelledEndsOfLookupsAgreeOverLayeredFiles) {
  const uint32_t seed = GetParam();
  const char* const queries[] = {
      "MATCH (a)-[:R]->(h:A {_id: $id}) RETURN count(a) AS c",
      "MATCH (a)-[:R|S]-(h:A {_id: $id}) RETURN count(*) AS c, count(a) AS k",
      "MATCH (a)-[:R]->(b:B)-[:R|T]->(h:A {_id: $id}) RETURN count(*) AS c",
      "MATCH (a)-[:S]->(b)<-[:R]-(h:A {_id: $id}) RETURN count(a) AS c",
      "MATCH (a)-[:R]->(b:Person)-[:S]->(c)-[:R]->(h:A {_id: $id}) RETURN count(*) AS c",
      "MATCH (a)-[:R]->(h:A) WHERE h._id = $id RETURN count(*) AS c",
  };
  const auto weighed = [] { return profile_count("walker::count_expansion.weighed_ends"); };
  const uint64_t weighed_before = weighed();
  StoredGraph g;
  const uint32_t n = 240 + 20 * seed;
  const auto check = [&](int layers, bool reopened) {
    // Ends labelled A (every third node), the first of them also stored
    // under B from the second layer on.
    for (uint32_t h : {0u, 3u, 6u, 9u, 30u}) {
      Params params;
      params.emplace("id", RuntimeValue::string(graph_id(h).to_string()));
      for (const char* query : queries) {
        SCOPED_TRACE(std::string(query) + " [h " + std::to_string(h) + ", seed " + std::to_string(seed) + ", " +
                     std::to_string(layers) + " layers" + (reopened ? ", reopened" : "") + "]");
        expect_optimised_as_unoptimised(g, query, params);
      }
    }
  };
  build_layers(g, seed, n, [&](int layers) {
    if (layers == 1) {
      // Node 0 (labelled A) is stored under B too: it ends walks twice.
      g.node("B", 0, props({{"name", PropertyValue::str("n0")}}));
      g.commit();
    }
    check(layers, false);
  });
  g.reopen();
  check(3, true);
  EXPECT_GT(weighed(), weighed_before);
}

// Per-node counts whose ends are a few nodes among large label files: the
// unlabelled ends are weighed against every label's files. Followers of
// every label, followers never written, one follower stored under two
// labels, nodes and edges deleted in the memtable over the files. The
// unoptimised rows are the reference on the memtable, flushed, reopened,
// with the deletions over the files and again flushed and reopened.
TEST(QueryDifferentialPerNode, CountsAtOneNodeOverFewEndsAgreeOnEveryStorage) {
  const char* const queries[] = {
      "MATCH (a)-[:R]->(h:A {_id: $id}) RETURN count(a) AS c",
      "MATCH (a)-[:R]->(b:B)-[:R]->(h:A {_id: $id}) RETURN count(*) AS c",
      "MATCH (a:B)-[:R]->(h:A) WHERE h._id = $id RETURN count(a.name) AS c",
      "MATCH (a)-[:R]->(b)-[:R]->(h:A {_id: $id}) RETURN count(DISTINCT a) AS c",
  };
  const char* labels[] = {"A", "B", "Person"};
  constexpr uint32_t kNodes = 3000;
  const uint32_t hubs[] = {0, 3, 6, 2997};
  std::mt19937 rng(7);
  StoredGraph g;
  const auto check = [&](const std::string& stage) {
    for (uint32_t h : hubs) {
      Params params;
      params.emplace("id", RuntimeValue::string(graph_id(h).to_string()));
      for (const char* query : queries) {
        SCOPED_TRACE(std::string(query) + " [h " + std::to_string(h) + ", " + stage + "]");
        expect_optimised_as_unoptimised(g, query, params);
      }
    }
  };
  g.each_storage(
      [&](StoredGraph& graph) {
        for (uint32_t k = 0; k < kNodes; ++k) {
          graph.node(labels[k % 3], k, props({{"name", PropertyValue::str("n" + std::to_string(k))}}));
        }
        for (uint32_t k = 0; k < 3 * kNodes; ++k) graph.edge("R", rng() % kNodes, rng() % kNodes);
        for (uint32_t h : hubs) {
          for (int k = 0; k < 15; ++k) graph.edge("R", rng() % kNodes, h);
          graph.edge("R", kNodes + h, h);  // from a node never written
        }
        // Node 4 (labelled B) is stored under Person too.
        graph.node("Person", 4, props({{"name", PropertyValue::str("n4")}}));
        graph.edge("R", 4, 0);
      },
      [&](Storage storage) { check(storage_name(storage)); });
  // Deletions over the files: followers of the hubs and some of their edges.
  for (uint32_t h : hubs) {
    for (int k = 0; k < 3; ++k) {
      const uint32_t node = rng() % kNodes;
      zorbel::testing::expect_ok(g.session->tombstone_node(labels[node % 3], graph_id(node)));
    }
    zorbel::testing::expect_ok(g.session->tombstone_edge("R", graph_id(kNodes + h), graph_id(h)));
  }
  zorbel::testing::expect_ok(g.session->tombstone_node("B", graph_id(4)));
  g.commit();
  check("deletions over the files");
  g.flush();
  check("deletions flushed");
  g.reopen();
  check("deletions reopened");
}

// Pattern predicates and expansions whose labelled ends are many nodes of
// a numbered image: which of them live under the label is told by the
// image's facts. Ends of each label, never written, stored under two
// labels, deleted in the files and in the memtable over them. The
// unoptimised rows are the reference on the memtable, flushed, reopened,
// with the deletions over the files and again flushed and reopened.
TEST(QueryDifferentialLabelledEnds, ManyEndsOfAnImageGiveTheRowsOnEveryStorage) {
  const char* const queries[] = {
      "MATCH (u:B) WHERE exists((u)-[:R]->(:A)) RETURN count(*) AS c",
      "MATCH (u:B) WHERE NOT exists((u)-[:R]->(:Person)) RETURN count(*) AS c",
      "MATCH (a:A)-[:R]->(b:B) WHERE a.x = 1 WITH a, b WHERE exists((b)-[:R]->(:A)) RETURN count(*) AS c",
      "MATCH (u:B)-[:R]->(p:A) RETURN count(*) AS c, count(DISTINCT p) AS d",
      "MATCH (u)-[:R]->(p:Person) RETURN count(p._id) AS c",
  };
  const char* labels[] = {"A", "B", "Person"};
  constexpr uint32_t kNodes = 4500;
  const auto told = [] { return profile_count("batch::look_up_targets.image_facts"); };
  const uint64_t told_before = told();
  std::mt19937 rng(11);
  StoredGraph g;
  const auto check = [&](const std::string& stage) {
    for (const char* query : queries) {
      SCOPED_TRACE(std::string(query) + " [" + stage + "]");
      expect_optimised_as_unoptimised(g, query, Params{});
    }
  };
  g.each_storage(
      [&](StoredGraph& graph) {
        for (uint32_t k = 0; k < kNodes; ++k) {
          PropertyMap p;
          p.emplace("name", PropertyValue::str("n" + std::to_string(k)));
          if (k % 4 != 0) p.emplace("x", PropertyValue::i64(k % 3));
          graph.node(labels[k % 3], k, std::move(p));
        }
        for (uint32_t k = 0; k < 4 * kNodes; ++k) graph.edge("R", rng() % kNodes, rng() % kNodes);
        for (uint32_t k = 1; k < 60; ++k) graph.edge("R", 3 * k + 1, kNodes + k);  // to nodes never written
        // Node 4 (labelled B) is stored under Person too.
        graph.node("Person", 4, props({{"name", PropertyValue::str("n4")}}));
      },
      [&](Storage storage) { check(storage_name(storage)); });
  for (uint32_t k = 0; k < kNodes; k += 7) {
    zorbel::testing::expect_ok(g.session->tombstone_node(labels[k % 3], graph_id(k)));
  }
  g.node("A", kNodes + 2);
  g.commit();
  check("deletions over the files");
  g.flush();
  check("deletions flushed");
  g.reopen();
  check("deletions reopened");
  EXPECT_GT(told(), told_before);
}

// Counts of walks from one node given by id whose frontier grows past what
// a walk from a few starts follows node by node: the hops left are counted
// over their lists taken whole. A start walked after them over one list reads
// the image they numbered, with the presence kept of its nodes. Ends without a label and of either label,
// edges to nodes never written, nodes and edges deleted in the files and in
// the memtable over them. The unoptimised rows are the reference, on the
// memtable, flushed, with deletions over the files and reopened.
TEST(QueryDifferentialSpread, WalksSpreadingFromOneNodeGiveTheRows) {
  constexpr uint32_t kNodes = 6000;
  const char* const queries[] = {
      "MATCH (a:A {_id: $id})-[:R]->(b)-[:R]->(c:A)-[:S]->(d) RETURN count(*) AS c",
      "MATCH (a:A {_id: $id})-[:R]->(b:B)-[:R|S]->(c)-[:R]->(d:B) RETURN count(*) AS c, count(d) AS k",
      "MATCH (a:A {_id: $id})-[:R]->(b)-[:S]-(c) RETURN count(*) AS c",
      "MATCH (a:A {_id: $id})-[:R]->(b:A)-[:R]->(c:B) RETURN count(c) AS c",
      // One list: the image the spreading start numbers serves the few.
      "MATCH (a:A {_id: $id})-[:R]->(b)-[:R]->(c:B)-[:R]->(d:B) RETURN count(*) AS c",
  };
  const auto spread = [] { return profile_count("walker::count_expansion.whole_frontier"); };
  const auto cached = [] { return profile_count("walker::count_expansion.cached_image"); };
  const uint64_t spread_before = spread();
  const uint64_t cached_before = cached();
  StoredGraph g;
  const auto check = [&](const std::string& storage) {
    for (uint32_t start : {0u, 2u}) {
      Params params;
      params.emplace("id", RuntimeValue::string(graph_id(start).to_string()));
      for (const char* query : queries) {
        SCOPED_TRACE(std::string(query) + " [start " + std::to_string(start) + ", " + storage + "]");
        expect_optimised_as_unoptimised(g, query, params);
      }
    }
  };
  for (uint32_t k = 0; k < kNodes; ++k) g.node(k % 2 == 0 ? "A" : "B", k);
  // Node 0 follows most nodes; node 2 only a few.
  for (uint32_t k = 1; k < kNodes - 500; ++k) g.edge("R", 0, k);
  for (uint32_t k = 3; k < 40; k += 3) g.edge("R", 2, k);
  for (uint32_t k = 1; k < kNodes; ++k) {
    g.edge("R", k, (k * 7 + 1) % kNodes);
    g.edge("R", k, (k * 13 + 5) % kNodes);
    g.edge("S", k, (k * 3) % kNodes);
    if (k % 11 == 0) g.edge("S", k, kNodes + k % 5);
  }
  for (uint32_t k = 5; k < kNodes; k += 97) {
    zorbel::testing::expect_ok(g.session->tombstone_node(k % 2 == 0 ? "A" : "B", graph_id(k)));
  }
  g.commit();
  check("memtable");
  g.flush();
  check("flushed");
  for (uint32_t k = 8; k < kNodes; k += 89) {
    zorbel::testing::expect_ok(g.session->tombstone_node(k % 2 == 0 ? "A" : "B", graph_id(k)));
    zorbel::testing::expect_ok(g.session->tombstone_edge("R", graph_id(k), graph_id((k * 7 + 1) % kNodes)));
  }
  g.commit();
  check("deletions over the files");
  g.reopen();
  check("reopened");
  EXPECT_GT(spread(), spread_before);
  EXPECT_GT(cached(), cached_before);
}

// Groups over expansions feeding further aggregates, filters and UNWIND:
// counts by the start node (labelled, so its rows bind distinct nodes, or
// not), renamed and repeated keys, collected values with Nulls among them,
// grouped counts ordered and cut, and distinct pairs of values.
const char* const kGroupedExpansions[] = {
    "MATCH (a:A)-[:R]->(b) WITH a, count(b) AS n WHERE n > 1 RETURN count(*) AS c",
    "MATCH (a:Person)<-[:R|S]-(b:B) WITH a, count(b) AS d RETURN max(d) AS m, avg(d) AS v, count(*) AS c",
    "MATCH (a)<-[:T]-(b) WITH a, count(*) AS d RETURN max(d) AS m, sum(d) AS s",
    "MATCH (a:B)-[r:T]->(b) WITH a, a AS z, count(r) AS n, count(*) AS m RETURN a.name AS a, z.x AS z, n, m",
    "MATCH (a:A)-[:S]->(b:A) WHERE a.x > 0 WITH a, count(*) AS n RETURN a, n",
    "MATCH (c:B)-[:S]->(a:A)-[:R]->(b) WITH a, count(b) AS n RETURN a.name AS a, n",
    "MATCH (a:A)-[:R]->(b)-[:S]->(c) WITH a, count(*) AS n RETURN a, n",
    "MATCH (a:Person)<-[:T]-(b)<-[:R|S]-(c:A) RETURN a.x AS x, count(*) AS n, count(c) AS k",
    "MATCH (a:A)-[:R]->(b) WITH a, collect(b.x) AS xs UNWIND xs AS x RETURN count(*) AS c, sum(x) AS s",
    "MATCH (a)-[:R]->(b) WITH a, collect(b.x) AS xs UNWIND xs AS x RETURN collect(x) AS l, sum(x / 3.0) AS f",
    ("MATCH (a:A)-[:R|S]->(b)-[:T]->(c) WITH b, a, collect(c.x + 1) AS xs UNWIND xs AS x "
     "RETURN a.name AS a, b.name AS b, collect(x) AS l"),
    "MATCH (a:B)<-[:R]-(b) WITH collect(b.x) AS xs UNWIND xs AS x RETURN collect(x) AS l, count(*) AS c",
    "MATCH (a:A)-[:R]->(b) WITH a, collect(b.x) AS xs UNWIND xs AS x RETURN x, count(*) AS c, size(collect(a)) AS n",
    "MATCH (a:A)-[:R]->(b) WITH a, collect(b.x) AS xs UNWIND xs AS x RETURN size(xs) AS k, sum(x) AS s",
    "MATCH (a:A)-[:R]->(b) WITH a, collect(b) AS bs UNWIND bs AS x RETURN collect(x.name) AS l",
    "MATCH (a:A)-[:R]->(b) WITH a, collect(b.name) AS xs UNWIND xs AS x RETURN a.name AS a, collect(x) AS l",
    "MATCH (a:B)-[:R]->(b) WITH a, count(b) AS n, collect(b.x) AS xs RETURN a.name AS a, n, size(xs) AS k",
    "MATCH (a:A)<-[:R]-(b:B)<-[:S]-(c) RETURN a.name AS n, count(*) AS c ORDER BY c DESC, n LIMIT 3",
    "MATCH (a:B)-[:R]->(b)-[:S]->(c) RETURN c.name AS n, sum(c.y) AS s, collect(c.x) AS xs",
    "MATCH (a)-[:R]->(b)-[:T]->(c) WHERE a.x <> c.x RETURN c.name AS n, collect(b.y) AS ys, count(*) AS k",
    "MATCH (a:A)-[:R]->(b)-[:S]->(a) RETURN b.name AS n, sum(b.y) AS s",
    "MATCH (a)-[r:R]->(b) OPTIONAL MATCH (b)-[:S]->(c) RETURN b.name AS n, count(c) AS k, sum(r.w) AS w",
    "MATCH (a:A)-[:R]->(b:B) RETURN DISTINCT a.x AS x, b.x AS y",
    ("MATCH (t)<-[:R]-(p)<-[:S|T]-(u) RETURN u.x AS k, avg(p.y) AS a, min(p.name) AS lo, "
     "size(collect(t.name)) AS n, size(collect(DISTINCT t.x)) AS d, size(collect(t)) AS m"),
};

// Every query in every variant gives the unoptimised row executor's rows
// over the layers of build_layers after each layer and after reopening;
// `after_layer` runs before the checks of each layer.
void expect_variants_over_layers(std::span<const char* const> queries, uint32_t seed,
                                 const std::function<void(StoredGraph&, int)>& after_layer) {
  StoredGraph g;
  const auto check = [&](int layers, bool reopened) {
    for (const char* query : queries) {
      SCOPED_TRACE(std::string(query) + " [seed " + std::to_string(seed) + ", " + std::to_string(layers) +
                   " layers" + (reopened ? ", reopened" : "") + "]");
      const Outcome expected = g.run(query, Variant{false});
      ASSERT_TRUE(expected.ok()) << expected.error;
      const std::vector<std::string> want = canonical(expected, false, true);
      for (const Variant& v : variants()) {
        const Outcome got = g.run(query, v);
        ASSERT_TRUE(got.ok()) << got.error;
        EXPECT_EQ(canonical(got, false, true), want) << variant_name(v);
      }
    }
  };
  build_layers(g, seed, 240 + 20 * seed, [&](int layers) {
    after_layer(g, layers);
    check(layers, false);
  });
  g.reopen();
  check(3, true);
}

TEST_P(QueryDifferential, EdgeAggregatesAgreeOverLayeredFiles) {
  expect_variants_over_layers(kEdgeAggregates, GetParam(), [](StoredGraph&, int) {});
}

TEST_P(QueryDifferential, GroupedExpansionsAgreeOverLayeredFiles) {
  expect_variants_over_layers(kGroupedExpansions, GetParam(), [](StoredGraph&, int) {});
}

// Pattern predicates on the rows of a label and on a few of them, negated,
// after a WITH, with ends of the label the edges reach and of others (one
// node stored under two labels), and the optional matches and joins of the
// same shapes: every variant gives the unoptimised row executor's rows
// after one, two and three layers (edges and nodes deleted in the files
// and in the memtable over them) and after reopening.
TEST_P(QueryDifferential, PatternPredicatesAgreeOverLayeredFiles) {
  const char* const queries[] = {
      "MATCH (a:A)-[:R]->(b:Person) WHERE a.name = 'n3' WITH a, b WHERE exists((b)-[:S]->(:A)) RETURN count(*) AS c",
      "MATCH (a:A)-[:R]->(b:B) WHERE a.x = 2 AND NOT exists((b)-[:R]->(:Person)) RETURN a.name AS a, b.name AS b",
      "MATCH (a:Person) WHERE a.name = 'n5' AND exists((a)<-[:T]-(:B)) RETURN a.name AS a",
      "MATCH (a:A) WHERE a.name IN ['n0', 'n3', 'n6'] AND exists((a)-[:R]->(:B)) RETURN a.name AS a",
      "MATCH (a:B)-[:S]->(b:A) WHERE a.name = 'n1' AND exists((b)-[:R|T]-()) RETURN count(*) AS c",
      "MATCH (u:A) WHERE exists((u)-[:R]->(:B)) RETURN count(*) AS c",
      "MATCH (a:B)-[:S]->(b:A) WHERE NOT (b)-[:S]->(a) RETURN count(*) AS c",
      "MATCH (u:Person) WHERE u.x = 1 OPTIONAL MATCH (u)-[:R]->(p:A) RETURN u.name AS n, p.name AS t",
      ("MATCH (u:Person) WHERE u.x < 2 OPTIONAL MATCH (u)-[:R]->(p:A) RETURN u.x AS k, count(p) AS c, "
       "avg(p.x) AS v ORDER BY k"),
      "MATCH (a:A) WHERE a.x = 1 MATCH (b:B) WHERE b.x = 2 AND b.name <> a.name RETURN count(*) AS c",
      "MATCH (u:A) WHERE NOT exists((u)-[:R]->(:B)) RETURN count(*) AS c",
      "MATCH (u:B) WHERE exists((u)-[:S]->(:A)) RETURN u.name AS u",
      "MATCH (a:A)-[:R]->(b:B) WHERE exists((b)-[:S]->(:A)) RETURN count(*) AS c",
  };
  expect_variants_over_layers(queries, GetParam(), [](StoredGraph& g, int layers) {
    if (layers == 1) {
      // Node 0 (labelled A) is stored under B too.
      g.node("B", 0, props({{"name", PropertyValue::str("n0")}}));
      g.commit();
    }
  });
}

// Aggregates over every edge of a type whose edges lie in one file each way:
// edges deleted before the flush (kept in the file as deleted), edges to a
// node that never existed and to one deleted, a node under two labels,
// integer, float, missing and text values; flushed, reopened, then with
// edges written and deleted in the memtable over the file. Every variant
// gives the unoptimised row executor's rows.
TEST(QueryDifferentialEdgeAggregates, OneFileOfTheTypeGivesTheUnoptimisedRows) {
  const char* const queries[] = {
      "MATCH ()-[r:R]->() RETURN sum(r.w) AS s, count(r) AS c, count(r.w) AS k, avg(r.w) AS a",
      "MATCH ()<-[r:R]-() RETURN sum(r.w) AS s, min(r.w) AS lo, max(r.w) AS hi, count(*) AS c",
      "MATCH ()-[r:R]->() WHERE r.w > 0.5 RETURN r.w % 3 AS k, count(*) AS c, sum(r.w) AS s",
      "MATCH ()-[r:S]->() RETURN min(r.t) AS lo, max(r.t) AS hi, count(r.t) AS c, collect(r.t) AS l",
      "MATCH ()-[r:S]->() RETURN sum(r.t) AS s",
  };
  constexpr uint32_t kNodes = 120;
  StoredGraph g;
  for (uint32_t k = 0; k < kNodes; ++k) g.node(k % 2 == 0 ? "A" : "B", k);
  g.node("A", 1);
  for (uint32_t k = 0; k < kNodes; ++k) {
    for (uint32_t j : {1u, 5u, 11u, 0u}) {
      const uint32_t dst = (k * j + 3) % kNodes;
      switch ((k + j) % 5) {
        case 0: g.edge("R", k, dst, props({{"w", PropertyValue::i64(k % 7)}})); break;
        case 1: g.edge("R", k, dst); break;
        default: g.edge("R", k, dst, props({{"w", PropertyValue::f64(0.1 * (k + j))}})); break;
      }
    }
    g.edge("S", k, (k + 1) % kNodes, props({{"t", k % 9 == 0 ? PropertyValue::str("x") : PropertyValue::i64(k)}}));
  }
  g.edge("R", 2, kNodes + 7, props({{"w", PropertyValue::f64(2.5)}}));
  g.edge("R", kNodes + 7, 4, props({{"w", PropertyValue::f64(4.5)}}));
  g.commit();
  for (uint32_t k = 0; k < kNodes; k += 9) {
    zorbel::testing::expect_ok(g.session->tombstone_edge("R", graph_id(k), graph_id((k * 5 + 3) % kNodes)));
  }
  zorbel::testing::expect_ok(g.session->tombstone_node("B", graph_id(7)));
  g.commit();
  g.flush();
  const auto check = [&](const std::string& stage) {
    for (const char* query : queries) {
      const Outcome expected = g.run(query, Variant{false});
      for (const Variant& v : variants()) {
        SCOPED_TRACE(std::string(query) + " [" + stage + ", " + variant_name(v) + "]");
        const Outcome got = g.run(query, v);
        EXPECT_EQ(got.error, expected.error);
        EXPECT_EQ(canonical(got, false, true), canonical(expected, false, true));
      }
    }
  };
  check("flushed");
  g.reopen();
  check("reopened");
  for (uint32_t k = 1; k < kNodes; k += 13) {
    zorbel::testing::expect_ok(g.session->tombstone_edge("R", graph_id(k), graph_id((k * 11 + 3) % kNodes)));
    g.edge("R", k, (k * 17 + 1) % kNodes, props({{"w", PropertyValue::f64(0.3 * k)}}));
  }
  g.commit();
  check("memtable over file");
}

// Whole-type reads of edges written over the type's files: deletions, pairs
// written again with other properties, new edges between new nodes and from
// new nodes to old ones, a node deleted with its edges, then more writes
// over those. The unoptimised row executor's rows on the memtable are the
// reference for every variant there, after a flush and after reopening.
TEST(QueryDifferentialEdgeAggregates, WritesOverTheFilesGiveTheRowsTheyGiveFlushed) {
  const char* const queries[] = {
      "MATCH ()-[r:R]->() RETURN sum(r.w) AS s, count(r) AS c, count(r.w) AS k, min(r.w) AS lo, max(r.w) AS hi",
      "MATCH ()<-[r:R]-() RETURN sum(r.w) AS s, count(*) AS c",
      "MATCH ()-[r:R]->() WHERE r.w > 3 RETURN r.w % 2 AS k, count(*) AS c, sum(r.w) AS s",
      "MATCH (a:A)-[r:R]->(b) RETURN count(r.w) AS c, sum(r.w) AS s",
      "MATCH (a)-[:R]->(b)-[:R]->(c) RETURN count(*) AS n",
      "MATCH (a:A)-[:R]->(b:A)-[:R]->(c) RETURN count(*) AS n",
      "MATCH (a)-[r:R]->(b)-[:S]->(c) WHERE r.w > 2 RETURN count(*) AS n",
      "MATCH (a)-[:R]->(b)-[:R]->(c)-[:R]->(d) RETURN count(*) AS n",
      "MATCH (a)-[:R]-(b) RETURN count(*) AS n",
      "MATCH (a:A)-[:R]-(b:B) RETURN count(*) AS n",
      "MATCH (a)-[:R]->(b)-[:R]->(a) RETURN count(*) AS n",
      "MATCH (a {name: 'n3'})-[:R]->(b)-[:R]->(c)-[:R]->(d) RETURN count(DISTINCT d) AS n",
      "MATCH (a)<-[:R]-(b)<-[:S]-(c) RETURN a.name AS a, count(*) AS c",
      "MATCH (a)-[:R]->(b) RETURN b.name AS b, count(*) AS c",
      "MATCH (a)-[r:R]->(b) RETURN a.name AS a, b.name AS b, r.w AS w",
      "MATCH (a)-[:R]->(b)-[:R]->(c), (a)-[:R]->(c) RETURN count(*) AS n",
      "MATCH (a:A)-[:R]->(b:A)-[:R]->(c:A), (a)-[:R]->(c) RETURN count(*) AS n",
      "MATCH (a)-[:R]->(b)-[:R]->(c), (a)-[:R]->(c) RETURN a.name AS a, c.name AS c, count(*) AS n",
      "MATCH (a)-[:R]->(b)-[:R]->(c)-[:R]->(a) RETURN count(*) AS n",
      "MATCH (a)-[:R]->(b)-[:S]->(c), (a)-[:R]->(c) RETURN count(*) AS n",
      "MATCH (a)-[:R]-(b)-[:R]-(c)-[:R]-(a) RETURN count(*) AS n",
      "MATCH (a:A)-[:R]->(b:A)-[:R]->(a) RETURN a.name AS a, b.name AS b",
      "MATCH (a)-[:R]->(b)-[:R]->(c)-[:R]->(d), (a)-[:R]->(d) RETURN count(*) AS n",
      "MATCH (a:A)-[:R]->(b:A)-[:S]->(c:A), (a)-[:R]->(c) RETURN count(*) AS n",
      "MATCH (a:A)-[:R]->(b:A)-[:R]->(c:A)-[:R]->(a) RETURN count(*) AS n",
      "MATCH (a:A)-[:R]-(b:A)-[:R]-(c:A)-[:R]-(a) RETURN count(*) AS n",
      "MATCH (a:A)-[:R]->(b:A)-[:R]->(c:A), (a)-[:R]->(c) RETURN b.name AS b, count(*) AS n",
  };
  constexpr uint32_t kNodes = 150;
  StoredGraph g;
  const auto named = [](uint32_t k) { return props({{"name", PropertyValue::str("n" + std::to_string(k))}}); };
  for (uint32_t k = 0; k < kNodes; ++k) g.node(k % 3 == 0 ? "B" : "A", k, named(k));
  for (uint32_t k = 0; k < kNodes; ++k) {
    for (uint32_t j : {1u, 4u, 9u}) {
      g.edge("R", k, (k * j + 7) % kNodes, props({{"w", PropertyValue::i64((k + j) % 6)}}));
    }
    g.edge("S", k, (k + 2) % kNodes, props({{"w", PropertyValue::i64(k % 5)}}));
  }
  g.commit();
  for (uint32_t k = 0; k < kNodes; k += 11) {
    zorbel::testing::expect_ok(g.session->tombstone_edge("R", graph_id(k), graph_id((k * 4 + 7) % kNodes)));
  }
  g.commit();
  g.flush();
  g.reopen();
  // Writes over the file, staged in rounds so that later reads meet earlier
  // memtable copies' layouts.
  const auto round = [&](uint32_t r) {
    for (uint32_t k = r; k < kNodes; k += 7) {
      // Written again with another weight, or without one.
      PropertyMap p;
      if (k % 2 == 0) p = props({{"w", PropertyValue::i64(10 + k % 4 + r)}});
      g.edge("R", k, (k * 9 + 7) % kNodes, p);
    }
    for (uint32_t k = r + 3; k < kNodes; k += 13) {
      zorbel::testing::expect_ok(g.session->tombstone_edge("R", graph_id(k), graph_id((k + 7) % kNodes)));
      g.edge("R", k, (k * 5 + r) % kNodes, props({{"w", PropertyValue::f64(0.5 * k)}}));
    }
    // New nodes, with edges among them and to and from old ones.
    const uint32_t fresh = kNodes + 10 * r;
    for (uint32_t k = fresh; k < fresh + 4; ++k) g.node("A", k, named(k));
    g.edge("R", fresh, fresh + 1, props({{"w", PropertyValue::i64(5)}}));
    g.edge("R", fresh + 1, fresh + 2);
    g.edge("R", fresh + 2, 4 + r, props({{"w", PropertyValue::i64(3)}}));
    g.edge("R", 8 + r, fresh + 3, props({{"w", PropertyValue::i64(4)}}));
    g.edge("S", fresh + 3, fresh, props({{"w", PropertyValue::i64(1)}}));
    // Triangles and mutual pairs closed by memtable edges: among new nodes,
    // and over edges of the file ((k, k + 7) for every k below kNodes - 7).
    g.edge("R", fresh, fresh + 2);
    g.edge("R", fresh + 1, fresh);
    g.edge("R", 40 + r, 47 + r);
    g.edge("R", 47 + r, 60 + r);
    g.edge("R", 60 + r, 40 + r);
    g.edge("R", 54 + r, 47 + r);
    g.edge("R", 40 + r, 54 + r);
    // An edge to a node never written, and one deleted that was written
    // in this round.
    g.edge("R", 20 + r, kNodes + 1000 + r, props({{"w", PropertyValue::i64(2)}}));
    g.edge("R", 30 + r, 31 + r, props({{"w", PropertyValue::i64(9)}}));
    zorbel::testing::expect_ok(g.session->tombstone_edge("R", graph_id(30 + r), graph_id(31 + r)));
    g.commit();
  };
  const auto check = [&](const std::string& stage, std::vector<Outcome>& reference) {
    const bool record = reference.empty();
    for (std::size_t q = 0; q < std::size(queries); ++q) {
      if (record) reference.push_back(g.run(queries[q], Variant{false}));
      const Outcome& expected = reference[q];
      ASSERT_TRUE(expected.error.empty()) << queries[q] << ": " << expected.error;
      for (const Variant& v : variants()) {
        SCOPED_TRACE(std::string(queries[q]) + " [" + stage + ", " + variant_name(v) + "]");
        const Outcome got = g.run(queries[q], v);
        EXPECT_EQ(got.error, expected.error);
        EXPECT_EQ(canonical(got, false, true), canonical(expected, false, true));
      }
    }
  };
  for (uint32_t r = 0; r < 3; ++r) {
    round(r);
    if (r == 1) {
      // A node deleted with every edge it may have, in the memtable over
      // the file.
      zorbel::testing::expect_ok(g.session->tombstone_node("A", graph_id(5)));
      for (uint32_t k = 0; k < kNodes + 40; ++k) {
        for (const char* type : {"R", "S"}) {
          zorbel::testing::expect_ok(g.session->tombstone_edge(type, graph_id(5), graph_id(k)));
          zorbel::testing::expect_ok(g.session->tombstone_edge(type, graph_id(k), graph_id(5)));
        }
      }
      g.commit();
    }
    std::vector<Outcome> reference;
    check("memtable over file, round " + std::to_string(r), reference);
    // The same reads again answer from what the first ones laid out.
    check("memtable over file again, round " + std::to_string(r), reference);
    if (r == 2) {
      g.flush();
      check("flushed", reference);
      g.reopen();
      check("reopened", reference);
    }
  }
}

// Nodes whose properties nobody declared, written in two rounds: the first
// flush lays the label's file out in typed columns for the properties its
// nodes carry; the second round retypes, nulls, adds and drops properties,
// updates and deletes nodes, and lies over the first file in the memtable,
// then in a second file. Every query gives, in every variant and at every
// stage, the rows of the same writes held in a memtable alone.
TEST(QueryDifferentialLayouts, TypedColumnsGiveWhatTheMemtableGives) {
  const char* const queries[] = {
      "MATCH (d:D) RETURN d",
      "MATCH (d:D) RETURN d.name AS name, d.age AS age, d.score AS score, d.ok AS ok, d.bio AS bio",
      "MATCH (d:D) RETURN keys(d) AS k, d.name AS n",
      "MATCH (d:D) WHERE d.bio IS NULL RETURN d.name AS n, d.bio AS b",
      "MATCH (d:D) WHERE d.bio IS NOT NULL AND d.age IS NULL RETURN count(*) AS c",
      "MATCH (d:D) WHERE d.age > 3 RETURN d.name AS n, d.age AS a",
      "MATCH (d:D) WHERE d.age = 2 OR d.age = 2.0 OR d.age = '2' RETURN d.name AS n",
      "MATCH (d:D) WHERE d.score >= 1.5 AND d.ok = true RETURN d.name AS n, d.score AS s",
      "MATCH (d:D) WHERE d.city IN ['c1', 'c3'] RETURN d.city AS c, count(*) AS k",
      "MATCH (d:D) WHERE d.bio CONTAINS 'x' RETURN d.name AS n",
      "MATCH (d:D) WHERE d.rare IS NOT NULL RETURN d.rare AS r, d.vec AS v, d.raw AS raw",
      "MATCH (d:D) RETURN d.age AS a, count(*) AS c, sum(d.score) AS s ORDER BY a, c",
      "MATCH (d:D) RETURN d.name AS n ORDER BY d.score DESC, n LIMIT 5",
      "MATCH (d:D) WHERE d.name STARTS WITH 'n1' RETURN d.name AS n, d.later AS l",
      "MATCH (d:D)-[:R]->(e:D) WHERE d.age = e.age RETURN d.name AS a, e.name AS b, e.bio AS bio",
      "MATCH (a:A) RETURN a.name AS n, a.v AS v",
      "MATCH (d:D) RETURN d.bio IS NULL AS b, d.ok IS NOT NULL AS o, d.later IS NULL AS l, count(*) AS c",
      "MATCH (d:D) WHERE d.ok = true OR d.bio IS NULL RETURN d.name AS n, d.ok AS ok",
      "MATCH (d:D) WHERE d.rare IS NULL AND d.raw IS NOT NULL RETURN d.name AS n, d.vec IS NULL AS v",
  };
  // The same writes go to `layered`, which flushes between rounds, and to
  // `memtable`, which never does.
  StoredGraph layered, memtable;
  const auto both = [&](const std::function<void(StoredGraph&)>& write) {
    write(layered);
    write(memtable);
    layered.commit();
    memtable.commit();
  };
  constexpr uint32_t kNodes = 90;
  const auto first_round = [&](StoredGraph& g) {
    for (uint32_t k = 0; k < kNodes; ++k) {
      PropertyMap p;
      p.emplace("name", PropertyValue::str("n" + std::to_string(k)));
      // Integers mostly; a float, a text and a stored Null now and then.
      switch (k % 9) {
        case 0: p.emplace("age", PropertyValue::f64(2.0)); break;
        case 1: p.emplace("age", PropertyValue::str("2")); break;
        case 2: p.emplace("age", PropertyValue::null()); break;
        case 3: break;
        default: p.emplace("age", PropertyValue::i64(k % 7)); break;
      }
      p.emplace("score", k % 5 == 0 ? PropertyValue::i64(3) : PropertyValue::f64(0.5 * (k % 6)));
      p.emplace("ok", PropertyValue::boolean(k % 2 == 0));
      if (k % 3 == 0) {
        p.emplace("bio", PropertyValue::null());
      } else if (k % 3 == 1) {
        p.emplace("bio", PropertyValue::str(k % 4 == 0 ? "text with \"quotes\" and x" : "long text " +
                                                                                         std::string(k, 'x')));
      }
      if (k % 10 != 9) p.emplace("city", PropertyValue::str("c" + std::to_string(k % 4)));
      if (k % 30 == 0) p.emplace("rare", PropertyValue::i64(k));
      if (k % 2 == 1) p.emplace("vec", PropertyValue::vec({0.5f, static_cast<float>(k)}));
      if (k % 11 == 0) p.emplace("vec", PropertyValue::vec({1.0f}));
      if (k % 3 == 2) p.emplace("raw", PropertyValue::bytes({1, static_cast<uint8_t>(k)}));
      if (k % 17 == 0) p.emplace("when", PropertyValue::date(static_cast<int32_t>(k)));
      g.node("D", k, std::move(p));
      if (k > 0) g.edge("R", k, (k * 7) % kNodes);
    }
    g.node("A", kNodes, props({{"name", PropertyValue::str("a")}, {"v", PropertyValue::i64(1)}}));
  };
  const auto second_round = [&](StoredGraph& g) {
    for (uint32_t k = 0; k < kNodes; k += 2) {
      PropertyMap p;
      p.emplace("name", PropertyValue::str("n" + std::to_string(k)));
      // Retyped, nulled, new and dropped properties.
      if (k % 4 == 0) {
        p.emplace("age", PropertyValue::str("old"));
      } else {
        p.emplace("age", PropertyValue::f64(k % 5 + 0.5));
      }
      p.emplace("score", PropertyValue::null());
      p.emplace("ok", PropertyValue::str("yes"));
      p.emplace("bio", k % 6 == 0 ? PropertyValue::str("new bio x") : PropertyValue::i64(7));
      p.emplace("later", PropertyValue::str("added " + std::to_string(k)));
      g.node("D", k, std::move(p));
    }
    for (uint32_t k = kNodes + 1; k < kNodes + 20; ++k) {
      g.node("D", k, props({{"name", PropertyValue::str("n" + std::to_string(k))},
                            {"age", PropertyValue::i64(k % 7)},
                            {"later", PropertyValue::boolean(true)}}));
    }
    g.node("A", kNodes, props({{"name", PropertyValue::str("a")}, {"v", PropertyValue::str("one")}}));
  };
  const auto check = [&](const std::string& stage) {
    for (const char* query : queries) {
      const Outcome expected = memtable.run(query, Variant{true});
      ASSERT_TRUE(expected.ok()) << query << ": " << expected.error;
      const std::vector<std::string> want = canonical(expected, false, true);
      for (const Variant& v : variants()) {
        SCOPED_TRACE(std::string(query) + " [" + stage + ", " + variant_name(v) + "]");
        const Outcome got = layered.run(query, v);
        ASSERT_TRUE(got.ok()) << got.error;
        EXPECT_EQ(canonical(got, false, true), want);
      }
    }
  };
  both(first_round);
  check("memtable");
  layered.flush();
  check("flushed");
  // The flush declared typed columns for the label's common properties.
  const Schema schema = layered.session->manifest().manifest.schema;
  ASSERT_TRUE(schema.labels.contains("D"));
  std::vector<std::string> declared;
  for (const PropertyDef& p : schema.labels.at("D").properties) declared.push_back(p.name);
  EXPECT_EQ(declared, (std::vector<std::string>{"age", "bio", "city", "name", "ok", "raw", "score", "vec"}));
  both(second_round);
  both([](StoredGraph& g) {
    zorbel::testing::expect_ok(g.session->tombstone_node("D", graph_id(5)));
    zorbel::testing::expect_ok(g.session->tombstone_node("D", graph_id(kNodes + 3)));
  });
  check("memtable over file");
  layered.flush();
  check("two files");
  // The label's declaration stays: the second file is laid out as the first.
  EXPECT_EQ(layered.session->manifest().manifest.schema.labels.at("D"), schema.labels.at("D"));
  layered.reopen();
  memtable.reopen();
  check("reopened");
}

// A graph with a hub: node 0 has edges to and from every other node, the
// others a few edges each.
void build_hub(StoredGraph& g, uint32_t nodes) {
  for (uint32_t k = 0; k < nodes; ++k) {
    g.node("P", k, props({{"name", PropertyValue::str("n" + std::to_string(k))},
                          {"y", PropertyValue::i64(static_cast<int64_t>(k % 7))}}));
  }
  for (uint32_t k = 1; k < nodes; ++k) {
    g.edge("R", 0, k, props({{"w", PropertyValue::i64(k % 3)}}));
    g.edge("R", k, 0);
    g.edge("R", k, (k * 7) % nodes);
    if (k % 3 == 0) g.edge("R", (k * 7) % nodes, k);
  }
  for (uint32_t k = 0; k < nodes; ++k) {
    for (uint32_t step : {1u, 7u, 13u}) g.edge("S", k, (k * step + 1) % nodes);
  }
}

// Queries that a small budget refuses when run as written (the row
// executor's rows of each operator, or its steps) are answered with the
// same rows within it once planned: edges to destinations given by id,
// closed pairs, lookups of listed ids and filtered counts over several
// hops, on the memtable, flushed and reopened.
TEST(QueryDifferentialBudgets, PlannedQueriesAnswerWithinBudgetsTheWrittenOnesExceed) {
  constexpr uint32_t kNodes = 1500;
  const auto id = [](uint32_t n) { return RuntimeValue::string(graph_id(n).to_string()); };
  Params params;
  ValueList pairs, ids;
  for (uint32_t k = 1; k < 400; ++k) {
    ValueMap pair;
    pair.emplace("a", id(k % 5 == 0 ? 0 : k));
    pair.emplace("b", id(k % 5 == 0 ? k : 0));
    pairs.push_back(RuntimeValue::map(std::move(pair)));
    ids.push_back(id(k * 3));
    if (k % 50 == 0) ids.push_back(RuntimeValue::null());
    if (k % 40 == 0) ids.push_back(id(k));
  }
  params.emplace("pairs", RuntimeValue::list(std::move(pairs)));
  params.emplace("ids", RuntimeValue::list(std::move(ids)));
  const Variant written{false}, rows{true}, batch{true, false, false, false, true};
  struct Budgeted {
    const char* query;
    std::size_t bytes;
    uint64_t steps;
    std::vector<Variant> planned;
  };
  const Budgeted cases[] = {
      {"UNWIND $pairs AS p MATCH (a:P {_id: p.a})-[k:R]->(b:P {_id: p.b}) RETURN count(*) AS c, count(k) AS n",
       4 << 20, 1'000'000, {rows, batch}},
      {"UNWIND $pairs AS p MATCH (a:P {_id: p.a})-[k:R]->(b:P {_id: p.b}) RETURN a.name AS a, b.name AS b, k.w AS w",
       4 << 20, 1'000'000, {rows, batch}},
      {"MATCH (a)-[:R]->(b)-[:R]->(a) RETURN count(*) AS c", walker::kMaxOperatorBytes, 200'000, {rows, batch}},
      // The batch executor counts a scan's rows a slice at a time.
      {"MATCH (a:P)-[:S]->(b)-[:S]->(c)-[:S]->(d) WHERE d.y > a.y RETURN count(*) AS c", 1 << 20, 100'000'000,
       {batch}},
      {"MATCH (a:P)-[:S]->(b)-[:S]->(c) UNWIND [1, 2] AS i MATCH (c)-[:S]->(d) WHERE d.y > i RETURN count(d) AS c",
       1 << 20, 100'000'000, {batch}},
      // DISTINCT and count(DISTINCT) hold the distinct rows or values.
      {"MATCH (a:P)-[:S]->(b)-[:S]->(c)-[:S]->(d) RETURN DISTINCT a.y AS y, d.y AS z", 1 << 20, 100'000'000,
       {batch}},
      {"MATCH (a:P)-[:S]->(b)-[:S]->(c)-[:S]->(d) WITH DISTINCT a, d RETURN count(*) AS c", 1 << 20, 100'000'000,
       {batch}},
      {"MATCH (a:P)-[:S]->(b)-[:S]->(c)-[:S]->(d) RETURN count(DISTINCT d) AS d, count(DISTINCT c.y % 3) AS y, "
       "count(*) AS n",
       1 << 20, 100'000'000, {batch}},
  };
  StoredGraph g;
  g.each_storage([&](StoredGraph& graph) { build_hub(graph, kNodes); },
                 [&](Storage storage) {
                   for (const Budgeted& c : cases) {
                     SCOPED_TRACE(std::string(c.query) + " [" + storage_name(storage) + "]");
                     const Outcome expected = run_query(*g.session, c.query, written, params);
                     ASSERT_TRUE(expected.ok()) << expected.error;
                     walker::WorkBudget written_work(c.steps);
                     EXPECT_FALSE(run_query(*g.session, c.query, written, params, &written_work, c.bytes).ok());
                     for (const Variant& v : c.planned) {
                       walker::WorkBudget work(c.steps);
                       const Outcome got = run_query(*g.session, c.query, v, params, &work, c.bytes);
                       EXPECT_EQ(canonical(got, false, true), canonical(expected, false, true)) << variant_name(v);
                     }
                   }
                   // Listed ids, as many as the nodes scanned: the nodes the
                   // filter keeps, found by lookups.
                   for (const char* query : {"MATCH (n) WHERE n._id IN $ids RETURN n.name AS n, n.y AS y",
                                             "MATCH (n:P) WHERE n._id IN $ids AND n.y > 2 RETURN count(*) AS c"}) {
                     SCOPED_TRACE(std::string(query) + " [" + storage_name(storage) + "]");
                     const Outcome expected = run_query(*g.session, query, written, params);
                     ASSERT_TRUE(expected.ok()) << expected.error;
                     EXPECT_FALSE(expected.rows.empty());
                     for (const Variant& v : {rows, batch, Variant{true, true}}) {
                       EXPECT_EQ(canonical(run_query(*g.session, query, v, params), false, true),
                                 canonical(expected, false, true))
                           << variant_name(v);
                     }
                   }
                 });
}

// DISTINCT and count(DISTINCT) over chains from many scanned starts, told
// apart while walking (filters on the scan, on either end and in between;
// pairs named by nodes or ids, in either order), give every executor's rows
// on the memtable, flushed, reopened, and with new edges and nodes in the
// memtable over the files.
TEST(QueryDifferentialDistinct, DistinctOverManyStartsMatchesEveryExecutor) {
  const char* const queries[] = {
      "MATCH (a:P)-[:S]->(b)-[:S]->(c) WITH DISTINCT a, c RETURN count(*) AS n",
      "MATCH (a:P)-[:S]->(b:P)-[:R]->(c:P) WHERE a.y > 2 RETURN count(DISTINCT c) AS n",
      "MATCH (a:P)-[:S]->(b)-[:S]->(c:P) WHERE a.y < 3 AND c.y > 1 RETURN count(DISTINCT [a._id, c._id]) AS p",
      "MATCH (a:P)-[:R]->(b)-[:S]->(c) WHERE b.y <> 2 WITH DISTINCT c, a RETURN count(*) AS n",
      "MATCH (a:P {y: 3})-[:S]->(b)-[:S]->(c) RETURN count(DISTINCT c) AS n, count(DISTINCT [a, c]) AS m",
      "MATCH (a:P {y: 3})-[:S]->(b)-[:R]->(c) RETURN count(DISTINCT [c, a]) AS m",
      "MATCH (a:P)-[:S]->(b) WHERE a.y > 1 RETURN count(*) AS n, count(b) AS m",
      "MATCH (a:P)-[:S]->(b:P)-[:S]->(c:P) WHERE a.y > 1 RETURN count(*) AS n",
      "MATCH (a:P)-[:S]->(b)-[:S]->(c) WHERE a.name STARTS WITH 'n1' RETURN count(DISTINCT c) AS n",
      "MATCH (a:P)-[:R]->(b) WITH DISTINCT a._id AS x, b._id AS y RETURN count(*) AS n",
      "MATCH (a:P)-[:S]->(b)-[:S]->(c) RETURN count(DISTINCT [a, c.y]) AS n, count(DISTINCT a.y * 10 + c.y) AS m",
      "MATCH (a:P)-[:S]->(b)-[:S]->(c) RETURN DISTINCT a.y AS y, c",
      "MATCH (a:P)-[:S]->(b)-[:S]->(c:P) RETURN count(DISTINCT c.name) AS n, count(DISTINCT c.y % 3) AS m",
      "MATCH (a:P)-[:S]->(b)-[:R]->(c:P) WHERE a.y > 2 RETURN count(DISTINCT c.y) AS n, count(DISTINCT c.no) AS z",
      "MATCH (a:P {y: 1})-[:R]->(b:P)-[:S]->(c:P) RETURN count(DISTINCT [c.y, c.no]) AS n",
  };
  constexpr uint32_t kNodes = 1500;
  StoredGraph g;
  const auto check = [&](const std::string& stage) {
    for (const char* query : queries) {
      const Outcome expected = run_query(*g.session, query, Variant{false});
      ASSERT_TRUE(expected.ok()) << query << ": " << expected.error;
      for (const Variant& v : variants()) {
        SCOPED_TRACE(std::string(query) + " [" + stage + ", " + variant_name(v) + "]");
        const Outcome got = run_query(*g.session, query, v);
        ASSERT_TRUE(got.ok()) << got.error;
        EXPECT_EQ(canonical(got, false, true), canonical(expected, false, true));
      }
    }
  };
  g.each_storage([&](StoredGraph& graph) { build_hub(graph, kNodes); },
                 [&](Storage storage) { check(storage_name(storage)); });
  for (uint32_t k = 0; k < 200; ++k) {
    g.node("P", kNodes + k, props({{"name", PropertyValue::str("m" + std::to_string(k))},
                                   {"y", PropertyValue::i64(static_cast<int64_t>(k % 5))}}));
    g.edge("S", kNodes + k, (k * 11) % kNodes);
    g.edge("R", (k * 13) % kNodes, kNodes + k);
  }
  g.commit();
  check("memtable over files");
}

// Counts over chains from many scanned starts filtered on the properties of
// their relationships (on one hop, on both, with filters on nodes too,
// either way along a type, to an end with or without a label, distinct
// ends), over edges whose values are integers, floats, missing and texts:
// every executor gives the unoptimised row executor's rows and failures on
// the memtable, flushed, reopened, and with edges in the memtable over the
// files.
TEST(QueryDifferentialEdgeFilters, FilteredRelationshipsOfChainsGiveTheUnoptimisedRows) {
  const char* const queries[] = {
      "MATCH (a:U)-[f:F]->(b:U)-[l:L]->(p:Q) WHERE f.since > 2015 AND l.weight > 0.5 RETURN count(*) AS c",
      "MATCH (a:U)-[f:F]->(b:U)-[l:L]->(p:Q) WHERE f.since > 2015 RETURN count(*) AS c",
      "MATCH (a:U)-[f:F]->(b:U)-[l:L]->(p:Q) WHERE l.weight > 0.5 RETURN count(*) AS c, count(p) AS d",
      "MATCH (a:U)-[f:F]->(b:U)-[l:L]->(p) WHERE f.since > 2015 AND l.weight > 0.5 RETURN count(*) AS c",
      "MATCH (a:U)-[f:F]->(b:U)-[l:L]->(p:Q) WHERE f.since > 2015 AND l.weight > 0.5 "
      "RETURN count(DISTINCT p) AS c",
      "MATCH (a:U)-[f:F]->(b:U)-[l:L]->(p:Q) WHERE f.since > 2015 AND l.weight > 0.5 AND b.age < 40 "
      "RETURN count(*) AS c",
      // Filters on nodes alone, or on a node and one hop's relationship.
      "MATCH (a:U)-[:F]->(b:U)-[:L]->(p:Q) WHERE b.age < 40 RETURN count(*) AS c",
      "MATCH (a:U)-[f:F]->(b:U)-[:L]->(p:Q) WHERE f.since > 2015 AND b.age >= 30 RETURN count(*) AS c",
      "MATCH (a:U)-[:F]->(b:U)-[l:L]->(p:Q) WHERE b.age < 50 AND l.weight > 0.5 RETURN count(DISTINCT p) AS c",
      "MATCH (a:U)-[f:F]->(b:U)<-[g:F]-(c:U) WHERE f.since >= 2018 AND (g.since < 2012 OR g.since IS NULL) "
      "RETURN count(*) AS c",
      "MATCH (a:U)-[f:F]->(b:U)-[f2:F]->(c:U) WHERE f.since = f2.since RETURN count(*) AS c",
      "MATCH (a:U)-[f:F]->(b:U)-[l:L]->(p:Q) WHERE f.since IN [2011, 2019, 2020] AND NOT l.weight < 0.3 "
      "RETURN count(*) AS c",
      "MATCH (a:U)-[f:F]->(b:U) WHERE f.since > 2015 RETURN count(*) AS c",
      // Alike but for an integer or a float: each keeps edges of its own.
      "MATCH (a:U)-[f:F]->(b:U)-[l:L]->(p:Q) WHERE f.since / 2 > 1007 RETURN count(*) AS c",
      "MATCH (a:U)-[f:F]->(b:U)-[l:L]->(p:Q) WHERE f.since / 2.0 > 1007 RETURN count(*) AS c",
      "MATCH (a:U)-[f:F]->(b:U)-[l:L]->(p:Q) WHERE f.since > 2015.5 RETURN count(*) AS c",
      "MATCH (a:U)-[l:L]-(p) WHERE l.weight > 0.5 RETURN count(*) AS c",
      // Two hops along one type and direction, each with a filter of its
      // own; three hops over two types.
      "MATCH (a:U)-[f:F]->(b:U)-[g:F]->(c:U) WHERE f.since > 2015 AND g.since < 2014 RETURN count(*) AS c",
      "MATCH (a:U)-[f:F]->(b:U)-[g:F]->(c:U)-[l:L]->(p:Q) WHERE f.since > 2012 AND g.since < 2019 AND "
      "l.weight >= 0.3 RETURN count(*) AS c",
      // Texts among the values: the comparison is Null on them, the
      // division fails on them.
      "MATCH (a:U)-[f:F]->(b:U)-[l:L]->(p:Q) WHERE l.note > 1 RETURN count(*) AS c",
      "MATCH (a:U)-[f:F]->(b:U)-[l:L]->(p:Q) WHERE l.note / 2 > 1 RETURN count(*) AS c",
  };
  constexpr uint32_t kUsers = 300;
  constexpr uint32_t kPosts = 120;
  StoredGraph g;
  const auto check = [&](const std::string& stage) {
    for (const char* query : queries) {
      const Outcome expected = run_query(*g.session, query, Variant{false});
      for (const Variant& v : variants()) {
        SCOPED_TRACE(std::string(query) + " [" + stage + ", " + variant_name(v) + "]");
        const Outcome got = run_query(*g.session, query, v);
        EXPECT_EQ(got.error, expected.error);
        EXPECT_EQ(canonical(got, false, true), canonical(expected, false, true));
      }
    }
  };
  const auto build = [&](StoredGraph& graph) {
    for (uint32_t u = 0; u < kUsers; ++u) graph.node("U", u, props({{"age", PropertyValue::i64(18 + u % 50)}}));
    for (uint32_t q = 0; q < kPosts; ++q) graph.node("Q", kUsers + q);
    for (uint32_t u = 0; u < kUsers; ++u) {
      for (uint32_t j = 0; j < 6; ++j) {
        const uint32_t to = (u * 7 + j * 31 + 1) % (kUsers + 8);  // a few ends that never existed
        if (j == 5) {
          graph.edge("F", u, to);
        } else {
          const int64_t since = 2010 + static_cast<int64_t>((u + j * 3) % 12);
          graph.edge("F", u, to,
                     props({{"since", j == 4 ? PropertyValue::f64(static_cast<double>(since) + 0.5)
                                             : PropertyValue::i64(since)}}));
        }
      }
      for (uint32_t j = 0; j < 4; ++j) {
        const uint32_t post = kUsers + (u * 5 + j * 13) % kPosts;
        PropertyMap p = props({{"weight", PropertyValue::f64(static_cast<double>((u * 3 + j * 7) % 10) / 10.0)}});
        if (u % 97 == 3 && j == 1) p.insert_or_assign("note", PropertyValue::str("x"));
        if (j == 2) p.insert_or_assign("note", PropertyValue::i64(u % 4));
        graph.edge("L", u, j == 3 ? (u + 1) % kUsers : post, std::move(p));
      }
    }
  };
  g.each_storage(build, [&](Storage storage) { check(storage_name(storage)); });
  for (uint32_t u = 0; u < kUsers; u += 11) {
    g.edge("F", u, (u + 3) % kUsers, props({{"since", PropertyValue::i64(2021)}}));
    g.edge("L", u, kUsers + u % kPosts, props({{"weight", PropertyValue::f64(0.9)}}));
  }
  g.commit();
  check("memtable over files");
}

INSTANTIATE_TEST_SUITE_P(Graphs, QueryDifferential, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace zorbel::query_testing
