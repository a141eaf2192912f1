"""A writing query that matches nodes by id binds each whole, with every
stored value as a read of the node gives it, whatever the kinds of its
values and wherever its newest version is: the row it returns after a SET
is the node a later read returns."""

import pytest

import zorbel

from conftest import node_id, settle

# Property values of each kind, plain and awkward; each node holds the k-th
# of them and the one after it.
VALUES = [
    7,
    -12,
    2.5,
    2.0,
    -0.0,
    1e300,
    "plain",
    'quote " slash \\ line\n tab\t é ☃',
    "",
    True,
    False,
    None,
    [1, 2, 3],
    b"\x00\x01 bytes",
]


def node(k):
    return {"id": node_id(k), "k": k, "a": VALUES[k % len(VALUES)], "b": VALUES[(k + 1) % len(VALUES)]}


def properties(rows):
    return sorted((r["n"]["properties"] for r in rows), key=lambda p: p["k"])


def read_back(client, ids):
    return properties(client.cypher("UNWIND $ids AS i MATCH (n:T {_id: i}) RETURN n", {"ids": ids}).rows())


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened", "memtable_over_file"])
def test_set_by_id_binds_every_value_as_a_read_does(file_uri, stage):
    client = zorbel.Client(file_uri)
    client.merge_nodes("T", [node(k) for k in range(2 * len(VALUES))])
    client.commit()
    if stage == "memtable_over_file":
        client.flush()
        # Newer versions with the values one place on.
        client.merge_nodes("T", [dict(node(k + 1), id=node_id(k), k=k) for k in range(len(VALUES))])
        client.commit()
    else:
        client = settle(client, file_uri, stage)
    ids = [node_id(k) for k in range(0, 2 * len(VALUES) + 3)]
    before = read_back(client, ids)
    written = client.cypher("UNWIND $ids AS i MATCH (n:T {_id: i}) SET n.seen = n.k + 1 RETURN n",
                            {"ids": ids}).rows()
    after = read_back(client, ids)
    assert properties(written) == after
    assert [{key: v for key, v in n.items() if key != "seen"} for n in after] == before
    assert [n["seen"] for n in after] == [n["k"] + 1 for n in before]
    # A second SET builds on the first, now in the memtable.
    client.cypher("UNWIND $ids AS i MATCH (n:T {_id: i}) SET n.seen = n.seen * 2", {"ids": ids})
    again = read_back(client, ids)
    assert [n["seen"] for n in again] == [2 * (n["k"] + 1) for n in before]
    client.flush()
    del client
    assert read_back(zorbel.Client(file_uri), ids) == again
