"""Walks of a variable length into an end named by its id, beside the walks
counted by hand: any number of hops within the bounds, every node passed
asked the end's label, nodes and edges used again, zero-length walks, both
directions, a start without a label, starts and ends of different labels,
a relationship variable, and several ids. Every executor setting, on
memtable data, flushed files and a reopened namespace."""
import pytest

import zorbel

from conftest import node_id, settle

SETTINGS = {
    "batch": {},
    "rows": {"ZORBEL_ROW_RESULTS": "1"},
    "factorised": {"ZORBEL_FACTORIZE": "1"},
    "no_images": {"ZORBEL_ADJACENCY": "0"},
}
SWITCHES = ["ZORBEL_ROW_RESULTS", "ZORBEL_FACTORIZE", "ZORBEL_WCOJ", "ZORBEL_ADJACENCY"]

LABELS = {1: "User", 2: "User", 3: "User", 4: "User", 5: "User", 6: "User", 7: "Post", 8: "Post"}
# A cycle 1 -> 2 -> 3 -> 1, mutual 3 <-> 4, a self-loop on 4, a walk through
# a Post (5 -> 7 -> 4), Posts pointing at users, and an edge to an id no
# node has.
FOLLOWS = [(1, 2), (2, 3), (3, 1), (3, 4), (4, 3), (4, 4), (5, 7), (7, 4), (8, 2), (6, 4), (2, 99), (99, 4)]


def walks(start_label, end_label, low, high, end, direction):
    """The walks the pattern makes, by the rules of an expansion: from every
    node of start_label (every node without one), each hop to a node that
    exists with end_label (with any label without one), ending at `end`.
    Each walk as its start and the node it passed last (None for none)."""
    steps = {}
    for s, d in FOLLOWS:
        if direction != "<":
            steps.setdefault(s, []).append(d)
        if direction != ">":
            steps.setdefault(d, []).append(s)

    def held(n, label):
        return n in LABELS and (label is None or LABELS[n] == label)

    found = []
    for a in sorted(LABELS):
        if not held(a, start_label):
            continue
        if low == 0 and a == end and held(a, end_label):
            found.append((a, None))
        frontier = [a]
        for hop in range(1, high + 1):
            frontier, last = [], frontier
            for f in last:
                frontier += [(n, f) for n in steps.get(f, []) if held(n, end_label)]
            if hop >= max(low, 1):
                found += [(a, f) for n, f in frontier if n == end]
            frontier = [n for n, _ in frontier]
    return sorted(found, key=lambda w: (w[0], w[1] or 0))


def pattern(start_label, end_label, low, high, direction, rel=""):
    left, right = ("<-", "-") if direction == "<" else ("-", "->") if direction == ">" else ("-", "-")
    start = f"(a:{start_label})" if start_label else "(a)"
    return f"MATCH {start}{left}[{rel}:FOLLOWS*{low}..{high}]{right}(b:{end_label} {{_id: $id}})"


# (start label, end label, low, high, direction)
CASES = [
    ("User", "User", 1, 2, ">"),
    ("User", "User", 0, 2, ">"),
    ("User", "User", 2, 3, ">"),
    ("User", "User", 1, 3, "-"),
    ("User", "User", 1, 2, "<"),
    (None, "User", 1, 2, ">"),
    ("Post", "User", 1, 2, ">"),
    ("User", "Post", 0, 2, ">"),
]
ENDS = [1, 3, 4, 7, 99]


def build(uri):
    client = zorbel.Client(uri)
    for n, label in LABELS.items():
        client.upsert_node(label, node_id(n), {"n": n})
    for s, d in FOLLOWS:
        client.upsert_edge("FOLLOWS", node_id(s), node_id(d), {})
    client.commit()
    return client


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened"])
@pytest.mark.parametrize("setting", list(SETTINGS))
def test_walks_to_a_named_end(file_uri, monkeypatch, stage, setting):
    for name in SWITCHES:
        monkeypatch.delenv(name, raising=False)
    for name, value in SETTINGS[setting].items():
        monkeypatch.setenv(name, value)
    client = settle(build(file_uri), file_uri, stage)
    for start_label, end_label, low, high, direction in CASES:
        for end in ENDS:
            want = [a for a, _ in walks(start_label, end_label, low, high, end, direction)]
            query = pattern(start_label, end_label, low, high, direction)
            params = {"id": node_id(end)}
            got = client.cypher(f"{query} RETURN count(*) AS c", params).rows()
            assert got == [{"c": len(want)}], (query, end)
            rows = client.cypher(f"{query} RETURN a.n AS n, b.n AS e ORDER BY n", params).rows()
            assert rows == [{"n": a, "e": end} for a in want], (query, end)
    # A relationship variable holds each walk's last edge.
    query = pattern("User", "User", 1, 2, ">", rel="r")
    rows = client.cypher(f"{query} RETURN a.n AS n, id(r) AS r ORDER BY n, r", {"id": node_id(4)}).rows()
    want = sorted((a, f"{node_id(f)}:{node_id(4)}") for a, f in walks("User", "User", 1, 2, 4, ">"))
    assert rows == [{"n": a, "r": r} for a, r in want]
    # Several ids: each end's walks.
    query = "MATCH (a:User)-[:FOLLOWS*1..2]->(b:User) WHERE b._id IN [$x, $y] RETURN count(*) AS c"
    want = len(walks("User", "User", 1, 2, 3, ">")) + len(walks("User", "User", 1, 2, 4, ">"))
    assert client.cypher(query, {"x": node_id(3), "y": node_id(4)}).rows() == [{"c": want}]
