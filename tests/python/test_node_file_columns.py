"""Nodes whose properties nobody declared read back the same from the memtable,
from node files laid out in typed columns, and after reopening: mixed kinds,
stored Nulls, missing and rare properties, properties added or retyped
between flushes, through every read method."""
import pyarrow as pa

import zorbel

from conftest import node_id


def first_round():
    rows = []
    for k in range(60):
        p = {"id": node_id(k + 1), "name": f"n{k}", "score": k * 0.5, "ok": k % 2 == 0}
        if k % 7 == 0:
            p["age"] = None
        elif k % 7 == 1:
            p["age"] = f"{k}"
        elif k % 7 == 2:
            p["age"] = 1.5
        elif k % 7 != 3:
            p["age"] = k
        if k % 3 == 0:
            p["bio"] = None
        elif k % 3 == 1:
            p["bio"] = "text \"quoted\" " + "x" * k
        if k % 20 == 0:
            p["rare"] = k
        if k % 2 == 1:
            p["vec"] = [0.5, float(k)]
        if k % 5 == 0:
            p["raw"] = bytes([k, 1])
        rows.append(p)
    return rows


def second_round():
    rows = []
    for k in range(0, 60, 3):
        rows.append({"id": node_id(k + 1), "name": f"n{k}", "age": "retyped" if k % 2 else 2.5, "score": None,
                     "later": k})
    for k in range(60, 70):
        rows.append({"id": node_id(k + 1), "name": f"n{k}", "age": k, "later": "new"})
    return rows


QUERIES = [
    "MATCH (d:D) RETURN d.name AS n, d.age AS a, d.bio AS b, d.score AS s, d.ok AS ok ORDER BY n",
    "MATCH (d:D) WHERE d.bio IS NULL RETURN d.name AS n, keys(d) AS k ORDER BY n",
    "MATCH (d:D) WHERE d.age > 10 RETURN d.name AS n, d.age AS a ORDER BY n",
    "MATCH (d:D) WHERE d.age IN [1.5, 20, 'x'] OR d.rare IS NOT NULL RETURN d.name AS n ORDER BY n",
    "MATCH (d:D) WHERE d.bio CONTAINS 'quoted' RETURN count(*) AS c",
    "MATCH (d:D) RETURN d.later AS l, count(*) AS c ORDER BY l",
    "MATCH (d:D) RETURN d ORDER BY d.name",
    "MATCH (d:D) RETURN d.bio IS NULL AS b, d.ok IS NOT NULL AS o, d.rare IS NULL AS r, count(*) AS c ORDER BY b, o, r",
    "MATCH (d:D) WHERE d.ok = true OR d.bio IS NULL RETURN d.name AS n, d.ok AS ok ORDER BY n",
    "MATCH (d:D) WHERE d.later IS NOT NULL AND d.vec IS NULL RETURN count(*) AS c",
]

# Results taken as Arrow tables: booleans held packed by the scan, by the
# column path (a plain projection of a scan) and through a filter.
ARROW_QUERIES = [
    "MATCH (d:D) RETURN d.ok AS ok, d.name AS n",
    "MATCH (d:D) WHERE d.ok = false RETURN d.name AS n, d.ok AS ok, d.bio IS NULL AS b",
]


def arrow_of(c):
    """The Arrow scan as data, or its failure: a column of mixed kinds makes
    no Arrow array."""
    try:
        table = c.scan_label_arrow("D")
    except Exception as e:  # noqa: BLE001 - the failure is what is compared
        return type(e).__name__, str(e)
    return table.column_names, [str(t) for t in table.schema.types], table.to_pylist()


def observe(c):
    return {
        "lookup": [c.lookup_node("D", node_id(k + 1)) for k in range(72)],
        "scan": c.scan_label("D"),
        "arrow": arrow_of(c),
        "cypher": [c.cypher(q).rows() for q in QUERIES],
        "arrow cypher": [c.cypher(q).to_arrow().to_pylist() for q in ARROW_QUERIES],
    }


def test_reads_agree_on_memtable_files_and_reopen(tmp_path):
    uri = f"file://{tmp_path}/layered?ns=acme"
    layered = zorbel.Client(uri)
    reference = zorbel.Client(f"file://{tmp_path}/memtable?ns=acme")
    for c in (layered, reference):
        c.merge_nodes("D", first_round())
        c.commit()
    expected = observe(reference)
    assert expected["lookup"][0]["properties"]["age"] is None
    assert observe(layered) == expected
    layered.flush()
    assert observe(layered) == expected
    for c in (layered, reference):
        c.merge_nodes("D", second_round())
        c.tombstone_node("D", node_id(5))
        c.commit()
    expected = observe(reference)
    assert observe(layered) == expected
    layered.flush()
    assert observe(layered) == expected
    del layered
    assert observe(zorbel.Client(uri)) == expected


def test_arrow_scan_keeps_its_columns_and_types(tmp_path):
    uri = f"file://{tmp_path}?ns=acme"
    c = zorbel.Client(uri)
    c.merge_nodes("P", [{"id": node_id(1), "b": None, "a": 1, "z": "x"},
                        {"id": node_id(2), "b": None, "a": None, "z": None}])
    c.commit()
    before = c.scan_label_arrow("P")
    c.flush()
    for reader in (c, zorbel.Client(uri)):
        after = reader.scan_label_arrow("P")
        assert after.schema == before.schema
        assert after.column_names == ["id", "label", "lsn", "schema_version", "a", "b", "z"]
        assert after.schema.field("b").type == pa.null()
        assert after.to_pylist() == before.to_pylist()
