"""Queries from Python: cypher, the result object, parameters and failures,
on memtable data, flushed files and a reopened namespace alike."""
import datetime as dt
import decimal
import subprocess
import sys
import threading

import pytest

import zorbel

from conftest import node_id

ANN, BOB, CID, OSLO = node_id(1), node_id(2), node_id(3), node_id(9)


def build_graph(client):
    client.merge_nodes("Person", [
        {"id": ANN, "name": "Ann", "age": 30},
        {"id": BOB, "name": "Bob", "age": 25},
        {"id": CID, "name": "Cid", "age": 40},
    ])
    client.upsert_node("City", OSLO, {"name": "Oslo"})
    client.merge_edges("KNOWS", [
        {"src": ANN, "dst": BOB, "since": 2010},
        {"src": BOB, "dst": CID, "since": 2015},
        {"src": CID, "dst": ANN},
    ])
    client.upsert_edge("LIVES_IN", ANN, OSLO, {})
    client.upsert_edge("LIVES_IN", BOB, OSLO, {})
    client.commit()


@pytest.fixture(params=["memtable", "flushed", "reopened"])
def graph(request, file_uri):
    client = zorbel.Client(file_uri)
    build_graph(client)
    if request.param != "memtable":
        client.flush()
    if request.param == "reopened":
        del client
        client = zorbel.Client(file_uri)
    return client


QUERIES = [
    ("MATCH (p:Person) RETURN p.name AS name ORDER BY name",
     ["name"], [{"name": "Ann"}, {"name": "Bob"}, {"name": "Cid"}]),
    ("MATCH (p:Person) RETURN count(*) AS c", ["c"], [{"c": 3}]),
    ("MATCH (a:Person {name: 'Ann'})-[:KNOWS]->(b) RETURN b.name AS friend",
     ["friend"], [{"friend": "Bob"}]),
    ("MATCH (a:Person)-[r:KNOWS]->(b) RETURN a.name AS a, r.since AS since ORDER BY a",
     ["a", "since"], [{"a": "Ann", "since": 2010}, {"a": "Bob", "since": 2015}, {"a": "Cid", "since": None}]),
    ("MATCH (c:City)<-[:LIVES_IN]-(p) RETURN c.name AS city, count(p) AS people",
     ["city", "people"], [{"city": "Oslo", "people": 2}]),
    ("MATCH (p:Person) WHERE p.age > 100 RETURN p.name AS x, p.age AS y", ["x", "y"], []),
    ("MATCH (p:Person {name: 'Ann'}) RETURN p.name AS b, p.age AS a "
     "UNION ALL MATCH (c:City) RETURN c.name AS b, c.age AS a",
     ["b", "a"], [{"b": "Ann", "a": 30}, {"b": "Oslo", "a": None}]),
    ("EXPLAIN MATCH (p:Person) RETURN count(p) AS c", ["c"], [{"c": 3}]),
    # Pattern predicates in the WHERE of a WITH.
    ("MATCH (a:Person)-[:KNOWS]->(b) WITH a, b WHERE exists((b)-[:LIVES_IN]->()) "
     "RETURN a.name AS a, b.name AS b ORDER BY a",
     ["a", "b"], [{"a": "Ann", "b": "Bob"}, {"a": "Cid", "b": "Ann"}]),
    ("MATCH (p:Person) WITH p.name AS n, p WHERE NOT exists((p)-[:LIVES_IN]->(:City)) AND n <> 'Ann' RETURN n",
     ["n"], [{"n": "Cid"}]),
]


@pytest.mark.parametrize("query,columns,rows", QUERIES)
def test_queries_answer_alike_on_every_stage(graph, query, columns, rows):
    result = graph.cypher(query)
    assert result.columns == columns
    assert result.rows() == rows


def test_union_columns_come_from_the_plan(graph):
    result = graph.cypher("MATCH (p:Person) RETURN p.name AS z, p.age AS y "
                          "UNION MATCH (c:City) RETURN c.name AS z, c.age AS y")
    assert result.columns == ["z", "y"]
    assert sorted(r["z"] for r in result.rows()) == ["Ann", "Bob", "Cid", "Oslo"]
    none = graph.cypher("MATCH (p:Nobody) RETURN p.name AS z, p.age AS y "
                        "UNION MATCH (c:Nobody) RETURN c.name AS z, c.age AS y")
    assert none.columns == ["z", "y"]
    assert none.rows() == []


def test_nodes_and_relationships_come_back_as_dicts(graph):
    row = graph.cypher("MATCH (a:Person {name: 'Ann'})-[r:KNOWS]->(b) RETURN a, r").first()
    assert row["a"] == {"_kind": "node", "id": ANN, "label": "Person",
                        "properties": {"age": 30, "name": "Ann"}}
    assert list(row["a"]) == ["_kind", "id", "label", "properties"]
    assert row["r"] == {"_kind": "rel", "edge_type": "KNOWS", "src": ANN, "dst": BOB,
                        "properties": {"since": 2010}}


def test_edge_reads_keep_properties_after_flush(graph):
    assert [e["properties"] for e in graph.out_edges("KNOWS", ANN)] == [{"since": 2010}]
    assert [e["properties"] for e in graph.in_edges("KNOWS", CID)] == [{"since": 2015}]
    path = graph.cypher("MATCH p = (a:Person {name: 'Ann'})-[k:KNOWS]->(b) RETURN p").first()["p"]
    assert path[1]["properties"] == {"since": 2010}


def test_point_lookup_by_id_parameter(graph):
    result = graph.cypher("MATCH (p:Person {_id: $id}) RETURN p.name AS name", {"id": CID})
    assert result.rows() == [{"name": "Cid"}]


def test_lookups_by_lists_of_ids(graph):
    ids = [CID, None, 3, ANN.upper(), CID, node_id(7), ANN, "x"]
    for query, rows in [
        ("MATCH (n) WHERE n._id IN $ids RETURN n.name AS name ORDER BY name", [{"name": "Ann"}, {"name": "Cid"}]),
        ("MATCH (n:Person) WHERE n._id IN $ids AND n.age > 35 RETURN n.name AS name", [{"name": "Cid"}]),
        ("MATCH (n:City) WHERE n._id IN $ids RETURN count(*) AS c", [{"c": 0}]),
        ("MATCH (n) WHERE n._id = $ids[0] RETURN n.name AS name", [{"name": "Cid"}]),
    ]:
        assert graph.cypher(query, {"ids": ids}).rows() == rows, query
    assert graph.cypher("MATCH (n) WHERE n._id IN $ids RETURN count(*) AS c", {"ids": None}).rows() == [{"c": 0}]


def test_lookups_by_ids_find_what_a_scan_finds(graph):
    # `n._id + ''` is the same text, tested on every node of a scan.
    lists = [[CID, CID, ANN, node_id(7), None, 1.5, [CID]], [], [None], [ANN.upper(), "x"], None]
    for where in [
        "n._id IN $ids",
        "n._id IN $ids AND n.age > 20",
        "n._id IN $ids OR n.age > 35",
        "NOT n._id IN $ids",
    ]:
        for label in [":Person", ":City"]:
            query = f"MATCH (n{label}) WHERE {where} RETURN n.name AS name ORDER BY name"
            scan = query.replace("n._id IN", "n._id + '' IN")
            for ids in lists:
                assert graph.cypher(query, {"ids": ids}).rows() == graph.cypher(scan, {"ids": ids}).rows(), (query, ids)
    unwound = graph.cypher("UNWIND $ids AS i MATCH (n:Person {_id: i}) RETURN count(*) AS c", {"ids": [CID, CID, ANN]})
    listed = graph.cypher("MATCH (n:Person) WHERE n._id IN $ids RETURN count(*) AS c", {"ids": [CID, CID, ANN]})
    assert (unwound.rows(), listed.rows()) == ([{"c": 3}], [{"c": 2}])


def test_edges_found_and_deleted_by_both_ends_ids(graph):
    pairs = [{"a": ANN, "b": BOB}, {"a": ANN, "b": CID}, {"a": CID, "b": ANN}, {"a": BOB, "b": None}]
    match = "UNWIND $pairs AS p MATCH (a:Person {_id: p.a})-[k:KNOWS]->(b:Person {_id: p.b}) "
    assert graph.cypher(match + "RETURN a.name AS a, b.name AS b, k.since AS since", {"pairs": pairs}).rows() == [
        {"a": "Ann", "b": "Bob", "since": 2010}, {"a": "Cid", "b": "Ann", "since": None}]
    graph.cypher(match + "DELETE k", {"pairs": pairs})
    assert graph.cypher("MATCH (a)-[:KNOWS]->(b) RETURN a.name AS a, b.name AS b").rows() == [{"a": "Bob", "b": "Cid"}]


def test_cycles_are_counted_by_default_as_the_row_executor_counts_them(graph, monkeypatch):
    queries = [
        "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(a) RETURN count(*) AS c",
        "MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c)-[:KNOWS]->(a) RETURN a.name AS a ORDER BY a",
        "MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(a) RETURN count(*) AS c",
    ]
    by_default = [graph.cypher(q).rows() for q in queries]
    monkeypatch.setenv("ZORBEL_ROW_RESULTS", "1")
    assert by_default == [graph.cypher(q).rows() for q in queries]
    assert by_default[0] == [{"c": 3}]


def test_result_members(client):
    build_graph(client)
    empty = client.cypher("MATCH (p:Person) WHERE p.age > 100 RETURN p.name AS a, p.age AS b")
    assert empty.columns == ["a", "b"]
    assert empty.rows() == []
    assert empty.first() is None
    assert len(empty) == 0
    assert not empty
    assert repr(empty) == 'QueryResult(rows=0, columns=["a", "b"])'

    two = client.cypher("MATCH (p:Person) WHERE p.age < 35 RETURN p.name AS n, p.age AS m ORDER BY n")
    assert repr(two) == 'QueryResult(rows=2, columns=["n", "m"])'
    assert len(two) == len(two.rows()) == 2
    cols = two.columns
    cols.append("x")
    assert two.columns == ["n", "m"]
    rows = two.rows()
    rows[0]["n"] = "changed"
    assert two.rows()[0]["n"] == "Ann"
    with pytest.raises(TypeError):
        iter(two)
    with pytest.raises(TypeError):
        two[0]


def test_result_values_and_repr_escapes(client):
    r = client.cypher('RETURN {b: 1, a: 2} AS m, [1, 2.5, "x", null] AS l, 1 AS `say "hi"`')
    row = r.first()
    assert list(row["m"]) == ["a", "b"]
    assert row["l"] == [1, 2.5, "x", None]
    assert repr(r) == 'QueryResult(rows=1, columns=["m", "l", "say \\"hi\\""])'


def test_repr_escapes_every_grapheme_extending_mark(client):
    # U+0301 is a nonspacing mark, U+09BE a spacing one and U+FF9E a
    # modifier letter, all extending the character before them; U+0903 is a
    # spacing mark that does not, and U+00E9 a letter.
    r = client.cypher("RETURN 1 AS `a\u0301`, 2 AS `b\u09be`, 3 AS `c\uff9e`, 4 AS `d\u0903\u00e9`")
    assert repr(r) == 'QueryResult(rows=1, columns=["a\\u{301}", "b\\u{9be}", "c\\u{ff9e}", "d\u0903\u00e9"])'


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened"])
@pytest.mark.parametrize("factorize", ["0", "1"])
def test_edge_counts_agree_with_the_rows_they_count(file_uri, monkeypatch, stage, factorize):
    monkeypatch.setenv("ZORBEL_FACTORIZE", factorize)
    client = zorbel.Client(file_uri)
    # A is stored under two labels; C is deleted after its edge was written.
    a, b, c = node_id(1), node_id(2), node_id(3)
    client.upsert_node("P", a, {})
    client.upsert_node("Q", a, {})
    client.upsert_node("P", b, {})
    client.upsert_node("P", c, {})
    client.upsert_edge("T", a, b, {})
    client.upsert_edge("T", a, c, {})
    client.commit()
    client.tombstone_node("P", c)
    client.commit()
    if stage != "memtable":
        client.flush()
    if stage == "reopened":
        del client
        client = zorbel.Client(file_uri)
    rows = client.cypher("MATCH (a)-[r:T]->(b) RETURN a, r, b").rows()
    assert len(rows) == 2
    for counted in ["*", "r", "a", "b"]:
        got = client.cypher(f"MATCH (a)-[r:T]->(b) RETURN count({counted}) AS n").rows()
        assert got == [{"n": 2}], counted
    assert client.cypher("MATCH (a)-[r:T]->(b) RETURN count(DISTINCT r) AS n").rows() == [{"n": 1}]
    assert client.cypher("MATCH (b)<-[:T]-(a) RETURN count(*) AS n").rows() == [{"n": 1}]


def test_query_result_has_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined for QueryResult$"):
        zorbel.QueryResult()


UTC = dt.timezone.utc

PARAMETERS = [
    (None, None),
    (True, True),
    (7, 7),
    (2 ** 63, 9223372036854775808.0),
    (-1.0, -1.0),
    (decimal.Decimal("1.5"), 1.5),
    ("tëxt", "tëxt"),
    (b"\x00\x01", b"\x00\x01"),
    (dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC), dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC)),
    # A naive datetime is read as UTC: its time of day is kept.
    (dt.datetime(2024, 1, 2, 3, 4, 5), dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC)),
    (dt.date(1969, 12, 31), dt.date(1969, 12, 31)),
    ([1.0, 2.0], [1.0, 2.0]),
    ({"a": [1], "b": {"c": None}}, {"a": [1], "b": {"c": None}}),
]


@pytest.mark.parametrize("value,back", PARAMETERS)
def test_parameters_round_trip(client, value, back):
    got = client.cypher("RETURN $v AS v", {"v": value}).first()["v"]
    assert got == back
    assert type(got) is type(back)


def test_parameter_omitted_none_and_empty_are_alike(client):
    for params in ((), (None,), ({},)):
        assert client.cypher("RETURN 1 AS one", *params).rows() == [{"one": 1}]
    assert client.cypher(query="RETURN 1 AS one", params=None).rows() == [{"one": 1}]


@pytest.mark.parametrize("value,name", [
    ((1, 2), "tuple"), ({1}, "set"), (bytearray(b"x"), "bytearray"), (10 ** 400, "int"), (object(), "object"),
    ([1, (2,)], "tuple"),
])
def test_unsupported_parameters(client, value, name):
    with pytest.raises(ValueError) as err:
        client.cypher("RETURN $v AS v", {"v": value})
    assert str(err.value) == f"unsupported Python value for Cypher parameter: {name}"


# Containers that hold themselves or nest too deep, built in a child
# process: each line is a name and what converting it as parameter "v"
# (beside a harmless "w") gave, through cypher and acypher.
NESTING_CHILD = r"""
import asyncio, zorbel

def deep(depth, wrap):
    v = wrap(None)
    for _ in range(depth - 1):
        v = wrap(v)
    return v

as_list, as_dict = (lambda v: [v]), (lambda v: {"k": v})
cyclic_list = [1]
cyclic_list.append(cyclic_list)
cyclic_dict = {"a": 1}
cyclic_dict["self"] = cyclic_dict
through_both = {"l": [0]}
through_both["l"].append([through_both])
shared = [1.0, 2.0]
CASES = {
    "cyclic list": cyclic_list, "cyclic dict": cyclic_dict, "cycle through a list and a dict": through_both,
    "list 30000 deep": deep(30000, as_list), "dict 30000 deep": deep(30000, as_dict),
    "list 501 deep": deep(501, as_list), "lists and dicts 502 deep": deep(251, lambda v: [{"k": v}]),
    "list 500 deep": deep(500, as_list), "shared list": [shared, {"again": shared}],
}
# A write staged before the refusals still commits after them.
client = zorbel.Client("memory://acme")
client.upsert_node("Person", "00000000-0000-0000-0000-000000000001", {"name": "staged"})

def outcome(call):
    try:
        call()
        return "ok"
    except Exception as e:
        return f"{type(e).__name__}: {e}"

async def run_async(value):
    return await client.acypher("RETURN $v AS v", {"w": 1, "v": value})

for name, value in CASES.items():
    sync = outcome(lambda: client.cypher("RETURN $v AS v, $w AS w", {"w": 1, "v": value}).rows())
    awaited = outcome(lambda: asyncio.run(run_async(value)).rows())
    print(f"{name} | {sync} | {awaited}")
assert client.cypher("RETURN 1 AS one").rows() == [{"one": 1}]
assert client.commit() is not None
"""


def test_parameters_that_hold_themselves_or_nest_too_deep_are_refused():
    done = subprocess.run([sys.executable, "-c", NESTING_CHILD], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stderr[-3000:]}"
    itself = "ValueError: Cypher parameter 'v' holds itself"
    deep = "ValueError: Cypher parameter 'v' nests lists and dicts deeper than 500 levels"
    expected = {
        "cyclic list": itself, "cyclic dict": itself, "cycle through a list and a dict": itself,
        "list 30000 deep": deep, "dict 30000 deep": deep, "list 501 deep": deep, "lists and dicts 502 deep": deep,
        "list 500 deep": "ok", "shared list": "ok",
    }
    got = {}
    for line in done.stdout.splitlines():
        name, sync, awaited = line.split(" | ")
        assert sync == awaited, line
        got[name] = sync
    assert got == expected


def test_argument_faults(client):
    with pytest.raises(TypeError) as err:
        client.cypher(1)
    assert str(err.value) == "argument 'query': 'int' object cannot be converted to 'str'"
    with pytest.raises(TypeError) as err:
        client.cypher("RETURN 1 AS x", [1])
    assert str(err.value) == "argument 'params': 'list' object cannot be converted to 'dict'"
    with pytest.raises(TypeError) as err:
        client.cypher("RETURN 1 AS x", {1: 2})
    assert str(err.value) == "'int' object cannot be converted to 'str'"
    with pytest.raises(TypeError) as err:
        client.cypher("RETURN 1 AS x", {"a": {"b": {2: 3}}})
    assert str(err.value) == "'int' object cannot be converted to 'str'"


def test_query_failures(client):
    cases = [
        ("MATCH (n RETURN n", ValueError,
         "Cypher parse error [UnexpectedToken]: expected `)`, found `RETURN` at [9..15)"),
        ("MATCH (n) RETURN m", ValueError, "Cypher lower error: BindingNotFound: binding `m` is not in scope at [17..18)"),
        ("RETURN 1 / 0 AS x", RuntimeError, "Cypher execution error: EvalError: integer division by zero at [7..12)"),
    ]
    for query, cls, message in cases:
        with pytest.raises(cls) as err:
            client.cypher(query)
        assert str(err.value) == message
    assert client.cypher("RETURN 2 AS x").rows() == [{"x": 2}]


def test_explain_of_a_writing_query_is_refused(file_uri):
    client = zorbel.Client(file_uri)
    build_graph(client)
    with pytest.raises(ValueError, match="^Cypher explain error: EXPLAIN cannot be used with a query that writes"):
        client.cypher("EXPLAIN MATCH (n) DETACH DELETE n")
    assert client.commit() is None
    assert client.cypher("MATCH (n) RETURN count(n) AS c").rows() == [{"c": 4}]
    assert zorbel.Client(file_uri).cypher("MATCH (n) RETURN count(n) AS c").rows() == [{"c": 4}]


def test_failed_writing_query_leaves_nothing_staged(file_uri):
    client = zorbel.Client(file_uri)
    build_graph(client)
    client.upsert_node("Person", node_id(7), {"name": "Eve"})  # staged by the caller
    with pytest.raises(RuntimeError, match="^Cypher execution error: "):
        client.cypher("UNWIND [1, 2, 0] AS x CREATE (:Temp {v: 10 / x})")
    assert client.commit() is not None
    again = zorbel.Client(file_uri)
    assert again.cypher("MATCH (t:Temp) RETURN count(t) AS c").rows() == [{"c": 0}]
    assert again.lookup_node("Person", node_id(7))["properties"] == {"name": "Eve"}


def test_cypher_releases_the_interpreter_lock(client):
    # With a huge switch interval the interpreter changes threads only when
    # one blocks or releases the lock, so the main thread can run while the
    # query works only if the call lets go of the lock.
    entered = threading.Event()
    returned = threading.Event()

    def work():
        entered.set()
        client.cypher("UNWIND $a AS x UNWIND $a AS y RETURN count(*) AS c", {"a": list(range(600))})
        returned.set()

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        t = threading.Thread(target=work)
        t.start()
        entered.wait()
        ran_during_query = not returned.is_set()
        t.join()
    finally:
        sys.setswitchinterval(old)
    assert ran_during_query
