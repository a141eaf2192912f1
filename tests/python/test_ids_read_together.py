"""Many ids looked up at once under a label (UNWIND of an id list, then a
match by id) find the same nodes as one lookup per id, whether the query
reads none of the nodes' properties, some of them, or whole nodes and paths
through them: on memtable data, flushed files, reopened ones, and nodes
deleted and written again over the files. The id list holds ids no node has,
ids of another label, deleted nodes and ids given twice."""
import pytest

import zorbel

from conftest import node_id

USERS = 300
POSTS = range(1000, 1200)
DELETED_POSTS = (1000, 1007, 1100)
STAGES = ["memtable", "flushed", "reopened", "edited", "edited_reopened"]


def settled(uri, stage):
    """The client at `stage` and the live users: number -> name."""
    client = zorbel.Client(uri)
    users = {n: f"u{n}" for n in range(1, USERS + 1)}
    client.merge_nodes("User", [{"id": node_id(n), "name": name, "age": n % 50} for n, name in users.items()])
    client.merge_nodes("Post", [{"id": node_id(p), "title": f"p{p}"} for p in POSTS])
    client.merge_edges("WROTE", [{"src": node_id(1 + (p * 7) % USERS), "dst": node_id(p)} for p in POSTS])
    client.commit()
    if stage != "memtable":
        client.flush()
    if stage.startswith("edited"):
        for n in (3, 10, 150):
            client.tombstone_node("User", node_id(n))
            del users[n]
        for n in (4, 11):
            client.upsert_node("User", node_id(n), {"name": f"new{n}", "age": 1})
            users[n] = f"new{n}"
        for p in DELETED_POSTS:
            client.tombstone_node("Post", node_id(p))
        client.upsert_node("User", node_id(USERS + 5), {"name": "late", "age": 2})
        users[USERS + 5] = "late"
        client.commit()
    if stage.endswith("reopened"):
        del client
        client = zorbel.Client(uri)
    return client, users


def asked():
    """The numbers whose ids the queries ask for."""
    numbers = list(range(1, 200, 2)) + [3, 4, 10, 11, 150, USERS + 5, USERS + 77, 1000, 1001, 7, 7, 9]
    return numbers


def writers(stage):
    """user number -> live posts written."""
    out = {}
    for p in POSTS:
        if stage.startswith("edited") and p in DELETED_POSTS:
            continue
        out.setdefault(1 + (p * 7) % USERS, []).append(p)
    return out


@pytest.mark.parametrize("setting", [None, "ZORBEL_ROW_RESULTS", "ZORBEL_FACTORIZE"])
@pytest.mark.parametrize("stage", STAGES)
def test_ids_read_together(tmp_path, monkeypatch, stage, setting):
    if setting:
        monkeypatch.setenv(setting, "1")
    client, users = settled(f"file://{tmp_path}?ns=ids", stage)
    numbers = asked()
    ids = [node_id(n) for n in numbers]
    found = [n for n in numbers if n in users]
    wrote = writers(stage)

    def run(query):
        return client.cypher(query, {"ids": ids}).rows()

    assert run("UNWIND $ids AS i MATCH (u:User {_id: i}) RETURN count(*) AS c") == [{"c": len(found)}]
    posts = sum(len(wrote.get(n, [])) for n in found)
    assert run("UNWIND $ids AS i MATCH (u:User {_id: i})-[:WROTE]->(p:Post) RETURN count(*) AS c") == [{"c": posts}]
    assert run("UNWIND $ids AS i MATCH (u:User {_id: i}) RETURN u.name AS n ORDER BY n") == [
        {"n": name} for name in sorted(users[n] for n in found)]
    whole = run("UNWIND $ids AS i MATCH (u:User {_id: i}) RETURN u ORDER BY u.name")
    assert [(r["u"]["id"], r["u"]["properties"]["name"]) for r in whole] == sorted(
        ((node_id(n), users[n]) for n in found), key=lambda pair: pair[1])
    assert all("age" in r["u"]["properties"] for r in whole)
    paths = run("UNWIND $ids AS i MATCH q = (u:User {_id: i})-[w:WROTE]->(p:Post) RETURN q")
    assert len(paths) == posts
    starts = sorted(r["q"][0]["properties"]["name"] for r in paths)
    assert starts == sorted(users[n] for n in found for _ in wrote.get(n, []))
    assert sorted(r["q"][2]["properties"]["title"] for r in paths) == sorted(
        f"p{p}" for n in found for p in wrote.get(n, []))
