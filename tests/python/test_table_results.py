"""Results of queries the batch executor runs stay laid out by column; every
way of reading them equals what the same rows give through the row path
(ZORBEL_ROW_RESULTS=1 forces that): dicts, their value types, the first
row, the length, Arrow (schema included), pandas and polars."""
import pytest

import zorbel

from conftest import node_id, settle
from test_columnar_results import assert_same_result, build, row_path, staged

QUERIES = [
    "MATCH (i:Item) WHERE i.rank > 5 RETURN i.tag AS tag, i.rank AS rank, i.weight AS w",
    "MATCH (i:Item) RETURN i.rank AS r, i.tag AS t ORDER BY t DESC, r LIMIT 7",
    "MATCH (i:Item) RETURN DISTINCT i.tag AS tag",
    "MATCH (i:Item) WHERE i.rank < 4 RETURN i",
    # Whole nodes of a filtered scan: stored Nulls, absent properties, newer versions.
    "MATCH (i:Item) WHERE i.rank >= 8 AND i.rank < 30 RETURN i",
    "MATCH (i:Item) WHERE i.rank > 39950 OR i.rank % 4999 = 0 RETURN i",
    "MATCH (i:Item) WHERE i.sparse IS NULL AND i.rank > 39000 RETURN i",
    "MATCH (i:Item) WHERE i.tag = 't3é' RETURN i, i.rank AS r",
    "MATCH (i:Item) RETURN i.mixed AS mixed, i.sparse AS s, i.missing AS none ORDER BY i.rank",
    "MATCH (i:Item) RETURN i.day AS d, i.stamp AS t, i.list AS l, i.flag AS b, i.raw AS y ORDER BY i.rank",
    "MATCH (i:Item) WHERE i.flag RETURN i.rank AS r, i.flag AS f",
    "MATCH (i:Item) RETURN i.rank % 3 AS k, count(*) AS c, sum(i.weight) AS s ORDER BY k",
    "MATCH (i:Item) RETURN i.num AS num, i.rank * 2 AS twice, i.tag + '!' AS loud ORDER BY i.rank",
    "MATCH (i:Item) WHERE i.rank > 100000 RETURN i.rank AS r",
    # Integer filters at the ends of the integers, and a closed range.
    "MATCH (i:Item) WHERE i.rank > 9223372036854775807 OR i.rank < -9223372036854775807 RETURN i.rank AS r",
    "MATCH (i:Item) WHERE i.rank > 9223372036854775807 RETURN i.rank AS r",
    "MATCH (i:Item) WHERE i.rank < -9223372036854775807 RETURN i.rank AS r",
    "MATCH (i:Item) WHERE i.rank IN [7] RETURN i.rank AS r",
    "MATCH (i:Item) WHERE i.rank = 7.0 RETURN i.rank AS r",
    "MATCH (i:Item) WHERE i.rank >= 3 AND i.rank <= 9 RETURN i.rank AS r, i.tag AS t",
    "MATCH (i:Item) WHERE i.rank <= -1 OR i.rank >= 39990 RETURN i.rank AS r",
    "MATCH (i:Item) WITH i ORDER BY i.rank LIMIT 3 RETURN i.rank AS r, i._id AS id",
    "MATCH (i:Item {_id: $id}) RETURN i.rank AS r, i.tag AS t",
    "MATCH (i:Item) RETURN count(*) AS c",
]


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened", "newer versions", "many rows",
                                   "many rows under newer versions"])
def test_table_results_equal_the_row_path(file_uri, monkeypatch, stage):
    client = build(file_uri, stage)
    params = {"id": node_id(11)}
    # Twice: the second time the scans share what the first kept.
    for query in QUERIES + QUERIES:
        assert_same_result(client.cypher(query, params), row_path(monkeypatch, client, query, params), query)


def test_pandas_and_polars_of_a_table_result(file_uri):
    client = build(file_uri, "flushed")
    result = client.cypher("MATCH (i:Item) WHERE i.rank <= 3 RETURN i.rank AS rank, i.tag AS tag, "
                           "i.rank > 1 AS big ORDER BY rank DESC")
    frame = result.to_pandas()
    assert list(frame.columns) == ["rank", "tag", "big"]
    assert frame["rank"].tolist() == [3, 2, 1]
    assert frame["big"].tolist() == [True, True, False]
    polars = pytest.importorskip("polars")
    assert result.to_polars()["rank"].to_list() == [3, 2, 1]


def test_packed_columns_to_arrow_over_many_rows(file_uri, monkeypatch):
    # Integers, floats and texts (empty, multi-byte) without nulls are
    # copied to Arrow in bulk; the answer is the row path's.
    client = zorbel.Client(file_uri)
    texts = ["", "a", "é", "日本語", "🙂x"]
    client.merge_nodes("Item", [{"id": node_id(i), "rank": i, "weight": i / 7, "tag": texts[i % 5] * (i % 3)}
                                for i in range(1, 50001)])
    client.commit()
    client.flush()
    for query in ["MATCH (i:Item) WHERE i.rank > 10 RETURN i.tag AS tag, i.rank AS rank, i.weight AS w",
                  "MATCH (i:Item) RETURN i.tag AS tag, count(*) AS c ORDER BY tag"]:
        result = client.cypher(query)
        assert_same_result(result, row_path(monkeypatch, client, query), query)
    table = client.cypher("MATCH (i:Item) WHERE i.rank > 49990 RETURN i.tag AS tag, i.rank AS rank").to_arrow()
    assert table.column("rank").to_pylist() == list(range(49991, 50001))
    assert table.column("tag").to_pylist() == [texts[i % 5] * (i % 3) for i in range(49991, 50001)]


EDGE_QUERIES = [
    "MATCH (a:P)-[k:R]->(b:P) RETURN a._id AS src, b._id AS dst, k._id AS kid, k.w AS w, k.note AS note",
    "MATCH (a:P)-[k:R]->(b:P) WHERE a.n % 7 = b.n % 7 RETURN b.tag AS tag, k.note AS note, k.w AS w",
    "MATCH (a:P)<-[k:R]-(b:P) RETURN k AS k, b.tag AS tag ORDER BY k.w LIMIT 5",
]


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened"])
def test_expansions_over_many_edges_equal_the_row_path(file_uri, monkeypatch, stage):
    # Enough edges that their properties are read in several pieces and
    # their texts written in several chunks; non-ASCII texts, missing and
    # mixed property values.
    client = zorbel.Client(file_uri)
    nodes = 300
    client.merge_nodes("P", [{"id": node_id(i), "n": i, "tag": f"ü{i % 13}"} for i in range(nodes)])
    edges = []
    for i in range(70000):
        src = i // 250
        props = {"src": node_id(src), "dst": node_id((i % 250 * 7 + src) % nodes)}
        if i % 3:
            props["w"] = i / 4 if i % 5 else i
        if i % 4 == 0:
            props["note"] = f"é{i}"
        edges.append(props)
    client.merge_edges("R", edges)
    client.commit()
    client = settle(client, file_uri, stage)
    for query in EDGE_QUERIES:
        assert_same_result(client.cypher(query), row_path(monkeypatch, client, query), query)


def people(nodes, every, tags=False):
    """Nodes numbered `n` with ages as integers, and one in `every` as a
    float, null or missing (and a text, beyond 11); with `tags`, a tag."""
    out = []
    for i in range(nodes):
        person = {"id": node_id(i), "n": i}
        if tags:
            person["tag"] = f"t{i % 10}"
        if i % every == 3:
            person["age"] = float(i % 100)
        elif i % every == 5:
            person["age"] = None
        elif i % every == 8 and every > 11:
            person["age"] = "old"
        elif i % every != 7:
            person["age"] = i % 100
        out.append(person)
    return out


FILTER_QUERIES = [
    "MATCH (a:P)-[:R]->(b:P) WHERE a.age = b.age RETURN count(*) AS c",
    "MATCH (a:P)-[:R]->(b:P) WHERE a.age = b.age AND a.n < b.n RETURN a.n AS a, b.n AS b",
    "MATCH (a:P)-[:R]->(b:P) WHERE a.age >= b.age + 95 RETURN a.n AS a, b.n AS b",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) WHERE b.age > 90 RETURN count(b) AS c, count(*) AS n",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) WHERE b.age > 90 RETURN a.n AS a, b.age AS age",
]


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened"])
def test_filters_over_large_expansions_equal_the_factorised_executor(file_uri, monkeypatch, stage):
    # More nodes of the label and more edges than one thread takes; ages as
    # integers, equal floats, missing and null. The factorised executor is
    # written apart from the table one: the rows agree as multisets.
    client = zorbel.Client(file_uri)
    nodes = 70000
    client.merge_nodes("P", people(nodes, 11))
    client.merge_edges("R", [{"src": node_id(i % nodes), "dst": node_id((i * 7919) % (nodes + 50))}
                             for i in range(80000)])
    client.commit()
    client = settle(client, file_uri, stage)
    for query in FILTER_QUERIES:
        got = client.cypher(query).rows()
        monkeypatch.setenv("ZORBEL_FACTORIZE", "1")
        try:
            want = client.cypher(query).rows()
        finally:
            monkeypatch.delenv("ZORBEL_FACTORIZE")
        assert len(got) == len(want), query
        key = lambda row: repr(sorted(row.items()))  # noqa: E731
        assert sorted(got, key=key) == sorted(want, key=key), query


JOIN_QUERIES = [
    "MATCH (a:P)-[:R]->(b:P) WHERE a.age = b.age RETURN count(*) AS c",
    "MATCH (a:P)-[:R]->(b:P) WHERE a.age <> b.age AND a.n < b.n RETURN count(*) AS c, count(*) AS d",
    "MATCH (a:P)-[:R]->(b:P) WHERE a.age = b.age RETURN a.n AS a, b.n AS b, b.age AS age",
    "MATCH (a:P)-[:R]->(b:P) WHERE a.age < b.age AND b.age < 3 RETURN a.n AS a, b.n AS b",
]


def age_of(i, shift=0):
    """Age of node i: integers, equal floats, NaN, a text, null or none."""
    kind, v = i % 9, (i + shift) % 7
    return {0: v, 1: float(v), 2: float("nan"), 3: "x", 4: None, 5: ..., 6: v}.get(kind, v)


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened", "memtable over file"])
def test_value_joins_over_many_edges_equal_the_row_path(file_uri, monkeypatch, stage):
    # Edges decided in several parts; ages of every kind, edges to missing
    # nodes, and (over a file) new ages, new edges and deleted ones.
    client = zorbel.Client(file_uri)
    nodes, edges = 3000, 100000

    def people(shift, every):
        out = []
        for i in range(0, nodes, every):
            person, age = {"id": node_id(i), "n": i}, age_of(i, shift)
            if age is not ...:
                person["age"] = age
            out.append(person)
        return out

    client.merge_nodes("P", people(0, 1))
    client.merge_edges("R", [{"src": node_id(i % nodes), "dst": node_id((i * 7919 + i // nodes) % (nodes + 20))}
                             for i in range(edges)])
    client.commit()
    if stage == "memtable over file":
        client.flush()
        client.merge_nodes("P", people(1, 4))
        client.merge_edges("R", [{"src": node_id(i), "dst": node_id((i * 13) % nodes)} for i in range(0, nodes, 5)])
        for i in range(0, edges, 37):
            client.tombstone_edge("R", node_id(i % nodes), node_id((i * 7919 + i // nodes) % (nodes + 20)))
        client.commit()
    else:
        client = settle(client, file_uri, stage)
    for query in JOIN_QUERIES:
        assert_same_result(client.cypher(query), row_path(monkeypatch, client, query), query)


EXPORT = "MATCH (a:P)-[k:R]->(b:P) RETURN a._id AS src, b._id AS dst, k.w AS w"


def w_kind(layout, i):
    """The kind of `w` edge i gets: 0 none, 1 float, 2 int, 3 text, 4 null."""
    if layout == "mixed":
        return i % 6 if i % 6 < 5 else 0
    if layout == "floats":
        return 1
    # Runs longer than the pieces the properties are decoded in: floats,
    # then ints, a stretch without `w`, floats with a few missing, and a
    # text and a null near the end.
    if i < 40000:
        return 1
    if i < 60000:
        return 2
    if i < 65000:
        return 0
    if i < 88000:
        return 0 if i % 1000 == 7 else 1
    return {88500: 3, 89000: 4}.get(i, 1)


@pytest.mark.parametrize("cache", ["default", "1 MiB"])
@pytest.mark.parametrize("layout", ["mixed", "floats", "runs"])
@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened", "memtable over file"])
def test_every_edge_to_arrow_equals_the_row_path(file_uri, monkeypatch, stage, layout, cache):
    # Edges over many property pieces and id chunks: int and float `w`,
    # texts, a stored null, `w` missing, non-ASCII overflow texts, and (over
    # a file) newer versions, deleted edges and a deleted end; `w` of every
    # kind edge by edge, or in runs of one kind. A file cache too small for
    # the file and its streams reads them by ranges and decodes the rows as
    # the streams are read.
    options = {"cache_bytes": 1 << 20} if cache == "1 MiB" else {}
    client = zorbel.Client(file_uri, **options)
    nodes = 400
    client.merge_nodes("P", [{"id": node_id(i), "n": i} for i in range(nodes)])
    edges = []
    for i in range(90000):
        props = {"src": node_id(i // 225), "dst": node_id((i * 7 + 3) % nodes), "note": f"ñ{i % 97}"}
        kind = w_kind(layout, i)
        if kind == 1:
            props["w"] = i / 8
        elif kind == 2:
            props["w"] = i
        elif kind == 3:
            props["w"] = f"日{i}"
        elif kind == 4:
            props["w"] = None
        edges.append(props)
    client.merge_edges("R", edges)
    client.commit()
    if stage == "memtable over file":
        client.flush()
        client.merge_edges("R", [{"src": node_id(i // 225), "dst": node_id((i * 7 + 3) % nodes), "w": -i}
                                 for i in range(0, 90000, 41)])
        for i in range(5, 90000, 53):
            client.tombstone_edge("R", node_id(i // 225), node_id((i * 7 + 3) % nodes))
        client.tombstone_node("P", node_id(9))
        client.commit()
    else:
        client = settle(client, file_uri, stage, **options)
    assert_same_result(client.cypher(EXPORT), row_path(monkeypatch, client, EXPORT), EXPORT)


def test_arrow_columns_outlive_their_result_and_client(file_uri):
    # The arrays share the result's column buffers: they stay readable once
    # the result and the client are gone, and a second export reads the same.
    client = zorbel.Client(file_uri)
    client.merge_nodes("P", [{"id": node_id(i), "n": i, "f": i / 4, "t": f"é{i}"} for i in range(30000)])
    client.commit()
    client.flush()
    result = client.cypher("MATCH (p:P) RETURN p._id AS id, p.n AS n, p.f AS f, p.t AS t")
    first = result.to_arrow()
    second = result.to_arrow()
    del result, client
    import gc
    gc.collect()
    want = sorted((node_id(i), i, i / 4, f"é{i}") for i in range(30000))
    for table in (first, second):
        got = sorted(zip(*(table.column(c).to_pylist() for c in ("id", "n", "f", "t"))))
        assert got == want


OPTIONAL_COUNTS = [
    "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) WHERE b.age > 90 RETURN count(b) AS c, count(*) AS n",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) WHERE b.age > 1000 RETURN count(b) AS c, count(*) AS n",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) WHERE b.age > a.age RETURN count(b) AS c, count(a) AS m",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) WHERE b.tag >= 't5' RETURN count(b) AS c, count(*) AS n",
    "MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->(b:P) WHERE b.age < 10 RETURN count(r) AS c, count(*) AS n",
    "MATCH (a:P) OPTIONAL MATCH (a)<-[:R]-(b) RETURN count(b) AS c, count(*) AS n",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) WHERE b.age > 90 RETURN a.n AS a, b.age AS age",
]


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened"])
def test_counts_over_optional_matches_equal_the_row_path(file_uri, monkeypatch, stage):
    # Many sources, some without edges, edges to nodes that do not exist or
    # were deleted; ages as integers, floats, texts, missing and null.
    client = zorbel.Client(file_uri)
    nodes = 20000
    client.merge_nodes("P", people(nodes, 13, tags=True))
    client.merge_edges("R", [{"src": node_id(i % nodes), "dst": node_id((i * 7919) % (nodes + 50))}
                             for i in range(60000) if i % nodes % 9 != 4])
    client.commit()
    for i in range(0, 3000, 7):
        client.tombstone_edge("R", node_id(i % nodes), node_id((i * 7919) % (nodes + 50)))
    client.tombstone_node("P", node_id(12))
    client.commit()
    client = settle(client, file_uri, stage)
    for query in OPTIONAL_COUNTS:
        assert_same_result(client.cypher(query), row_path(monkeypatch, client, query), query)


def test_exported_id_texts_stay_their_own_while_later_queries_reuse_memory(file_uri):
    # A million id texts per column: such columns are written into memory
    # that earlier results gave back to the client. A table still held keeps
    # its own texts through later exports, flushes, a new client and the old
    # client's end.
    import gc

    import pyarrow as pa

    n = 1000
    client = zorbel.Client(file_uri)
    client.merge_nodes("P", [{"id": node_id(i)} for i in range(n)])
    for start in range(0, n * n, 100_000):
        client.merge_edges("R", [{"src": node_id(i // n), "dst": node_id(i % n)}
                                 for i in range(start, start + 100_000)])
    client.commit()
    query = "MATCH (a:P)-[:R]->(b:P) RETURN a._id AS a, b._id AS b"
    ids = [node_id(i) for i in range(n)]
    want = pa.table({"a": [ids[i // n] for i in range(n * n)], "b": [ids[i % n] for i in range(n * n)]})
    order = [("a", "ascending"), ("b", "ascending")]

    def same(table):
        return table.num_rows == n * n and table.sort_by(order).equals(want)

    kept = []
    for stage in ("memtable", "flushed", "reopened"):
        if stage != "memtable":
            client = settle(client, file_uri, stage)
        first = client.cypher(query).to_arrow()
        given_back = client.cypher(query).to_arrow()
        del given_back
        gc.collect()
        # Takes the memory the table above gave back, not the first's.
        again = client.cypher(query).to_arrow()
        assert same(first) and same(again), stage
        kept += [first, again]
    del client
    gc.collect()
    for table in kept:
        assert same(table)


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened"])
def test_point_reads_of_edge_properties_in_any_order(file_uri, stage):
    # One node's edges with their properties, node by node in a random
    # order, twice, through a file cache too small to keep the edge streams
    # decoded: each node's rows are read by chunk, from the chunks an
    # earlier read passed or from where it stopped, before and after it.
    import random

    options = {"cache_bytes": 1 << 20}
    client = zorbel.Client(file_uri, **options)
    nodes = 400
    client.merge_nodes("P", [{"id": node_id(i), "n": i} for i in range(nodes)])
    edges, expected = [], {}
    for i in range(90000):
        src, dst = i // 225, (i * 7 + 3) % nodes
        props = {"src": node_id(src), "dst": node_id(dst), "note": f"ñ{i % 97}"}
        if i % 5:
            props["w"] = i / 8
        edges.append(props)
        expected.setdefault(src, []).append((dst, props.get("w"), props["note"]))
    client.merge_edges("R", edges)
    client.commit()
    client = settle(client, file_uri, stage, **options)
    order = list(range(nodes))
    random.Random(3).shuffle(order)
    query = "MATCH (a:P {_id: $id})-[k:R]->(b:P) RETURN b.n AS n, k.w AS w, k.note AS note"
    for _ in range(2):
        for src in order:
            rows = client.cypher(query, {"id": node_id(src)}).rows()
            assert sorted((r["n"], r["w"], r["note"]) for r in rows) == sorted(expected[src]), src


DISTINCT_QUERIES = [
    "MATCH (u:U)-[:L]->(t:T) WITH DISTINCT u, t RETURN count(*) AS c",
    "MATCH (u:U)-[:L]->(t:T) RETURN DISTINCT u.k AS k, t.name AS n",
    "MATCH (u:U)-[:L]->(t:T) RETURN DISTINCT t",
    "MATCH (u:U)-[:L]->(t:T) RETURN DISTINCT [u.k, t.name] AS pair, {k: u.k} AS m",
    "MATCH (u:U)-[:L]->(t:T) RETURN count(DISTINCT u.k) AS k, count(DISTINCT t) AS t, count(DISTINCT [u.g, t.name]) AS p, "
    "count(*) AS n, max(t.name) AS m",
    "MATCH (u:U)-[:L]->(t:T) RETURN u.g AS g, count(DISTINCT t.name) AS c ORDER BY g",
    "MATCH (u:U)-[:L]->(t:T) RETURN count(DISTINCT u.k + 1) AS c",
    "MATCH (u:U) OPTIONAL MATCH (u)-[:L]->(t:T) WHERE t.n > 3 RETURN DISTINCT u.g AS g, t",
    "MATCH (u:U) OPTIONAL MATCH (u)-[:L]->(t:T) WHERE t.n > 3 RETURN u._id AS u, t.name AS n",
    "MATCH (u:U) WHERE u.g = 1 RETURN u",
]


def mixed(i):
    """1 beside 1.0 and '1', lists, NaN, -0.0 beside 0.0, booleans and nothing."""
    return [1, 1.0, "1", [1, 2], [1, 2.0], float("nan"), None, True, -0.0, 0.0, "x"][i % 11]


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened"])
def test_distinct_over_many_scanned_nodes_equals_the_row_path(file_uri, monkeypatch, stage):
    # More users than one slice of a scan takes, so that rows are told apart
    # across slices; some users without edges, edges to missing tags.
    client = zorbel.Client(file_uri)
    users, tags = 9000, 40
    client.merge_nodes("U", [{"id": node_id(i), **({} if mixed(i) is None else {"k": mixed(i)}),
                              **({"g": i % 4} if i % 5 else {})} for i in range(users)])
    client.merge_nodes("T", [{"id": node_id(users + j), "name": f"t{j % 25}", "n": j % 7} for j in range(tags)])
    client.merge_edges("L", [{"src": node_id(i), "dst": node_id(users + (i * k) % (tags + 3))}
                             for i in range(users) if i % 11 for k in (1, 3, 7)])
    client.commit()
    client = settle(client, file_uri, stage)
    for query in DISTINCT_QUERIES:
        try:
            fast = client.cypher(query)
        except RuntimeError as e:
            with pytest.raises(RuntimeError) as slow:
                row_path(monkeypatch, client, query)
            assert str(e) == str(slow.value), query
            continue
        assert_same_result(fast, row_path(monkeypatch, client, query), query)


SPARSE_TARGET_QUERIES = [
    "MATCH (a:Auth) WHERE a.n < 70 OPTIONAL MATCH (a)-[:WROTE]->(d:Doc) RETURN a.n AS n, d.title AS t",
    "MATCH (a:Auth)-[:WROTE]->(d:Doc) RETURN a.n AS n, d.title AS t, d.size AS s",
    "MATCH (a:Auth)-[w:WROTE]->(d:Doc) WHERE a.n % 3 = 0 RETURN d.title AS t, w.at AS at, d._id AS id",
]


def write_docs(client):
    # A large label, a share of whose nodes the expansions reach: titles
    # missing, stored as Null, of several kinds, and a long text no query
    # reads.
    def title(i):
        return None if i % 13 == 0 else (i if i % 17 == 0 else f"doc {i} é")

    client.merge_nodes("Doc", [{"id": node_id(10000 + i), "body": "x" * (50 + i % 200), "size": i,
                                **({} if i % 11 == 0 else {"title": title(i)})} for i in range(12800)])
    client.merge_nodes("Auth", [{"id": node_id(i), "n": i} for i in range(100)])
    client.merge_edges("WROTE", [{"src": node_id(i), "dst": node_id(10000 + (i * 97 + k * 4099) % 13000), "at": k}
                                 for i in range(100) for k in range(i % 4)])


def change_docs(client):
    for i in range(0, 12800, 41):
        client.upsert_node("Doc", node_id(10000 + i), {"title": f"newer {i}", "size": -i})
    for i in range(0, 12800, 59):
        client.tombstone_node("Doc", node_id(10000 + i))


@pytest.mark.parametrize("stage", ["memtable", "flushed", "reopened", "memtable over file"])
def test_expansions_to_a_share_of_a_large_label_equal_the_row_path(file_uri, monkeypatch, stage):
    # A hundred or so destinations, about one in a hundred of their label's
    # nodes: their properties are read by column, the answers the row path's.
    client = staged(file_uri, stage, write_docs, change_docs)
    for query in SPARSE_TARGET_QUERIES + SPARSE_TARGET_QUERIES:
        assert_same_result(client.cypher(query), row_path(monkeypatch, client, query), query)
