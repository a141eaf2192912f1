"""One node's count of labelled out-neighbours, where the node has many
partners beside the label's nodes (more than a few, fewer than most):
partners of another label, never-written ids, deleted and rewritten nodes,
before and among the live ones. The count agrees with the one worked out
by hand on memtable data, flushed files, reopened ones, and edits over the
files."""
import uuid

import pytest

import zorbel

from conftest import settle

PEOPLE = 3000
QUERY = "MATCH (a:Person {_id: $id})-[:KNOWS]->(b:Person) RETURN count(b) AS c"


def pid(n):
    # Scattered ids, so that the partners are met in no order of numbering.
    return str(uuid.UUID(int=(n * 0x9E3779B97F4A7C15) % (1 << 128) | 1))


def rid(n):
    return str(uuid.UUID(int=(n * 0x9E3779B97F4A7C15 + 7) % (1 << 128) | 2))


def graph(client):
    """Writes the graph; returns the hub's id and its Person partners."""
    client.merge_nodes("Person", [{"id": pid(n), "age": n % 90} for n in range(1, PEOPLE + 1)])
    client.merge_nodes("Robot", [{"id": rid(n)} for n in range(1, 201)])
    hub = pid(1)
    partners = {pid(n) for n in range(2, PEOPLE + 1, 15)}
    edges = [{"src": hub, "dst": d} for d in partners]
    edges += [{"src": hub, "dst": rid(n)} for n in range(1, 201, 2)]
    # Never written as nodes.
    edges += [{"src": hub, "dst": str(uuid.UUID(int=(n << 64) | 3))} for n in range(1, 40)]
    edges += [{"src": pid(n), "dst": hub} for n in range(2, 60)]
    client.merge_edges("KNOWS", edges)
    client.commit()
    return hub, partners


@pytest.mark.parametrize("setting", [None, "ZORBEL_FACTORIZE"])
@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened", "edited", "edited_flushed"])
def test_busy_node_counts_its_labelled_partners(file_uri, monkeypatch, stage, setting):
    if setting:
        monkeypatch.setenv(setting, "1")
    client = zorbel.Client(file_uri)
    hub, partners = graph(client)
    client = settle(client, file_uri, "memtable" if stage.startswith("edited") else stage)
    if stage.startswith("edited"):
        client.flush()
        for n in range(2, PEOPLE + 1, 45):
            client.tombstone_node("Person", pid(n))
            partners.discard(pid(n))
        client.upsert_node("Person", rid(5), {"age": 1})
        partners.add(rid(5))
        client.commit()
        if stage == "edited_flushed":
            client.flush()
    assert client.cypher(QUERY, {"id": hub}).rows() == [{"c": len(partners)}]
    # pid(2) knows the hub only, and is deleted by the edits.
    assert client.cypher(QUERY, {"id": pid(2)}).rows() == [{"c": 1 if pid(2) in partners else 0}]
    assert client.cypher(QUERY, {"id": rid(1)}).rows() == [{"c": 0}]
