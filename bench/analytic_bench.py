"""Analytic query benchmark: zorbel beside LadybugDB and kuzu, in one run.

The graph (at --scale 1): 100,000 Person nodes with random uuid4 ids and
three properties (name, age, score), 1,000,000 distinct KNOWS edges with a
float property `w`, sources drawn with a skewed degree distribution (the
busiest node holds about 2% of the edges), destinations uniform. --scale 10
makes it 1,000,000 nodes and 10,000,000 edges. zorbel merges, commits,
flushes and reopens its namespace; the peers COPY the same rows from Arrow
tables and reopen their databases.

Every workload of every engine runs in a child process of its own that opens
the stored graph, so one engine's caches or a runaway query do not touch
the next. A workload runs once; when that took under two seconds it counts
as a warm-up and three timed runs follow, else two more runs follow; the
figure is the median. A run over --limit seconds stops the repeats, a child
over --timeout seconds is killed and reported as such. Per-query workloads
report the time of one query (a loop over sampled nodes), warm, and on a
line of their own the first pass over the sample in the fresh process, which
meets every node for the first time after opening. Each workload
returns a small answer (a count, a row count) that the table compares
across engines.

The DELETE workload deletes edges (other ones in each run) and the SET
workload changes ages, so they run last. The memtable workload is
zorbel's own (an in-direction count over edges not yet flushed, beside the
out-direction one).
"""
import json
import os
import statistics
import tempfile
import time
import uuid

from peers_common import (Zorbel, agreement, child_part, copy_into_peer, edge_pairs, ensure_peers, failure,
                          graph_folder, load_engines, open_handle, parse_arguments, plain, read_table, run_child,
                          seconds, uuids, write_tables, zorbel_ratio, zorbel_uri)

SAMPLES = 200
PAIRS = 3_000
IDS = 20_000

# name, description, zorbel query, peer query, kind, zorbel environment.
# kind: "scalar" (first value of the first row), "arrow" (row count of the
# Arrow table), "rows" (the rows), "per-source" (run for each sampled source
# id, answer the total of the first values or the row count), "write".
P = "MATCH (p:Person)"
E = "MATCH (a:Person)-[k:KNOWS]->(b:Person)"
TWO_HOP = "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)"
WORKLOADS = [
    ("group_top5", "RETURN p.age, count(*) grouped, top 5",
     f"{P} RETURN p.age AS age, count(*) AS c ORDER BY c DESC, age LIMIT 5", None, "rows", {}),
    ("filter_arrow", "WHERE p.age > 50 RETURN p.name, p.age to Arrow",
     f"{P} WHERE p.age > 50 RETURN p.name AS name, p.age AS age", None, "arrow", {}),
    ("order_top10", "ORDER BY p.age DESC LIMIT 10",
     f"{P} RETURN p.age AS age, p.name AS name ORDER BY age DESC LIMIT 10", None, "first-column", {}),
    ("point", "one node by _id, RETURN p.name (per query)",
     "MATCH (p:Person {_id: $id}) RETURN p.name AS name", "MATCH (p:Person) WHERE p.id = $id RETURN p.name AS name",
     "per-source-rows", {}),
    ("edges_arrow", "every edge with both ids and w, to Arrow",
     f"{E} RETURN a._id AS src, b._id AS dst, k.w AS w", f"{E} RETURN a.id AS src, b.id AS dst, k.w AS w",
     "arrow", {}),
    ("neighbours", "one node's neighbours with b.name, k.w (per query)",
     "MATCH (a:Person {_id: $id})-[k:KNOWS]->(b:Person) RETURN b.name AS name, k.w AS w",
     "MATCH (a:Person)-[k:KNOWS]->(b:Person) WHERE a.id = $id RETURN b.name AS name, k.w AS w",
     "per-source-rows", {}),
    ("two_hop", "2-hop path count",
     f"{TWO_HOP} RETURN count(*) AS c", None, "scalar", {}),
    ("triangle", "labelled triangle count",
     f"{TWO_HOP}, (a)-[:KNOWS]->(c) RETURN count(*) AS c", None, "scalar", {}),
    ("triangle_wcoj", "the same, ZORBEL_FACTORIZE=1 ZORBEL_WCOJ=1",
     f"{TWO_HOP}, (a)-[:KNOWS]->(c) RETURN count(*) AS c", None, "scalar",
     {"ZORBEL_FACTORIZE": "1", "ZORBEL_WCOJ": "1"}),
    ("hop_count", "one node's 1-hop count (per query)",
     "MATCH (a:Person {_id: $id})-[:KNOWS]->(b:Person) RETURN count(b) AS c",
     "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.id = $id RETURN count(b) AS c", "per-source", {}),
    ("hop_count_factorize", "the same, ZORBEL_FACTORIZE=1 (per query)",
     "MATCH (a:Person {_id: $id})-[:KNOWS]->(b:Person) RETURN count(b) AS c",
     "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.id = $id RETURN count(b) AS c", "per-source",
     {"ZORBEL_FACTORIZE": "1"}),
    ("group_two_keys", "grouping on two computed keys with sum",
     f"{P} RETURN p.age % 10 AS d, p.score > 50.0 AS hi, count(*) AS c, sum(p.age) AS s ORDER BY d, hi",
     None, "rows", {}),
    ("value_join", "edges whose ends share an age (join on values)",
     f"{E} WHERE a.age = b.age RETURN count(*) AS c", None, "scalar", {}),
    ("optional_match", "OPTIONAL MATCH over every node, count",
     f"{P} OPTIONAL MATCH (p)-[:KNOWS]->(q:Person) WHERE q.age > 90 RETURN count(q) AS c", None, "scalar", {}),
    ("var_length", "one node's *1..2 reach count (per query)",
     "MATCH (a:Person {_id: $id})-[:KNOWS*1..2]->(b:Person) RETURN count(*) AS c",
     "MATCH (a:Person)-[:KNOWS*1..2]->(b:Person) WHERE a.id = $id RETURN count(*) AS c", "per-source", {}),
    ("mutual", "mutual follows (a)-[:KNOWS]->(b)-[:KNOWS]->(a), count",
     "MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(a) RETURN count(*) AS c", None, "scalar", {}),
    ("pairs_count", "UNWIND 3,000 (src, dst) pairs, MATCH the edge by both ids, count",
     "UNWIND $pairs AS p MATCH (a:Person {_id: p.a})-[k:KNOWS]->(b:Person {_id: p.b}) RETURN count(*) AS c",
     "UNWIND $pairs AS p MATCH (a:Person)-[k:KNOWS]->(b:Person) WHERE a.id = p.a AND b.id = p.b "
     "RETURN count(*) AS c", "pairs", {}),
    ("ids_in", "MATCH (n) WHERE n._id IN $ids (20,000 ids), count",
     "MATCH (n) WHERE n._id IN $ids RETURN count(*) AS c",
     "MATCH (n:Person) WHERE n.id IN $ids RETURN count(*) AS c", "ids", {}),
    ("ids_in_label", "MATCH (n:Person) WHERE n._id IN $ids (20,000 ids), sum of ages",
     "MATCH (n:Person) WHERE n._id IN $ids RETURN sum(n.age) AS s",
     "MATCH (n:Person) WHERE n.id IN $ids RETURN sum(n.age) AS s", "ids", {}),
    ("three_hop_filter", "3-hop count WHERE d.age > a.age",
     f"{TWO_HOP}-[:KNOWS]->(d:Person) WHERE d.age > a.age RETURN count(*) AS c", None, "scalar", {}),
    ("memtable_in", "memtable: (a:A)<-[:T]-(b) count, 50,000 edges",
     "MATCH (a:A)<-[:T]-(b) RETURN count(*) AS c", None, "memtable", {}),
    ("memtable_out", "memtable: (b:B)-[:T]->(a) count, 50,000 edges",
     "MATCH (b:B)-[:T]->(a) RETURN count(*) AS c", None, "memtable", {}),
    ("pairs_delete", "UNWIND 3,000 (src, dst) pairs, MATCH the edge by both ids, DELETE",
     "UNWIND $pairs AS p MATCH (a:Person {_id: p.a})-[k:KNOWS]->(b:Person {_id: p.b}) DELETE k",
     "UNWIND $pairs AS p MATCH (a:Person)-[k:KNOWS]->(b:Person) WHERE a.id = p.a AND b.id = p.b DELETE k",
     "delete-pairs", {}),
    ("set_age", "MATCH (p:Person) SET p.age = p.age + 1",
     f"{P} SET p.age = p.age + 1", None, "write", {}),
]


# ---------------------------------------------------------------- the graph

def make_graph(root, nodes, edges, seed):
    """Writes nodes.arrow (id, name, age, score) and edges.arrow (src, dst, w) under root."""
    import numpy as np
    import pyarrow as pa

    rng = np.random.default_rng(seed)
    ids = uuids(rng, nodes)
    ages = rng.integers(0, 100, size=nodes)
    scores = rng.random(nodes) * 100.0
    names = [f"person-{i}" for i in range(nodes)]
    src, dst = edge_pairs(rng, nodes, nodes, edges)
    w = rng.random(edges)
    id_arr = pa.array(ids, pa.string())
    node_table = pa.table({"id": id_arr, "name": pa.array(names), "age": pa.array(ages, pa.int64()),
                           "score": pa.array(scores, pa.float64())})
    edge_table = pa.table({"src": id_arr.take(pa.array(src)), "dst": id_arr.take(pa.array(dst)),
                           "w": pa.array(w, pa.float64())})
    write_tables(root, {"nodes": node_table, "edges": edge_table})
    # Sampled sources for the per-query workloads: nodes with at least one
    # out-edge, the busiest one first.
    counts = np.bincount(src, minlength=nodes)
    having = np.flatnonzero(counts)
    picks = rng.choice(having, size=min(SAMPLES, having.size), replace=False)
    sample = [ids[int(np.argmax(counts))]] + [ids[int(i)] for i in picks[:SAMPLES - 1]]
    with open(os.path.join(root, "sample.json"), "w") as f:
        json.dump(sample, f)


def make_params(root, seed):
    """Writes params.json: four disjoint lists of 3,000 stored (a, b) edge pairs, and 20,000 ids (stored
    ones, some twice, and some no node has)."""
    import numpy as np

    rng = np.random.default_rng(seed + 1)
    nodes, edges = read_table(root, "nodes"), read_table(root, "edges")
    picks = rng.choice(edges.num_rows, size=4 * PAIRS, replace=False)
    src, dst = edges.column("src").take(picks).to_pylist(), edges.column("dst").take(picks).to_pylist()
    pairs = [[{"a": a, "b": b} for a, b in zip(src[k::4], dst[k::4])] for k in range(4)]
    ids = nodes.column("id").take(rng.choice(nodes.num_rows, size=IDS - 1000, replace=False)).to_pylist()
    ids += ids[:500] + [str(uuid.UUID(int=int(v), version=4)) for v in rng.integers(0, 2**62, size=500)]
    with open(os.path.join(root, "params.json"), "w") as f:
        json.dump({"pairs": pairs, "ids": [ids[i] for i in rng.permutation(len(ids))]}, f)


def merge_and_flush(client, nodes, edges, step=100_000):
    """Merges Person nodes, then KNOWS edges, from Arrow tables, committing every step rows, and flushes."""
    for start in range(0, nodes.num_rows, step):
        client.merge_nodes("Person", nodes.slice(start, step).to_pylist())
        client.commit()
    for start in range(0, edges.num_rows, step):
        client.merge_edges("KNOWS", edges.slice(start, step).to_pylist())
        client.commit()
    client.flush()


def load_zorbel(root):
    import zorbel

    merge_and_flush(zorbel.Client(zorbel_uri(root)), read_table(root, "nodes"), read_table(root, "edges"))


def load(engine, root):
    if engine == "zorbel":
        load_zorbel(root)
        return
    copy_into_peer(engine, root, ["CREATE NODE TABLE Person(id STRING, name STRING, age INT64, score DOUBLE, "
                                  "PRIMARY KEY (id))", "CREATE REL TABLE KNOWS(FROM Person TO Person, w DOUBLE)"],
                   {"Person": read_table(root, "nodes"), "KNOWS": read_table(root, "edges")})


# ------------------------------------------------------------ one workload

def memtable_client(root):
    """A namespace with 50,000 T edges from B nodes to 1,000 A nodes, committed, not flushed."""
    import random

    import zorbel

    rng = random.Random(5)
    client = zorbel.Client(f"file://{root}/memtable?ns=bench")
    a_ids = [str(uuid.UUID(int=i + 1)) for i in range(1_000)]
    b_ids = [str(uuid.UUID(int=i + 1_001)) for i in range(10_000)]
    client.merge_nodes("A", [{"id": i} for i in a_ids])
    client.merge_nodes("B", [{"id": i} for i in b_ids])
    pairs = set()
    while len(pairs) < 50_000:
        pairs.add((rng.choice(b_ids), rng.choice(a_ids)))
    client.merge_edges("T", [{"src": s, "dst": d} for s, d in sorted(pairs)])
    client.commit()
    return client


def workload_once(engine, handle, spec, sample, params=None, run=0):
    _, _, zq, pq, kind, _ = spec
    query = zq if engine == "zorbel" else (pq or zq)
    if kind == "pairs":
        return handle.run(query, "scalar", {"pairs": params["pairs"][0]})
    if kind == "ids":
        return handle.run(query, "scalar", {"ids": params["ids"]})
    if kind == "delete-pairs":
        # Each run deletes edges no run before it deleted.
        handle.run(query, "count", {"pairs": params["pairs"][run % len(params["pairs"])]})
        return None
    if kind.startswith("per-source"):
        inner = "count" if kind == "per-source-rows" else "scalar"
        return sum(handle.run(query, inner, {"id": s}) for s in sample)
    if kind == "memtable":
        return handle.run(query, "scalar")
    if kind == "write":
        handle.run(query, "count")
        return None
    return handle.run(query, kind)


def child(engine, name, root, limit):
    spec = next(w for w in WORKLOADS if w[0] == name)
    os.environ.update(spec[5] if engine == "zorbel" else {})
    with open(os.path.join(root, "sample.json")) as f:
        sample = json.load(f)
    if spec[4] == "memtable":
        if engine != "zorbel":
            print(json.dumps({"skip": "zorbel only"}))
            return
        handle = Zorbel(memtable_client(tempfile.mkdtemp(dir=root)))
    else:
        handle = open_handle(engine, root)
    params = None
    if spec[4] in ("pairs", "ids", "delete-pairs"):
        with open(os.path.join(root, "params.json")) as f:
            params = json.load(f)
    per_query = len(sample) if spec[4].startswith("per-source") else 1
    times, answer, warmed, first = [], None, False, None
    while True:
        t0 = time.perf_counter()
        answer = workload_once(engine, handle, spec, sample, params, len(times) + warmed)
        times.append((time.perf_counter() - t0) / per_query)
        first = times[-1] if first is None else first
        print(json.dumps({"run": times[-1]}), flush=True)
        elapsed = times[-1] * per_query
        if elapsed > limit:
            break
        if not warmed and elapsed < 2.0:
            times = []  # a warm-up
        warmed = True
        if len(times) >= 3:
            break
    print(json.dumps({"median": statistics.median(times), "runs": len(times), "first": first,
                      "answer": plain(answer)}), flush=True)


def measure(engine, name, root, args):
    return run_child(__file__, ["--child", engine, name, "--root", root, "--limit", str(args.limit)], args.timeout,
                     keys=("median", "skip"))


def fmt(result, key="median"):
    if "error" in result:
        return failure(result)
    if "skip" in result:
        return "-"
    return seconds(result[key], 2)


def main():
    args = parse_arguments(__doc__, 7, 120.0, "comma-separated workload names",
                           "keep the graph and the loaded databases in this folder and reuse what it holds "
                           "(the DELETE and SET workloads change it)")
    if child_part(args, child, load):
        return
    ensure_peers()
    engines = [e for e in args.engines.split(",") if e]
    names = args.only.split(",") if args.only else [w[0] for w in WORKLOADS]
    nodes, edges = 100_000 * args.scale, 1_000_000 * args.scale
    with graph_folder(args.dir, "sample.json", lambda root: make_graph(root, nodes, edges, args.seed)) as root:
        if not os.path.exists(os.path.join(root, "params.json")):
            make_params(root, args.seed)
        print(f"graph: {nodes:,} Person, {edges:,} KNOWS (skewed, uuid4 ids)", flush=True)
        load_engines(__file__, root, engines)
        results = {}
        header = f"{'workload':<52}" + "".join(f"{e:>12}" for e in engines) + f"{'zorbel/best':>13}  answers"
        print(header)
        for spec in WORKLOADS:
            if spec[0] not in names:
                continue
            row = {e: measure(e, spec[0], root, args) for e in engines}
            results[spec[0]] = row
            ratio = zorbel_ratio(row, engines, "median")
            same = "" if spec[4] in ("write", "delete-pairs") else agreement(row, engines, "median")
            print(f"{spec[1]:<52}" + "".join(f"{fmt(row[e]):>12}" for e in engines) + f"{ratio:>13}  {same}",
                  flush=True)
            if spec[4].startswith("per-source"):
                ratio = zorbel_ratio(row, engines, "first")
                print(f"{'  first pass after opening':<52}" + "".join(f"{fmt(row[e], 'first'):>12}" for e in engines)
                      + f"{ratio:>13}", flush=True)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"scale": args.scale, "results": results}, f, indent=1)


if __name__ == "__main__":
    main()
