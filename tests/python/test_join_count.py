"""count(*) over a value join answers as many as the join's rows, with and
without a further condition on the pairs, nodes lacking the joined property
left out, on memtable, flushed and reopened data."""
import pytest

import zorbel

from conftest import node_id, settle

NODES = 600

JOINS = [
    "MATCH (a:P), (b:P) WHERE a.age = b.age",
    "MATCH (a:P), (b:P) WHERE a.age < 3 AND b.age < 3 AND a.age = b.age",
    "MATCH (a:P), (b:P) WHERE a.age = b.age AND a.k < b.k",
    "MATCH (a:P), (b:P) WHERE a.age = b.age AND a.name = 'nobody'",
]


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened"])
def test_count_of_a_join_is_its_row_count(file_uri, stage):
    client = zorbel.Client(file_uri)
    for i in range(NODES):
        props = {"k": i, "name": f"n{i}"}
        if i % 7:
            props["age"] = i % 40
        client.upsert_node("P", node_id(i), props)
    client.commit()
    client = settle(client, file_uri, stage)
    for join in JOINS:
        rows = client.cypher(join + " RETURN a.k AS a, b.k AS b").rows()
        counted = client.cypher(join + " RETURN count(*) AS c, count(*) AS d").rows()
        assert counted == [{"c": len(rows), "d": len(rows)}], join
