"""to_arrow, to_pandas, to_polars and scan_label_arrow: the tables equal
what pyarrow makes of the per-cell Python values."""
import datetime as dt

import pyarrow as pa
import pytest

import zorbel

from conftest import node_id

UTC = dt.timezone.utc


def per_cell_table(result):
    """The table pyarrow infers from the rows as Python objects."""
    rows = result.rows()
    arrays = [pa.array([row[c] for row in rows]) for c in result.columns]
    return pa.Table.from_arrays(arrays, result.columns)


def assert_same_table(table, expected):
    assert table.schema == expected.schema
    for name, got, want in zip(table.column_names, table.columns, expected.columns):
        if pa.types.is_floating(got.type):
            # NaN equals nothing: compare the texts of the values.
            assert [repr(v) for v in got.to_pylist()] == [repr(v) for v in want.to_pylist()], name
        else:
            assert got.equals(want), name


VALUE_ROWS = [
    {"i": 1, "f": 1.5, "s": "ä", "b": True, "y": b"\x00", "d": dt.date(2020, 1, 2),
     "t": dt.datetime(2020, 1, 2, 3, 4, 5, 6, tzinfo=UTC), "l": [1, 2], "m": {"k": 1}, "mixed": 1},
    {"i": None, "f": float("nan"), "s": None, "b": False, "y": b"", "d": None, "t": None, "l": None,
     "m": None, "mixed": 2.5},
    {"i": -(2 ** 63), "f": -0.0, "s": "", "b": None, "y": None, "d": dt.date(1, 1, 1),
     "t": dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC), "l": [], "m": {}, "mixed": None},
]


def test_to_arrow_equals_the_per_cell_table(client):
    result = client.cypher(
        "UNWIND $rows AS r RETURN r.i AS i, r.f AS f, r.s AS s, r.b AS b, r.y AS y, r.d AS d, r.t AS t, "
        "r.l AS l, r.m AS m, r.mixed AS mixed, r.none AS none", {"rows": VALUE_ROWS})
    table = result.to_arrow()
    assert_same_table(table, per_cell_table(result))
    assert table.column("t").type == pa.timestamp("us", tz="UTC")
    assert table.column("none").type == pa.null()


def test_to_arrow_of_a_result_built_in_parts_equals_the_per_cell_table(client):
    # More rows than one part of a column holds; columns with and without
    # nulls, of every plain kind.
    result = client.cypher(
        "UNWIND $ints AS i RETURN i, toString(i) AS s, i * 0.5 AS f, i % 3 = 0 AS b, "
        "CASE WHEN i % 7 = 0 THEN null ELSE toString(i) END AS n, "
        "CASE WHEN i % 5 = 0 THEN null ELSE i END AS k, $day AS d",
        {"ints": list(range(140000)), "day": dt.date(2020, 1, 2)})
    assert_same_table(result.to_arrow(), per_cell_table(result))


def test_to_arrow_of_nodes_and_empty_results(client):
    client.upsert_node("Person", node_id(1), {"name": "Ann"})
    client.commit()
    nodes = client.cypher("MATCH (p:Person) RETURN p")
    assert nodes.to_arrow().equals(per_cell_table(nodes))
    assert nodes.to_arrow().column("p").to_pylist()[0]["_kind"] == "node"

    empty = client.cypher("MATCH (p:Person) WHERE p.name = 'x' RETURN p.name AS a, p.age AS b")
    table = empty.to_arrow()
    assert table.column_names == ["a", "b"]
    assert table.num_rows == 0

    none = client.cypher("MATCH (p:Nobody) RETURN p UNION ALL MATCH (q:Nobody) RETURN q AS p")
    assert none.to_arrow().num_rows == 0


def test_a_column_of_mixed_kinds_raises_pyarrow_s_error(client):
    result = client.cypher("UNWIND [1, 'x'] AS v RETURN v")
    with pytest.raises(pa.ArrowException):
        result.to_arrow()
    assert result.rows() == [{"v": 1}, {"v": "x"}]


def test_pandas_and_polars(client):
    result = client.cypher("UNWIND [1, 2, 3] AS x RETURN x, x * 2.0 AS y")
    frame = result.to_pandas()
    assert list(frame.columns) == ["x", "y"]
    assert frame["x"].tolist() == [1, 2, 3]
    polars = pytest.importorskip("polars")
    pl_frame = result.to_polars()
    assert isinstance(pl_frame, polars.DataFrame)
    assert pl_frame["y"].to_list() == [2.0, 4.0, 6.0]


def scan_label_per_cell(client, label):
    nodes = client.scan_label(label)
    names = sorted({k for n in nodes for k in n["properties"]})
    columns = ["id", "label", "lsn", "schema_version"] + names
    arrays = [pa.array([n[c] for n in nodes]) for c in columns[:4]]
    arrays += [pa.array([n["properties"].get(k) for n in nodes]) for k in names]
    return pa.Table.from_arrays(arrays, columns)


@pytest.mark.parametrize("flush", [False, True])
def test_scan_label_arrow_equals_the_per_cell_table(client, flush):
    client.upsert_node("P", node_id(2), {"x": 1, "s": "a", "v": [1.0, 2.0], "id": "own"})
    client.upsert_node("P", node_id(1), {"y": 2.5, "b": b"\x01", "ok": True, "n": None})
    client.commit()
    if flush:
        client.flush()
    table = client.scan_label_arrow("P")
    assert table.column_names == ["id", "label", "lsn", "schema_version", "b", "id", "n", "ok", "s", "v", "x", "y"]
    assert table.column(0).to_pylist() == [node_id(1), node_id(2)]
    assert_same_table(table, scan_label_per_cell(client, "P"))


@pytest.mark.parametrize("stage", ["never written", "deleted", "deleted after a flush", "flushed, then deleted"])
def test_scan_label_arrow_of_an_empty_label(client, stage):
    if stage != "never written":
        client.upsert_node("Nobody", node_id(1), {"x": 1})
        client.commit()
        if stage == "flushed, then deleted":
            client.flush()
        client.tombstone_node("Nobody", node_id(1))
        client.commit()
        if stage == "deleted after a flush":
            client.flush()
    table = client.scan_label_arrow(label="Nobody")
    # The types pyarrow gives empty lists, as for a query result without rows.
    assert table.column_names == ["id", "label", "lsn", "schema_version"]
    assert table.schema.types == [pa.null()] * 4
    assert table.num_rows == 0
    assert table.schema == client.cypher(
        "MATCH (n:Nobody) RETURN n.x AS id, n.x AS label, n.x AS lsn, n.x AS schema_version").to_arrow().schema
    with pytest.raises(TypeError, match="^argument 'label': "):
        client.scan_label_arrow(3)


# Nodes of every value kind a property holds; each column keeps to kinds that
# pyarrow turns into one array ("mixed" holds an int and a float, which the
# per-cell path widens to double).
KIND_NODES = [
    (3, {"i": 1, "f": 1.5, "s": "ä", "b": True, "y": b"\x00", "d": dt.date(2020, 1, 2),
         "t": dt.datetime(2020, 1, 2, 3, 4, 5, 6, tzinfo=UTC), "l": [1, 2], "m": {"k": 1}, "mixed": 1,
         "v": [0.5, 1.0]}),
    (5, {"i": -(2 ** 63), "f": float("nan"), "s": "", "b": False, "y": b"", "d": dt.date(1, 1, 1),
         "t": dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC), "l": [], "m": {}, "mixed": 2.5}),
    (7, {"i": 2 ** 63 - 1, "f": -0.0, "only": "here"}),
    (9, {}),
]


def write_kind_nodes(client, label, nodes):
    for n, props in nodes:
        params = {"id": node_id(n), **{f"p_{k}": v for k, v in props.items()}}
        sets = ", ".join(f"{k}: $p_{k}" for k in props)
        client.cypher(f"CREATE (:{label} {{_id: $id{', ' if sets else ''}{sets}}})", params)
    client.commit()


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened", "two files", "overlapping files",
                                   "tombstones"])
def test_scan_label_arrow_of_every_value_kind_equals_the_per_cell_table(file_uri, stage):
    client = zorbel.Client(file_uri)
    write_kind_nodes(client, "K", KIND_NODES)
    if stage != "memtable":
        client.flush()
    if stage == "two files":
        # Ids above the first file's range: a second file beside it.
        write_kind_nodes(client, "K", [(n + 100, props) for n, props in KIND_NODES])
        client.flush()
    if stage == "overlapping files":
        write_kind_nodes(client, "K", [(n + 1, props) for n, props in KIND_NODES])
        client.flush()
    if stage == "tombstones":
        client.tombstone_node("K", node_id(5))
        client.upsert_node("K", node_id(200), {"i": 4})
        client.commit()
        client.flush()
    if stage == "reopened":
        del client
        client = zorbel.Client(file_uri)
    table = client.scan_label_arrow("K")
    expected = scan_label_per_cell(client, "K")
    assert table.num_rows == expected.num_rows > 0
    assert_same_table(table, expected)
    assert table.column("d").type == pa.date32()
    assert table.column("t").type == pa.timestamp("us", tz="UTC")


@pytest.mark.parametrize("flush", [False, True])
def test_scan_label_arrow_of_a_column_pyarrow_refuses_raises_its_error(client, flush):
    client.cypher("CREATE (:Q {_id: $a, v: 1}), (:Q {_id: $b, v: 'x'})", {"a": node_id(1), "b": node_id(2)})
    client.commit()
    if flush:
        client.flush()
    with pytest.raises(pa.ArrowException):
        client.scan_label_arrow("Q")


# Values of one property over nodes in id order, whose kinds change part way
# (a column read packed by kind must turn into the per-cell one exactly).
SEQUENCES = {
    "ints then a string": [1, 2, "x"],
    "ints then a float": [1, 2 ** 53 + 1, 2.5],
    "floats then ints": [1.0, 1e300, -3],
    "strings with escapes": ["a\"b\\c", "\x01\n\t/", "é😀", ""],
    "strings then a list": ["a", [1, 2]],
    "wide integers": [2 ** 63 - 1, -(2 ** 63), 2 ** 53 + 1],
    "nulls between": [None, 1, None, 2],
    "a boolean then ints": [True, 1, 2],
    "a date then strings": [dt.date(2020, 1, 2), "x"],
}


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened", "two files"])
@pytest.mark.parametrize("name", sorted(SEQUENCES))
def test_scan_label_arrow_of_a_column_whose_kinds_change_equals_the_per_cell_table(file_uri, stage, name):
    client = zorbel.Client(file_uri)
    nodes = [(n + 1, {"w": n} if v is None else {"v": v, "w": n}) for n, v in enumerate(SEQUENCES[name])]
    if stage == "two files":
        write_kind_nodes(client, "S", nodes[:len(nodes) // 2])
        client.flush()
        write_kind_nodes(client, "S", nodes[len(nodes) // 2:])
    else:
        write_kind_nodes(client, "S", nodes)
    if stage != "memtable":
        client.flush()
    if stage == "reopened":
        del client
        client = zorbel.Client(file_uri)
    try:
        expected = scan_label_per_cell(client, "S")
    except pa.ArrowException:
        with pytest.raises(pa.ArrowException):
            client.scan_label_arrow("S")
        return
    assert expected.num_rows == len(nodes)
    assert_same_table(client.scan_label_arrow("S"), expected)


def flushed_client(uri, stage, label, rows):
    # A client over `rows` of `label` committed and flushed, reopened when
    # the stage asks for it.
    client = zorbel.Client(uri)
    client.merge_nodes(label, rows)
    client.commit()
    client.flush()
    if stage == "reopened":
        del client
        client = zorbel.Client(uri)
    return client


@pytest.mark.parametrize("stage", ["flushed", "reopened"])
def test_scan_label_arrow_of_many_nodes_equals_the_per_cell_table(file_uri, stage):
    # More rows than the scan decodes in one piece; a column turns from
    # integers to floats part way, another is sparse.
    client = flushed_client(file_uri, stage, "M", [{"id": node_id(i + 1), "v": i if i < 30000 else i + 0.5, "n": i,
                                                    **({"s": f"s{i}é"} if i % 3 == 0 else {})} for i in range(40000)])
    table = client.scan_label_arrow("M")
    assert table.num_rows == 40000
    assert table.column("v").type == pa.float64()
    assert_same_table(table, scan_label_per_cell(client, "M"))


def many_kinds_props(i):
    props = {"neg": -3 * i, "big": 2 ** 63 - 1 - i, "zero": -0.0 if i % 2 else 0.0,
             "q": 'a"b\\c' if i % 997 == 0 else "plain", "u": "ü" * (i % 4)}
    if i % 5 == 0:
        props["f"] = i * 1e-7
    if 20000 <= i < 20100:
        props["late"] = f"x{i}"
    if i % 7 == 0:
        props["e"] = 1e300 if i % 2 else 2.5e-300
    # Decimal fractions short and long, large and small, of either sign.
    props["w"] = (i - 20000) * 0.25
    props["g"] = (i - 20000) / 3 * 10.0 ** (i % 45 - 22)
    return props


@pytest.mark.parametrize("stage", ["flushed", "reopened"])
def test_scan_label_arrow_of_many_nodes_of_every_number_and_text_form_equals_the_per_cell_table(file_uri, stage):
    # Columns sparse over the decoded pieces or present in only a few of
    # them, integers at the ends of the 64-bit range, signed zeros, tiny and
    # huge floats, escaped and non-ASCII text among plain rows.
    client = flushed_client(file_uri, stage, "W", [{"id": node_id(i + 1), **many_kinds_props(i)} for i in range(40000)])
    table = client.scan_label_arrow("W")
    assert table.num_rows == 40000
    assert table.column("late").null_count == 40000 - 100
    assert table.column("big").type == pa.int64()
    assert_same_table(table, scan_label_per_cell(client, "W"))
