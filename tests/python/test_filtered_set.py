"""SET on the nodes of a label that pass a filter: every node ends up with
exactly its properties before plus the one set, whether the nodes are in the
memtable, in node files, newer in the memtable than in the files, or
replayed after a reopen; for a few nodes of the label and for most of them,
with filters pushed into the scan and filters run on rows."""
import pytest

import zorbel

from conftest import node_id, settle

NODES = 3000


def person(i):
    """Properties of node i of varied shapes: a long text, nulls, booleans,
    missing properties and a property whose kind changes from node to node."""
    p = {"k": i, "city": f"c{i % 40}", "score": i % 97 + 0.5}
    if i % 10 != 0:
        p["bio"] = ("lorem ipsum " * (1 + i % 20)) + str(i)
    if i % 9 == 0:
        p["age"] = None
    elif i % 9 != 1:
        p["age"] = i % 100
    p["mixed"] = str(i) if i % 3 == 0 else i
    if i % 8 != 5:
        p["active"] = None if i % 8 == 6 else i % 2 == 0
    return p


def load(client, ids):
    for i in ids:
        client.upsert_node("T", node_id(i), person(i))
    client.commit()


def stored(client):
    return {n["properties"]["k"]: n["properties"] for n in client.scan_label("T")}


NAMES = ("k", "city", "score", "bio", "age", "mixed", "active")


def queried(client):
    """Every property of every node as a query reads it (null when missing)."""
    rows = client.cypher("MATCH (p:T) RETURN " + ", ".join(f"p.{n} AS {n}" for n in NAMES)).rows()
    return {r["k"]: r for r in rows}


def expect(client, want):
    assert stored(client) == want
    assert queried(client) == {k: {n: p.get(n) for n in NAMES} for k, p in want.items()}


# (query, the nodes it sets, the property, its new value from the old properties)
CASES = [
    # A few nodes, the filter pushed into the scan.
    ("MATCH (p:T) WHERE p.city = 'c7' SET p.score = p.score + 1.0",
     lambda p: p["city"] == "c7", "score", lambda p: p["score"] + 1.0),
    # A few nodes, the filter run on rows; sets a property some lack.
    ("MATCH (p:T) WHERE p.k % 50 = 3 AND p.bio CONTAINS 'lorem' SET p.age = p.k",
     lambda p: p["k"] % 50 == 3 and "lorem" in p.get("bio", ""), "age", lambda p: p["k"]),
    # Most nodes.
    ("MATCH (p:T) WHERE p.k % 5 <> 0 SET p.mixed = p.k * 2",
     lambda p: p["k"] % 5 != 0, "mixed", lambda p: p["k"] * 2),
    # No node.
    ("MATCH (p:T) WHERE p.city = 'nowhere' SET p.score = 0.0", lambda p: False, "score", lambda p: 0.0),
    # To null: the property stays, null.
    ("MATCH (p:T) WHERE p.active SET p.bio = null", lambda p: p.get("active") is True, "bio", lambda p: None),
    # To another type: a text over booleans and nulls, a boolean over texts.
    ("MATCH (p:T) WHERE p.k % 4 = 1 SET p.active = p.city",
     lambda p: p["k"] % 4 == 1, "active", lambda p: p["city"]),
    ("MATCH (p:T) WHERE p.k % 6 = 2 SET p.city = p.k % 12 = 2",
     lambda p: p["k"] % 6 == 2, "city", lambda p: p["k"] % 12 == 2),
]


@pytest.mark.parametrize("case", range(len(CASES)))
@pytest.mark.parametrize("stage", ["memtable", "flushed", "over_files", "reopened"])
def test_filtered_set_keeps_every_other_property(file_uri, stage, case):
    query, passes, key, value = CASES[case]
    client = zorbel.Client(file_uri)
    load(client, range(NODES))
    if stage != "memtable":
        client.flush()
    if stage in ("over_files", "reopened"):
        # Newer versions of some nodes in the memtable over the files; some
        # of them pass the filters, some no longer do.
        client.cypher("MATCH (p:T) WHERE p.k % 7 = 0 SET p.city = 'c7'")
        client.cypher("MATCH (p:T) WHERE p.k % 11 = 0 SET p.bio = 'changed'")
    if stage == "reopened":
        del client
        client = zorbel.Client(file_uri)
    want = stored(client)
    for p in want.values():
        if passes(p):
            p[key] = value(p)
    client.cypher(query)
    expect(client, want)
    # The same set twice builds on the first.
    for p in want.values():
        if passes(p):
            p[key] = value(p)
    client.cypher(query)
    expect(client, want)
    client.flush()
    expect(zorbel.Client(file_uri), want)


@pytest.mark.parametrize("stage", ["memtable", "flushed", "over_files", "reopened"])
def test_filtered_set_with_parameters_and_a_failing_filter(file_uri, stage):
    client = zorbel.Client(file_uri)
    load(client, range(NODES))
    if stage != "memtable":
        client.flush()
    if stage == "over_files":
        client.cypher("MATCH (p:T) WHERE p.k % 7 = 0 SET p.city = 'c7'")
    if stage == "reopened":
        del client
        client = zorbel.Client(file_uri)
    before = stored(client)
    # A filter that fails on one node leaves every node as it was.
    with pytest.raises(RuntimeError, match="division by zero"):
        client.cypher("MATCH (p:T) WHERE p.city = 'c7' AND p.k / (p.k - 2007) > 0 SET p.score = 0.0")
    assert stored(client) == before
    # Filters on parameters, text and a property some nodes lack.
    client.cypher("MATCH (p:T) WHERE p.bio CONTAINS $word AND p.age < $age SET p.score = p.score * 2.0",
                  {"word": "ipsum 2", "age": 40})
    for p in before.values():
        if "ipsum 2" in p.get("bio", "") and p.get("age") is not None and p["age"] < 40:
            p["score"] = p["score"] * 2.0
    assert stored(client) == before
    del client
    assert stored(zorbel.Client(file_uri)) == before


# More nodes than a row group of a node file holds, so that a SET of most of
# them reads the label's files in several parts.
MANY = 140_000


@pytest.mark.parametrize("stage", ["memtable", "flushed", "over_files", "reopened"])
def test_filtered_set_of_most_of_many_nodes(file_uri, stage):
    client = zorbel.Client(file_uri)
    client.merge_nodes("T", [{"id": node_id(i), "k": i, "name": f"n{i}", "age": None if i % 13 == 0 else i % 100}
                             for i in range(MANY)])
    client.commit()
    client = settle(client, file_uri, "flushed" if stage == "over_files" else stage)
    if stage == "over_files":
        # Newer versions of a third of the nodes, spread over every slice of
        # the SET, in the memtable over the files.
        client.cypher("MATCH (p:T) WHERE p.k % 3 = 0 SET p.name = p.name + '?'")
    want = stored(client)
    for p in want.values():
        if p["k"] % 4 != 0:
            p["name"] = p["name"] + "!"
    client.cypher("MATCH (p:T) WHERE p.k % 4 <> 0 SET p.name = p.name + '!'")
    assert stored(client) == want
    client.flush()
    assert stored(zorbel.Client(file_uri)) == want
