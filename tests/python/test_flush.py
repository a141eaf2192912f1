"""flush writes the committed and staged state into sorted files; reads see it."""
import zorbel

from conftest import node_id


def test_flush_of_nothing_returns_none(client):
    assert client.flush() is None


def test_flushed_state_reads_back_after_reopen(file_uri):
    c = zorbel.Client(file_uri)
    c.merge_nodes("Person", [{"id": node_id(i), "name": f"p{i}", "age": i} for i in range(1, 6)])
    c.merge_edges("KNOWS", [{"src": node_id(1), "dst": node_id(i), "since": 2000 + i} for i in range(2, 6)])
    c.commit()
    c.upsert_node("Person", node_id(6), {"name": "staged"})  # committed by the flush
    c.tombstone_node("Person", node_id(5))
    assert c.flush() is None
    assert c.lookup_node("Person", node_id(6))["properties"] == {"name": "staged"}

    again = zorbel.Client(file_uri)
    for reader in (c, again):
        assert reader.lookup_node("Person", node_id(2))["properties"] == {"age": 2, "name": "p2"}
        assert reader.lookup_node("Person", node_id(5)) is None
        names = sorted(n["properties"]["name"] for n in reader.scan_label("Person"))
        assert names == ["p1", "p2", "p3", "p4", "staged"]
        out = reader.out_edges("KNOWS", node_id(1))
        assert sorted(e["dst"] for e in out) == [node_id(i) for i in range(2, 6)]
        scanned = reader.scan_edge_type("KNOWS")
        assert sorted(e["properties"]["since"] for e in scanned) == [2002, 2003, 2004, 2005]
        assert [e["src"] for e in reader.in_edges("KNOWS", node_id(3))] == [node_id(1)]

    # Newer writes shadow the flushed files.
    again.upsert_node("Person", node_id(2), {"name": "renamed"})
    again.commit()
    assert again.lookup_node("Person", node_id(2))["properties"] == {"name": "renamed"}


def test_flush_takes_no_arguments(client):
    import pytest

    with pytest.raises(TypeError):
        client.flush(1)


def test_in_edges_of_random_ids_match_across_memtable_files_and_reopen(file_uri):
    import random
    import uuid

    rng = random.Random(5)
    ids = [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(300)]
    weights = [1.0 / (k + 1) for k in range(len(ids))]  # skewed out-degrees
    expected = {}  # (src, dst) -> properties

    def merge(count):
        rows = []
        for _ in range(count):
            src = rng.choices(ids, weights=weights)[0]
            dst = rng.choice(ids)
            props = {"w": rng.randrange(10)} if rng.random() < 0.5 else {}
            rows.append({"src": src, "dst": dst, **props})
            expected[(src, dst)] = props
        c.merge_edges("KNOWS", rows)

    def check(reader):
        for dst in ids:
            want = sorted((s, p) for (s, d), p in expected.items() if d == dst)
            got = [(e["src"], e["properties"]) for e in reader.in_edges("KNOWS", dst)]
            assert got == [(s, p) for s, p in sorted(want, key=lambda sp: sp[0])], dst

    c = zorbel.Client(file_uri)
    merge(1500)
    c.commit()
    c.flush()
    # Updates, new edges and tombstones over the flushed file, read from the
    # memtable beside it, then from a second file, then after reopening.
    merge(1500)
    for src, dst in rng.sample(sorted(expected), 200):
        c.tombstone_edge("KNOWS", src, dst)
        del expected[(src, dst)]
    c.commit()
    check(c)
    c.flush()
    check(c)
    check(zorbel.Client(file_uri))


def test_merged_nodes_of_random_ids_match_across_memtable_files_and_reopen(file_uri):
    import random
    import uuid

    rng = random.Random(6)
    ids = [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(400)]
    expected = {}  # id -> properties

    def merge(count, stamp):
        # Ids drawn with repeats: one batch holds several rows of an id, the
        # last of which wins.
        rows = []
        for n in range(count):
            node = rng.choice(ids)
            props = {"stamp": stamp, "n": n} if rng.random() < 0.8 else {}
            rows.append({"id": node, **props})
            expected[node] = props
        assert c.merge_nodes("P", rows) == count

    def check(reader):
        for node in ids:
            got = reader.lookup_node("P", node)
            if node in expected:
                assert got is not None and got["properties"] == expected[node], node
            else:
                assert got is None, node

    c = zorbel.Client(file_uri)
    merge(700, 1)
    c.commit()
    check(c)
    c.flush()
    merge(700, 2)
    for node in rng.sample(sorted(expected), 60):
        c.tombstone_node("P", node)
        del expected[node]
    c.commit()
    check(c)
    c.flush()
    check(c)
    check(zorbel.Client(file_uri))


def test_node_lookups_of_random_ids_match_across_memtable_files_and_reopen(file_uri):
    import random
    import uuid

    rng = random.Random(11)

    def new_id():
        return str(uuid.UUID(int=rng.getrandbits(128), version=4))

    expected = {}  # id -> properties; absent when never written or deleted
    deleted = set()

    def merge(ids):
        rows = []
        for i in ids:
            props = {"name": f"n-{rng.getrandbits(40)}", "k": rng.randrange(1000)}
            if rng.random() < 0.3:
                props["extra"] = rng.random()
            rows.append({"id": i, **props})
            expected[i] = props
            deleted.discard(i)
        c.merge_nodes("Thing", rows)

    def delete(ids):
        for i in ids:
            c.tombstone_node("Thing", i)
            expected.pop(i, None)
            deleted.add(i)

    missing = [new_id() for _ in range(100)]

    def check(reader, samples):
        picks = rng.sample(sorted(expected), samples) + rng.sample(sorted(deleted), min(samples // 4, len(deleted)))
        for i in picks + missing:
            got = reader.lookup_node("Thing", i)
            want = expected.get(i)
            assert (got and got["properties"]) == want, i

    c = zorbel.Client(file_uri)
    # Files of several pages and more than one row group's dictionary.
    first = [new_id() for _ in range(45000)]
    merge(first)
    c.commit()
    c.flush()
    # Updates, new nodes and deletions over the flushed file: read from the
    # memtable beside it, then from a second and a third file.
    for _ in range(2):
        merge(rng.sample(sorted(expected), 4000) + [new_id() for _ in range(8000)])
        delete(rng.sample(sorted(expected), 1500))
        c.commit()
        check(c, 600)
        c.flush()
        check(c, 600)
    # Reopened with caches too small to keep a decoded page (every lookup
    # reads one again), too small for the whole files, and the default.
    for cache_bytes in (1 << 20, 4 << 20, None):
        check(zorbel.Client(file_uri, cache_bytes), 400 if cache_bytes == 1 << 20 else 1500)


def test_labels_and_edge_types_of_any_length_flush_and_read_back(file_uri):
    # Names longer than a file name may be (300 ASCII characters, or 100
    # two-byte characters that an object path writes as six bytes each).
    names = ["L" * 300, "é" * 100, "x/" * 200]
    c = zorbel.Client(file_uri)
    for k, name in enumerate(names):
        c.upsert_node(name, node_id(k), {"k": k})
        c.upsert_edge(name, node_id(k), node_id(k + 10), {"k": k})
    c.upsert_node("short", node_id(9), {"k": 9})
    c.commit()

    def check(reader):
        for k, name in enumerate(names):
            assert [n["properties"] for n in reader.scan_label(name)] == [{"k": k}]
            assert reader.lookup_node(name, node_id(k))["properties"] == {"k": k}
            assert [e["properties"] for e in reader.out_edges(name, node_id(k))] == [{"k": k}]
            assert [e["src"] for e in reader.in_edges(name, node_id(k + 10))] == [node_id(k)]
        assert reader.lookup_node("short", node_id(9))["properties"] == {"k": 9}

    check(c)  # memtable
    c.flush()
    check(c)  # flushed
    again = zorbel.Client(file_uri)
    check(again)  # reopened
    # Later flushes are not held up by anything left behind.
    again.upsert_node("short", node_id(20), {"k": 20})
    again.flush()
    assert zorbel.Client(file_uri).lookup_node("short", node_id(20))["properties"] == {"k": 20}


def test_a_string_larger_than_a_footer_may_hold_flushes_and_reads_back(file_uri):
    # Column statistics holding this value whole could not be read back.
    big = "b" * 100_000_001
    c = zorbel.Client(file_uri)
    c.upsert_node("Doc", node_id(1), {"text": big, "n": 1})
    c.upsert_node("Doc", node_id(2), {"text": "small", "n": 2})
    c.upsert_edge("REF", node_id(1), node_id(2), {"text": big})
    c.commit()
    c.flush()
    for reader in (c, zorbel.Client(file_uri)):
        assert reader.lookup_node("Doc", node_id(1))["properties"]["text"] == big
        assert sorted(n["properties"]["n"] for n in reader.scan_label("Doc")) == [1, 2]
        assert reader.out_edges("REF", node_id(1))[0]["properties"]["text"] == big
        rows = reader.cypher("MATCH (d:Doc) WHERE d.text = 'small' RETURN d.n AS n").rows()
        assert rows == [{"n": 2}]
    reader.upsert_node("Doc", node_id(3), {"n": 3})
    reader.flush()


def test_edge_properties_of_a_file_too_large_to_keep_decoded_read_by_chunk(file_uri):
    # A client whose cache cannot keep the file's property streams decoded
    # reads the rows of a node's edges by chunk (cold, then from its cache)
    # and answers as one that keeps them, over the file alone, with edges in
    # the memtable over it, and reopened.
    c = zorbel.Client(file_uri)
    nodes = 3000
    c.merge_nodes("P", [{"id": node_id(i), "name": f"n{i}"} for i in range(nodes)])
    edges = []
    for i in range(nodes):
        for j in range(1, 21):
            props = {"src": node_id(i), "dst": node_id((i * 7 + j * 13) % nodes)}
            k = i * 20 + j
            if k % 5:
                props["w"] = k / 7
            if k % 3 == 0:
                props["t"] = f"été — {k}"
            edges.append(props)
    c.merge_edges("KNOWS", edges)
    c.commit()
    c.flush()
    query = "MATCH (a:P {_id: $id})-[k:KNOWS]->(b:P) RETURN b.name AS name, k.w AS w, k.t AS t ORDER BY name"
    sources = [node_id(i) for i in (0, 1, 51, 52, 1500, 2998, 2999)]

    def check():
        # Opened afresh: each replays what the log holds over the file.
        big = zorbel.Client(file_uri)
        want = [big.cypher(query, {"id": s}).rows() for s in sources]
        small = zorbel.Client(file_uri, 256 << 10)
        for _ in range(2):
            assert [small.cypher(query, {"id": s}).rows() for s in sources] == want
        assert any(row["t"] for rows in want for row in rows)
        assert any(row["w"] is None for rows in want for row in rows)
        return want

    before = check()
    c = zorbel.Client(file_uri)
    c.upsert_edge("KNOWS", node_id(51), node_id((51 * 7 + 13) % nodes), {"w": -1.0, "t": "ü"})
    c.tombstone_edge("KNOWS", node_id(1500), node_id((1500 * 7 + 26) % nodes))
    c.commit()
    after = check()
    assert after != before
    assert {"name": f"n{(51 * 7 + 13) % nodes}", "w": -1.0, "t": "ü"} in after[2]



def test_flush_removes_the_log_it_turned_into_files(tmp_path, monkeypatch):
    monkeypatch.setenv("ZORBEL_MEMTABLE_SNAPSHOT_EVERY", "1")
    uri = f"file://{tmp_path}?ns=acme"
    wal = tmp_path / "acme" / "wal"
    c = zorbel.Client(uri)
    for i in range(1, 4):
        c.upsert_node("Person", node_id(i), {"n": i})
        c.commit()
    assert len(list(wal.iterdir())) == 3
    assert (tmp_path / "acme" / "memtable_snapshot.bin").exists()
    c.flush()
    # One empty segment (28 bytes) keeps the numbering; the image goes too.
    assert [p.stat().st_size for p in wal.iterdir()] == [28]
    assert not (tmp_path / "acme" / "memtable_snapshot.bin").exists()
    c.upsert_node("Person", node_id(4), {"n": 4})
    c.commit()

    again = zorbel.Client(uri)
    assert sorted(n["properties"]["n"] for n in again.scan_label("Person")) == [1, 2, 3, 4]
    again.upsert_node("Person", node_id(5), {"n": 5})
    again.commit()
    assert sorted(n["properties"]["n"] for n in zorbel.Client(uri).scan_label("Person")) == [1, 2, 3, 4, 5]
