"""Counts over chains of hops, with filters on their nodes, beside the rows
of the same patterns made by the row executor: every executor setting, with
the adjacency images on and off, on memtable data, flushed files, a reopened
namespace, and edits over flushed files (nodes changed or deleted in the
memtable alone; deleted edges and nodes and edges added), before and after
they are flushed in turn. The graph holds self-loops, mutual and parallel
edges, an edge to an id no node has, nulls in the filtered properties and a
label without nodes."""
import pytest

import zorbel

from conftest import node_id

SETTINGS = {
    "batch": {},
    "rows": {"ZORBEL_ROW_RESULTS": "1"},
    "factorised": {"ZORBEL_FACTORIZE": "1"},
    "multiway": {"ZORBEL_FACTORIZE": "1", "ZORBEL_WCOJ": "1"},
    "no_images": {"ZORBEL_ADJACENCY": "0"},
}
SWITCHES = ["ZORBEL_ROW_RESULTS", "ZORBEL_FACTORIZE", "ZORBEL_WCOJ", "ZORBEL_ADJACENCY"]

USERS = {1: 30, 2: 20, 3: None, 4: 40, 5: 20, 6: 50, 7: 35, 8: 60, 9: 30}
# Floats that print alike to ten places but differ.
SCORES = {1: 0.1 + 0.2, 2: 0.3, 4: 0.30000000000000004, 5: 0.3, 6: 1.5, 8: 0.1 + 0.2}
POSTS = {11: 4.5, 12: None, 13: 3.0, 14: 5.0}
TAGS = [21, 22, 23]
EDGES = {
    # Mutual pairs, a self-loop, a triangle 1 -> 2 -> 4 with 1 -> 4, and an
    # edge to an id no node has.
    "FOLLOWS": [(1, 2), (2, 1), (2, 3), (3, 4), (4, 1), (1, 1), (1, 3), (3, 1), (4, 5), (5, 6), (6, 4),
                (2, 4), (1, 4), (6, 8), (8, 9), (9, 9), (7, 99)],
    # Parallel to FOLLOWS edges, and a self-loop.
    "BLOCKS": [(1, 2), (5, 5), (9, 8)],
    "WROTE": [(1, 11), (2, 12), (4, 13), (6, 14), (8, 14)],
    "LIKES": [(2, 11), (3, 11), (3, 12), (4, 14), (5, 13), (1, 14), (8, 11), (9, 12)],
    "TAGGED": [(11, 21), (11, 22), (12, 21), (13, 23), (14, 21), (14, 22), (14, 23)],
}

# (pattern, a variable it binds): the count of the pattern's rows and the
# rows themselves.
SHAPES = [
    ("MATCH (a:User)-[:FOLLOWS]->(b:User)-[:LIKES]->(p:Post)-[:TAGGED]->(t:Tag)", "t"),
    ("MATCH (u:User)-[:WROTE]->(p:Post)-[:TAGGED]->(t:Tag)", "t"),
    ("MATCH (a:User)-[:FOLLOWS]-(b:User)", "b"),
    ("MATCH (a)-[:FOLLOWS]-(b)", "b"),
    ("MATCH (a:User)-[:FOLLOWS|BLOCKS]->(b:User)-[:FOLLOWS]->(c)", "c"),
    ("MATCH (a:User)-[:FOLLOWS]->(b)<-[:FOLLOWS]-(c:User)", "c"),
    ("MATCH (a:User)-[:BLOCKS]->(b:User)-[:FOLLOWS]-(c:User)-[:LIKES]->(p:Post)", "p"),
    ("MATCH (a:User)-[:FOLLOWS]->(b:User)-[:FOLLOWS]->(a)", "b"),
    ("MATCH (a:User)-[:FOLLOWS]->(b:User)-[:FOLLOWS]->(c:User), (a)-[:FOLLOWS]->(c)", "c"),
    ("MATCH (a:User)-[:FOLLOWS]->(b:Ghost)", "b"),
    ("MATCH (a:Ghost)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c)", "c"),
    ("MATCH (a:User)-[:NOPE]->(b)-[:FOLLOWS]->(c)", "c"),
    ("MATCH (a:User)-[:FOLLOWS]->(b:User)-[:FOLLOWS]->(c:User)-[:FOLLOWS]->(d:User) WHERE d.age > a.age", "d"),
    ("MATCH (a)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c)-[:FOLLOWS]->(d) WHERE d.age >= a.age", "d"),
    ("MATCH (a:User)-[:FOLLOWS]->(b:User)-[:FOLLOWS]->(c:User) WHERE a.age < c.age", "c"),
    ("MATCH (a:User)-[:FOLLOWS]->(b:User)-[:FOLLOWS]->(c:User) WHERE c.age IS NULL", "c"),
    ("MATCH (a:User)-[:FOLLOWS]->(b:User)-[:WROTE]->(p:Post) WHERE b.age > 25 AND p.rating > 4.0", "p"),
    ("MATCH (a:User)-[:FOLLOWS]->(b:User)-[:LIKES]->(p:Post) WHERE b.age IS NOT NULL AND p.rating < 4.0", "p"),
    ("MATCH (a:User)-[:FOLLOWS]->(b:User)-[:FOLLOWS]-(c:User) WHERE b.age = 20 AND c.age <> a.age", "c"),
    ("MATCH (a:User)-[:FOLLOWS]->(b:User)-[:FOLLOWS]->(c:User) WHERE c.score > a.score", "c"),
    ("MATCH (a:User)-[:FOLLOWS]->(b:User)-[:FOLLOWS]->(c:User) WHERE c.score = a.score", "c"),
    ("MATCH (a:User)-[:FOLLOWS]->(b:User)-[:FOLLOWS]->(c:User) WHERE c.name = a.name AND b.age > 10", "c"),
    ("MATCH (a:User)-[:FOLLOWS]->(b:User) WHERE b.age >= a.age + 10", "b"),
    ("MATCH (a:User)-[:FOLLOWS]->(b:User)-[:FOLLOWS]->(c:User) WHERE c.age = a.age AND a._id < c._id", "c"),
    ("MATCH (a:User)-[:FOLLOWS]->(b:User)-[:LIKES]->(p:Post) WHERE p.rating > a.age / 10", "p"),
    ("MATCH (a:User)-[:FOLLOWS]->(b:User)-[:FOLLOWS]->(c:User)-[:FOLLOWS]->(d:User) "
     "WHERE d.age > a.age AND b.age > 25 AND a.age < 50", "d"),
    ("MATCH (a:User)-[:FOLLOWS]->(b:User)-[:FOLLOWS]->(c:User) WHERE c.age > a.age OR a.age IS NULL", "c"),
]


def build(client, idle):
    # Users without edges: many starts read the lists whole.
    for n in range(100, 100 + idle):
        client.upsert_node("User", node_id(n), {"age": n % 7 * 10} if n % 3 else {})
    for n, age in USERS.items():
        props = {"name": f"u{n % 5}"}
        if age is not None:
            props["age"] = age
        if n in SCORES:
            props["score"] = SCORES[n]
        client.upsert_node("User", node_id(n), props)
    for n, rating in POSTS.items():
        client.upsert_node("Post", node_id(n), {} if rating is None else {"rating": rating})
    for n in TAGS:
        client.upsert_node("Tag", node_id(n), {"name": f"t{n}"})
    for edge_type, pairs in EDGES.items():
        for src, dst in pairs:
            client.upsert_edge(edge_type, node_id(src), node_id(dst), {})
    # The same edge again changes nothing.
    client.upsert_edge("FOLLOWS", node_id(1), node_id(2), {})
    client.commit()


def edit(client):
    client.tombstone_edge("FOLLOWS", node_id(2), node_id(3))
    client.tombstone_edge("LIKES", node_id(4), node_id(14))
    client.tombstone_node("User", node_id(6))
    client.upsert_edge("FOLLOWS", node_id(7), node_id(1), {})
    client.upsert_edge("TAGGED", node_id(12), node_id(23), {})
    client.commit()


def edit_nodes(client):
    # Nodes alone change in the memtable: the edges stay in the files.
    client.tombstone_node("User", node_id(6))
    client.upsert_node("User", node_id(2), {"name": "u2", "age": 70, "score": 0.3})
    client.upsert_node("Post", node_id(13), {"rating": 4.8})
    client.commit()


def settled(uri, stage, idle=0):
    client = zorbel.Client(uri)
    build(client, idle)
    if stage == "memtable":
        return client
    client.flush()
    if stage == "flushed":
        return client
    if stage == "nodes_edited":
        edit_nodes(client)
        return client
    if stage != "reopened":
        edit(client)
        if stage == "edited_flushed":
            client.flush()
    del client
    return zorbel.Client(uri)


@pytest.mark.parametrize("idle", [0, 80])
@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened", "nodes_edited", "edited", "edited_flushed"])
@pytest.mark.parametrize("setting", list(SETTINGS))
def test_chain_counts_match_the_rows(file_uri, monkeypatch, stage, setting, idle):
    for name in SWITCHES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("ZORBEL_ROW_RESULTS", "1")
    client = settled(file_uri, stage, idle)
    rows = {pattern: client.cypher(f"{pattern} RETURN {var} AS x").rows() for pattern, var in SHAPES}
    monkeypatch.delenv("ZORBEL_ROW_RESULTS")
    for name, value in SETTINGS[setting].items():
        monkeypatch.setenv(name, value)
    for pattern, var in SHAPES:
        want = [{"c": len(rows[pattern]), "n": len(rows[pattern])}]
        assert client.cypher(f"{pattern} RETURN count(*) AS c, count({var}) AS n").rows() == want, pattern


# Groups keyed by a node's properties over the expansions that follow it
# (the properties read only once the groups are made where nothing below
# reads them), beside the row executor's.
GROUPED = [
    "MATCH (t:Tag)<-[:TAGGED]-(p:Post)<-[:LIKES]-(u:User) RETURN t.name AS n, count(*) AS c ORDER BY c DESC, n",
    "MATCH (t:Tag)<-[:TAGGED]-(p:Post)<-[:LIKES]-(u:User) RETURN t AS t, count(u) AS c ORDER BY c, t.name",
    "MATCH (a:User)-[:FOLLOWS]->(b:User)-[:LIKES]->(p:Post) RETURN a.name AS n, a.age AS g, count(*) AS c "
    "ORDER BY n, g",
    "MATCH (a:User)-[:FOLLOWS]->(b:User)-[:FOLLOWS]->(c) WHERE b.age > 20 RETURN a.age AS g, count(*) AS c ORDER BY g",
    "MATCH (a:User)-[:FOLLOWS]->(b:User)-[:FOLLOWS]->(c) WHERE a.age > 20 RETURN a.name AS n, count(*) AS c ORDER BY n",
    "MATCH (a:User)-[:FOLLOWS]->(b:User)-[:WROTE]->(p:Post) RETURN count(DISTINCT a.name) AS d, count(*) AS c",
    "MATCH (a:User)-[:FOLLOWS]->(b:User)-[:FOLLOWS]->(a) RETURN a.score AS s, count(*) AS c ORDER BY s",
    "MATCH (a:Ghost)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c) RETURN a.name AS n, count(*) AS c",
    # Counts of hops from the rows of an aggregation, paged.
    "MATCH (u:User)<-[:FOLLOWS]-(f:User) WITH u, count(f) AS d ORDER BY d DESC, u.name LIMIT 3 "
    "MATCH (u)-[:LIKES]->(p:Post) RETURN count(p) AS c, count(*) AS n",
    "MATCH (u:User)<-[:FOLLOWS]-(f) WITH u, count(*) AS d WHERE d > 1 MATCH (u)-[:FOLLOWS]->(v)-[:FOLLOWS]->(w) "
    "RETURN count(*) AS c",
    "MATCH (u:User) WITH u ORDER BY u.age DESC, u.name LIMIT 4 MATCH (u)-[:FOLLOWS*1..2]-(v:User) RETURN count(v) AS c",
]


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened", "nodes_edited", "edited"])
def test_grouped_counts_match_the_rows(file_uri, monkeypatch, stage):
    for name in SWITCHES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("ZORBEL_ROW_RESULTS", "1")
    client = settled(file_uri, stage, 40)
    want = {query: client.cypher(query).rows() for query in GROUPED}
    monkeypatch.delenv("ZORBEL_ROW_RESULTS")
    for query in GROUPED:
        assert client.cypher(query).rows() == want[query], query
    assert want[GROUPED[0]], "the tags' groups are not empty"


@pytest.mark.parametrize("idle", [0, 80])
def test_chain_counts_by_hand(file_uri, idle):
    client = settled(file_uri, "flushed", idle)
    follows = [(s, d) for s, d in EDGES["FOLLOWS"] if s in USERS and d in USERS]
    age = USERS
    three = sum(1 for a, b in follows for b2, c in follows if b2 == b for c2, d in follows if c2 == c
                if age[a] is not None and age[d] is not None and age[d] > age[a])
    liked = sum(1 for a, b in follows for b2, p in EDGES["LIKES"] if b2 == b for p2, _ in EDGES["TAGGED"] if p2 == p)
    mutual = sum(1 for a, b in follows if (b, a) in follows)
    cases = [
        (SHAPES[12][0], three),
        (SHAPES[0][0], liked),
        (SHAPES[2][0], 2 * len(follows)),
        (SHAPES[7][0], mutual),
        (SHAPES[9][0], 0),
    ]
    for pattern, want in cases:
        assert client.cypher(f"{pattern} RETURN count(*) AS c").rows() == [{"c": want}], pattern


def build_tagged(client, seed):
    """Many tags (some sharing a name, some without posts) tagging posts that
    users like; likes from a tag and to an id no node has; repeated edges."""
    import random

    rng = random.Random(seed)
    tags, posts, users = range(1000, 1090), range(2000, 2150), range(3000, 3120)
    for n in tags:
        client.upsert_node("Tag", node_id(n), {"name": f"t{n % 70}"} if n % 11 else {})
    for n in posts:
        client.upsert_node("Post", node_id(n), {"views": n % 9})
    for n in users:
        client.upsert_node("User", node_id(n), {"name": f"u{n % 13}"})
    for p in posts:
        for t in rng.sample(list(tags)[:80], rng.randint(0, 4)):
            client.upsert_edge("TAGGED", node_id(p), node_id(t), {})
    for u in users:
        for p in rng.sample(list(posts), rng.randint(0, 6)):
            client.upsert_edge("LIKES", node_id(u), node_id(p), {})
        for v in rng.sample(list(users), rng.randint(0, 3)):
            client.upsert_edge("FOLLOWS", node_id(u), node_id(v), {})
    client.upsert_edge("LIKES", node_id(1001), node_id(2001), {})
    client.upsert_edge("LIKES", node_id(3001), node_id(9999), {})
    client.upsert_edge("TAGGED", node_id(9998), node_id(1002), {})
    client.upsert_edge("LIKES", node_id(3002), node_id(2002), {})
    client.upsert_edge("FOLLOWS", node_id(3003), node_id(3003), {})
    client.commit()


def edit_tagged(client, edges):
    client.tombstone_node("Tag", node_id(1003))
    client.tombstone_node("Post", node_id(2004))
    client.tombstone_node("User", node_id(3005))
    client.upsert_node("Tag", node_id(1004), {"name": "renamed"})
    if edges:
        client.tombstone_edge("LIKES", node_id(3002), node_id(2002))
        client.upsert_edge("TAGGED", node_id(2006), node_id(1085), {})
    client.commit()


# Groups keyed by the start of a chain of single hops from a scan, counted
# per start: text keys shared by several starts, the start itself, its id,
# no ORDER BY (the groups' own order), one hop and three, two hops of one
# type past a self-loop, an undirected last hop and an undirected first one,
# and keys that read a later node.
TAGGED_GROUPS = [
    "MATCH (t:Tag)<-[:TAGGED]-(p:Post)<-[:LIKES]-(u:User) RETURN t.name AS n, count(*) AS c ORDER BY c DESC, n LIMIT 10",
    "MATCH (t:Tag)<-[:TAGGED]-(p:Post)<-[:LIKES]-(u:User) RETURN t.name AS n, count(*) AS c",
    "MATCH (t:Tag)<-[:TAGGED]-(p:Post)<-[:LIKES]-(u:User) RETURN t AS t, count(u) AS c",
    "MATCH (t:Tag)<-[:TAGGED]-(p:Post)<-[:LIKES]-(u) RETURN t._id AS i, count(*) AS c",
    "MATCH (t:Tag)<-[r:TAGGED]-(p:Post) WITH t, count(r) AS d RETURN max(d) AS m, sum(d) AS s, count(*) AS n",
    "MATCH (u:User)-[:FOLLOWS]->(v:User)-[:LIKES]->(p:Post)-[:TAGGED]->(t:Tag) "
    "RETURN u.name AS n, count(t) AS c ORDER BY n",
    "MATCH (u:User)-[:LIKES]->(p:Post)-[:LIKES]-(v) RETURN u.name AS n, count(*) AS c",
    "MATCH (u:User)-[:FOLLOWS]->(v:User)-[:FOLLOWS]->(w) RETURN u.name AS n, count(*) AS c",
    "MATCH (u:User)-[:FOLLOWS]-(v:User)-[:LIKES]->(p:Post) RETURN u.name AS n, count(*) AS c",
    "MATCH (t:Tag)<-[:TAGGED]-(p:Post)<-[:LIKES]-(u:User) RETURN t.name AS n, p.views AS v, count(*) AS c",
    "MATCH (t:Tag)<-[:TAGGED]-(p:Post)<-[:LIKES]-(u:User) RETURN t.name AS n, count(DISTINCT u) AS c",
]


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened", "nodes_edited", "edited"])
@pytest.mark.parametrize("setting", ["batch", "no_images", "factorised"])
def test_counts_grouped_by_start_match_the_rows(file_uri, monkeypatch, stage, setting, seed):
    for name in SWITCHES:
        monkeypatch.delenv(name, raising=False)
    client = zorbel.Client(file_uri)
    build_tagged(client, seed)
    if stage != "memtable":
        client.flush()
    if stage in ("nodes_edited", "edited"):
        edit_tagged(client, stage == "edited")
    if stage == "reopened":
        del client
        client = zorbel.Client(file_uri)
    monkeypatch.setenv("ZORBEL_ROW_RESULTS", "1")
    want = {query: client.cypher(query).rows() for query in TAGGED_GROUPS}
    monkeypatch.delenv("ZORBEL_ROW_RESULTS")
    for name, value in SETTINGS[setting].items():
        monkeypatch.setenv(name, value)
    for query in TAGGED_GROUPS:
        assert client.cypher(query).rows() == want[query], query
    assert len(want[TAGGED_GROUPS[1]]) > 40, "many tags' groups"
