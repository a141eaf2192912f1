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
import argparse
import decimal
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ENGINES = ("zorbel", "ladybug", "kuzu")
PEERS = ("ladybug", "kuzu")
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


def ensure_peers():
    try:
        import kuzu  # noqa: F401
        import ladybug  # noqa: F401
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                        "-r", os.path.join(HERE, "requirements.txt")], check=True)


# ---------------------------------------------------------------- the graph

def skewed_pairs(rng, nodes, edges):
    """`edges` distinct (src, dst) index pairs: skewed sources, rank k = floor(n * u^3)
    spread over the ids by a multiplier prime to n; uniform destinations."""
    import numpy as np

    keys = np.empty(0, dtype=np.int64)
    while keys.size < edges:
        need = int((edges - keys.size) * 1.2) + 1000
        src = (np.floor(nodes * rng.random(need) ** 3).astype(np.int64) * 7919) % nodes
        dst = rng.integers(0, nodes, size=need)
        keys = np.unique(np.concatenate([keys, src * nodes + dst]))
    keys = rng.permutation(keys)[:edges]
    src, dst = keys // nodes, keys % nodes
    return src, dst


def write_tables(root, node_table, edge_table):
    """nodes.arrow and edges.arrow under root."""
    import pyarrow as pa

    for name, table in (("nodes", node_table), ("edges", edge_table)):
        with pa.OSFile(os.path.join(root, f"{name}.arrow"), "wb") as sink:
            with pa.ipc.new_file(sink, table.schema) as writer:
                writer.write_table(table)


def make_graph(root, nodes, edges, seed):
    """Writes nodes.arrow (id, name, age, score) and edges.arrow (src, dst, w) under root."""
    import numpy as np
    import pyarrow as pa

    rng = np.random.default_rng(seed)
    raw = rng.integers(0, 2**63, size=(nodes, 2), dtype=np.uint64)
    ids = [str(uuid.UUID(int=(int(hi) << 64) | int(lo), version=4)) for hi, lo in raw]
    ages = rng.integers(0, 100, size=nodes)
    scores = rng.random(nodes) * 100.0
    names = [f"person-{i}" for i in range(nodes)]
    src, dst = skewed_pairs(rng, nodes, edges)
    w = rng.random(edges)
    id_arr = pa.array(ids, pa.string())
    node_table = pa.table({"id": id_arr, "name": pa.array(names), "age": pa.array(ages, pa.int64()),
                           "score": pa.array(scores, pa.float64())})
    edge_table = pa.table({"src": id_arr.take(pa.array(src)), "dst": id_arr.take(pa.array(dst)),
                           "w": pa.array(w, pa.float64())})
    write_tables(root, node_table, edge_table)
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


def read_table(root, name):
    import pyarrow as pa

    with pa.memory_map(os.path.join(root, f"{name}.arrow")) as source:
        return pa.ipc.open_file(source).read_all()


def zorbel_uri(root):
    return f"file://{root}/zorbel?ns=bench"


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


def load_peer(engine, root):
    mod = __import__(engine)
    nodes, edges = read_table(root, "nodes"), read_table(root, "edges")  # noqa: F841 (COPY reads them)
    db = mod.Database(os.path.join(root, engine))
    conn = mod.Connection(db)
    conn.execute("CREATE NODE TABLE Person(id STRING, name STRING, age INT64, score DOUBLE, PRIMARY KEY (id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, w DOUBLE)")
    conn.execute("COPY Person FROM nodes")
    conn.execute("COPY KNOWS FROM edges")


def stored_mib(path):
    """What an engine stores under path, in MiB; zorbel's sorted files (without its log) in parentheses."""
    if os.path.isfile(path):
        return f"{os.path.getsize(path) / 1048576:.0f} MiB"
    total = sst = 0
    for d, _, files in os.walk(path):
        size = sum(os.path.getsize(os.path.join(d, f)) for f in files)
        total += size
        sst += size if f"{os.sep}sst" in d else 0
    return f"{total / 1048576:.0f} MiB" + (f" ({sst / 1048576:.0f} MiB sorted files)" if sst else "")


def load_engines(script, root, engines):
    """Loads the graph under root into each engine without a database there yet, by `script --load` in a
    child process."""
    for engine in engines:
        if os.path.exists(os.path.join(root, engine)):
            continue
        t0 = time.perf_counter()
        subprocess.run([sys.executable, script, "--load", engine, "--root", root], check=True)
        print(f"  {engine} loaded in {time.perf_counter() - t0:.1f} s, "
              f"{stored_mib(os.path.join(root, engine))} stored", flush=True)


# ------------------------------------------------------------ one workload

class Zorbel:
    def __init__(self, client):
        self.client = client

    def run(self, query, kind, params=None):
        result = self.client.cypher(query, params)
        if kind == "arrow":
            return result.to_arrow().num_rows
        rows = result.rows()
        if kind == "scalar":
            return next(iter(rows[0].values()))
        if kind == "first-column":
            return [next(iter(r.values())) for r in rows]
        if kind == "rows":
            return [list(r.values()) for r in rows]
        return len(rows)


class Peer:
    def __init__(self, engine, root):
        mod = __import__(engine)
        self.db = mod.Database(os.path.join(root, engine))
        self.conn = mod.Connection(self.db)

    def run(self, query, kind, params=None):
        result = self.conn.execute(query, params or {})
        if kind == "arrow":
            return result.get_as_arrow(1_000_000).num_rows
        rows = result.get_all()
        if kind == "scalar":
            return rows[0][0]
        if kind == "first-column":
            return [r[0] for r in rows]
        if kind == "rows":
            return [list(r) for r in rows]
        return len(rows)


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
    elif engine == "zorbel":
        import zorbel

        handle = Zorbel(zorbel.Client(zorbel_uri(root)))
    else:
        handle = Peer(engine, root)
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


def plain(value):
    """An answer as JSON data: numbers a peer returns as Decimal become int or float."""
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, decimal.Decimal):
        return int(value) if value == value.to_integral_value() else float(value)
    return value


def measure(engine, name, root, args):
    cmd = [sys.executable, __file__, "--child", engine, name, "--root", root, "--limit", str(args.limit)]
    # numpy's BLAS threads spin beside the engines and skew their timings.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=args.timeout, env=env)
    except subprocess.TimeoutExpired:
        return {"error": f"> {args.timeout:.0f} s"}
    lines = [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]
    final = [line for line in lines if "median" in line or "skip" in line]
    if out.returncode != 0 or not final:
        text = (out.stderr.strip().splitlines() or ["exit %d" % out.returncode])[-1]
        return {"error": text[:120]}
    return final[-1]


def fmt(result, key="median"):
    if "error" in result:
        return "failed" if not result["error"].startswith(">") else result["error"]
    if "skip" in result:
        return "-"
    t = result[key]
    return f"{t * 1e3:.2f} ms" if t < 1.0 else f"{t:.2f} s"


def parse_arguments(doc, seed, timeout, only_help, dir_help):
    """The command line every peer benchmark takes: its own options and those of its children."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scale", type=int, default=1, help="1: 100k nodes, 1M edges; 10: 1M nodes, 10M edges")
    parser.add_argument("--seed", type=int, default=seed)
    parser.add_argument("--limit", type=float, default=20.0, help="no repeats after a run over this many seconds")
    parser.add_argument("--timeout", type=float, default=timeout, help="kill a workload's child after this")
    parser.add_argument("--only", help=only_help)
    parser.add_argument("--engines", default=",".join(ENGINES))
    parser.add_argument("--json", help="also write the results to this file")
    parser.add_argument("--dir", help=dir_help)
    parser.add_argument("--child", nargs=2, metavar=("ENGINE", "WORKLOAD"))
    parser.add_argument("--load", metavar="ENGINE")
    parser.add_argument("--root")
    return parser.parse_args()


def main():
    args = parse_arguments(__doc__, 7, 120.0, "comma-separated workload names",
                           "keep the graph and the loaded databases in this folder and reuse what it holds "
                           "(the DELETE and SET workloads change it)")
    if args.child:
        child(args.child[0], args.child[1], args.root, args.limit)
        return
    if args.load:
        load_zorbel(args.root) if args.load == "zorbel" else load_peer(args.load, args.root)
        return
    ensure_peers()
    engines = [e for e in args.engines.split(",") if e]
    names = args.only.split(",") if args.only else [w[0] for w in WORKLOADS]
    nodes, edges = 100_000 * args.scale, 1_000_000 * args.scale
    with tempfile.TemporaryDirectory() as scratch:
        root = args.dir or scratch
        os.makedirs(root, exist_ok=True)
        if not os.path.exists(os.path.join(root, "sample.json")):
            t0 = time.perf_counter()
            make_graph(root, nodes, edges, args.seed)
            print(f"graph made in {time.perf_counter() - t0:.1f} s", flush=True)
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
            peers = [row[e]["median"] for e in engines if e in PEERS and "median" in row[e]]
            ratio = ""
            if "median" in row.get("zorbel", {}) and peers:
                ratio = f"{row['zorbel']['median'] / min(peers):.2f}x"
            answers = {json.dumps(row[e].get("answer"), sort_keys=True) for e in engines if "median" in row[e]}
            same = "same" if len(answers) <= 1 else "DIFFER: " + " | ".join(
                f"{e}={str(row[e].get('answer'))[:40]}" for e in engines if "median" in row[e])
            if spec[4] in ("write", "delete-pairs"):
                same = ""
            print(f"{spec[1]:<52}" + "".join(f"{fmt(row[e]):>12}" for e in engines) + f"{ratio:>13}  {same}",
                  flush=True)
            if spec[4].startswith("per-source"):
                firsts = [row[e]["first"] for e in engines if e in PEERS and "first" in row[e]]
                ratio = ""
                if "first" in row.get("zorbel", {}) and firsts:
                    ratio = f"{row['zorbel']['first'] / min(firsts):.2f}x"
                print(f"{'  first pass after opening':<52}" + "".join(f"{fmt(row[e], 'first'):>12}" for e in engines)
                      + f"{ratio:>13}", flush=True)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"scale": args.scale, "results": results}, f, indent=1)


if __name__ == "__main__":
    main()
