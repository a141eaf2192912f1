"""More query shapes: zorbel beside LadybugDB and kuzu on the graph of shapes_bench.py.

The shapes here are of kinds the first list leaves out: variable-length
paths, OPTIONAL MATCH with aggregates, pattern predicates, UNWIND of a
parameter list, collect() then UNWIND, string functions on long text, CASE,
null tests grouped, aggregates grouped by a property two hops away, ORDER BY
an expression with SKIP and LIMIT, several MATCH clauses joined by a filter,
undirected two-hop paths, filters on edge properties, per-node queries with
parameters, and small batches of MERGE, SET and DELETE (each undoing what it
did, so that every run finds the same graph).

The options, the graph (reused from a --dir that shapes_bench.py made) and
the table are those of shapes_bench.py.
"""
import uuid

from shapes_bench import main, read_table

# name, description, zorbel query (or a tuple of queries run in turn), kind;
# see shapes_bench.py. "KIND@KEY" binds $KEY to the parameter KEY.
WORKLOADS = [
    ("varlen_reach", "one user's FOLLOWS*1..3 reach, count(DISTINCT) (per query)",
     "MATCH (a:User {_id: $id})-[:FOLLOWS*1..3]->(b:User) RETURN count(DISTINCT b) AS c", "per-source"),
    ("varlen_paths", "FOLLOWS*1..2 paths from users aged 30, count",
     "MATCH (a:User)-[:FOLLOWS*1..2]->(b:User) WHERE a.age = 30 RETURN count(*) AS c", "scalar"),
    ("optional_agg", "OPTIONAL MATCH posts of young users, grouped count/avg",
     "MATCH (u:User) WHERE u.age < 20 OPTIONAL MATCH (u)-[:WROTE]->(p:Post) "
     "RETURN u.country AS k, count(p) AS c, avg(p.views) AS v ORDER BY k", "rows"),
    ("exists_pattern", "users with a post (pattern predicate), count",
     "MATCH (u:User) WHERE exists((u)-[:WROTE]->(:Post)) RETURN count(*) AS c", "scalar"),
    ("not_followed_back", "FOLLOWS not followed back, count",
     "MATCH (a:User)-[:FOLLOWS]->(b:User) WHERE NOT (b)-[:FOLLOWS]->(a) RETURN count(*) AS c", "scalar"),
    ("unwind_ids_match", "UNWIND $ids (20,000) MATCH posts, count",
     "UNWIND $ids AS i MATCH (u:User {_id: i})-[:WROTE]->(p:Post) RETURN count(*) AS c", "scalar@ids"),
    ("collect_unwind", "collect() posts' views by user, UNWIND, sum",
     "MATCH (u:User)-[:WROTE]->(p:Post) WITH u, collect(p.views) AS vs UNWIND vs AS v "
     "RETURN count(*) AS c, sum(v) AS s", "rows"),
    ("string_funcs", "toLower CONTAINS, ENDS WITH, size on long text",
     "MATCH (p:Post) WHERE toLower(p.title) CONTAINS '7' AND p.body ENDS WITH 'a' AND size(p.body) > 100 "
     "RETURN count(*) AS c", "scalar"),
    ("bio_starts_with", "STARTS WITH on a long, nullable text",
     "MATCH (u:User) WHERE u.bio STARTS WITH 'graph' OR u.bio CONTAINS 'ocean forest' RETURN count(*) AS c",
     "scalar"),
    ("case_grouped", "CASE buckets of age, grouped count",
     "MATCH (u:User) RETURN CASE WHEN u.age IS NULL THEN 'none' WHEN u.age < 30 THEN 'young' "
     "WHEN u.age < 60 THEN 'mid' ELSE 'old' END AS k, count(*) AS c ORDER BY k", "rows"),
    ("nulls_grouped", "IS NULL on two properties, grouped",
     "MATCH (u:User) RETURN u.bio IS NULL AS b, u.age IS NULL AS a, count(*) AS c ORDER BY b, a", "rows"),
    ("agg_two_hop_end", "avg/min/max/collect by country two hops away",
     "MATCH (t:Tag)<-[:TAGGED]-(p:Post)<-[:WROTE]-(u:User) RETURN u.country AS k, avg(p.views) AS a, "
     "min(p.rating) AS lo, max(p.rating) AS hi, size(collect(t.name)) AS n ORDER BY k", "rows"),
    ("order_expr_skip", "ORDER BY an expression, SKIP 100 LIMIT 20",
     "MATCH (p:Post) RETURN p.title AS t, p.views * 2 + size(p.body) AS s ORDER BY s DESC, t SKIP 100 LIMIT 20",
     "rows"),
    ("two_match_join", "two MATCH clauses joined by a filter, count",
     "MATCH (a:User) WHERE a.age = 20 MATCH (b:User) WHERE b.age = 70 AND b.country = a.country "
     "RETURN count(*) AS c", "scalar"),
    ("undirected_two_hop", "undirected Post-TAGGED-Tag-TAGGED-Post, count",
     "MATCH (p:Post)-[:TAGGED]-(t:Tag)-[:TAGGED]-(q:Post) WHERE p.views < 100 AND p._id <> q._id "
     "RETURN count(*) AS c", "scalar"),
    ("edge_filters", "FOLLOWS then LIKES, filters on both edges, count",
     "MATCH (a:User)-[f:FOLLOWS]->(b:User)-[l:LIKES]->(p:Post) WHERE f.since > 2022 AND l.weight > 0.9 "
     "RETURN count(*) AS c", "scalar"),
    ("per_node_filtered", "one user's followees over 30 (per query)",
     "MATCH (a:User {_id: $id})-[:FOLLOWS]->(b:User) WHERE b.age > 30 RETURN count(*) AS c", "per-source"),
    ("per_node_two_hop", "one user's liked posts' tags (per query)",
     "MATCH (a:User {_id: $id})-[:LIKES]->(p:Post)-[:TAGGED]->(t:Tag) RETURN count(*) AS c", "per-source"),
    ("with_having", "users with more than 2 posts (WITH ... WHERE), count",
     "MATCH (u:User)-[:WROTE]->(p:Post) WITH u, count(p) AS n WHERE n > 2 RETURN count(*) AS c", "scalar"),
    ("degree_stats", "followers per user: max, avg",
     "MATCH (u:User)<-[:FOLLOWS]-(f:User) WITH u, count(f) AS d RETURN max(d) AS m, avg(d) AS a", "rows"),
    ("chain_rows_limit", "2-hop rows from one country, ORDER BY LIMIT",
     "MATCH (a:User)-[:FOLLOWS]->(b:User)-[:WROTE]->(p:Post) WHERE a.country = 'NZ' "
     "RETURN a.name AS n, p.title AS t ORDER BY t, n LIMIT 10", "rows"),
    ("merge_rows", "UNWIND $rows MERGE 500 tags, then delete them",
     ("UNWIND $rows AS r MERGE (t:Tag {_id: r.id}) SET t.name = r.name RETURN count(*) AS c",
      "MATCH (t:Tag) WHERE t.name STARTS WITH 'wide-' DETACH DELETE t"), "scalar@rows"),
    ("set_batch", "UNWIND $users MATCH SET on 2,000 users",
     "UNWIND $users AS i MATCH (u:User {_id: i}) SET u.score = u.score * 1.0 RETURN count(*) AS c",
     "scalar@users"),
    ("delete_pairs", "UNWIND $pairs DELETE 100 follows, then create them again",
     ("UNWIND $pairs AS p MATCH (a:User {_id: p.a})-[f:FOLLOWS]->(b:User {_id: p.b}) DELETE f",
      "UNWIND $pairs AS p MATCH (a:User {_id: p.a}), (b:User {_id: p.b}) "
      "CREATE (a)-[:FOLLOWS {since: p.s}]->(b)",
      "MATCH ()-[f:FOLLOWS]->() RETURN count(*) AS c"), "scalar@pairs"),
    ("delete_pairs_3k", "UNWIND $pairs3k DELETE 3,000 follows, then create them again",
     ("UNWIND $pairs3k AS p MATCH (a:User {_id: p.a})-[f:FOLLOWS]->(b:User {_id: p.b}) DELETE f",
      "UNWIND $pairs3k AS p MATCH (a:User {_id: p.a}), (b:User {_id: p.b}) "
      "CREATE (a)-[:FOLLOWS {since: p.s}]->(b)",
      "MATCH ()-[f:FOLLOWS]->() RETURN count(*) AS c"), "scalar@pairs3k"),
    ("with_where_exists", "pattern predicate in a WITH's WHERE, count",
     "MATCH (a:User)-[:FOLLOWS]->(b:User) WHERE a.age = 30 WITH a, b WHERE exists((b)-[:WROTE]->(:Post)) "
     "RETURN count(*) AS c", "scalar"),
    ("ids_in_list", "WHERE n._id IN $ids (20,000), no label, count",
     "MATCH (n) WHERE n._id IN $ids RETURN count(*) AS c", "scalar@ids"),
    ("hub_in_degree", "one user's followers, count (per query)",
     "MATCH (a)-[:FOLLOWS]->(h:User {_id: $id}) RETURN count(a) AS c", "per-source"),
    ("hub_two_hop", "followers of one user's followers, count (per query)",
     "MATCH (a)-[:FOLLOWS]->(b:User)-[:FOLLOWS]->(h:User {_id: $id}) RETURN count(*) AS c", "per-source"),
    ("hub_where_id", "one user's followers by a WHERE on the id, count of names (per query)",
     "MATCH (a:User)-[:FOLLOWS]->(h:User) WHERE h._id = $id RETURN count(a.name) AS c", "per-source"),
    ("optional_rows", "OPTIONAL MATCH posts of users aged 30, every row",
     "MATCH (u:User) WHERE u.age = 30 OPTIONAL MATCH (u)-[:WROTE]->(p:Post) RETURN u.name AS n, p.title AS t",
     "count"),
    ("whole_nodes", "RETURN u, whole nodes of users aged 30",
     "MATCH (u:User) WHERE u.age = 30 RETURN u", "count"),
]
PEER_QUERIES = {
    "exists_pattern": "MATCH (u:User) WHERE EXISTS { MATCH (u)-[:WROTE]->(:Post) } RETURN count(*) AS c",
    "not_followed_back": "MATCH (a:User)-[:FOLLOWS]->(b:User) WHERE NOT EXISTS { MATCH (b)-[:FOLLOWS]->(a) } "
                         "RETURN count(*) AS c",
    "varlen_reach": "MATCH (a:User)-[:FOLLOWS*1..3]->(b:User) WHERE a.id = $id RETURN count(DISTINCT b) AS c",
    "per_node_filtered": "MATCH (a:User)-[:FOLLOWS]->(b:User) WHERE a.id = $id AND b.age > 30 "
                         "RETURN count(*) AS c",
    "per_node_two_hop": "MATCH (a:User)-[:LIKES]->(p:Post)-[:TAGGED]->(t:Tag) WHERE a.id = $id "
                        "RETURN count(*) AS c",
    "with_where_exists": "MATCH (a:User)-[:FOLLOWS]->(b:User) WHERE a.age = 30 WITH a, b "
                         "WHERE EXISTS { MATCH (b)-[:WROTE]->(:Post) } RETURN count(*) AS c",
}


def more_params(root, params):
    """500 new tags ($rows), 2,000 ids to SET ($users), 100 and 3,000 stored follows ($pairs, $pairs3k)."""
    params["rows"] = [{"id": str(uuid.UUID(int=(1 << 100) + i, version=4)), "name": f"wide-{i}"} for i in range(500)]
    params["users"] = params["ids"][:2000]
    follows = read_table(root, "FOLLOWS").slice(0, 100).to_pylist()
    params["pairs"] = [{"a": f["src"], "b": f["dst"], "s": f["since"]} for f in follows]
    follows = read_table(root, "FOLLOWS").slice(0, 3000).to_pylist()
    params["pairs3k"] = [{"a": f["src"], "b": f["dst"], "s": f["since"]} for f in follows]


if __name__ == "__main__":
    main(__doc__, __file__, WORKLOADS, PEER_QUERIES, more_params)
