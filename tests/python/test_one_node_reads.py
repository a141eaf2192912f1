"""Reads from one node (its neighbours, 1-hop and multi-hop counts, both
directions and undirected) give the same answers whether its edges are read
from the files that may hold it, as the first queries after opening do, or
from the whole-type adjacency image, built once many nodes are read: on
memtable data, flushed files, reopened ones, and edges added and deleted
over flushed files. The graph holds self-loops, mutual edges, a busy node,
deleted edges and an edge to an id no node has."""
import random

import pytest

import zorbel

from conftest import node_id

USERS = 600
HUB = 1
LOOPS = [2, 3, 40]


def graph():
    """(source, destination) -> w of the FOLLOWS edges first written."""
    rng = random.Random(7)
    edges = {}
    for n in range(2, USERS + 1):
        for _ in range(rng.randrange(0, 3)):
            edges[(n, rng.randrange(1, USERS + 1))] = float(len(edges))
    for d in range(2, 80):
        edges[(HUB, d)] = float(len(edges))
    for n in LOOPS:
        edges[(n, n)] = float(len(edges))
    edges[(5, 4)] = edges[(4, 5)] = 0.5  # mutual
    edges[(6, USERS + 50)] = 1.5  # no node has the destination
    return edges


def edit(client, edges):
    """Deletes and adds edges over the files; returns the edges then live."""
    edges = dict(edges)
    for pair in [(HUB, 2), (HUB, 3), (2, 2), (5, 4)] + [p for p in list(edges)[:40:3]]:
        if pair in edges:
            client.tombstone_edge("FOLLOWS", node_id(pair[0]), node_id(pair[1]))
            del edges[pair]
    for pair in [(HUB, 500), (7, 7), (4, 5), (9, HUB), (USERS, 2)]:
        client.upsert_edge("FOLLOWS", node_id(pair[0]), node_id(pair[1]), {"w": 9.5})
        edges[pair] = 9.5
    client.commit()
    return edges


def settled(uri, stage):
    client = zorbel.Client(uri)
    client.merge_nodes("User", [{"id": node_id(n), "name": f"u{n}"} for n in range(1, USERS + 1)])
    edges = graph()
    client.merge_edges("FOLLOWS", [{"src": node_id(s), "dst": node_id(d), "w": w} for (s, d), w in edges.items()])
    client.commit()
    if stage != "memtable":
        client.flush()
    if stage in ("edited", "edited_reopened"):
        edges = edit(client, edges)
    if stage in ("reopened", "edited_reopened"):
        del client
        client = zorbel.Client(uri)
    return client, edges


def expected(edges, start):
    """The answers of QUERIES for `start`, from the edges by hand."""
    users = set(range(1, USERS + 1))
    live = [(s, d) for s, d in edges if s in users and d in users]
    out = {}
    into = {}
    for s, d in live:
        out.setdefault(s, []).append(d)
        into.setdefault(d, []).append(s)
    if start not in users:
        return [[], 0, 0, 0, 0, 0]
    hop_out = out.get(start, [])
    hop_in = into.get(start, [])
    # An undirected self-loop is met from both of its ends.
    both = len(hop_out) + len(hop_in)

    def walks(hops):
        level = {start: 1}
        for _ in range(hops):
            nxt = {}
            for n, count in level.items():
                for d in out.get(n, []):
                    nxt[d] = nxt.get(d, 0) + count
            level = nxt
        return sum(level.values())

    rows = sorted([node_id(d), edges[(start, d)]] for d in hop_out)
    return [rows, len(hop_out), len(hop_in), both, walks(2), walks(3)]


QUERIES = [
    "MATCH (a:User {_id: $id})-[k:FOLLOWS]->(b:User) RETURN b._id AS b, k.w AS w ORDER BY b",
    "MATCH (a:User {_id: $id})-[:FOLLOWS]->(b:User) RETURN count(b) AS c",
    "MATCH (a:User {_id: $id})<-[:FOLLOWS]-(b:User) RETURN count(b) AS c",
    "MATCH (a:User {_id: $id})-[:FOLLOWS]-(b:User) RETURN count(b) AS c",
    "MATCH (a:User {_id: $id})-[:FOLLOWS]->(b:User)-[:FOLLOWS]->(c:User) RETURN count(*) AS c",
    "MATCH (a:User {_id: $id})-[:FOLLOWS]->(b:User)-[:FOLLOWS]->(c:User)-[:FOLLOWS]->(d:User) RETURN count(*) AS c",
]

STARTS = [HUB, 2, 3, 4, 5, 6, 7, 9, 40, 77, USERS, USERS + 50]


def answers(client, start):
    out = []
    for q in QUERIES:
        rows = client.cypher(q, {"id": node_id(start)}).rows()
        out.append([[r["b"], r["w"]] for r in rows] if "k.w" in q else rows[0]["c"])
    return out


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened", "edited", "edited_reopened"])
def test_one_node_reads_by_files_and_by_image(file_uri, monkeypatch, stage):
    for name in ["ZORBEL_ROW_RESULTS", "ZORBEL_FACTORIZE", "ZORBEL_WCOJ", "ZORBEL_ADJACENCY"]:
        monkeypatch.delenv(name, raising=False)
    client, edges = settled(file_uri, stage)
    # First the few-start reads, before anything built an image.
    by_files = {s: answers(client, s) for s in STARTS}
    # Reads of every node of the type build its images in both directions.
    every = "MATCH (a:User)-[:FOLLOWS]->(b:User) RETURN a._id AS a, b._id AS b"
    assert len(client.cypher(every).rows()) == sum(1 for s, d in edges if s <= USERS and d <= USERS)
    client.cypher("MATCH (a:User)<-[:FOLLOWS]-(b:User) RETURN a._id AS a, b._id AS b").rows()
    client.cypher("MATCH (a:User)-[:FOLLOWS]->(b:User)-[:FOLLOWS]->(c:User) RETURN count(*) AS c").rows()
    by_image = {s: answers(client, s) for s in STARTS}
    for s in STARTS:
        assert by_files[s] == expected(edges, s), s
        assert by_image[s] == by_files[s], s
