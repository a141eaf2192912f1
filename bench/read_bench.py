"""Read benchmark, zorbel beside kuzu in the same run.

Loads nodes (random uuid4 ids, a str, an int and a float property) and edges
(skewed out-degrees), flushes (zorbel) and reopens the database, then times:
  - cold lookups by id: distinct ids, each for the first time after reopen;
  - warm lookups: the same ids again;
  - missing ids: random ids that were never written;
  - out_edges of random sources;
  - batch lookups: 1,000 ids per call (zorbel: lookup_node in a loop; kuzu:
    one query with `id IN $ids`).
Latencies are per call; p50 and p99 over the samples. Each engine runs in its
own child process.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ingest_bench import BATCH, ensure_kuzu, make_ids, skewed_edges  # noqa: E402

NODES = 1_000_000
EDGES = 1_000_000
SAMPLES = 2_000
BATCH_LOOKUP = 1_000


def pct(samples, q):
    s = sorted(samples)
    return s[min(len(s) - 1, int(q * len(s)))]


def timed(fn, args_list):
    out = []
    for a in args_list:
        t0 = time.perf_counter()
        fn(a)
        out.append(time.perf_counter() - t0)
    return out


def picks(ids, pairs, samples):
    rng = random.Random(7)
    cold = rng.sample(ids, samples)
    missing = [str(__import__("uuid").UUID(int=rng.getrandbits(128), version=4)) for _ in range(samples)]
    sources = [s for s, _ in rng.sample(pairs, samples)]
    batches = [rng.sample(ids, BATCH_LOOKUP) for _ in range(20)]
    return cold, missing, sources, batches


def run_zorbel(args, root):
    import zorbel

    ids = make_ids(args.nodes, "uuid4")
    pairs = skewed_edges(ids, args.edges)
    uri = f"file://{root}?ns=bench"
    client = zorbel.Client(uri)
    for start in range(0, args.nodes, BATCH):
        client.merge_nodes("Person", [{"id": ids[i], "name": f"person-{i}", "age": i % 100, "score": i * 0.5}
                                      for i in range(start, min(start + BATCH, args.nodes))])
        client.commit()
    for start in range(0, args.edges, BATCH):
        client.merge_edges("KNOWS", [{"src": s, "dst": d, "w": 1.0} for s, d in pairs[start:start + BATCH]])
        client.commit()
    client.flush()
    del client
    cold, missing, sources, batches = picks(ids, pairs, args.samples)
    cache = args.cache_mib * 1048576 if args.cache_mib else None
    client = zorbel.Client(uri, cache)
    first = timed(lambda i: client.lookup_node("Person", i), cold[:1])
    res = {"first": first[0]}
    res["cold"] = timed(lambda i: client.lookup_node("Person", i), cold[1:])
    assert client.lookup_node("Person", cold[5])["properties"]["name"].startswith("person-")
    res["warm"] = timed(lambda i: client.lookup_node("Person", i), cold[1:])
    res["missing"] = timed(lambda i: client.lookup_node("Person", i), missing)
    res["out_edges"] = timed(lambda s: client.out_edges("KNOWS", s), sources)
    client2 = zorbel.Client(uri, cache)
    res["batch"] = timed(lambda b: [client2.lookup_node("Person", i) for i in b], batches)
    return res


def run_kuzu(args, root):
    import kuzu
    import pandas as pd

    ids = make_ids(args.nodes, "uuid4")
    pairs = skewed_edges(ids, args.edges)
    ndf = pd.DataFrame({"id": pd.Series(ids, dtype=object),
                        "name": pd.Series([f"person-{i}" for i in range(args.nodes)], dtype=object),
                        "age": [i % 100 for i in range(args.nodes)],
                        "score": [i * 0.5 for i in range(args.nodes)]})
    edf = pd.DataFrame({"src": pd.Series([s for s, _ in pairs], dtype=object),
                        "dst": pd.Series([d for _, d in pairs], dtype=object), "w": [1.0] * len(pairs)})
    path = os.path.join(root, "kuzu.db")
    db = kuzu.Database(path)
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(id STRING, name STRING, age INT64, score DOUBLE, PRIMARY KEY (id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, w DOUBLE)")
    conn.execute("COPY Person FROM ndf")
    conn.execute("COPY KNOWS FROM edf")
    del conn, db, ndf, edf
    cold, missing, sources, batches = picks(ids, pairs, args.samples)
    db = kuzu.Database(path)
    conn = kuzu.Connection(db)
    one = conn.prepare("MATCH (p:Person) WHERE p.id = $id RETURN p.id, p.name, p.age, p.score")
    out = conn.prepare("MATCH (a:Person)-[k:KNOWS]->(b:Person) WHERE a.id = $id RETURN b.id, k.w")
    many = conn.prepare("MATCH (p:Person) WHERE p.id IN $ids RETURN p.id, p.name, p.age, p.score")

    def lookup(i):
        return conn.execute(one, {"id": i}).get_all()

    first = timed(lookup, cold[:1])
    res = {"first": first[0]}
    res["cold"] = timed(lookup, cold[1:])
    res["warm"] = timed(lookup, cold[1:])
    res["missing"] = timed(lookup, missing)
    res["out_edges"] = timed(lambda s: conn.execute(out, {"id": s}).get_all(), sources)
    res["batch"] = timed(lambda b: conn.execute(many, {"ids": b}).get_all(), batches)
    return res


def child(engine, args):
    with tempfile.TemporaryDirectory() as root:
        res = (run_zorbel if engine == "zorbel" else run_kuzu)(args, root)
    print(json.dumps(res))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=NODES)
    parser.add_argument("--edges", type=int, default=EDGES)
    parser.add_argument("--samples", type=int, default=SAMPLES)
    parser.add_argument("--cache-mib", type=int, default=0, help="zorbel's sorted-file cache (default: the Client's)")
    parser.add_argument("--child", choices=["zorbel", "kuzu"])
    parser.add_argument("--only", choices=["zorbel", "kuzu"])
    args = parser.parse_args()
    if args.child:
        child(args.child, args)
        return
    ensure_kuzu()
    engines = [args.only] if args.only else ["zorbel", "kuzu"]
    results = {}
    for engine in engines:
        cmd = [sys.executable, __file__, "--child", engine, "--nodes", str(args.nodes), "--edges",
               str(args.edges), "--samples", str(args.samples), "--cache-mib", str(args.cache_mib)]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True)
        results[engine] = json.loads(out.stdout.strip().splitlines()[-1])
    print(f"reads after reopen: {args.nodes:,} nodes, {args.edges:,} edges, uuid4 ids, "
          f"{args.samples:,} samples; per call p50 / p99 (batch: {BATCH_LOOKUP:,} ids per call); zorbel cache "
          f"{str(args.cache_mib) + ' MiB' if args.cache_mib else 'default'}")
    print(f"  {'operation':<14}" + "".join(f"{e:>26}" for e in engines))
    print(f"  {'first lookup':<14}" + "".join(f"{results[e]['first'] * 1e6:>23.0f} us" for e in engines))
    for op in ["cold", "warm", "missing", "out_edges", "batch"]:
        cells = []
        for e in engines:
            s = results[e][op]
            cells.append(f"{pct(s, 0.5) * 1e6:>10.0f} / {pct(s, 0.99) * 1e6:>9.0f} us")
        print(f"  {op:<14}" + "".join(f"{c:>26}" for c in cells))


if __name__ == "__main__":
    main()
