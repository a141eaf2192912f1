"""Queries over many committed but unflushed updates on top of node files:
every shape of the analytic benchmark answers what the row path answers,
in the writing client, after a later commit, after a flush and in a client
that replays the log."""
import pytest

import zorbel

from conftest import node_id
from test_columnar_results import assert_same_result, row_path

NODES, EDGES = 3000, 12000

QUERIES = [
    "MATCH (p:P) RETURN p.age AS age, count(*) AS c ORDER BY c DESC, age LIMIT 5",
    "MATCH (p:P) WHERE p.age > 50 RETURN p.name AS name, p.age AS age",
    "MATCH (p:P) RETURN p.age AS age, p.name AS name ORDER BY age DESC, name LIMIT 10",
    "MATCH (p:P) RETURN p.age % 10 AS d, p.score > 50.0 AS hi, count(*) AS c, sum(p.n) AS s ORDER BY d, hi",
    "MATCH (p:P) RETURN p.extra AS x, p.score AS s, p.name AS name ORDER BY p.n",
    "MATCH (a:P)-[k:R]->(b:P) WHERE a.age = b.age RETURN count(*) AS c",
    "MATCH (a:P)-[k:R]->(b:P) WHERE a.age = b.age RETURN a.n AS a, b.n AS b, k.w AS w",
    "MATCH (p:P) OPTIONAL MATCH (p)-[:R]->(q:P) WHERE q.age > 90 RETURN count(q) AS c",
    "MATCH (p:P) OPTIONAL MATCH (p)-[:R]->(q:P) WHERE q.age > 90 RETURN p.n AS p, q.age AS age",
    "MATCH (a:P)-[k:R]->(b:P) RETURN a._id AS src, b._id AS dst, b.name AS name, k.w AS w",
    "MATCH (a:P)-[:R]->(b:P)-[:R]->(c:P) RETURN count(*) AS c",
    "MATCH (p:P) RETURN count(*) AS c",
    "MATCH (p) RETURN count(*) AS c",
    "MATCH (p) RETURN count(p) AS c",
    "MATCH (p) WITH DISTINCT p RETURN count(*) AS c",
]


def person(i, shift=0):
    return {"id": node_id(i), "n": i, "name": f"n{i % 501}", "age": (i * 7 + shift) % 100, "score": i % 97 + 0.5}


def update(i, shift):
    """A newer version of node i: most change their age, some add or drop a
    property, some change a property's kind."""
    p = person(i, shift)
    kind = i % 11
    if kind == 1:
        p["extra"] = i
    elif kind == 2:
        del p["score"]
    elif kind == 3:
        p["age"] = float(p["age"])
    elif kind == 4:
        p["score"] = f"s{i}"
    elif kind == 5:
        p["age"] = None
    elif kind == 6:
        p["name"] = i
    return p


def write_file(client):
    client.merge_nodes("P", [person(i) for i in range(NODES)])
    client.merge_edges("R", [{"src": node_id(i % NODES), "dst": node_id((i * 7919) % (NODES + 30)), "w": i / 3}
                             for i in range(EDGES)])
    client.commit()
    client.flush()


def write_memtable(client, shift):
    """Updates of most nodes (in several commits), deleted and new nodes."""
    for start in range(0, NODES, 1000):
        client.merge_nodes("P", [update(i, shift) for i in range(start, min(NODES, start + 1000)) if i % 5])
        client.commit()
    for i in range(0, NODES, 13):
        client.tombstone_node("P", node_id(i))
    client.merge_nodes("P", [update(i, shift) for i in range(NODES, NODES + 40)])
    client.commit()


def check(monkeypatch, client, stage):
    # Twice: the second time the scans share what the first kept.
    for query in QUERIES + QUERIES:
        assert_same_result(client.cypher(query), row_path(monkeypatch, client, query), (stage, query))


@pytest.mark.parametrize("stage", ["writer", "reopened"])
def test_queries_over_unflushed_updates_equal_the_row_path(file_uri, monkeypatch, stage):
    client = zorbel.Client(file_uri)
    write_file(client)
    write_memtable(client, 1)
    if stage == "reopened":
        del client
        client = zorbel.Client(file_uri)
    check(monkeypatch, client, stage)
    # A later commit changes what the scans see.
    write_memtable(client, 2)
    client.tombstone_node("P", node_id(1))
    client.upsert_node("P", node_id(13), update(13, 5))
    client.commit()
    check(monkeypatch, client, stage + ", later commit")
    ages = {r["n"]: r["age"] for r in client.cypher("MATCH (p:P) RETURN p.n AS n, p.age AS age").rows()}
    assert 1 not in ages and 0 not in ages and ages[13] == update(13, 5)["age"] and ages[2] == update(2, 2)["age"]
    client.flush()
    check(monkeypatch, client, stage + ", flushed")


def test_queries_after_every_node_is_set_equal_the_row_path(file_uri, monkeypatch):
    # Every node's newest version in the memtable: the scans hand the
    # memtable's layout on whole; then a few deletes and new nodes split it.
    client = zorbel.Client(file_uri)
    write_file(client)
    client.cypher("MATCH (p:P) SET p.age = p.age + 1")
    client.commit()
    check(monkeypatch, client, "set")
    ages = client.cypher("MATCH (p:P) RETURN p.n AS n, p.age AS age ORDER BY n LIMIT 3").rows()
    assert ages == [{"n": i, "age": person(i)["age"] + 1} for i in range(3)]
    for i in range(0, NODES, 101):
        client.tombstone_node("P", node_id(i))
    client.merge_nodes("P", [person(i) for i in range(NODES, NODES + 5)])
    client.commit()
    check(monkeypatch, client, "set, then deletes")
