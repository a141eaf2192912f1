"""Writing queries and what they see: MERGE patterns given by a parameter map
or by `_id`, numbers MERGE compares, entities the query deleted, mutations
the session staged before the query, the result of a query without RETURN,
and datetime parameters. Each is checked on the memtable, after a flush and
after reopening, over base data in the memtable or in flushed files."""
import datetime

import pytest

import zorbel

from conftest import node_id, settle

ANN, BOB, CID = node_id(1), node_id(2), node_id(3)
BIG = 2.0 ** 60


def build_base(client, flushed):
    client.upsert_node("P", ANN, {"name": "ann"})
    client.upsert_node("P", BOB, {"name": "bob"})
    client.upsert_edge("T", ANN, BOB, {"w": 1})
    client.upsert_node("F", node_id(9), {"v": BIG})
    client.commit()
    if flushed:
        client.flush()


STAGES = [pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened"]),
          pytest.mark.parametrize("base_flushed", [False, True], ids=["base-memtable", "base-flushed"])]


def with_stages(f):
    for mark in STAGES:
        f = mark(f)
    return f


PEOPLE = "MATCH (n:P) RETURN n.name AS n, n.hit AS hit, n.new AS new ORDER BY n"
EDGES = "MATCH (a)-[r:T]->(b) RETURN a.name AS a, b.name AS b, r.w AS w, r.hit AS hit ORDER BY a, b"
FS = "MATCH (f:F) RETURN f.v AS v, f.hit AS hit ORDER BY v"

# (name, writing query, its parameters, reading query, rows it gives after)
MERGES = [
    ("node map creates", "MERGE (n:P $p) ON MATCH SET n.hit = true ON CREATE SET n.new = true",
     {"p": {"name": "zed"}}, PEOPLE,
     [{"n": "ann", "hit": None, "new": None}, {"n": "bob", "hit": None, "new": None},
      {"n": "zed", "hit": None, "new": True}]),
    ("node map matches", "MERGE (n:P $p) ON MATCH SET n.hit = true ON CREATE SET n.new = true",
     {"p": {"name": "bob"}}, PEOPLE,
     [{"n": "ann", "hit": None, "new": None}, {"n": "bob", "hit": True, "new": None}]),
    ("relationship map matches",
     "MATCH (a:P {name: 'ann'}), (b:P {name: 'bob'}) MERGE (a)-[r:T $p]->(b) ON MATCH SET r.hit = true",
     {"p": {"w": 1}}, EDGES, [{"a": "ann", "b": "bob", "w": 1, "hit": True}]),
    ("pattern end map creates",
     "MATCH (a:P {name: 'ann'}) MERGE (a)-[r:T]->(b:P $p) ON MATCH SET r.hit = true",
     {"p": {"name": "zed"}}, EDGES,
     [{"a": "ann", "b": "bob", "w": 1, "hit": None}, {"a": "ann", "b": "zed", "w": None, "hit": None}]),
    ("_id matches the stored node",
     "MERGE (n:P {_id: $id}) ON MATCH SET n.hit = true ON CREATE SET n.new = true", {"id": ANN}, PEOPLE,
     [{"n": "ann", "hit": True, "new": None}, {"n": "bob", "hit": None, "new": None}]),
    ("_id in a map matches the stored node",
     "MERGE (n:P $p) ON MATCH SET n.hit = true ON CREATE SET n.new = true", {"p": {"_id": BOB}}, PEOPLE,
     [{"n": "ann", "hit": None, "new": None}, {"n": "bob", "hit": True, "new": None}]),
    ("_id and another property must both match",
     "MERGE (n:P {_id: $id, name: 'bob'}) ON MATCH SET n.hit = true", {"id": ANN}, None,
     "already exists"),
    ("_id of no node creates it",
     "MERGE (n:P {_id: $id}) ON CREATE SET n.name = 'cid', n.new = true", {"id": CID}, PEOPLE,
     [{"n": "ann", "hit": None, "new": None}, {"n": "bob", "hit": None, "new": None},
      {"n": "cid", "hit": None, "new": True}]),
    ("_id of a pattern end",
     "MATCH (a:P {name: 'ann'}) MERGE (a)-[r:T]->(b:P {_id: $id}) ON MATCH SET r.hit = true", {"id": BOB},
     EDGES, [{"a": "ann", "b": "bob", "w": 1, "hit": True}]),
    ("integer equal to a float above 2^53", "MERGE (f:F {v: $v}) ON MATCH SET f.hit = true", {"v": 2 ** 60},
     FS, [{"v": BIG, "hit": True}]),
    ("many integers, one equal to a float above 2^53",
     "UNWIND $vs AS v MERGE (f:F {v: v}) ON MATCH SET f.hit = true", {"vs": [2 ** 60] + list(range(10))},
     FS, [{"v": v, "hit": None} for v in range(10)] + [{"v": BIG, "hit": True}]),
]


@with_stages
@pytest.mark.parametrize("query,params,read,rows", [c[1:] for c in MERGES], ids=[c[0] for c in MERGES])
def test_merge_matches_what_equals_its_pattern(file_uri, base_flushed, stage, query, params, read, rows):
    client = zorbel.Client(file_uri)
    build_base(client, base_flushed)
    if read is None:
        with pytest.raises(RuntimeError, match=rows):
            client.cypher(query, params)
        return
    client.cypher(query, params)
    assert client.cypher(read).rows() == rows
    client = settle(client, file_uri, stage)
    assert client.cypher(read).rows() == rows


def test_merge_of_a_relationship_whose_map_differs_is_no_match(file_uri):
    client = zorbel.Client(file_uri)
    build_base(client, False)
    # Not the stored edge: creating one would replace it, which CREATE refuses.
    with pytest.raises(RuntimeError, match="relationship :T .* already exists"):
        client.cypher("MATCH (a:P {name: 'ann'}), (b:P {name: 'bob'}) MERGE (a)-[r:T $p]->(b) "
                      "ON MATCH SET r.hit = true", {"p": {"w": 2}})
    assert client.cypher(EDGES).rows() == [{"a": "ann", "b": "bob", "w": 1, "hit": None}]


@pytest.mark.parametrize("spread", [5, None, [1]], ids=["integer", "null", "list"])
def test_merge_map_must_be_a_map(client, spread):
    with pytest.raises(RuntimeError, match="properties spread expects a MAP"):
        client.cypher("MERGE (n:P $p)", {"p": spread})


EVERYTHING = "MATCH (n) OPTIONAL MATCH (n)-[r]->(m) RETURN n.name AS n, n.x AS x, r.w AS w, m.name AS m ORDER BY n"

# (name, query, pattern of the refusal)
REFUSED = [
    ("set after detach delete", "MATCH (n:P {name: 'ann'}) DETACH DELETE n SET n.x = 1",
     "SET target `n` was deleted earlier in this query"),
    ("set after delete of a relationship", "MATCH (:P {name: 'ann'})-[r:T]->() DELETE r SET r.w = 5",
     "SET target `r` was deleted earlier in this query"),
    ("remove after detach delete", "MATCH (n:P {name: 'bob'}) DETACH DELETE n REMOVE n.name",
     "REMOVE target `n` was deleted earlier in this query"),
    ("set after delete in a later clause",
     "MATCH (n:P {name: 'ann'}) DETACH DELETE n WITH n MATCH (m:P {name: 'bob'}) SET n.x = m.name",
     "SET target `n` was deleted earlier in this query"),
    ("relationship from a deleted node",
     "MATCH (a:P {name: 'ann'}), (b:P {name: 'bob'}) DETACH DELETE a CREATE (a)-[:X]->(b)",
     "CREATE/MERGE source/target `a` was deleted earlier in this query"),
    ("relationship to a deleted node",
     "MATCH (a:P {name: 'ann'}), (b:P {name: 'bob'}) DETACH DELETE b MERGE (a)-[:X]->(b)",
     "CREATE/MERGE source/target `b` was deleted earlier in this query"),
]


@with_stages
@pytest.mark.parametrize("query,pattern", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_writing_a_deleted_entity_is_refused(file_uri, base_flushed, stage, query, pattern):
    client = zorbel.Client(file_uri)
    build_base(client, base_flushed)
    before = client.cypher(EVERYTHING).rows()
    with pytest.raises(RuntimeError, match="^Cypher execution error: runtime: " + pattern):
        client.cypher(query)
    assert client.commit() is None
    client = settle(client, file_uri, stage)
    assert client.cypher(EVERYTHING).rows() == before


def test_a_relationship_to_a_node_created_again_is_kept(client):
    build_base(client, False)
    client.cypher("MATCH (a:P {name: 'ann'}), (b:P {name: 'bob'}) DETACH DELETE a "
                  "CREATE (c:P {_id: $ann, name: 'ann2'}) CREATE (c)-[:X]->(b)", {"ann": ANN})
    assert client.cypher("MATCH (a)-[:X]->(b) RETURN a.name AS a, b.name AS b").rows() == [{"a": "ann2", "b": "bob"}]


# (name, what the session stages first, query, its parameters, reading query, rows after)
STAGED = [
    ("staged tombstone hides the node", lambda c: c.tombstone_node("P", ANN),
     "MATCH (n:P {_id: $id}) SET n.hit = true", {"id": ANN}, PEOPLE,
     [{"n": "bob", "hit": None, "new": None}]),
    ("staged tombstone hides the node from a scan", lambda c: c.tombstone_node("P", ANN),
     "MATCH (n:P) SET n.hit = true", {}, PEOPLE, [{"n": "bob", "hit": True, "new": None}]),
    ("staged node is matched", lambda c: c.upsert_node("P", CID, {"name": "cid"}),
     "MATCH (n:P {name: 'cid'}) SET n.hit = true", {}, PEOPLE,
     [{"n": "ann", "hit": None, "new": None}, {"n": "bob", "hit": None, "new": None},
      {"n": "cid", "hit": True, "new": None}]),
    ("staged node is merged", lambda c: c.upsert_node("P", CID, {"name": "cid"}),
     "MERGE (n:P {name: 'cid'}) ON CREATE SET n.new = true ON MATCH SET n.hit = true", {}, PEOPLE,
     [{"n": "ann", "hit": None, "new": None}, {"n": "bob", "hit": None, "new": None},
      {"n": "cid", "hit": True, "new": None}]),
    ("staged edge is detached", lambda c: c.upsert_edge("T", BOB, ANN, {"w": 2}),
     "MATCH (n:P {name: 'ann'}) DETACH DELETE n", {}, lambda c: c.out_edges("T", BOB), []),
    ("staged edge properties are kept by SET", lambda c: c.upsert_edge("T", ANN, BOB, {"w": 7}),
     "MATCH (:P {name: 'ann'})-[r:T]->() SET r.hit = true", {}, EDGES,
     [{"a": "ann", "b": "bob", "w": 7, "hit": True}]),
]


@with_stages
@pytest.mark.parametrize("stage_first,query,params,read,rows", [c[1:] for c in STAGED],
                         ids=[c[0] for c in STAGED])
def test_writing_query_sees_what_the_session_staged(file_uri, base_flushed, stage, stage_first, query, params,
                                                    read, rows):
    client = zorbel.Client(file_uri)
    build_base(client, base_flushed)
    stage_first(client)
    client.cypher(query, params)
    assert client.commit() is None
    reader = read if callable(read) else (lambda c: c.cypher(read).rows())
    assert reader(client) == rows
    client = settle(client, file_uri, stage)
    assert reader(client) == rows


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened"])
def test_create_of_a_staged_id_is_refused(file_uri, stage):
    client = zorbel.Client(file_uri)
    build_base(client, False)
    client.upsert_node("P", CID, {"name": "cid"})
    with pytest.raises(RuntimeError, match=f"CREATE refused: a node :P with _id {CID} already exists"):
        client.cypher("CREATE (:P {_id: $id, name: 'twin'})", {"id": CID})
    # The staged node stays staged, unchanged.
    client.commit()
    client = settle(client, file_uri, stage)
    assert client.lookup_node("P", CID)["properties"] == {"name": "cid"}


@pytest.mark.parametrize("query,params", [
    ("CREATE (:A {v: 1})", {}),
    ("UNWIND $rows AS r CREATE (:A {v: r})", {"rows": list(range(100))}),
    ("MATCH (n:P) SET n.x = 1", {}),
    ("MATCH (n:P) REMOVE n.name", {}),
    ("MERGE (n:P {name: 'ann'})", {}),
    ("MATCH (n:F) DELETE n", {}),
    ("MATCH (n:P) WITH n CREATE (:A {v: n.name})", {}),
])
def test_writing_query_without_return_returns_nothing(client, query, params):
    build_base(client, False)
    result = client.cypher(query, params)
    assert result.columns == []
    assert result.rows() == []
    assert len(result) == 0
    assert result.to_arrow().num_columns == 0


def test_writing_query_with_return_returns_its_rows(client):
    build_base(client, False)
    result = client.cypher("CREATE (a:A {v: 1}) RETURN a.v AS v")
    assert result.columns == ["v"]
    assert result.rows() == [{"v": 1}]


UTC = datetime.timezone.utc
PLUS_TWO = datetime.timezone(datetime.timedelta(hours=2))
MINUS_FIVE_THIRTY = datetime.timezone(-datetime.timedelta(hours=5, minutes=30))


def datetime_cases():
    cases = [
        ("utc", datetime.datetime(2020, 1, 1, 13, 45, 7, 5, tzinfo=UTC),
         datetime.datetime(2020, 1, 1, 13, 45, 7, 5, tzinfo=UTC)),
        ("naive read as utc", datetime.datetime(2020, 1, 1, 13, 45, 7),
         datetime.datetime(2020, 1, 1, 13, 45, 7, tzinfo=UTC)),
        ("aware east of utc", datetime.datetime(2020, 1, 1, 1, 0, tzinfo=PLUS_TWO),
         datetime.datetime(2019, 12, 31, 23, 0, tzinfo=UTC)),
        ("aware west of utc", datetime.datetime(2020, 1, 1, 20, 0, tzinfo=MINUS_FIVE_THIRTY),
         datetime.datetime(2020, 1, 2, 1, 30, tzinfo=UTC)),
        ("date", datetime.date(2020, 1, 1), datetime.date(2020, 1, 1)),
    ]
    try:
        import pandas as pd
    except ImportError:
        return cases
    return cases + [
        ("pandas naive", pd.Timestamp("2021-05-05 10:00"), datetime.datetime(2021, 5, 5, 10, 0, tzinfo=UTC)),
        ("pandas aware", pd.Timestamp("2021-05-05 10:00", tz="Europe/Oslo"),
         datetime.datetime(2021, 5, 5, 8, 0, tzinfo=UTC)),
        ("pandas missing", pd.NaT, None),
    ]


DATETIMES = datetime_cases()


@pytest.mark.parametrize("value,want", [c[1:] for c in DATETIMES], ids=[c[0] for c in DATETIMES])
def test_datetime_parameter_keeps_its_instant(client, value, want):
    assert client.cypher("RETURN $p AS p", {"p": value}).rows() == [{"p": want}]
    assert client.cypher("RETURN [$p] AS p", {"p": value}).rows() == [{"p": [want]}]


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened"])
def test_datetime_parameter_is_stored_with_its_time(file_uri, stage):
    client = zorbel.Client(file_uri)
    client.cypher("CREATE (:E {k: 1})")
    client.cypher("MATCH (e:E) SET e.t = $t", {"t": datetime.datetime(2020, 1, 1, 1, 0, tzinfo=PLUS_TWO)})
    client = settle(client, file_uri, stage)
    assert client.cypher("MATCH (e:E) RETURN e.t AS t").rows() == [
        {"t": datetime.datetime(2019, 12, 31, 23, 0, tzinfo=UTC)}]
