"""A third list of query shapes: zorbel beside LadybugDB and kuzu on the graph of shapes_bench.py.

The shapes here are of kinds the first two lists leave out: UNWIND of a
literal list joined by a value, collect() into a list then UNWIND and
aggregate, WITH ... ORDER BY ... LIMIT then a further MATCH, several
OPTIONAL MATCH clauses, two-hop paths filtered on the middle node,
aggregates over edge properties grouped by a node property, string
functions in WHERE and RETURN, DISTINCT over several
columns, NOT with a pattern predicate, a value join of two labels, min, max
and avg over year-like integers, ORDER BY two keys with nulls, deep pages
of SKIP and LIMIT, edges returned whole, type() and labels(), a
variable-length path to a bound end, UNION, and coalesce() grouped.

The options, the graph (reused from a --dir that shapes_bench.py made) and
the table are those of shapes_bench.py.
"""
from shapes_bench import main

# name, description, zorbel query, kind; see shapes_bench.py. The peers run
# the same text with `_id` spelled `id` unless PEER_QUERIES gives theirs.
WORKLOADS = [
    ("unwind_list_join", "UNWIND a literal list, MATCH by value, grouped",
     "UNWIND ['US', 'DE', 'NZ', 'JP', 'BR'] AS c MATCH (u:User) WHERE u.country = c AND u.age = 33 "
     "RETURN c AS k, count(*) AS n ORDER BY k", "rows"),
    ("collect_unwind_agg", "collect() scores of one age, UNWIND, aggregate",
     "MATCH (u:User) WHERE u.age = 40 WITH u.country AS k, collect(u.score) AS xs UNWIND xs AS x "
     "RETURN k, count(*) AS n, max(x) AS m ORDER BY k", "rows"),
    ("top_then_match", "WITH u ORDER BY score DESC LIMIT 100, then MATCH posts",
     "MATCH (u:User) WITH u ORDER BY u.score DESC LIMIT 100 MATCH (u)-[:WROTE]->(p:Post) "
     "RETURN count(p) AS c, sum(p.views) AS v", "rows"),
    ("degree_top_then_match", "top 10 followed users, then their posts",
     "MATCH (u:User)<-[:FOLLOWS]-(f:User) WITH u, count(f) AS d ORDER BY d DESC, u.name LIMIT 10 "
     "MATCH (u)-[:LIKES]->(p:Post) RETURN count(p) AS c", "scalar"),
    ("two_optionals", "two OPTIONAL MATCH clauses on users aged 25, distinct counts",
     "MATCH (u:User) WHERE u.age = 25 OPTIONAL MATCH (u)-[:WROTE]->(p:Post) "
     "OPTIONAL MATCH (u)<-[:FOLLOWS]-(f:User) RETURN count(DISTINCT p) AS a, count(DISTINCT f) AS b, "
     "count(*) AS c", "rows"),
    ("middle_filter", "FOLLOWS two-hop paths through NZ users, count",
     "MATCH (a:User)-[:FOLLOWS]->(b:User)-[:FOLLOWS]->(c:User) WHERE b.country = 'NZ' AND b.age < 30 "
     "RETURN count(*) AS c", "scalar"),
    ("edge_agg_grouped", "avg/max of LIKES weight grouped by the user's country",
     "MATCH (u:User)-[l:LIKES]->(p:Post) RETURN u.country AS k, count(*) AS n, avg(l.weight) AS a, "
     "max(l.weight) AS m ORDER BY k", "rows"),
    ("year_stats", "min/max/avg of FOLLOWS since into JP users",
     "MATCH (a:User)-[f:FOLLOWS]->(b:User) WHERE b.country = 'JP' RETURN min(f.since) AS lo, "
     "max(f.since) AS hi, avg(f.since) AS m", "rows"),
    ("string_return", "toLower in WHERE, toUpper and size in RETURN, ORDER BY LIMIT",
     "MATCH (u:User) WHERE toLower(u.name) STARTS WITH 'ad' AND u.age > 70 "
     "RETURN toUpper(u.name) AS n, size(u.name) AS s ORDER BY n LIMIT 20", "rows"),
    ("text_size_grouped", "size() of a long nullable text in WHERE, grouped",
     "MATCH (u:User) WHERE size(u.bio) > 250 RETURN u.country AS k, count(*) AS c ORDER BY k", "rows"),
    ("distinct_columns", "DISTINCT country and age of authors, count",
     "MATCH (u:User)-[:WROTE]->(p:Post) WITH DISTINCT u.country AS c, u.age AS a RETURN count(*) AS n",
     "scalar"),
    ("not_pattern", "users aged 50 without posts (NOT pattern predicate), count",
     "MATCH (u:User) WHERE u.age = 50 AND NOT exists((u)-[:WROTE]->(:Post)) RETURN count(*) AS c", "scalar"),
    ("value_join", "User and Post joined by age = views, one country, count",
     "MATCH (u:User), (p:Post) WHERE u.country = 'NZ' AND u.age = p.views RETURN count(*) AS c", "scalar"),
    ("value_join_limit", "User and Post joined by age = views, ORDER BY LIMIT rows",
     "MATCH (u:User), (p:Post) WHERE u.age = p.views AND p.rating > 4.9 "
     "RETURN u.name AS n, p.title AS t ORDER BY t, n LIMIT 10", "rows"),
    ("order_nulls", "ORDER BY age (nulls), name; SKIP 9,000 LIMIT 10",
     "MATCH (u:User) RETURN u.name AS n, u.age AS a ORDER BY a, n SKIP 9000 LIMIT 10", "rows"),
    ("deep_page", "posts ORDER BY views, title SKIP 60,000 LIMIT 10",
     "MATCH (p:Post) RETURN p.title AS t, p.views AS v ORDER BY v, t SKIP 60000 LIMIT 10", "rows"),
    ("return_edges", "RETURN r, whole LIKES edges of weight > 0.99",
     "MATCH ()-[r:LIKES]->() WHERE r.weight > 0.99 RETURN r", "count"),
    ("type_labels", "type(r), labels(x) of any edge out of users aged 30, grouped",
     "MATCH (u:User)-[r]->(x) WHERE u.age = 30 RETURN type(r) AS t, labels(x)[0] AS l, count(*) AS c "
     "ORDER BY t, l", "rows"),
    ("varlen_bound_end", "FOLLOWS*1..2 into one user (per query)",
     "MATCH (a:User)-[:FOLLOWS*1..2]->(b:User {_id: $id}) RETURN count(*) AS c", "per-source"),
    ("union_countries", "UNION of two filtered projections, count of rows",
     "MATCH (u:User) WHERE u.age = 20 RETURN u.country AS k UNION MATCH (u:User) WHERE u.age = 80 "
     "RETURN u.country AS k", "count"),
    ("coalesce_grouped", "coalesce() of a nullable rating, grouped",
     "MATCH (p:Post) RETURN coalesce(p.rating, -1.0) > 2.5 AS k, count(*) AS c ORDER BY k", "rows"),
]
PEER_QUERIES = {
    "not_pattern": "MATCH (u:User) WHERE u.age = 50 AND NOT EXISTS { MATCH (u)-[:WROTE]->(:Post) } "
                   "RETURN count(*) AS c",
    "type_labels": "MATCH (u:User)-[r]->(x) WHERE u.age = 30 RETURN label(r) AS t, label(x) AS l, count(*) AS c "
                   "ORDER BY t, l",
    "varlen_bound_end": "MATCH (a:User)-[:FOLLOWS*1..2]->(b:User) WHERE b.id = $id RETURN count(*) AS c",
}


if __name__ == "__main__":
    main(__doc__, __file__, WORKLOADS, PEER_QUERIES)
