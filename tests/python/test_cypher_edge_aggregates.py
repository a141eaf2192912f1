"""Aggregates over the edges of a type, counts grouped over expansions, a
node's in-degree and ORDER BY ... LIMIT: the answers of the row executor,
on memtable data, flushed files, a reopened namespace and updates over the
files, checked against a model of the graph where one is easy to tell.

The graph holds ends that are no nodes, a node under two labels (the scan
of every node binds it twice) and more ends than the lookups take one by
one."""
import pytest

import zorbel

from conftest import node_id, settle
from test_columnar_results import assert_same_result, row_path

A, B, C, BOTH = range(1, 701), range(1001, 1701), range(3001, 3301), range(2001, 2011)
MISSING = 9000  # the first of the ids that no node has


class Graph:
    """The nodes (id -> labels) and edges ((type, src, dst) -> properties) written."""

    def __init__(self):
        self.labels = {}
        self.edges = {}

    def node(self, client, label, n, properties):
        client.upsert_node(label, node_id(n), properties)
        self.labels.setdefault(n, set()).add(label)

    def edge(self, client, edge_type, src, dst, properties):
        client.upsert_edge(edge_type, node_id(src), node_id(dst), properties)
        self.edges[(edge_type, src, dst)] = dict(properties)

    def drop_edge(self, client, edge_type, src, dst):
        client.tombstone_edge(edge_type, node_id(src), node_id(dst))
        del self.edges[(edge_type, src, dst)]

    def drop_node(self, client, label, n):
        client.tombstone_node(label, node_id(n))
        self.labels[n].discard(label)

    def since_total(self):
        """sum(f.since) over ()-[f:F]->(): an edge counts once per label of
        its source, and only when its destination is a node."""
        total = 0
        for (edge_type, src, dst), properties in self.edges.items():
            if edge_type == "F" and self.labels.get(dst) and "since" in properties:
                total += len(self.labels.get(src, ())) * properties["since"]
        return total

    def edge_count(self, types):
        """count(*) over ()-[:types]->(), as since_total counts."""
        return sum(len(self.labels.get(src, ())) for (t, src, dst) in self.edges
                   if t in types and self.labels.get(dst))

    def distinct_edge_count(self, types):
        """count(DISTINCT f) over ()-[f:types]->(): each edge once."""
        return sum(1 for (t, src, dst) in self.edges
                   if t in types and self.labels.get(src) and self.labels.get(dst))

    def followers(self, n, label):
        return sum(1 for (t, src, dst) in self.edges if t == "F" and dst == n and label in self.labels.get(src, ()))


def assert_like_row_path(monkeypatch, client, queries):
    """Each query gives the row executor's rows, or its error text."""
    for query in queries:
        try:
            want = row_path(monkeypatch, client, query)
        except RuntimeError as failure:
            with pytest.raises(RuntimeError) as got:
                client.cypher(query)
            assert str(got.value) == str(failure), query
            continue
        assert_same_result(client.cypher(query), want, query)


def build(client):
    graph = Graph()
    for i in A:
        rating = None if i % 5 == 0 else (i % 13) / 2
        graph.node(client, "A", i, {"name": f"a{i % 53}", "rating": rating})
    for i in B:
        graph.node(client, "B", i, {"name": f"b{i % 37}"})
    for i in C:
        graph.node(client, "C", i, {"name": f"c{i % 11}"})
    for i in BOTH:
        graph.node(client, "A", i, {"name": "both"})
        graph.node(client, "C", i, {"name": "both", "rating": 1.5})
    for i in A:
        since = {} if i % 10 == 0 else {"since": i}
        graph.edge(client, "F", i, 1000 + i, {**since, "w": i / 4})
        graph.edge(client, "F", i, 1001 + (i * 7) % 700, {"since": -i, "w": 0.1 * i})
        graph.edge(client, "F", i, 3001 + i % 300, {"since": 2 * i})
        if i % 50 == 0:
            graph.edge(client, "F", i, MISSING + i, {"since": 7})
    for i in BOTH:
        graph.edge(client, "F", i, 1001, {"since": 3})
    graph.edge(client, "F", MISSING, 1001, {"since": 11})
    for j in C:
        graph.edge(client, "F", j, 1 + (j * 11) % 700, {"since": j})
        graph.edge(client, "G", j, 1 + j % 700, {})
        graph.edge(client, "G", j, 1 + (j * 3) % 700, {})
    # Likes of nodes that are not of the pattern's label, or no nodes.
    for i in list(A)[:40]:
        graph.edge(client, "G", i, 1 + (i * 5) % 700, {})
    graph.edge(client, "G", MISSING + 1, 1, {})
    client.commit()
    return graph


def update(client, graph):
    """Edges set, removed and added and nodes removed over what is flushed."""
    client.cypher("MATCH (a:A {_id: $a})-[f:F]->(b:B {_id: $b}) SET f.since = 1000000",
                  {"a": node_id(3), "b": node_id(1003)})
    graph.edges[("F", 3, 1003)]["since"] = 1000000
    graph.drop_edge(client, "F", 4, 1004)
    graph.drop_edge(client, "G", 3001, 1 + 3001 % 700)
    graph.edge(client, "F", 5, 1006, {"since": 100})
    graph.drop_node(client, "B", 1007)
    graph.drop_node(client, "A", 9)
    graph.node(client, "A", 701, {"name": "late", "rating": 6.0})
    graph.edge(client, "F", 701, 1001, {"since": 5})
    client.commit()


QUERIES = [
    "MATCH ()-[f:F]->() RETURN sum(f.since) AS s",
    "MATCH ()-[f:F]->() RETURN sum(f.since) AS s, count(f) AS c, count(f.since) AS n, min(f.since) AS lo, "
    "max(f.since) AS hi, avg(f.since) AS a, sum(f.w) AS w",
    "MATCH ()<-[f:F]-() RETURN sum(f.since) AS s, count(*) AS c",
    "MATCH (:A)-[f:F]->(:B) RETURN sum(f.since) AS s, sum(f.w) AS w, count(*) AS c",
    "MATCH (a:A)-[f:F]->(b) RETURN a.name AS k, sum(f.since) AS s, count(b) AS c ORDER BY k",
    # Rows in the order the executors make them, from a scan of every label
    # (a node under two labels starts its edges twice).
    "MATCH (a)-[f:F]->(b) RETURN a._id AS a, labels(a) AS l, f.since AS s, b._id AS b, labels(b) AS m",
    "MATCH (t:B)<-[:F]-(p:A)<-[:G]-(u) RETURN t._id AS t, p._id AS p, u._id AS u, labels(u) AS l",
    # Counts grouped over an expansion by what its input binds.
    "MATCH (t:B)<-[:F]-(p:A)<-[:G]-(u:C) RETURN t.name AS n, count(*) AS c ORDER BY c DESC, n LIMIT 5",
    "MATCH (t:B)<-[:F]-(p:A)<-[:G]-(u:C) RETURN t.name AS n, count(*) AS c ORDER BY c DESC, n",
    "MATCH (t:B)<-[:F]-(p:A)<-[:G]-(u:C) RETURN t.name AS n, count(*) AS c ORDER BY c DESC, n LIMIT 0",
    "MATCH (t:B)<-[:F]-(p:A)<-[:G]-(u:C) RETURN t AS t, count(u) AS c ORDER BY c DESC, t.name LIMIT 3",
    "MATCH (t:B)<-[:F]-(p:A)<-[:G]-(u) RETURN t.name AS n, p.name AS m, count(*) AS c, count(u) AS d "
    "ORDER BY n, m",
    "MATCH (t:B)<-[:F]-(p:A)<-[:G]-(u:C) RETURN count(*) AS c, count(u) AS d",
    "MATCH (t:B)<-[:F]-(p:A)<-[:G]-(u:B) RETURN t.name AS n, count(*) AS c",
    "MATCH (t:B)<-[:F]-(p:A)<-[:G]-(u:B) RETURN count(*) AS c",
    "MATCH (p)<-[r:G]-(u) RETURN p.name AS n, count(r) AS c ORDER BY n",
    "MATCH (p:A)<-[:G]-(u:C) RETURN p.rating AS r, count(*) AS c ORDER BY r",
    "MATCH (p:A)<-[:G]-(u:C) RETURN p.name - 1 AS k, count(*) AS c",
    # Top rows: ties, nulls, a LIMIT of none and of more than every row.
    "MATCH (p:A) WHERE p.rating IS NOT NULL RETURN p.name AS t, p.rating AS r ORDER BY r DESC, t LIMIT 10",
    "MATCH (p:A) RETURN p.name AS t, p.rating AS r ORDER BY r DESC, t LIMIT 10",
    "MATCH (p:A) RETURN p.rating AS r ORDER BY r LIMIT 5000",
    "MATCH (p:A) RETURN p.rating AS r ORDER BY r DESC LIMIT 0",
]


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened", "updated", "updated reopened"])
def test_aggregates_over_edges_answer_as_the_row_executor(file_uri, monkeypatch, stage):
    client = zorbel.Client(file_uri)
    graph = build(client)
    client = settle(client, file_uri, "memtable" if stage == "memtable" else "flushed")
    if stage.startswith("updated"):
        update(client, graph)
    if stage.endswith("reopened"):
        del client
        client = zorbel.Client(file_uri)
    assert_like_row_path(monkeypatch, client, QUERIES)
    total = client.cypher("MATCH ()-[f:F]->() RETURN sum(f.since) AS s").rows()
    assert total == [{"s": graph.since_total()}]
    assert client.cypher("MATCH ()-[f:F]->() RETURN count(f) AS c").rows() == [{"c": graph.edge_count({"F"})}]
    both = client.cypher("MATCH (a)-[:F|G]->(b) RETURN count(*) AS c").rows()
    assert both == [{"c": graph.edge_count({"F", "G"})}]
    distinct = client.cypher("MATCH ()-[f:F|G]->() RETURN count(DISTINCT f) AS c").rows()
    assert distinct == [{"c": graph.distinct_edge_count({"F", "G"})}]
    for n in [1001, 1003, 1004, 1007, 1500]:
        got = client.cypher("MATCH (a:B {_id: $id})<-[:F]-(b:A) RETURN count(b) AS c", {"id": node_id(n)}).rows()
        assert got == [{"c": graph.followers(n, "A") if "B" in graph.labels[n] else 0}], n


MIXED_QUERIES = [
    "MATCH ()-[f:M]->() RETURN sum(f.x) AS s, count(f.x) AS n, count(*) AS c",
    "MATCH ()-[f:M]->() RETURN avg(f.x) AS a, min(f.x) AS lo, max(f.x) AS hi",
    "MATCH ()-[f:M]->() RETURN min(f.t) AS lo, max(f.t) AS hi, count(f.t) AS n",
    "MATCH ()-[f:M]->() RETURN sum(f.t) AS s",
    "MATCH ()-[f:M]->() RETURN sum(f.x) AS s, sum(f.y) AS y, min(f.y) AS lo",
    "MATCH (a:A)-[f:M]->(b) RETURN a.name AS k, sum(f.x) AS s, max(f.x) AS hi, count(f.x) AS n ORDER BY k",
    "MATCH ()<-[f:M]-(b:B) RETURN sum(f.y) AS y, avg(f.y) AS a",
    "MATCH ()-[f:M]->() RETURN sum(f.nothing) AS s, min(f.nothing) AS m, count(f.nothing) AS n",
]


def build_mixed(client):
    """Edges whose `x` holds integers, floats, nulls and nothing, whose `t`
    is text on some edges and a number on others, and whose `y` is an
    integer everywhere."""
    for i in A:
        client.upsert_node("A", node_id(i), {"name": f"a{i % 7}"})
    for i in B:
        client.upsert_node("B", node_id(i), {"name": f"b{i % 5}"})
    for i in A:
        x = [i, i / 3, None, "absent"][i % 4]
        properties = {"y": i}
        if x != "absent":
            properties["x"] = x
        properties["t"] = f"t{i % 17}" if i % 9 else i
        client.upsert_edge("M", node_id(i), node_id(1000 + i), properties)
        if i % 3 == 0:
            client.upsert_edge("M", node_id(i), node_id(1001 + (i * 7) % 700), {"x": -i, "y": 2 * i, "t": "u"})
    client.commit()


def update_mixed(client):
    """Over the files: a value turned to text and another to a float, edges
    removed and added."""
    client.cypher("MATCH (a:A {_id: $a})-[f:M]->() SET f.x = 'text'", {"a": node_id(5)})
    client.cypher("MATCH (a:A {_id: $a})-[f:M]->() SET f.x = 0.5, f.y = 7", {"a": node_id(8)})
    client.tombstone_edge("M", node_id(12), node_id(1012))
    client.upsert_edge("M", node_id(13), node_id(1500), {"x": 10**18, "y": 1})
    client.upsert_edge("M", node_id(14), node_id(1501), {"x": 10**18, "y": 1})
    client.commit()


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened", "updated", "updated reopened"])
def test_aggregates_over_mixed_edge_values_answer_as_the_row_executor(file_uri, monkeypatch, stage):
    client = zorbel.Client(file_uri)
    build_mixed(client)
    client = settle(client, file_uri, "memtable" if stage == "memtable" else "flushed")
    if stage.startswith("updated"):
        update_mixed(client)
    if stage.endswith("reopened"):
        del client
        client = zorbel.Client(file_uri)
    # Each query twice: the second reads what the first kept.
    assert_like_row_path(monkeypatch, client, MIXED_QUERIES + MIXED_QUERIES[::-1])


def test_an_edge_value_set_after_a_scan_is_read(file_uri):
    client = zorbel.Client(file_uri)
    build_mixed(client)
    client.flush()
    query = "MATCH ()-[f:M]->() RETURN sum(f.y) AS y"
    total = client.cypher(query).rows()[0]["y"]
    client.cypher("MATCH (a:A {_id: $a})-[f:M]->() SET f.y = f.y + 1000", {"a": node_id(2)})
    client.commit()
    assert client.cypher(query).rows() == [{"y": total + 1000}]
    client.flush()
    assert client.cypher(query).rows() == [{"y": total + 1000}]
    client.cypher("MATCH (a:A {_id: $a})-[f:M]->() SET f.y = 'text'", {"a": node_id(2)})
    client.commit()
    with pytest.raises(RuntimeError, match="sum/avg requires numeric values, got STRING"):
        client.cypher(query)


WIDE = range(1, 151)  # 150 x 150 edges: more than one block of rows


def build_wide(client):
    """Every end a node of one label. `n` is an integer or nothing, `v` an
    integer but for one float past the first block, `big` near 2**62."""
    for i in WIDE:
        client.upsert_node("A", node_id(i), {"name": f"a{i % 7}"})
        client.upsert_node("B", node_id(1000 + i), {"name": f"b{i % 5}"})
    model = {"n": 0, "count_n": 0}
    for i in WIDE:
        for j in WIDE:
            k = (i - 1) * len(WIDE) + j
            properties = {"v": 0.25 if k == 20000 else k - 11000, "big": 2**62 + k}
            if k % 7:
                properties["n"] = k * (-1 if k % 3 else 1)
                model["n"] += properties["n"]
                model["count_n"] += 1
            client.upsert_edge("L", node_id(i), node_id(1000 + j), properties)
    client.commit()
    return model


WIDE_QUERIES = [
    "MATCH ()-[f:L]->() RETURN sum(f.n) AS s, count(f.n) AS c, avg(f.n) AS a, count(*) AS r",
    "MATCH ()-[f:L]->() RETURN sum(f.v) AS s",
    "MATCH ()-[f:L]->() WHERE f.v < 0 RETURN sum(f.v) AS s, sum(f.n) AS n",
    "MATCH ()<-[f:L]-() RETURN sum(f.n) AS s, min(f.n) AS lo, max(f.n) AS hi",
    "MATCH ()-[f:L]->() RETURN sum(f.big) AS s",
    "MATCH ()-[f:L]->() RETURN avg(f.big) AS a",
]


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened", "updated"])
def test_sums_over_many_edges_answer_as_the_row_executor(file_uri, monkeypatch, stage):
    client = zorbel.Client(file_uri)
    model = build_wide(client)
    client = settle(client, file_uri, "reopened" if stage == "reopened" else stage.replace("updated", "flushed"))
    if stage == "updated":
        # The first edge's `n` was -1; the edge is in the memtable over the file.
        client.cypher("MATCH (a:A {_id: $a})-[f:L]->(b:B {_id: $b}) SET f.n = 5",
                      {"a": node_id(1), "b": node_id(1001)})
        client.commit()
        model["n"] += 6
    assert_like_row_path(monkeypatch, client, WIDE_QUERIES)
    got = client.cypher("MATCH ()-[f:L]->() RETURN sum(f.n) AS s, count(f.n) AS c").rows()
    assert got == [{"s": model["n"], "c": model["count_n"]}]
