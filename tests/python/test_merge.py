"""Batch merges: row checks, all-or-nothing conversion, staging order."""
import math
import random
import uuid

import pytest
import zorbel

from conftest import node_id

A, B, C = node_id(1), node_id(2), node_id(3)


def test_merge_nodes_stages_rows(client):
    rows = [{"id": A, "name": "a", "n": 1}, {"id": B, "src": "x"}, {"id": A, "name": "again"}]
    assert client.merge_nodes("P", rows) == 3
    assert client.lookup_node("P", A) is None
    lsn = client.commit()
    assert client.lookup_node("P", A)["properties"] == {"name": "again"}
    assert client.lookup_node("P", A)["lsn"] == lsn
    assert client.lookup_node("P", B)["properties"] == {"src": "x"}


def test_merge_empty(client):
    assert client.merge_nodes("P", []) == 0
    assert client.merge_edges("E", []) == 0
    assert client.commit() is None


def test_merge_edges_stages_rows(client):
    rows = [{"src": A, "dst": B, "id": 5}, {"src": A, "dst": C}]
    assert client.merge_edges("E", rows) == 2
    client.commit()
    out = client.out_edges("E", A)
    assert [(e["dst"], e["properties"]) for e in out] == [(B, {"id": 5}), (C, {})]


@pytest.mark.parametrize("method, rows, exc, text", [
    ("merge_nodes", [{"id": A}, 5], ValueError, "row #1 is not a dict"),
    ("merge_nodes", [{"id": A}, {"id": B}, {"name": 1}], ValueError,
     "row #2 is missing the required 'id' key (UUID string)"),
    ("merge_nodes", [{"id": uuid.UUID(A)}], ValueError, "row #0 'id' is not a string"),
    ("merge_nodes", [{"id": "\ud800"}], ValueError, "row #0 'id' is not a string"),
    ("merge_nodes", [{"id": "nope"}], ValueError, "invalid UUID 'nope': "),
    ("merge_nodes", [{"id": A, 3: 1}], TypeError, "'int' object cannot be converted to 'str'"),
    ("merge_nodes", [{"id": A, "\ud800": 1}], UnicodeEncodeError, None),
    ("merge_nodes", [{"id": A, "v": {}}], ValueError, "unsupported Python value: dict"),
    ("merge_edges", ["x"], ValueError, "row #0 is not a dict"),
    ("merge_edges", [{"src": A, "dst": B}, {"dst": B}], ValueError, "row #1 is missing 'src'"),
    ("merge_edges", [{"src": A}], ValueError, "row #0 is missing 'dst'"),
    ("merge_edges", [{"src": uuid.UUID(A), "dst": B}], TypeError,
     "'UUID' object cannot be converted to 'str'"),
    ("merge_edges", [{"src": A, "dst": "zz"}], ValueError, "invalid UUID 'zz': "),
    ("merge_edges", [{"src": "\ud800", "dst": B}], UnicodeEncodeError, None),
])
def test_bad_rows_stage_nothing(client, method, rows, exc, text):
    client.upsert_node("Keep", C, {})
    with pytest.raises(exc) as e:
        getattr(client, method)("P", rows)
    assert type(e.value) is exc
    if text is not None:
        assert str(e.value).startswith(text)
    client.commit()
    assert client.scan_label("P") == [] and client.scan_edge_type("P") == []
    assert client.lookup_node("Keep", C) is not None


def test_list_mutated_during_conversion(client):
    rows = []

    class Clear:
        def __index__(self):
            rows.clear()
            return 1

    class Grow:
        def __index__(self):
            rows.append({"id": C})
            return 2

    rows.extend([{"id": A, "v": Clear()}, {"id": B}])
    assert client.merge_nodes("P", rows) == 1
    rows[:] = [{"id": A, "v": Grow()}]
    assert client.merge_nodes("Q", rows) == 1
    client.commit()
    assert [n["id"] for n in client.scan_label("P")] == [A]
    assert [n["id"] for n in client.scan_label("Q")] == [A]


def test_row_dict_changed_during_conversion(client):
    row = {"id": A}

    class Shrink:
        def __float__(self):
            row.clear()
            return 1.0

    row.update(v=Shrink(), w=1)
    with pytest.raises(RuntimeError):
        client.merge_nodes("P", [row])
    assert client.commit() is None


def test_key_with_odd_eq_in_row(client):
    armed = False

    class Key(str):
        def __hash__(self):
            return hash("id")

        def __eq__(self, other):
            if armed:
                raise ZeroDivisionError
            return str.__eq__(self, other)

    row = {}
    row[Key("x")] = 1
    row["id"] = A
    armed = True
    with pytest.raises(ZeroDivisionError):
        client.merge_nodes("P", [row])
    assert client.commit() is None


@pytest.mark.parametrize("method, key", [("merge_nodes", "id"), ("merge_edges", "src"), ("merge_edges", "dst")])
@pytest.mark.parametrize("action", ["clear", "shrink", "drop_row_key"])
def test_rows_changed_by_a_key_lookup_further_down_the_list(client, method, key, action):
    # A key that hashes like the looked-up key runs its __eq__ whenever a
    # row further down is looked into, which may happen before the rows
    # above it convert; what it does to the list or the row must leave the
    # merge whole: the rows it reports are the rows staged.
    rows = []
    fired = []
    armed = False

    class Odd(str):
        def __hash__(self):
            return hash(key)

        def __eq__(self, other):
            if armed and not fired:
                fired.append(1)
                if action == "clear":
                    rows.clear()
                elif action == "shrink":
                    del rows[5:]
                else:
                    target.pop(key, None)
            return str.__eq__(self, other)

    def row(i):
        ids = {"id": node_id(100 + i)} if method == "merge_nodes" else {"src": node_id(100 + i), "dst": A}
        return {**ids, "n": i}

    rows.extend(row(i) for i in range(60))
    # The odd key comes first, so that a lookup meets it before the key.
    target = {Odd("x"): 1}
    target.update(rows[40])
    rows[40] = target
    armed = True
    try:
        staged = getattr(client, method)("P", rows)
    except ValueError as e:
        assert action == "drop_row_key" and "missing" in str(e)
        assert client.commit() is None
        return
    assert fired and 0 < staged <= 60
    client.commit()
    found = client.scan_label("P") if method == "merge_nodes" else client.scan_edge_type("P")
    assert len(found) == staged
    assert sorted(x["properties"]["n"] for x in found) == list(range(staged))


def test_list_subclass_and_dict_subclass(client):
    class Rows(list):
        pass

    class Row(dict):
        def __getitem__(self, key):
            raise AssertionError("rows are read as plain dicts")

    assert client.merge_nodes("P", Rows([Row(id=A, k=1)])) == 1
    client.commit()
    assert client.lookup_node("P", A)["properties"] == {"k": 1}


def test_row_keys_of_one_text_keep_the_later_value(client):
    # A str subclass that hashes apart from "name" puts the same key text in
    # a row twice; the value that comes later in the row wins, as with
    # upsert_node, and the property is stored once.
    class Name(str):
        def __hash__(self):
            return 7

        def __eq__(self, other):
            return self is other

    row = {"id": A, "z": 0, Name("name"): "first", "name": "second", "a": 1}
    client.merge_nodes("P", [row])
    client.upsert_node("Q", A, {k: v for k, v in row.items() if k != "id"})
    client.commit()
    assert client.lookup_node("P", A)["properties"] == {"a": 1, "name": "second", "z": 0}
    assert client.lookup_node("P", A)["properties"] == client.lookup_node("Q", A)["properties"]

    many = {"id": B, **{f"k{i:03d}": i for i in range(40, 0, -1)}}
    client.merge_nodes("P", [many])
    client.commit()
    props = client.lookup_node("P", B)["properties"]
    assert list(props) == sorted(props) and len(props) == 40


@pytest.mark.parametrize("method", ["merge_nodes", "merge_edges"])
def test_row_whose_record_does_not_encode_ends_the_staging(client, method):
    # Row 700 (past the first chunks the records are encoded in) holds a
    # float vector with a NaN: the rows before it stay staged, its lsn is
    # used, the rows after it are not staged.
    def row(i):
        keys = {"id": node_id(i)} if method == "merge_nodes" else {"src": node_id(i), "dst": A}
        return {**keys, "v": [1.0, math.nan] if i == 700 else i}

    with pytest.raises(RuntimeError) as e:
        getattr(client, method)("P", [row(i) for i in range(1200)])
    assert str(e.value).startswith("zorbel storage error: ")
    assert client.commit() == 700
    staged = client.scan_label("P") if method == "merge_nodes" else client.scan_edge_type("P")
    assert [x["lsn"] for x in staged] == list(range(1, 701))
    client.upsert_node("Q", A, {})
    assert client.commit() == 702


def test_back_to_back_large_batches_read_at_once(file_uri):
    """Batches large enough to be applied by several threads, committed one
    right after another with reads between: every read after a commit sees
    the whole batch, on the memtable, after a flush and after reopening."""
    rng = random.Random(4)
    ids = [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(12_000)]
    client = zorbel.Client(file_uri)
    expected_nodes = {}
    expected_edges = {}
    for round_ in range(3):
        rows = [{"id": i, "n": round_} for i in rng.sample(ids, 6_000)]
        edges = [{"src": ids[k], "dst": ids[(k * 7 + round_) % len(ids)], "r": round_}
                 for k in rng.sample(range(len(ids)), 5_000)]
        client.merge_nodes("P", rows)
        client.merge_edges("E", edges)
        client.commit()
        expected_nodes.update((r["id"], r["n"]) for r in rows)
        expected_edges.update(((e["src"], e["dst"]), e["r"]) for e in edges)
        last = rows[-1]["id"]
        assert client.lookup_node("P", last)["properties"] == {"n": round_}
        src = edges[-1]["src"]
        assert {(e["dst"], e["properties"]["r"]) for e in client.out_edges("E", src)} == {
            (d, r) for (s, d), r in expected_edges.items() if s == src}

    def check(c):
        for i in rng.sample(ids, 300):
            node = c.lookup_node("P", i)
            if i in expected_nodes:
                assert node["properties"] == {"n": expected_nodes[i]}
            else:
                assert node is None
        assert len(c.scan_label("P")) == len(expected_nodes)
        assert len(c.scan_edge_type("E")) == len(expected_edges)

    check(client)
    client.flush()
    check(client)
    del client
    check(zorbel.Client(file_uri))


# Lists of at least a few thousand rows are read by several threads at once,
# which take the rows of plain types up to the first row they cannot read on
# their own; the rest converts as in a short list. These rows use every type
# the threads read themselves.
PLAIN_VALUES = [None, True, False, 0, -1, 2**63 - 1, -2**63, 1.5, -0.0, math.inf, "", "ascii"]
BIG = 6_000


def big_row(method, i, value=None):
    keys = {"id": node_id(1_000 + i)} if method == "merge_nodes" else {"src": node_id(1_000 + i), "dst": A}
    return {**keys, "v": PLAIN_VALUES[i % len(PLAIN_VALUES)] if value is None else value, "i": i}


def staged(client, method, name):
    found = client.scan_label(name) if method == "merge_nodes" else client.scan_edge_type(name)
    return [(x["id"] if method == "merge_nodes" else x["src"], x["properties"]) for x in found]


class Text(str):
    pass


class Row(dict):
    pass


@pytest.mark.parametrize("method", ["merge_nodes", "merge_edges"])
@pytest.mark.parametrize("at", [0, 2_500, BIG - 1])
@pytest.mark.parametrize("odd", ["bytes", "vector", "big int", "non-ascii", "str subclass", "dict subclass",
                                 "non-ascii key", "all plain"])
def test_big_list_reads_as_a_short_one(client, method, at, odd):
    special = {"bytes": b"\x00\xff", "vector": [1.0, 2.0], "big int": 2**64, "non-ascii": "caf\u00e9 \U0001F600",
               "str subclass": Text("t")}.get(odd)
    rows = [big_row(method, i, special if i == at else None) for i in range(BIG)]
    if odd == "dict subclass":
        rows[at] = Row(rows[at])
    elif odd == "non-ascii key":
        rows[at]["\u00e9"] = 1
    # The big list first: a str converted once keeps its UTF-8 form.
    assert getattr(client, method)("Big", rows) == BIG
    for start in range(0, BIG, 1_000):
        getattr(client, method)("Small", rows[start:start + 1_000])
    client.commit()
    big = staged(client, method, "Big")
    assert len(big) == BIG and big == staged(client, method, "Small")
    assert big[at][1]["i"] == at


@pytest.mark.parametrize("method", ["merge_nodes", "merge_edges"])
@pytest.mark.parametrize("bad, text", [
    ({100: 5}, "row #100 is not a dict"),
    ({3_000: {"x": 1}}, "row #3000 is missing"),
    ({BIG - 1: "id"}, "row #5999 "),
    ({4_500: 5, 2_500: {"id": "nope", "src": "nope", "dst": A}}, "invalid UUID 'nope'"),
    ({1_000: {"v": 1, 3: 1}, 5_000: 5}, "row #1000 is missing"),
])
def test_big_list_reports_the_first_bad_row(client, method, bad, text):
    rows = [big_row(method, i) for i in range(BIG)]
    for i, row in bad.items():
        rows[i] = row
    with pytest.raises((ValueError, TypeError)) as e:
        getattr(client, method)("P", rows)
    assert text in str(e.value)
    assert client.commit() is None
