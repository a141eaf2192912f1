"""Writing queries through Client.cypher: every clause is checked on the
memtable, after a flush and after reopening the namespace, over base data
that is still in the memtable or already in flushed files."""
import datetime

import pytest

import zorbel

from conftest import node_id, settle

ANN, BOB, CID, OSLO = node_id(1), node_id(2), node_id(3), node_id(9)


def build_graph(client):
    client.merge_nodes("P", [
        {"id": ANN, "name": "Ann", "age": 30},
        {"id": BOB, "name": "Bob", "age": 25},
        {"id": CID, "name": "Cid", "age": 40},
    ])
    client.upsert_node("City", OSLO, {"name": "Oslo"})
    client.merge_edges("KNOWS", [
        {"src": ANN, "dst": BOB, "since": 2010},
        {"src": BOB, "dst": CID, "since": 2015},
    ])
    client.commit()


PEOPLE = "MATCH (p:P) RETURN p.name AS n, p.age AS age ORDER BY n"
KNOWS = "MATCH (a:P)-[r:KNOWS]->(b:P) RETURN a.name AS a, b.name AS b, r.since AS since ORDER BY a, b"
BASE_PEOPLE = [{"n": "Ann", "age": 30}, {"n": "Bob", "age": 25}, {"n": "Cid", "age": 40}]
BASE_KNOWS = [{"a": "Ann", "b": "Bob", "since": 2010}, {"a": "Bob", "b": "Cid", "since": 2015}]

# (name, writing query, reading query, rows the reading query gives after it)
WRITES = [
    ("create node", "CREATE (:P {name: 'Dan', age: 5})", PEOPLE,
     BASE_PEOPLE + [{"n": "Dan", "age": 5}]),
    ("create relationship",
     "MATCH (a:P {name: 'Cid'}), (b:P {name: 'Ann'}) CREATE (a)-[:KNOWS {since: 2020}]->(b)", KNOWS,
     BASE_KNOWS + [{"a": "Cid", "b": "Ann", "since": 2020}]),
    ("create path", "CREATE (:P {name: 'Eve'})-[:KNOWS {since: 1}]->(:P {name: 'Fay'})", KNOWS,
     BASE_KNOWS + [{"a": "Eve", "b": "Fay", "since": 1}]),
    ("merge node on create",
     "MERGE (p:P {name: 'Eve'}) ON CREATE SET p.new = true ON MATCH SET p.old = true",
     "MATCH (p:P) RETURN p.name AS n, p.new AS new, p.old AS old ORDER BY n",
     [{"n": n, "new": None, "old": None} for n in ("Ann", "Bob", "Cid")] + [{"n": "Eve", "new": True, "old": None}]),
    ("merge node on match",
     "MERGE (p:P {name: 'Ann'}) ON CREATE SET p.new = true ON MATCH SET p.old = true",
     "MATCH (p:P) RETURN p.name AS n, p.age AS age, p.new AS new, p.old AS old ORDER BY n",
     [{"n": "Ann", "age": 30, "new": None, "old": True},
      {"n": "Bob", "age": 25, "new": None, "old": None},
      {"n": "Cid", "age": 40, "new": None, "old": None}]),
    ("merge relationship on create",
     "MATCH (a:P {name: 'Ann'}), (b:P {name: 'Cid'}) "
     "MERGE (a)-[r:KNOWS]->(b) ON CREATE SET r.since = 1 ON MATCH SET r.seen = true",
     "MATCH (a:P)-[r:KNOWS]->(b:P) RETURN a.name AS a, b.name AS b, r.since AS since, r.seen AS seen "
     "ORDER BY a, b",
     [{"a": "Ann", "b": "Bob", "since": 2010, "seen": None},
      {"a": "Ann", "b": "Cid", "since": 1, "seen": None},
      {"a": "Bob", "b": "Cid", "since": 2015, "seen": None}]),
    ("merge relationship on match",
     "MATCH (a:P {name: 'Ann'}), (b:P {name: 'Bob'}) "
     "MERGE (a)-[r:KNOWS]->(b) ON CREATE SET r.since = 1 ON MATCH SET r.seen = true",
     "MATCH (a:P)-[r:KNOWS]->(b:P) RETURN a.name AS a, b.name AS b, r.since AS since, r.seen AS seen "
     "ORDER BY a, b",
     [{"a": "Ann", "b": "Bob", "since": 2010, "seen": True},
      {"a": "Bob", "b": "Cid", "since": 2015, "seen": None}]),
    ("merge repeated in one query", "UNWIND [1, 1, 2] AS k MERGE (:M {k: k})",
     "MATCH (m:M) RETURN m.k AS k ORDER BY k", [{"k": 1}, {"k": 2}]),
    ("set node properties", "MATCH (p:P {name: 'Bob'}) SET p.age = 26, p.nick = 'B'",
     "MATCH (p:P) RETURN p.name AS n, p.age AS age, p.nick AS nick ORDER BY n",
     [{"n": "Ann", "age": 30, "nick": None}, {"n": "Bob", "age": 26, "nick": "B"},
      {"n": "Cid", "age": 40, "nick": None}]),
    ("set relationship and node", "MATCH (a:P)-[r:KNOWS]->(b:P) SET r.w = 1, b.seen = true",
     "MATCH (a:P)-[r:KNOWS]->(b:P) RETURN a.name AS a, r.since AS since, r.w AS w, "
     "b.name AS b, b.age AS age, b.seen AS seen ORDER BY a",
     [{"a": "Ann", "since": 2010, "w": 1, "b": "Bob", "age": 25, "seen": True},
      {"a": "Bob", "since": 2015, "w": 1, "b": "Cid", "age": 40, "seen": True}]),
    ("set every node of a label", "MATCH (p:P) SET p.age = p.age + 1", PEOPLE,
     [{"n": r["n"], "age": r["age"] + 1} for r in BASE_PEOPLE]),
    ("set through two names of one node", "MATCH (a:P {name: 'Ann'}) WITH a, a AS b SET a.x = 1, b.y = 2",
     "MATCH (p:P {name: 'Ann'}) RETURN p.age AS age, p.x AS x, p.y AS y", [{"age": 30, "x": 1, "y": 2}]),
    ("set twice in one query", "MATCH (p:P) SET p.a = 1 SET p.b = p.a + p.age",
     "MATCH (p:P) RETURN p.name AS n, p.a AS a, p.b AS b ORDER BY n",
     [{"n": r["n"], "a": 1, "b": r["age"] + 1} for r in BASE_PEOPLE]),
    ("merge after set sees the staged values",
     "MATCH (p:P) SET p.tag = 'x' WITH count(p) AS c MERGE (q:P {tag: 'x'}) ON CREATE SET q.new = true",
     "MATCH (p:P) RETURN p.name AS n, p.age AS age, p.tag AS tag, p.new AS new ORDER BY n",
     [{"n": r["n"], "age": r["age"], "tag": "x", "new": None} for r in BASE_PEOPLE]),
    ("remove from every node of a label", "MATCH (p:P) REMOVE p.age", PEOPLE,
     [{"n": r["n"], "age": None} for r in BASE_PEOPLE]),
    ("remove property", "MATCH (p:P {name: 'Ann'}) REMOVE p.age", PEOPLE,
     [{"n": "Ann", "age": None}] + BASE_PEOPLE[1:]),
    ("remove relationship property", "MATCH (:P {name: 'Bob'})-[r:KNOWS]->() REMOVE r.since", KNOWS,
     [BASE_KNOWS[0], {"a": "Bob", "b": "Cid", "since": None}]),
    ("delete unconnected node", "MATCH (c:City) DELETE c",
     "MATCH (n) RETURN count(n) AS c", [{"c": 3}]),
    ("delete relationship", "MATCH (:P {name: 'Ann'})-[r:KNOWS]->() DELETE r", KNOWS, BASE_KNOWS[1:]),
    ("detach delete", "MATCH (p:P {name: 'Bob'}) DETACH DELETE p",
     "MATCH (p:P) OPTIONAL MATCH (p)-[r:KNOWS]-() RETURN p.name AS n, count(r) AS c ORDER BY n",
     [{"n": "Ann", "c": 0}, {"n": "Cid", "c": 0}]),
]


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened"])
@pytest.mark.parametrize("base_flushed", [False, True], ids=["base-memtable", "base-flushed"])
@pytest.mark.parametrize("write,read,rows", [c[1:] for c in WRITES], ids=[c[0] for c in WRITES])
def test_writing_clauses(file_uri, base_flushed, stage, write, read, rows):
    client = zorbel.Client(file_uri)
    build_graph(client)
    if base_flushed:
        client.flush()
    client.cypher(write)
    # What the query wrote is visible at once.
    assert client.cypher(read).rows() == rows
    client = settle(client, file_uri, stage)
    assert client.cypher(read).rows() == rows


# (name, writing query, error type, pattern of the message)
FAILURES = [
    ("division by zero", "UNWIND [1, 2, 0] AS x CREATE (:T {v: 10 / x})",
     RuntimeError, "^Cypher execution error: "),
    ("delete connected node", "MATCH (p:P {name: 'Bob'}) DELETE p",
     RuntimeError, "^Cypher execution error: .*DETACH DELETE"),
    ("delete connected node after a write", "CREATE (:T {v: 1}) WITH 1 AS x MATCH (p:P {name: 'Ann'}) DELETE p",
     RuntimeError, "^Cypher execution error: .*DETACH DELETE"),
    ("create existing id", f"CREATE (:T {{v: 1}}) CREATE (:P {{_id: '{ANN}', name: 'Twin'}})",
     RuntimeError, "^Cypher execution error: .*already exists"),
    ("explain of a write", "EXPLAIN CREATE (:T {v: 1})",
     ValueError, "^Cypher explain error: EXPLAIN cannot be used with a query that writes"),
]

EVERYTHING = ("MATCH (n) OPTIONAL MATCH (n)-[r]->(m) "
              "RETURN n.name AS n, n.age AS age, n.v AS v, r.since AS since, m.name AS m ORDER BY n, m")


@pytest.mark.parametrize("base_flushed", [False, True], ids=["base-memtable", "base-flushed"])
@pytest.mark.parametrize("query,error,pattern", [c[1:] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_a_failing_writing_query_leaves_nothing_staged(file_uri, base_flushed, query, error, pattern):
    client = zorbel.Client(file_uri)
    build_graph(client)
    if base_flushed:
        client.flush()
    before = client.cypher(EVERYTHING).rows()
    with pytest.raises(error, match=pattern):
        client.cypher(query)
    # A later commit adds nothing the query had staged.
    assert client.commit() is None
    assert client.cypher(EVERYTHING).rows() == before
    client.flush()
    assert client.cypher(EVERYTHING).rows() == before
    del client
    assert zorbel.Client(file_uri).cypher(EVERYTHING).rows() == before


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened"])
@pytest.mark.parametrize("base_flushed", [False, True], ids=["base-memtable", "base-flushed"])
def test_set_and_remove_keep_every_kind_of_property(file_uri, base_flushed, stage):
    client = zorbel.Client(file_uri)
    kept = {"b": b"\x01\x02", "d": datetime.date(2020, 1, 2), "f": 2.5, "l": [1, 2.5, "x"], "m": {"k": [1]},
            "n": None, "s": "text", "t": True}
    client.cypher("CREATE (:K $props)", {"props": kept})
    client.commit()
    if base_flushed:
        client.flush()
    client.cypher("MATCH (k:K) SET k.added = 1 REMOVE k.t")
    client = settle(client, file_uri, stage)
    [row] = client.cypher("MATCH (k:K) RETURN k").rows()
    assert row["k"]["properties"] == {**{k: v for k, v in kept.items() if k != "t"}, "added": 1}


def test_create_with_a_new_id_keeps_it(file_uri):
    client = zorbel.Client(file_uri)
    client.cypher(f"CREATE (:P {{_id: '{node_id(5)}', name: 'Dan'}})")
    client.flush()
    del client
    assert zorbel.Client(file_uri).lookup_node("P", node_id(5))["properties"] == {"name": "Dan"}


def test_writing_query_returns_its_rows(file_uri):
    client = zorbel.Client(file_uri)
    build_graph(client)
    result = client.cypher("MATCH (p:P) WHERE p.age > 26 SET p.old = true RETURN p.name AS n ORDER BY n")
    assert result.columns == ["n"]
    assert result.rows() == [{"n": "Ann"}, {"n": "Cid"}]


# More nodes than a SET over a label handles row by row.
MANY = 6000
MANY_NODES = [{"i": i, "s": f"n{i}", "l": [i, "x"]} for i in range(MANY)]
MANY_READ = "MATCH (p:Many) RETURN p.i AS i, p.j AS j, p.s AS s, p.l AS l ORDER BY s"


def build_many(client, flushed):
    client.cypher("UNWIND $rows AS r CREATE (:Many {i: r.i, s: r.s, l: r.l})", {"rows": MANY_NODES})
    client.commit()
    if flushed:
        client.flush()


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened"])
@pytest.mark.parametrize("base_flushed", [False, True], ids=["base-memtable", "base-flushed"])
@pytest.mark.parametrize("sets,first", [
    ("MATCH (p:Many) SET p.i = p.i + 1, p.j = p.i * 2", 0),
    ("MATCH (p:Many) WHERE p.i >= 1000 SET p.i = p.i + 1, p.j = p.i * 2", 1000),
    ("MATCH (p:Many) SET p.i = p.i + 1 WITH p SET p.j = p.i * 2", 0),
], ids=["all", "filtered", "two clauses"])
def test_set_over_many_nodes(file_uri, base_flushed, stage, sets, first):
    client = zorbel.Client(file_uri)
    build_many(client, base_flushed)
    # A later item or clause sees what an earlier one set; the rows show both.
    result = client.cypher(f"{sets} RETURN p.i AS i, p.j AS j ORDER BY i LIMIT 2")
    assert result.rows() == [{"i": first + 1, "j": 2 * first + 2}, {"i": first + 2, "j": 2 * first + 4}]
    want = [({"i": n["i"] + 1, "j": 2 * n["i"] + 2} if n["i"] >= first else {"i": n["i"], "j": None})
            | {"s": n["s"], "l": n["l"]} for n in MANY_NODES]
    want.sort(key=lambda r: r["s"])
    assert client.cypher(MANY_READ).rows() == want
    client = settle(client, file_uri, stage)
    assert client.cypher(MANY_READ).rows() == want


@pytest.mark.parametrize("base_flushed", [False, True], ids=["base-memtable", "base-flushed"])
def test_a_failing_set_over_many_nodes_leaves_nothing_staged(file_uri, base_flushed):
    client = zorbel.Client(file_uri)
    build_many(client, base_flushed)
    before = client.cypher(MANY_READ).rows()
    with pytest.raises(RuntimeError, match="^Cypher execution error: "):
        client.cypher("MATCH (p:Many) SET p.j = 1, p.k = 10 / (p.i - 3000)")
    assert client.commit() is None
    assert client.cypher(MANY_READ).rows() == before
    client.flush()
    del client
    assert zorbel.Client(file_uri).cypher(MANY_READ).rows() == before


def many_state(client):
    return client.cypher("MATCH (p:Many) RETURN p.s AS s, p.i AS i, p.j AS j, p.l AS l ORDER BY s").rows()


# A SET without RETURN over a whole label, several times in a row: the
# first reads the nodes from where the base lies, the later ones from the
# memtable alone; a second item sets its value in the record the first
# wrote. Every state is the same read back from the memtable, from files
# and after reopening, where the log is read back.
@pytest.mark.parametrize("base", ["memtable", "flushed", "memtable over file"])
def test_sets_without_rows_in_a_row(file_uri, base):
    client = zorbel.Client(file_uri)
    build_many(client, base != "memtable")
    want = {n["s"]: {"s": n["s"], "i": n["i"], "j": None, "l": n["l"]} for n in MANY_NODES}
    if base == "memtable over file":
        # Every other node has a newer version in the memtable.
        client.cypher("MATCH (p:Many) WHERE p.i % 2 = 0 SET p.j = -1")
        for row in want.values():
            row["j"] = -1 if row["i"] % 2 == 0 else None
    for query in ["MATCH (p:Many) SET p.i = p.i + 1"] * 3 + ["MATCH (p:Many) SET p.i = p.i + 1, p.j = p.i * 2"]:
        client.cypher(query)
        for row in want.values():
            row["i"] += 1
            if "p.j" in query:
                row["j"] = row["i"] * 2
        assert many_state(client) == sorted(want.values(), key=lambda r: r["s"])
    expected = many_state(client)
    del client
    client = zorbel.Client(file_uri)
    assert many_state(client) == expected
    client.flush()
    del client
    assert many_state(zorbel.Client(file_uri)) == expected


# Values of every kind a property may hold where a SET without RETURN reads
# it: the same stored state, or the same error, as the SET that returns its
# rows, over nodes in the memtable alone and in files.
@pytest.mark.parametrize("stage", ["memtable", "flushed", "set before"])
@pytest.mark.parametrize("values,error", [
    ([1, None, 2.5, -7], None),
    (["missing", 3, 2.5], None),
    ([1, "text", 2], None),
    ([1, True, 2], "^Cypher execution error: "),
    ([1, [0.5, 1.5], 2], "^Cypher execution error: .*VECTOR and INTEGER"),
], ids=["numbers and null", "missing", "text", "boolean", "vector"])
def test_set_without_rows_over_every_kind(tmp_path, stage, values, error):
    def build(uri):
        client = zorbel.Client(uri)
        rows = [{"id": node_id(10 + k), "k": k} | ({} if v == "missing" else {"v": v}) for k, v in enumerate(values)]
        client.merge_nodes("Mix", rows)
        # Enough nodes that the SET takes the path for many.
        client.merge_nodes("Mix", [{"id": node_id(1000 + k), "k": 1000 + k, "v": k} for k in range(3000)])
        client.commit()
        if stage != "memtable":
            client.flush()
        if stage == "set before":
            # Every node's newest version is in the memtable.
            client.cypher("MATCH (m:Mix) SET m.w = m.k")
        return client

    read = "MATCH (m:Mix) RETURN m.k AS k, m.v AS v, m.w AS w ORDER BY k"
    outcomes = []
    for n, query in enumerate(["MATCH (m:Mix) SET m.v = m.v + 1",
                               "MATCH (m:Mix) SET m.v = m.v + 1 RETURN count(*) AS c"]):
        uri = f"file://{tmp_path}/{n}?ns=acme"
        client = build(uri)
        if error is None:
            client.cypher(query)
            outcomes.append(client.cypher(read).rows())
        else:
            with pytest.raises(RuntimeError, match=error) as failed:
                client.cypher(query)
            assert client.commit() is None
            outcomes.append((str(failed.value), client.cypher(read).rows()))
    assert outcomes[0] == outcomes[1]
    if error is None:
        got = {r["k"]: r["v"] for r in outcomes[0]}
        plus_one = {1: 2, 2.5: 3.5, -7: -6, 3: 4, 2: 3, "text": "text1"}
        for k, v in enumerate(values):
            assert got[k] == (None if v in (None, "missing") else plus_one[v])


# A SET whose log segment is large enough to be written past the page
# cache, read back after reopening.
def test_large_set_is_read_back_after_reopening(file_uri):
    client = zorbel.Client(file_uri)
    count = 90_000
    client.cypher("UNWIND $is AS i CREATE (:Big {i: i, pad: 'abcdefghijklmnopqrstuvwxyz0123456789'})",
                  {"is": list(range(count))})
    client.cypher("MATCH (b:Big) SET b.i = b.i * 2")
    total = "MATCH (b:Big) RETURN count(*) AS c, sum(b.i) AS s, min(b.i) AS lo, max(b.i) AS hi"
    want = [{"c": count, "s": count * (count - 1), "lo": 0, "hi": 2 * (count - 1)}]
    assert client.cypher(total).rows() == want
    del client
    assert zorbel.Client(file_uri).cypher(total).rows() == want
