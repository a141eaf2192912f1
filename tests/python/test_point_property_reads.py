"""A node looked up by its id with some of its properties read gives those
properties as a read of the whole node does: on memtable data, flushed files
and reopened ones, with nodes updated or deleted over a flushed file, written
again in a later file, and with a property whose values differ in kind."""
import pytest

import zorbel

from conftest import node_id

NODES = 1200
ONE = "MATCH (p:P {_id: $id}) RETURN p.name AS name, p.mixed AS mixed"
OTHER = "MATCH (p:P {_id: $id}) RETURN p.age AS age, p.name AS name"
WHOLE = "MATCH (p:P {_id: $id}) RETURN p"


def first(n):
    props = {"name": f"n{n}", "age": n % 90, "score": n / 7}
    if n % 3 == 0:
        props["mixed"] = n if n % 2 else f"m{n}"
    return props


def written(uri, stage):
    """The client to read from and the properties each live node then has."""
    client = zorbel.Client(uri)
    nodes = {n: first(n) for n in range(1, NODES + 1)}
    client.merge_nodes("P", [{"id": node_id(n), **p} for n, p in nodes.items()])
    client.commit()
    if stage != "memtable":
        client.flush()
    if stage in ("changed", "changed_flushed", "changed_reopened"):
        for n in range(5, NODES + 1, 50):
            nodes[n] = {"name": f"new{n}", "mixed": 1.5}
            client.upsert_node("P", node_id(n), nodes[n])
        for n in range(7, NODES + 1, 50):
            client.tombstone_node("P", node_id(n))
            del nodes[n]
        client.commit()
    if stage in ("changed_flushed", "changed_reopened"):
        client.flush()
    if stage in ("reopened", "changed_reopened"):
        del client
        client = zorbel.Client(uri)
    return client, nodes


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened", "changed", "changed_flushed",
                                   "changed_reopened"])
def test_some_properties_of_one_node_by_id(file_uri, stage):
    client, nodes = written(file_uri, stage)
    asked = [1, 3, 5, 6, 7, 55, 57, 512, 513, 600, 1005, 1007, NODES, NODES + 3]
    for n in asked:
        rows = client.cypher(ONE, {"id": node_id(n)}).rows()
        if n not in nodes:
            assert rows == [], n
            continue
        want = nodes[n]
        assert rows == [{"name": want["name"], "mixed": want.get("mixed")}], n
        # Other properties of the node, after the first ones were read.
        assert client.cypher(OTHER, {"id": node_id(n)}).rows() == [{"age": want.get("age"), "name": want["name"]}], n
        # Read whole afterwards, the node is the same.
        whole = client.cypher(WHOLE, {"id": node_id(n)}).rows()
        assert len(whole) == 1
        assert whole[0]["p"]["properties"] == want, n
        # And read in part again, now that the whole node is known.
        assert client.cypher(ONE, {"id": node_id(n)}).rows() == rows, n
