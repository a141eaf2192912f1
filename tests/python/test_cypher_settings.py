"""Answers that every executor setting gives alike, on memtable data, flushed
files and a reopened namespace: integer sums whatever the order of their
values, and zero-length steps that hold the end node to its pattern."""
import pytest

import zorbel

from conftest import node_id, settle

MAX = 2 ** 63 - 1

SETTINGS = {
    "batch": {},
    "rows": {"ZORBEL_ROW_RESULTS": "1"},
    "factorised": {"ZORBEL_FACTORIZE": "1"},
    "multiway": {"ZORBEL_FACTORIZE": "1", "ZORBEL_WCOJ": "1"},
}


def build_graph(client):
    # (:A {k: 1})-[:T]->(:B {k: 1})-[:T]->(:B {k: 2})
    client.upsert_node("A", node_id(1), {"k": 1})
    client.upsert_node("B", node_id(2), {"k": 1})
    client.upsert_node("B", node_id(3), {"k": 2})
    client.upsert_edge("T", node_id(1), node_id(2), {})
    client.upsert_edge("T", node_id(2), node_id(3), {})
    # Integers stored in id order: the partial sums of V (and of its group
    # x, and of its groups' sums in key order w, x, y) leave 64 bits before
    # later values bring them back, W's never do; U's total does not fit.
    for n, (g, v) in enumerate([("x", MAX), ("x", 1), ("x", -1), ("y", -10), ("w", 5)]):
        client.upsert_node("V", node_id(10 + n), {"g": g, "v": v})
    for n, v in enumerate([1, -1, MAX]):
        client.upsert_node("W", node_id(20 + n), {"v": v})
    for n, v in enumerate([MAX, 1]):
        client.upsert_node("U", node_id(30 + n), {"v": v})
    client.commit()


OVERFLOW = "Cypher execution error: runtime: sum/avg: attempt to add with overflow"

# (query, rows, or the text of the failure)
CASES = [
    ("UNWIND [9223372036854775807, 1, -1] AS x RETURN sum(x) AS s", [{"s": MAX}]),
    ("UNWIND [1, -1, 9223372036854775807] AS x RETURN sum(x) AS s", [{"s": MAX}]),
    ("UNWIND [-9223372036854775807, -2, 1] AS x RETURN sum(x) AS s", [{"s": -MAX - 1}]),
    ("UNWIND [9223372036854775807, 1] AS x RETURN sum(x) AS s", OVERFLOW),
    ("UNWIND [9223372036854775807, 1, -1] AS x RETURN avg(x) AS a", [{"a": float(MAX) / 3}]),
    ("UNWIND [9223372036854775807, 1] AS x RETURN avg(x) AS a", [{"a": 2.0 ** 62}]),
    # A float makes the sum a float, wherever it comes.
    ("UNWIND [9223372036854775807, 1, 0.5] AS x RETURN sum(x) AS s", [{"s": 2.0 ** 63}]),
    ("UNWIND [0.5, 9223372036854775807, 1] AS x RETURN sum(x) AS s", [{"s": 2.0 ** 63}]),
    ("MATCH (n:V) RETURN sum(n.v) AS s, avg(n.v) AS a, count(n.v) AS c",
     [{"s": MAX - 5, "a": float(MAX - 5) / 5, "c": 5}]),
    ("MATCH (n:W) RETURN sum(n.v) AS s", [{"s": MAX}]),
    ("MATCH (n:U) RETURN sum(n.v) AS s", OVERFLOW),
    ("MATCH (n:U) RETURN avg(n.v) AS a", [{"a": 2.0 ** 62}]),
    ("MATCH (n:V) RETURN n.g AS g, sum(n.v) AS s, avg(n.v) AS a ORDER BY g",
     [{"g": "w", "s": 5, "a": 5.0}, {"g": "x", "s": MAX, "a": float(MAX) / 3}, {"g": "y", "s": -10, "a": -10.0}]),
    ("MATCH (n:V) WITH n.g AS g, sum(n.v) AS s RETURN sum(s) AS t, count(g) AS c", [{"t": MAX - 5, "c": 3}]),
    # A step of length zero ends at its start, which must fit the end node's
    # pattern: its label and its properties.
    ("MATCH (a:A)-[:T*0..1]->(b:B) RETURN labels(b) AS l, b.k AS k", [{"l": ["B"], "k": 1}]),
    ("MATCH (a:A)-[:T*0..0]->(b:B) RETURN count(*) AS c", [{"c": 0}]),
    ("MATCH (a:A)-[:T*0..0]->(b:A) RETURN count(*) AS c", [{"c": 1}]),
    ("MATCH (a:A)-[:T*0..2]->(b:B) RETURN count(*) AS c", [{"c": 2}]),
    ("MATCH (a:B)-[:T*0..1]->(b:B) RETURN count(*) AS c", [{"c": 3}]),
    ("MATCH (a:A)-[:T*0..2]->(b:B {k: 2}) RETURN count(*) AS c", [{"c": 1}]),
    ("MATCH (a:A)-[:T*0..1]->(b:A {k: 1}) RETURN b.k AS k", [{"k": 1}]),
    ("MATCH (a:A)-[:T*0..1]->(b {k: 1}) RETURN labels(b) AS l ORDER BY l", [{"l": ["A"]}, {"l": ["B"]}]),
    ("MATCH (a:A)-[:T*0..1]->(b:A) WHERE b.k = 1 RETURN count(*) AS c", [{"c": 1}]),
    ("MATCH (a:A)-[:T*0..1]->(b) RETURN b ORDER BY b.k, labels(b)",
     [{"b": {"_kind": "node", "id": node_id(1), "label": "A", "properties": {"k": 1}}},
      {"b": {"_kind": "node", "id": node_id(2), "label": "B", "properties": {"k": 1}}}]),
    ("MATCH (x:A)-[:T]->(a:B)-[:T*0..1]->(b:B) RETURN count(*) AS c", [{"c": 2}]),
    ("MATCH (x:A)-[:T]->(a)-[:T*0..0]->(b:A) RETURN count(*) AS c", [{"c": 0}]),
    # The start of the zero-length step is the end of a hop that nothing
    # else reads.
    ("MATCH (x:A)-[:T]->(a)-[:T*0..1]->(b) RETURN b.k AS k ORDER BY k", [{"k": 1}, {"k": 2}]),
    ("MATCH (x:A)-[:T]->(a)-[:T*0..1]->(b:B {k: 1}) RETURN count(*) AS c", [{"c": 1}]),
    ("MATCH (x:A)-[:T]->(a)-[:T*0..1]->(b)-[:T*0..1]->(c {k: 1}) RETURN count(*) AS c", [{"c": 1}]),
    ("MATCH (a:A) RETURN [(a)-[:T*0..1]->(b:B) | b.k] AS ks", [{"ks": [1]}]),
    ("MATCH (a:A) WHERE EXISTS((a)-[:T*0..0]->(:B)) RETURN count(*) AS c", [{"c": 0}]),
    ("MATCH (a:A) WHERE EXISTS((a)-[:T*0..0]->(:A {k: 1})) RETURN count(*) AS c", [{"c": 1}]),
]


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened"])
@pytest.mark.parametrize("setting", list(SETTINGS))
def test_every_setting_answers_alike(file_uri, monkeypatch, stage, setting):
    for name in ["ZORBEL_ROW_RESULTS", "ZORBEL_FACTORIZE", "ZORBEL_WCOJ"]:
        monkeypatch.delenv(name, raising=False)
    for name, value in SETTINGS[setting].items():
        monkeypatch.setenv(name, value)
    client = zorbel.Client(file_uri)
    build_graph(client)
    client = settle(client, file_uri, stage)
    for query, want in CASES:
        if isinstance(want, str):
            with pytest.raises(RuntimeError) as failure:
                client.cypher(query)
            assert str(failure.value) == want, query
        else:
            assert client.cypher(query).rows() == want, query


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened"])
def test_sums_in_writing_queries_do_not_depend_on_order(file_uri, stage):
    client = zorbel.Client(file_uri)
    build_graph(client)
    client = settle(client, file_uri, stage)
    rows = client.cypher("MATCH (n:V) WITH sum(n.v) AS s, avg(n.v) AS a "
                         "CREATE (t:Total {s: s, a: a}) RETURN t.s AS s, t.a AS a").rows()
    assert rows == [{"s": MAX - 5, "a": float(MAX - 5) / 5}]
    with pytest.raises(RuntimeError, match="^" + OVERFLOW + "$"):
        client.cypher("MATCH (n:U) WITH sum(n.v) AS s CREATE (:Total {s: s})")
    assert client.cypher("MATCH (t:Total) RETURN t.s AS s").rows() == [{"s": MAX - 5}]
