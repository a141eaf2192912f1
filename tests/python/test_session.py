"""Staging, commit and the reads over the committed state."""
import pytest

import zorbel

from conftest import node_id

A, B, C = node_id(1), node_id(2), node_id(3)


def test_upsert_commit_lookup(client):
    assert client.commit() is None
    client.upsert_node("Person", A, {"name": "Ada", "age": 36})
    assert client.lookup_node("Person", A) is None
    lsn = client.commit()
    assert type(lsn) is int
    assert client.commit() is None
    node = client.lookup_node("Person", A)
    assert list(node) == ["id", "label", "lsn", "schema_version", "properties"]
    assert node == {"id": A, "label": "Person", "lsn": lsn, "schema_version": 0,
                    "properties": {"age": 36, "name": "Ada"}}
    assert client.lookup_node("Other", A) is None
    assert client.scan_label("Other") == []


def test_commit_returns_last_lsn_and_last_write_wins(client):
    client.upsert_node("L", A, {"v": 1})
    client.upsert_node("L", A, {"v": 2})
    lsn = client.commit()
    node = client.lookup_node("L", A)
    assert node["lsn"] == lsn and node["properties"] == {"v": 2}


def test_tombstones_hide(client):
    client.upsert_node("L", A, {})
    client.upsert_edge("E", A, B, {})
    client.commit()
    client.tombstone_node("L", A)
    client.tombstone_edge("E", A, B)
    client.tombstone_node("L", C)  # never existed: staged all the same
    assert type(client.commit()) is int
    assert client.lookup_node("L", A) is None
    assert client.out_edges("E", A) == []


def test_failed_call_leaves_batch(client):
    client.upsert_node("L", A, {})
    with pytest.raises(ValueError):
        client.upsert_node("L", "bad", {})
    lsn = client.commit()
    client.upsert_node("L", B, {})
    assert client.commit() == lsn + 1


def test_scans_and_edges_are_ordered(client):
    lo = "00000000-0000-0000-0000-0000000000ff"
    hi = "ff000000-0000-0000-0000-000000000000"
    client.upsert_node("L", hi, {})
    client.upsert_node("L", lo, {})
    client.upsert_node("", A, {})
    for src, dst in [(A, C), (A, B), (B, C)]:
        client.upsert_edge("E", src, dst, {"w": 1.5})
    client.commit()
    assert [n["id"] for n in client.scan_label("L")] == [lo, hi]
    assert [n["id"] for n in client.scan_label("")] == [A]
    out = client.out_edges("E", A)
    assert [e["dst"] for e in out] == [B, C]
    assert list(out[0]) == ["edge_type", "src", "dst", "lsn", "properties"]
    assert out[0]["properties"] == {"w": 1.5}
    assert [e["src"] for e in client.in_edges("E", C)] == [A, B]
    assert [(e["src"], e["dst"]) for e in client.scan_edge_type("E")] == [(A, B), (A, C), (B, C)]
    assert client.scan_edge_type("none") == []


def test_self_edge_and_id_forms(client):
    client.upsert_edge("E", A, A.upper(), {})
    client.commit()
    assert client.out_edges("E", A.replace("-", ""))[0]["dst"] == A


def test_inspection(client, file_uri, tmp_path):
    assert client.cache_stats() == (0, 0, 0, 0)
    assert client.namespace_prefix() == "acme"
    assert isinstance(client.store_repr(), str)
    local = zorbel.Client(file_uri)
    assert local.namespace_prefix() == "acme"
    assert local.store_repr().startswith("LocalFileObjectStore { root")


def test_reopen_sees_commits_only(file_uri):
    c = zorbel.Client(file_uri)
    c.upsert_node("L", A, {"x": 1})
    lsn = c.commit()
    c.upsert_node("L", B, {"x": 2})
    del c
    again = zorbel.Client(file_uri)
    assert again.lookup_node("L", A)["lsn"] == lsn
    assert again.lookup_node("L", B) is None


def test_fenced_commit(file_uri):
    first = zorbel.Client(file_uri)
    zorbel.Client(file_uri)
    first.upsert_node("L", A, {})
    with pytest.raises(RuntimeError) as e:
        first.commit()
    assert str(e.value).startswith("zorbel storage error: writer fenced:")
    # the failed commit keeps the batch; the client stays usable
    with pytest.raises(RuntimeError):
        first.commit()
    assert first.lookup_node("L", A) is None
