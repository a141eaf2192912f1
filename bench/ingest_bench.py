"""Ingest benchmarks, zorbel beside kuzu in the same run.

nodes: 1,000,000 nodes with a str, an int and a float property and random
  uuid4 ids. zorbel stages them with merge_nodes in batches of 10,000 and
  commits after each batch on a file:// namespace; kuzu loads the same rows
  into a node table with COPY FROM a pandas DataFrame. The zorbel run also
  reports how one 10,000-row commit costs as the memtable grows (at 50k rows
  and at the end). `--ids sequential` repeats it with ascending ids, the
  order that hides the cost of random inserts.
graph: 100,000 nodes and 1,000,000 edges (random uuid4 ids, skewed
  out-degrees); zorbel merges them in 10,000-row batches, commits and
  flushes; kuzu COPYs both tables. `--graph-commit-rows N` commits zorbel's
  graph every N rows instead, fewer durable commits, as kuzu's one COPY per
  table makes. Either engine's input (row dicts,
  DataFrames) is built before its clock starts.

Each engine runs in its own child process so that its peak memory is its
own.
"""
import argparse
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import time
import uuid

ROWS = 1_000_000
BATCH = 10_000
GRAPH_NODES = 100_000
GRAPH_EDGES = 1_000_000
HERE = os.path.dirname(os.path.abspath(__file__))


def make_ids(n, order, seed=1):
    if order == "sequential":
        return [str(uuid.UUID(int=i + 1)) for i in range(n)]
    rng = random.Random(seed)
    return [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(n)]


def columns(n, order):
    ids = make_ids(n, order)
    return ids, [f"person-{i}" for i in range(n)], [i % 100 for i in range(n)], [i * 0.5 for i in range(n)]


def skewed_edges(ids, count, seed=2):
    """`count` (src, dst) pairs, distinct, sources drawn with a Zipf-like skew."""
    rng = random.Random(seed)
    n = len(ids)
    weights = [1.0 / (k + 1) ** 0.8 for k in range(n)]
    pairs = set()
    while len(pairs) < count:
        need = count - len(pairs)
        srcs = rng.choices(range(n), weights=weights, k=need)
        for s in srcs:
            pairs.add((s, rng.randrange(n)))
    return [(ids[s], ids[d]) for s, d in pairs]


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def zorbel_nodes(rows, root, order):
    import zorbel

    ids, names, ages, scores = columns(rows, order)
    client = zorbel.Client(f"file://{root}?ns=bench")
    elapsed = 0.0
    per_batch = []
    for start in range(0, rows, BATCH):
        end = min(start + BATCH, rows)
        batch = [{"id": ids[i], "name": names[i], "age": ages[i], "score": scores[i]}
                 for i in range(start, end)]
        t0 = time.perf_counter()
        client.merge_nodes("Person", batch)
        client.commit()
        dt = time.perf_counter() - t0
        elapsed += dt
        per_batch.append(dt)
    return {"seconds": elapsed, "per_batch": per_batch}


def kuzu_nodes(rows, root, order):
    import kuzu
    import pandas as pd

    ids, names, ages, scores = columns(rows, order)
    # Text columns as Python objects: kuzu's DataFrame scan does not read the
    # Arrow-backed string dtype of newer pandas.
    df = pd.DataFrame({"id": pd.Series(ids, dtype=object), "name": pd.Series(names, dtype=object),
                       "age": ages, "score": scores})
    del ids, names, ages, scores
    db = kuzu.Database(os.path.join(root, "kuzu.db"))
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(id STRING, name STRING, age INT64, score DOUBLE, "
                 "PRIMARY KEY (id))")
    t0 = time.perf_counter()
    conn.execute("COPY Person FROM df")
    elapsed = time.perf_counter() - t0
    count = conn.execute("MATCH (p:Person) RETURN count(*)").get_next()[0]
    assert count == rows, count
    return {"seconds": elapsed}


def zorbel_graph(nodes, edges, root, order, batch=BATCH):
    import zorbel

    ids = make_ids(nodes, order)
    pairs = skewed_edges(ids, edges)
    # The rows are built before the clock starts, as kuzu's DataFrames are.
    node_batches = [[{"id": ids[i], "age": i % 100} for i in range(start, min(start + batch, nodes))]
                    for start in range(0, nodes, batch)]
    edge_batches = [[{"src": s, "dst": d, "w": 1.0} for s, d in pairs[start:start + batch]]
                    for start in range(0, edges, batch)]
    del pairs
    client = zorbel.Client(f"file://{root}?ns=bench")
    t0 = time.perf_counter()
    for batch in node_batches:
        client.merge_nodes("Person", batch)
        client.commit()
    for batch in edge_batches:
        client.merge_edges("KNOWS", batch)
        client.commit()
    t1 = time.perf_counter()
    client.flush()
    t2 = time.perf_counter()
    return {"seconds": t2 - t0, "flush": t2 - t1}


def kuzu_graph(nodes, edges, root, order):
    import kuzu
    import pandas as pd

    ids = make_ids(nodes, order)
    pairs = skewed_edges(ids, edges)
    ndf = pd.DataFrame({"id": pd.Series(ids, dtype=object), "age": [i % 100 for i in range(nodes)]})
    edf = pd.DataFrame({"src": pd.Series([s for s, _ in pairs], dtype=object),
                        "dst": pd.Series([d for _, d in pairs], dtype=object),
                        "w": [1.0] * len(pairs)})
    del pairs
    db = kuzu.Database(os.path.join(root, "kuzu.db"))
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(id STRING, age INT64, PRIMARY KEY (id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, w DOUBLE)")
    t0 = time.perf_counter()
    conn.execute("COPY Person FROM ndf")
    conn.execute("COPY KNOWS FROM edf")
    elapsed = time.perf_counter() - t0
    count = conn.execute("MATCH ()-[k:KNOWS]->() RETURN count(*)").get_next()[0]
    assert count == edges, count
    return {"seconds": elapsed}


RUNNERS = {("nodes", "zorbel"): zorbel_nodes, ("nodes", "kuzu"): kuzu_nodes,
           ("graph", "zorbel"): zorbel_graph, ("graph", "kuzu"): kuzu_graph}


def child(workload, engine, args):
    with tempfile.TemporaryDirectory() as root:
        if workload == "nodes":
            result = RUNNERS[workload, engine](args.rows, root, args.ids)
        else:
            extra = {"batch": args.graph_commit_rows} if engine == "zorbel" else {}
            result = RUNNERS[workload, engine](args.nodes, args.edges, root, args.ids, **extra)
    result.update({"peak_mib": peak_rss_mib()})
    print(json.dumps(result))


def measure(workload, engine, args):
    cmd = [sys.executable, __file__, "--child", workload, engine, "--rows", str(args.rows),
           "--nodes", str(args.nodes), "--edges", str(args.edges), "--ids", args.ids,
           "--graph-commit-rows", str(args.graph_commit_rows)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def ensure_kuzu():
    try:
        import kuzu  # noqa: F401
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                        "-r", os.path.join(HERE, "requirements.txt")], check=True)


def mean(xs):
    return sum(xs) / len(xs) if xs else float("nan")


def median(xs):
    s = sorted(xs)
    return s[len(s) // 2] if s else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=ROWS)
    parser.add_argument("--nodes", type=int, default=GRAPH_NODES)
    parser.add_argument("--edges", type=int, default=GRAPH_EDGES)
    parser.add_argument("--ids", choices=["uuid4", "sequential"], default="uuid4")
    parser.add_argument("--graph-commit-rows", type=int, default=BATCH)
    parser.add_argument("--only", choices=["nodes", "graph"])
    parser.add_argument("--child", nargs=2, metavar=("WORKLOAD", "ENGINE"))
    args = parser.parse_args()
    if args.child:
        child(args.child[0], args.child[1], args)
        return
    ensure_kuzu()
    if args.only in (None, "nodes"):
        print(f"ingest {args.rows:,} nodes (str, int, float), {args.ids} ids; zorbel: merge_nodes + commit "
              f"per {BATCH:,} rows on file://; kuzu: COPY FROM a pandas DataFrame")
        ours = measure("nodes", "zorbel", args)
        theirs = measure("nodes", "kuzu", args)
        ours_rate = args.rows / ours["seconds"]
        theirs_rate = args.rows / theirs["seconds"]
        print(f"  zorbel: {ours['seconds']:.2f} s = {ours_rate:,.0f} rows/s, peak RSS {ours['peak_mib']:.0f} MiB")
        print(f"  kuzu:   {theirs['seconds']:.2f} s = {theirs_rate:,.0f} rows/s, peak RSS {theirs['peak_mib']:.0f} MiB")
        print(f"  ratio zorbel/kuzu: {ours_rate / theirs_rate:.2f}")
        batches = ours["per_batch"]
        # Median of the five commits around each size: one stall (a
        # collection in the interpreter, a busy disk) does not decide it;
        # the means are printed beside.
        at_50k = median(batches[5:10])
        at_end = median(batches[-5:])
        print(f"  one {BATCH:,}-row commit (median of 5): {at_50k * 1e3:.1f} ms with the memtable at "
              f"~{5 * BATCH:,} rows, {at_end * 1e3:.1f} ms at ~{args.rows:,} rows ({at_end / at_50k:.2f}x); "
              f"means {mean(batches[5:10]) * 1e3:.1f} and {mean(batches[-5:]) * 1e3:.1f} ms")
    if args.only in (None, "graph"):
        print(f"load {args.nodes:,} nodes + {args.edges:,} edges (skewed out-degree), {args.ids} ids; "
              f"zorbel: merge + commit per {args.graph_commit_rows:,} rows, then flush; kuzu: COPY both")
        ours = measure("graph", "zorbel", args)
        theirs = measure("graph", "kuzu", args)
        print(f"  zorbel: {ours['seconds']:.2f} s (flush {ours['flush']:.2f} s), peak RSS {ours['peak_mib']:.0f} MiB")
        print(f"  kuzu:   {theirs['seconds']:.2f} s, peak RSS {theirs['peak_mib']:.0f} MiB")
        print(f"  ratio zorbel/kuzu time: {ours['seconds'] / theirs['seconds']:.2f}")


if __name__ == "__main__":
    main()
