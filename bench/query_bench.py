"""Query benchmark: zorbel beside kuzu on the same graph, in one run.

The graph: 100,000 Person nodes with random uuid4 ids, about 1,000,000 KNOWS
edges with a `since` property (sources drawn with a skewed degree
distribution), and 1,000,000 Item nodes for the label scan. zorbel commits,
flushes and reopens its namespace before measuring; kuzu loads the same rows
with COPY FROM and reopens its database.

Measured (median of repeats):
- point lookup of a Person by id through a parameterised query;
- count of the 1-hop neighbourhood of one node;
- a 1,000,000-row query result turned into an Arrow table (zorbel's
  QueryResult.to_arrow, kuzu's get_as_arrow), with and without the query;
- every Item node as an Arrow table (zorbel's scan_label_arrow, kuzu's
  MATCH ... RETURN with get_as_arrow).
"""
import argparse
import os
import random
import statistics
import tempfile
import time
import uuid

from peers_common import ensure_peers


def make_graph(people, edges, items, seed):
    rng = random.Random(seed)
    ids = [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(people)]
    names = [f"person-{i}" for i in range(people)]
    ages = [rng.randrange(18, 90) for _ in range(people)]
    # Skewed out-degrees: the source of rank k is drawn with a probability
    # that falls like k^(-2/3) (the busiest node has about 2% of the edges),
    # destinations are uniform; duplicate pairs are dropped.
    pairs = set()
    while len(pairs) < edges:
        src = (int(people * rng.random() ** 3) * 7919) % people
        pairs.add((src, rng.randrange(people)))
    pairs = sorted(pairs)
    since = [1990 + (s * 31 + d) % 35 for s, d in pairs]
    item_ids = [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(items)]
    return ids, names, ages, pairs, since, item_ids


def timed(fn, repeat):
    times = []
    out = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), out


def load_zorbel(root, graph):
    import zorbel

    ids, names, ages, pairs, since, item_ids = graph
    uri = f"file://{root}/zorbel?ns=bench"
    c = zorbel.Client(uri)
    for start in range(0, len(ids), 50_000):
        c.merge_nodes("Person", [{"id": ids[i], "name": names[i], "age": ages[i]}
                                 for i in range(start, min(start + 50_000, len(ids)))])
        c.commit()
    for start in range(0, len(pairs), 100_000):
        c.merge_edges("KNOWS", [{"src": ids[s], "dst": ids[d], "since": since[k]}
                                for k, (s, d) in enumerate(pairs[start:start + 100_000], start)])
        c.commit()
    for start in range(0, len(item_ids), 100_000):
        c.merge_nodes("Item", [{"id": item_ids[i], "rank": i, "weight": i * 0.25, "tag": f"t{i % 97}"}
                               for i in range(start, min(start + 100_000, len(item_ids)))])
        c.commit()
    c.flush()
    del c
    return zorbel.Client(uri)


def load_kuzu(root, graph):
    import kuzu
    import pyarrow as pa

    ids, names, ages, pairs, since, item_ids = graph
    path = os.path.join(root, "kuzu")
    db = kuzu.Database(path)
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(id STRING, name STRING, age INT64, PRIMARY KEY (id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, since INT64)")
    conn.execute("CREATE NODE TABLE Item(id STRING, rank INT64, weight DOUBLE, tag STRING, PRIMARY KEY (id))")
    people = pa.table({"id": ids, "name": names, "age": ages})
    conn.execute("COPY Person FROM people")
    knows = pa.table({"from": [ids[s] for s, _ in pairs], "to": [ids[d] for _, d in pairs], "since": since})
    conn.execute("COPY KNOWS FROM knows")
    items = pa.table({"id": item_ids, "rank": list(range(len(item_ids))),
                          "weight": [i * 0.25 for i in range(len(item_ids))],
                          "tag": [f"t{i % 97}" for i in range(len(item_ids))]})
    conn.execute("COPY Item FROM items")
    del conn, db
    db = kuzu.Database(path)
    return db, kuzu.Connection(db)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--people", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--items", type=int, default=1_000_000)
    parser.add_argument("--lookups", type=int, default=2_000)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    ensure_peers()

    graph = make_graph(args.people, args.edges, args.items, args.seed)
    ids, _, _, pairs, _, _ = graph
    rng = random.Random(args.seed + 1)
    probe = [ids[rng.randrange(len(ids))] for _ in range(args.lookups)]
    degree = {}
    for s, _ in pairs:
        degree[s] = degree.get(s, 0) + 1
    hub = ids[max(degree, key=degree.get)]
    typical = [ids[s] for s in rng.sample(sorted(degree), 200)]

    with tempfile.TemporaryDirectory() as root:
        t0 = time.perf_counter()
        z = load_zorbel(root, graph)
        z_load = time.perf_counter() - t0
        t0 = time.perf_counter()
        kdb, k = load_kuzu(root, graph)
        k_load = time.perf_counter() - t0
        rows = []

        # Point lookups.
        zq = "MATCH (p:Person {_id: $id}) RETURN p.name AS name"
        kq = "MATCH (p:Person) WHERE p.id = $id RETURN p.name"
        z.cypher(zq, {"id": probe[0]})
        k.execute(kq, {"id": probe[0]}).get_all()
        zt, _ = timed(lambda: [z.cypher(zq, {"id": i}).first() for i in probe], 3)
        kt, _ = timed(lambda: [k.execute(kq, {"id": i}).get_all() for i in probe], 3)
        rows.append(("point lookup by id (per query)", zt / len(probe), kt / len(probe)))

        # 1-hop counts.
        zq = "MATCH (a:Person {_id: $id})-[:KNOWS]->(b:Person) RETURN count(b) AS c"
        kq = "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.id = $id RETURN count(b)"
        zc = z.cypher(zq, {"id": hub}).first()["c"]
        kc = k.execute(kq, {"id": hub}).get_all()[0][0]
        assert zc == kc == degree[max(degree, key=degree.get)], (zc, kc)
        zt, _ = timed(lambda: z.cypher(zq, {"id": hub}).first(), 20)
        kt, _ = timed(lambda: k.execute(kq, {"id": hub}).get_all(), 20)
        rows.append((f"1-hop count, hub node ({zc} edges)", zt, kt))
        zt, _ = timed(lambda: [z.cypher(zq, {"id": i}).first() for i in typical], 3)
        kt, _ = timed(lambda: [k.execute(kq, {"id": i}).get_all() for i in typical], 3)
        rows.append(("1-hop count, typical node (per query)", zt / len(typical), kt / len(typical)))

        # A 1,000,000-row result as Arrow.
        zq = "MATCH (i:Item) RETURN i.rank AS rank, i.weight AS weight, i.tag AS tag"
        kq = "MATCH (i:Item) RETURN i.rank AS rank, i.weight AS weight, i.tag AS tag"
        zt_query, result = timed(lambda: z.cypher(zq), 3)
        zt_arrow, table = timed(lambda: result.to_arrow(), 3)
        kt_query, kres = timed(lambda: k.execute(kq), 3)
        kt_total, ktable = timed(lambda: k.execute(kq).get_as_arrow(args.items), 3)
        assert table.num_rows == ktable.num_rows == args.items
        rows.append(("1M-row result: query", zt_query, kt_query))
        rows.append(("1M-row result: to_arrow / get_as_arrow", zt_arrow, kt_total - kt_query))
        rows.append(("1M-row result: query + arrow", zt_query + zt_arrow, kt_total))

        # Every node of a label as Arrow.
        zt, ztable = timed(lambda: z.scan_label_arrow("Item"), 3)
        kt, ktable = timed(lambda: k.execute("MATCH (i:Item) RETURN i.id, i.rank, i.weight, i.tag")
                           .get_as_arrow(args.items), 3)
        assert ztable.num_rows == ktable.num_rows == args.items
        rows.append(("scan_label_arrow of 1M nodes", zt, kt))

    print(f"graph: {args.people:,} Person, {len(pairs):,} KNOWS, {args.items:,} Item; "
          f"load zorbel {z_load:.1f}s, kuzu {k_load:.1f}s")
    print(f"{'measure':<44}{'zorbel':>12}{'kuzu':>12}{'kuzu/zorbel':>13}")
    for name, zt, kt in rows:
        print(f"{name:<44}{zt * 1e3:>10.3f}ms{kt * 1e3:>10.3f}ms{kt / zt:>12.2f}x")


if __name__ == "__main__":
    main()
