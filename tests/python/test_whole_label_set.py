"""SET on every node of a label, of more nodes than the SET binds at once:
each node ends up with its properties before plus those set, whether the
label is in the memtable, in one or two node files, partly newer in the
memtable, or reopened; a SET that fails on a late node leaves every node as
it was."""
import pytest

import zorbel

from conftest import node_id

NODES = 34_000
# The first file of the "two_files" stage ends here.
SPLIT = 20_000


def person(i):
    """Node i's properties: a text, a null, a missing property and one whose
    kind changes from node to node."""
    p = {"id": node_id(i), "k": i, "name": f"person number {i}"}
    if i % 9 == 0:
        p["age"] = None
    elif i % 9 != 1:
        p["age"] = i % 100
    p["mixed"] = str(i) if i % 3 == 0 else i * 0.5
    return p


def stored(client):
    return {n["properties"]["k"]: n["properties"] for n in client.scan_label("T")}


def load(client, stage):
    if stage == "two_files":
        client.merge_nodes("T", [person(i) for i in range(SPLIT)])
        client.flush()
        client.merge_nodes("T", [person(i) for i in range(SPLIT, NODES)])
    else:
        client.merge_nodes("T", [person(i) for i in range(NODES)])
    client.commit()
    if stage != "memtable":
        client.flush()
    if stage == "over_files":
        client.cypher("MATCH (p:T) WHERE p.k % 7 = 0 SET p.name = 'changed'")


# (query, {property: its new value from the old properties})
CASES = [
    ("MATCH (p:T) SET p.age = p.k + 1", {"age": lambda p: p["k"] + 1}),
    ("MATCH (p:T) SET p.extra = p.name, p.k = p.k * 2, p.mixed = null",
     {"extra": lambda p: p["name"], "k": lambda p: p["k"] * 2, "mixed": lambda p: None}),
]

STAGES = ["memtable", "flushed", "two_files", "over_files", "reopened"]


@pytest.mark.parametrize("case", range(len(CASES)))
@pytest.mark.parametrize("stage", STAGES)
def test_whole_label_set_keeps_every_other_property(file_uri, stage, case):
    query, changes = CASES[case]
    client = zorbel.Client(file_uri)
    load(client, stage)
    if stage == "reopened":
        del client
        client = zorbel.Client(file_uri)
    want = {}
    for p in stored(client).values():
        new = dict(p)
        for key, value in changes.items():
            new[key] = value(p)
        want[new["k"]] = new
    client.cypher(query)
    assert stored(client) == want
    client.flush()
    assert stored(client) == want
    del client
    assert stored(zorbel.Client(file_uri)) == want


# Each fails on the node of k = NODES - 10, past the first nodes set: with
# one record per node, and with two.
FAILING = [
    f"MATCH (p:T) SET p.x = p.k / (p.k - {NODES - 10})",
    f"MATCH (p:T) SET p.age = 1, p.x = p.k / (p.k - {NODES - 10})",
]


@pytest.mark.parametrize("failing", FAILING)
@pytest.mark.parametrize("stage", STAGES)
def test_whole_label_set_failing_late_applies_nothing(file_uri, stage, failing):
    client = zorbel.Client(file_uri)
    load(client, stage)
    before = stored(client)
    with pytest.raises(RuntimeError, match="division by zero"):
        client.cypher(failing)
    assert stored(client) == before
    client.cypher("MATCH (p:T) SET p.age = 1")
    for p in before.values():
        p["age"] = 1
    assert stored(client) == before
    del client
    assert stored(zorbel.Client(file_uri)) == before
