"""SET on nodes matched by id from a list: each node ends up with its
properties before plus the one set, whether its newest version is in the
memtable, in a node file, in the memtable over a file (changed or deleted
since), or reopened; ids of no node match nothing."""
import pytest

import zorbel

from conftest import node_id

NODES = 600


def person(i):
    p = {"id": node_id(i), "k": i, "name": f"person {i}"}
    if i % 4:
        p["score"] = i * 0.5
    return p


def stored(client):
    return {n["properties"]["k"]: n["properties"] for n in client.scan_label("T")}


def load(client, stage):
    client.merge_nodes("T", [person(i) for i in range(NODES)])
    client.commit()
    if stage == "memtable":
        return
    client.flush()
    if stage == "over_file":
        # Newer versions of some nodes, one property fewer or one more, and
        # deleted nodes, over the file.
        client.merge_nodes("T", [{"id": node_id(i), "k": i, "extra": i} for i in range(0, NODES, 3)])
        for i in range(1, NODES, 7):
            client.tombstone_node("T", node_id(i))
        client.commit()


STAGES = ["memtable", "flushed", "over_file", "reopened"]


@pytest.mark.parametrize("stage", STAGES)
def test_set_by_id_list_builds_on_the_newest_version(file_uri, stage):
    client = zorbel.Client(file_uri)
    load(client, "over_file" if stage == "reopened" else stage)
    if stage == "reopened":
        del client
        client = zorbel.Client(file_uri)
    before = stored(client)
    ids = [node_id(i) for i in range(0, NODES + 50, 2)]
    want = {k: dict(p) for k, p in before.items()}
    for k, p in want.items():
        if k % 2 == 0:
            p["score"] = p.get("score", 1.0) * 2
    query = ("UNWIND $ids AS i MATCH (n:T {_id: i}) SET n.score = coalesce(n.score, 1.0) * 2 "
             "RETURN count(*) AS c")
    rows = client.cypher(query, {"ids": ids}).rows()
    assert rows == [{"c": sum(1 for k in before if k % 2 == 0)}]
    assert stored(client) == want
    client.flush()
    assert stored(client) == want
    del client
    assert stored(zorbel.Client(file_uri)) == want
