"""Projections of plain properties of one label scan run by column and stay
laid out by column; every way of reading the result equals what the row
executor gives (ZORBEL_ROW_RESULTS=1 forces that)."""
import datetime as dt

import pyarrow as pa
import pytest

import zorbel

from conftest import node_id
from test_arrow_export import assert_same_table

UTC = dt.timezone.utc

QUERIES = [
    "MATCH (i:Item) RETURN i.rank AS rank, i.weight AS weight, i.tag AS tag",
    "MATCH (i:Item) RETURN i.tag AS tag, i._id AS id, i.rank",
    "MATCH (i:Item) RETURN i.mixed AS mixed, i.sparse AS sparse, i.missing AS missing",
    "MATCH (i:Item) RETURN i.num AS num, i.sparse AS sparse",
    "MATCH (i:Item) RETURN i.day AS d, i.stamp AS t, i.list AS l, i.flag AS b, i.raw AS y",
    "MATCH (i:Item) RETURN i.rank AS r SKIP 3 LIMIT 4",
    "MATCH (i:Item) RETURN i._id AS id LIMIT 2",
    "MATCH (i:Item) RETURN i.rank AS r SKIP 1000",
    "MATCH (i:Item) RETURN i.rank AS r LIMIT 0",
    "MATCH (n:Nobody) RETURN n.rank AS r, n._id AS id",
    "MATCH (i:Item) WHERE i.rank > 10 RETURN i.tag AS tag, count(*) AS c ORDER BY c DESC, tag",
    "MATCH (i:Item) RETURN i.rank AS r, i.tag AS tag ORDER BY r DESC LIMIT 3",
]


def item(i):
    props = {"rank": i, "weight": i * 0.25, "tag": f"t{i % 7}é" if i % 5 else f't"{i}\\'}
    if i % 3 == 0:
        props["sparse"] = f"s{i}"
    # One property of several kinds over the nodes.
    props["mixed"] = [i, float(i) + 0.5, str(i), True, None][i % 5]
    # Integers and floats, which pyarrow widens to floats.
    props["num"] = i if i % 2 else i + 0.5
    if i % 4 == 0:
        props.update({"day": dt.date(2020, 1, 1 + i % 28), "stamp": dt.datetime(2020, 1, 2, 3, 4, 5, i, tzinfo=UTC),
                      "list": [i, i + 1], "flag": i % 8 == 0, "raw": bytes([i % 256])})
    return props


def write(client, first, last, **extra):
    if extra:
        # Newer versions of existing nodes, without the date kinds.
        for i in range(first, last):
            props = {k: v for k, v in item(i).items() if k not in ("day", "stamp")}
            client.upsert_node("Item", node_id(i), {**props, **extra})
    else:
        for i in range(first, last):
            props = item(i)
            sets = ", ".join(f"{k}: $p_{k}" for k in props)
            client.cypher(f"CREATE (:Item {{_id: $id, {sets}}})",
                          {"id": node_id(i), **{f"p_{k}": v for k, v in props.items()}})
    client.commit()


def build(uri, stage):
    client = zorbel.Client(uri)
    if stage.startswith("many rows"):
        client.merge_nodes("Item", [{"id": node_id(i), "rank": i, "weight": i / 3, "tag": f"t{i % 97}",
                                     **({"sparse": i} if i % 11 else {})} for i in range(1, 40001)])
        client.commit()
        client.flush()
        if stage == "many rows under newer versions":
            # Newer versions in the memtable that move nodes into and out of
            # the filters' ranges, and deleted nodes, over a file read in
            # several slices.
            client.merge_nodes("Item", [{"id": node_id(i), "rank": 40001 - i, "tag": "moved"}
                                        for i in range(1, 40001, 37)])
            for i in range(5, 40001, 401):
                client.tombstone_node("Item", node_id(i))
            client.commit()
        return client
    write(client, 1, 60)
    if stage == "memtable":
        return client
    client.flush()
    if stage == "two files":
        write(client, 100, 130)
        client.flush()
    if stage.startswith("newer versions"):
        # Newer versions of some nodes in a second file and in the memtable,
        # deleted nodes in both, a node moved to another label; then flushed
        # into a third file, and reopened.
        write(client, 10, 20, tag="second")
        client.tombstone_node("Item", node_id(12))
        client.commit()
        client.flush()
        write(client, 15, 25, tag="third")
        client.tombstone_node("Item", node_id(3))
        client.tombstone_node("Item", node_id(16))
        client.tombstone_node("Item", node_id(20))
        client.upsert_node("Other", node_id(20), {"rank": 20})
        client.commit()
        if stage != "newer versions":
            client.flush()
    if stage in ("reopened", "newer versions reopened"):
        del client
        client = zorbel.Client(uri)
    return client


def row_path(monkeypatch, client, query, params=None):
    monkeypatch.setenv("ZORBEL_ROW_RESULTS", "1")
    try:
        return client.cypher(query, params)
    finally:
        monkeypatch.delenv("ZORBEL_ROW_RESULTS")


def arrow_or_error(result):
    try:
        return result.to_arrow(), None
    except pa.ArrowException as e:
        return None, type(e)


def assert_same_result(fast, slow, query):
    """Every way of reading `fast` gives what `slow` gives."""
    assert fast.columns == slow.columns, query
    assert len(fast) == len(slow), query
    assert repr(fast) == repr(slow), query
    assert fast.first() == slow.first(), query
    rows = fast.rows()
    assert rows == slow.rows(), query
    assert [[type(v) for v in r.values()] for r in rows] == [[type(v) for v in r.values()] for r in slow.rows()]
    table, error = arrow_or_error(fast)
    want, want_error = arrow_or_error(slow)
    assert error == want_error, query
    if table is not None:
        assert_same_table(table, want)
        assert table.num_rows == len(slow)


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened", "two files", "newer versions",
                                   "newer versions flushed", "newer versions reopened", "many rows"])
def test_columnar_results_equal_the_row_path(file_uri, monkeypatch, stage):
    client = build(file_uri, stage)
    for query in QUERIES:
        assert_same_result(client.cypher(query), row_path(monkeypatch, client, query), query)
    # The benchmark's shape did run by column: the memtable, deletes and
    # newer versions are seen.
    ids = [r["id"] for r in client.cypher("MATCH (i:Item) RETURN i._id AS id").rows()]
    assert ids == sorted(ids)
    if stage.startswith("newer versions"):
        assert node_id(3) not in ids and node_id(12) not in ids and node_id(16) not in ids and node_id(20) not in ids
        tags = {r["id"]: r["tag"] for r in client.cypher("MATCH (i:Item) RETURN i._id AS id, i.tag AS tag").rows()}
        assert tags[node_id(11)] == "second" and tags[node_id(15)] == "third"


def test_uncommitted_writes_are_seen_as_the_row_path_sees_them(file_uri, monkeypatch):
    client = build(file_uri, "flushed")
    client.upsert_node("Item", node_id(5), {"rank": -5})
    client.tombstone_node("Item", node_id(6))
    query = "MATCH (i:Item) RETURN i._id AS id, i.rank AS rank"
    assert client.cypher(query).rows() == row_path(monkeypatch, client, query).rows()


def test_pandas_polars_and_a_column_pyarrow_refuses(file_uri):
    client = build(file_uri, "flushed")
    result = client.cypher("MATCH (i:Item) RETURN i.rank AS rank, i.tag AS tag LIMIT 3")
    frame = result.to_pandas()
    assert list(frame.columns) == ["rank", "tag"]
    assert frame["rank"].tolist() == [1, 2, 3]
    polars = pytest.importorskip("polars")
    assert result.to_polars()["rank"].to_list() == [1, 2, 3]
    # Integers, floats, texts and booleans in one column: pyarrow's own error.
    with pytest.raises(pa.ArrowException):
        client.cypher("MATCH (i:Item) RETURN i.mixed AS m").to_arrow()


EXPANSION_QUERIES = [
    "MATCH (a:Person)-[k:KNOWS]->(b:Person) WHERE a.age = b.age RETURN count(*) AS c",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age = b.age RETURN a._id AS a, b._id AS b",
    "MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS]->(q:Person) WHERE q.age > 40 RETURN count(q) AS c",
    "MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS]->(q:Person) WHERE q.age > 1000 RETURN count(q) AS c, count(*) AS n",
    "MATCH (a:Person)-[k:KNOWS]->(b:Person) RETURN a._id AS src, b._id AS dst, k.w AS w",
    "MATCH (a:Person)<-[k:KNOWS]-(b) RETURN a._id AS a, b.age AS age, k.w AS w",
]


def person_age(i):
    """Integers, floats equal to them, other floats, a stored null and none."""
    return [i % 50, float(i % 50), i % 50 + 0.5, None, "absent"][i % 5]


def build_people(uri, stage):
    return staged(uri, stage, write_people, change_edges)


def write_people(client):
    people = []
    for i in range(1, 2001):
        age = person_age(i)
        people.append({"id": node_id(i), **({} if age == "absent" else {"age": age})})
    client.merge_nodes("Person", people)
    client.commit()
    # Edges with a float and sometimes an integer weight, self-loops, edges
    # to nodes never written and to a node deleted later.
    edges = [{"src": node_id(i), "dst": node_id((i * 7 + k * 13) % 2100 + 1), "w": i * 0.5 if k else i}
             for i in range(1, 2001) for k in range(3)]
    edges += [{"src": node_id(i), "dst": node_id(i), "w": 1.0} for i in range(1, 2001, 17)]
    client.merge_edges("KNOWS", edges)
    client.commit()
    client.tombstone_node("Person", node_id(8))


def change_edges(client):
    """Edges changed, deleted and added."""
    for i in range(1, 2001, 9):
        client.upsert_edge("KNOWS", node_id(i), node_id((i * 7) % 2100 + 1), {"w": -1.0})
        client.tombstone_edge("KNOWS", node_id(i + 1), node_id(((i + 1) * 7 + 13) % 2100 + 1))
        client.upsert_edge("KNOWS", node_id(i), node_id(2050 + i % 40), {"w": 2.0})


def staged(uri, stage, write, change):
    """A client whose writes `write(client)` made, committed, read as `stage`
    says: in the memtable, flushed, flushed with the changes of
    `change(client)` committed over the file, or flushed and reopened."""
    client = zorbel.Client(uri)
    write(client)
    client.commit()
    if stage == "memtable":
        return client
    client.flush()
    if stage == "memtable over file":
        change(client)
        client.commit()
    if stage == "reopened":
        del client
        client = zorbel.Client(uri)
    return client


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened", "memtable over file"])
def test_expansions_over_many_nodes_equal_the_row_path(file_uri, monkeypatch, stage):
    client = build_people(file_uri, stage)
    for query in EXPANSION_QUERIES:
        fast, slow = client.cypher(query), row_path(monkeypatch, client, query)
        assert sorted(map(repr, fast.rows())) == sorted(map(repr, slow.rows())), query
        assert fast.columns == slow.columns
    # 1 and 1.0 are equal ages.
    c = client.cypher("MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age = b.age AND a.age <> 0 "
                      "RETURN count(*) AS c").first()["c"]
    assert c > 0


def test_expansions_of_one_client_see_each_commit(file_uri, monkeypatch):
    """Expansions read through one version's edges, then after changes
    committed over them, flushed, and committed again, each time as the row
    path reads them."""
    client = build_people(file_uri, "flushed")

    def check():
        for query in EXPANSION_QUERIES:
            fast, slow = client.cypher(query), row_path(monkeypatch, client, query)
            assert sorted(map(repr, fast.rows())) == sorted(map(repr, slow.rows())), query
        return sorted(map(repr, client.cypher("MATCH (a:Person)-[k:KNOWS]->(b) RETURN a._id, b._id, k.w").rows()))

    seen = [check()]
    change_edges(client)
    client.commit()
    seen.append(check())
    client.flush()
    seen.append(check())
    client.merge_edges("KNOWS", [{"src": node_id(i), "dst": node_id(i + 1), "w": 3.0} for i in range(1, 2000, 5)])
    client.tombstone_edge("KNOWS", node_id(1), node_id(1))
    client.commit()
    seen.append(check())
    assert seen[0] != seen[1] and seen[1] == seen[2] and seen[2] != seen[3]


GROUPING_QUERIES = [
    "MATCH (p:Person) RETURN p.age % 10 AS d, p.score > 50.0 AS hi, count(*) AS c, sum(p.age) AS s ORDER BY d, hi",
    "MATCH (p:Person) RETURN p.age % 7 AS d, p.tag AS t, p.score < 20.0 AS lo, count(p.age) AS c, avg(p.score) AS a",
    "MATCH (p:Person) RETURN p.mixed AS m, count(*) AS c, sum(p.age) AS s",
    "MATCH (p:Person) RETURN p.age / 1000 AS k, sum(p.mixed) AS s",
    "MATCH (p:Person) RETURN p.age > 100 AS k, sum(p.big) AS s",
    "MATCH (p:Person) RETURN count(*) AS c, sum(p.score) AS s, avg(p.age) AS a",
    "MATCH (p:Person) RETURN p.age AS age, count(*) AS c ORDER BY c DESC, age LIMIT 5",
]


def grouped_person(i, bump=0):
    """Ages with gaps and nulls, float scores, a property of mixed kinds on
    some, and integers whose sum overflows."""
    props = {"id": node_id(i), "score": (i * 37 % 1000) / 10.0, "tag": f"t{i % 3}", "big": 2 ** 62 + i}
    if i % 13:
        props["age"] = i % 150 + bump
    if i % 4 == 0:
        props["mixed"] = [i % 5, float(i % 5), "x"][i % 3] if i > 19000 else i % 5
    return props


def build_grouped(uri, stage):
    """20,000 people; over the file, newer versions of a third of them and a deleted one."""
    def change(client):
        client.merge_nodes("Person", [grouped_person(i, bump=1000) for i in range(1, 20001, 3)])
        client.tombstone_node("Person", node_id(5))

    return staged(uri, stage, lambda client: client.merge_nodes("Person", [grouped_person(i) for i in range(1, 20001)]),
                  change)


def assert_grouping_equals_the_row_path(monkeypatch, client, queries):
    """Each query gives the rows, or fails as, the row executor does."""
    for query in queries:
        try:
            fast = repr(client.cypher(query).rows())
        except Exception as e:  # noqa: BLE001 (the same failure on both paths)
            fast = (type(e), str(e))
        try:
            slow = repr(row_path(monkeypatch, client, query).rows())
        except Exception as e:  # noqa: BLE001
            slow = (type(e), str(e))
        assert fast == slow, query


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened", "memtable over file"])
def test_grouping_over_many_rows_equals_the_row_path(file_uri, monkeypatch, stage):
    client = build_grouped(file_uri, stage)
    assert_grouping_equals_the_row_path(monkeypatch, client, GROUPING_QUERIES)
    # The overflowing sum fails on both paths.
    with pytest.raises(RuntimeError, match="overflow"):
        client.cypher(GROUPING_QUERIES[4])


# Computed keys or arguments, which split many rows into parts.
PART_GROUPING_QUERIES = GROUPING_QUERIES[:2] + GROUPING_QUERIES[3:5] + [
    "MATCH (p:Person) RETURN p.score * 2 AS s, count(*) AS c, sum(p.age) AS a ORDER BY c DESC, s LIMIT 7",
    "MATCH (p:Person) RETURN count(*) AS c, sum(p.age + 0) AS s, avg(p.age) AS a, count(p.score) AS n",
    "MATCH (p:Person) RETURN p.age % 3 AS d, sum(p.late) AS s, avg(p.late) AS a",
    "MATCH (p:Person) RETURN p.age % 3 AS d, sum(p.edge) AS s",
]


def part_person(i):
    """grouped_person over more rows: NaN scores; `late` turns from integers
    to floats near the end; `edge` leaves 64 bits in row order before its
    total comes back (the largest integer, then 1 long after, then -1)."""
    props = grouped_person(i)
    if i % 101 == 0:
        props["score"] = float("nan")
    props["late"] = i % 9 + (0.5 if i > 130000 and i % 11 == 0 else 0)
    props["edge"] = {1: 2 ** 63 - 1, 120001: 1, 120004: -1}.get(i, 0)
    return props


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened"])
def test_grouping_over_rows_in_parts_equals_the_row_path(file_uri, monkeypatch, stage):
    """Enough people for the grouping to split its rows into parts."""
    client = staged(file_uri, stage, lambda c: c.merge_nodes("Person", [part_person(i) for i in range(1, 140001)]),
                    None)
    assert_grouping_equals_the_row_path(monkeypatch, client, PART_GROUPING_QUERIES)
    # The sum whose partial sums leave 64 bits in row order gives its total.
    rows = client.cypher(PART_GROUPING_QUERIES[-1]).rows()
    assert {r["d"]: r["s"] for r in rows} == {None: 0, 0: 0, 1: 2 ** 63 - 1, 2: 0}
