"""Resident memory of three workloads that must stay within the engine's budgets.

Each case runs in a fresh interpreter and prints its peak resident size (the
kernel's high-water mark) and its resident size at the end:

  expand    a variable-length walk over a 30-node complete graph, which the
            row budget refuses; peak memory should stay near that budget
  cancel    rounds of four awaitable queries of which two are cancelled
            while they run; memory should level off instead of climbing
  lookup    random node lookups on a flushed namespace; memory should stay
            near what the caches are allowed to hold

A second table runs, beside LadybugDB, workloads over a flushed graph of
Person nodes (k unique, name, age in 0..99, score) with two KNOWS edges per
node, at each --scales size, with every budget small: a Client of
cache_bytes 16 MiB and ZORBEL_SST_CACHE_BUDGET_MIB, ZORBEL_NODE_CACHE_BUDGET_MIB
and ZORBEL_ADJACENCY_BUDGET_MIB of 16 each (64 MiB in all), the peer with a
buffer pool of those 64 MiB (where that pool is too small for a workload,
the peer runs it again with four times as much, and says so). Each workload runs in a fresh process that
opens the stored graph; the table gives the resident size once open, the
peak above it, and what stays above it once the results are dropped and
the process has settled:

  export    the whole label to Arrow, twice, then 200 point queries
  join      count(*) of a join on values of the nodes of two ages (about
            n * n / 10000 pairs, too many to hold as rows), then 200 point
            queries
  set       four identical whole-label SETs without a flush; the resident
            size above open after each
  set_half  the same with a filter that about half of the nodes pass
  distinct  count(DISTINCT) over the pairs of every edge

Usage: python bench/memory_bench.py [--cases expand,cancel,lookup,export,join,set,set_half,distinct]
       [--rounds 10] [--graph-nodes 10000] [--nodes 200000] [--lookups 200000]
       [--scales 500000,1000000] [--engines zorbel,ladybug]
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

MIB = 1024 * 1024


def rss_bytes() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def peak_bytes() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def node_id(n: int) -> str:
    import uuid

    return str(uuid.UUID(int=(n * 0x9E3779B97F4A7C15) % (1 << 128)))


def case_expand(args) -> dict:
    import zorbel

    c = zorbel.Client("memory://bench-expand")
    n = 30
    for i in range(n):
        c.upsert_node("V", node_id(i), {"_id": i, "name": f"node {i}"})
    for i in range(n):
        for j in range(n):
            if i != j:
                c.upsert_edge("E", node_id(i), node_id(j), {})
    c.commit()
    start = rss_bytes()
    t0 = time.perf_counter()
    try:
        r = c.cypher("MATCH (a:V {_id: $id})-[*1..30]->(b) RETURN count(*) AS c", {"id": node_id(0)})
        outcome = f"rows {r.rows()}"
    except RuntimeError as e:
        outcome = str(e)
    return {"start": start, "seconds": time.perf_counter() - t0, "outcome": outcome[:110]}


def case_cancel(args) -> dict:
    import asyncio
    import random

    import zorbel

    c = zorbel.Client("memory://bench-cancel")
    rng = random.Random(1)
    n = args.graph_nodes
    for i in range(n):
        c.upsert_node("V", node_id(i), {"k": i, "name": f"node number {i}"})
    for i in range(n):
        for _ in range(5):
            c.upsert_edge("E", node_id(i), node_id(rng.randrange(n)), {})
    c.commit()
    query = "MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V) RETURN a.k AS a, c.name AS c"
    samples = []

    async def main():
        # Each round: four queries at once, two of them cancelled while
        # they run.
        for i in range(args.rounds):
            futures = [asyncio.ensure_future(c.acypher(query)) for _ in range(4)]
            await asyncio.sleep(0.02)
            for f in futures[::2]:
                f.cancel()
            for f in futures[1::2]:
                assert len(await f) > 0
            if i % 5 == 0 or i == args.rounds - 1:
                samples.append(rss_bytes() // MIB)

    start = rss_bytes()
    t0 = time.perf_counter()
    asyncio.run(main())
    return {"start": start, "seconds": time.perf_counter() - t0, "outcome": f"RSS MiB by round: {samples}"}


def case_lookup(args) -> dict:
    import random
    import tempfile

    import zorbel

    with tempfile.TemporaryDirectory() as d:
        uri = f"file://{d}?ns=bench"
        c = zorbel.Client(uri)
        for i in range(args.nodes):
            c.upsert_node("V", node_id(i), {"k": i, "name": f"node number {i}", "score": i * 0.5})
            if i % 50_000 == 49_999:
                c.commit()
        c.commit()
        c.flush()
        del c
        c = zorbel.Client(uri)
        rng = random.Random(7)
        start = rss_bytes()
        t0 = time.perf_counter()
        samples = []
        step = max(1, args.lookups // 4)
        for i in range(args.lookups):
            assert c.lookup_node("V", node_id(rng.randrange(args.nodes))) is not None
            if i % step == step - 1:
                samples.append(rss_bytes() // MIB)
        stats = c.cache_stats()
        return {
            "start": start,
            "seconds": time.perf_counter() - t0,
            "outcome": f"RSS MiB by quarter: {samples}; cache_stats usage {stats[3] / MIB:.1f} MiB",
        }


CASES = {"expand": case_expand, "cancel": case_cancel, "lookup": case_lookup}


def child(name: str, args) -> None:
    out = CASES[name](args)
    out["peak"] = peak_bytes()
    out["final"] = rss_bytes()
    print(json.dumps(out))


# ------------------------------------------------- workloads within budgets

BUDGET_MIB = 16
BUDGET_ENV = {
    "ZORBEL_SST_CACHE_BUDGET_MIB": str(BUDGET_MIB),
    "ZORBEL_NODE_CACHE_BUDGET_MIB": str(BUDGET_MIB),
    "ZORBEL_ADJACENCY_BUDGET_MIB": str(BUDGET_MIB),
}
# The Client's cache_bytes and the three session budgets.
BUDGETS_BYTES = 4 * BUDGET_MIB * MIB
BUDGET_CASES = ("export", "join", "set", "set_half", "distinct")
POINT_QUERIES = 200
ENGINES = ("zorbel", "ladybug")
HERE = os.path.dirname(os.path.abspath(__file__))


def ensure_peer() -> None:
    try:
        import ladybug  # noqa: F401
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                        "-r", os.path.join(HERE, "requirements.txt")], check=True)


def reset_peak() -> None:
    """Makes the kernel's high-water mark start again from the resident size now."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def graph_tables(n: int):
    import random

    import pyarrow as pa

    rng = random.Random(11)
    ids = [node_id(i) for i in range(n)]
    nodes = pa.table({
        "id": pa.array(ids, pa.string()),
        "k": pa.array(range(n), pa.int64()),
        "name": pa.array([f"person number {i}" for i in range(n)], pa.string()),
        "age": pa.array([rng.randrange(100) for _ in range(n)], pa.int64()),
        "score": pa.array([rng.random() * 100.0 for _ in range(n)], pa.float64()),
    })
    pairs = set()
    for i in range(n):
        while True:
            j = rng.randrange(n)
            if j != i and (i, j) not in pairs:
                pairs.add((i, j))
                break
        while True:
            j = rng.randrange(n)
            if j != i and (i, j) not in pairs:
                pairs.add((i, j))
                break
    pairs = sorted(pairs)
    edges = pa.table({"src": pa.array([ids[a] for a, _ in pairs], pa.string()),
                      "dst": pa.array([ids[b] for _, b in pairs], pa.string())})
    return nodes, edges


def load_graph(engine: str, root: str, n: int) -> None:
    nodes, edges = graph_tables(n)
    if engine == "zorbel":
        import zorbel
        from analytic_bench import merge_and_flush

        merge_and_flush(zorbel.Client(f"file://{root}/zorbel?ns=bench"), nodes, edges)
        return
    import ladybug

    db = ladybug.Database(os.path.join(root, "ladybug"))
    conn = ladybug.Connection(db)
    conn.execute("CREATE NODE TABLE Person(id STRING, k INT64, name STRING, age INT64, score DOUBLE, "
                 "PRIMARY KEY (id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person)")
    conn.execute("COPY Person FROM nodes")
    conn.execute("COPY KNOWS FROM edges")


def budget_queries(engine: str, n: int) -> dict:
    """The queries of the workloads in each engine's dialect."""
    idp = "p._id" if engine == "zorbel" else "p.id"
    point = ("MATCH (p:Person {_id: $id}) RETURN p.name AS name" if engine == "zorbel"
             else "MATCH (p:Person) WHERE p.id = $id RETURN p.name AS name")
    return {
        "export": f"MATCH (p:Person) RETURN {idp} AS id, p.k AS k, p.name AS name, p.age AS age, p.score AS score",
        "point": point,
        "join": "MATCH (a:Person), (b:Person) WHERE a.age < 2 AND b.age < 2 AND a.age = b.age RETURN count(*) AS c",
        "set": "MATCH (p:Person) SET p.age = p.age + 1",
        "set_half": "MATCH (p:Person) WHERE p.age < 50 SET p.score = p.score + 1",
        "distinct": f"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN count(DISTINCT a.k * {n} + b.k) AS c",
    }


class BudgetEngine:
    def __init__(self, engine: str, root: str, pool: int):
        self.engine = engine
        if engine == "zorbel":
            import zorbel

            self.client = zorbel.Client(f"file://{root}/zorbel?ns=bench", cache_bytes=BUDGET_MIB * MIB)
        else:
            import ladybug

            self.db = ladybug.Database(os.path.join(root, "ladybug"), buffer_pool_size=pool)
            self.conn = ladybug.Connection(self.db)

    def arrow(self, query: str):
        if self.engine == "zorbel":
            return self.client.cypher(query).to_arrow()
        return self.conn.execute(query).get_as_arrow(1_000_000)

    def rows(self, query: str, params=None) -> list:
        if self.engine == "zorbel":
            return [list(r.values()) for r in self.client.cypher(query, params).rows()]
        return self.conn.execute(query, params or {}).get_all()


def budget_case(engine: str, case: str, root: str, n: int, pool: int) -> dict:
    import gc
    import random

    if engine == "zorbel":
        os.environ.update(BUDGET_ENV)
    db = BudgetEngine(engine, root, pool)
    q = budget_queries(engine, n)
    rng = random.Random(3)
    sample = [node_id(rng.randrange(n)) for _ in range(POINT_QUERIES)]
    gc.collect()
    opened = rss_bytes()
    reset_peak()
    t0 = time.perf_counter()
    outcome = ""
    if case == "export":
        rows = 0
        for _ in range(2):
            table = db.arrow(q["export"])
            rows = table.num_rows
            del table
        outcome = f"{rows} rows"
    elif case == "join":
        try:
            outcome = f"count {db.rows(q['join'])[0][0]}"
        except RuntimeError as e:
            outcome = str(e)
    elif case in ("set", "set_half"):
        after = []
        for _ in range(4):
            db.rows(q[case])
            gc.collect()
            after.append((rss_bytes() - opened) // MIB)
        outcome = f"MiB above open after each: {after}"
    elif case == "distinct":
        outcome = f"count {db.rows(q['distinct'])[0][0]}"
    if case in ("export", "join"):
        found = sum(len(db.rows(q["point"], {"id": i})) for i in sample)
        outcome += f"; {found} point rows"
    seconds = time.perf_counter() - t0
    gc.collect()
    time.sleep(2.0)
    return {"opened": opened, "peak": peak_bytes(), "settled": rss_bytes(), "seconds": seconds,
            "outcome": outcome}


def run_child(cmd: list, timeout: float, env=None):
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env or os.environ)
    except subprocess.TimeoutExpired:
        return None, f"timed out after {timeout:.0f} s"
    if proc.returncode != 0:
        lines = proc.stderr.strip().splitlines() or [""]
        return None, f"failed ({proc.returncode}): {lines[-1][-200:]}"
    return json.loads(proc.stdout.strip().splitlines()[-1]), ""


def budget_table(cases: list, args) -> None:
    import shutil
    import tempfile

    engines = [e for e in args.engines.split(",") if e]
    if "ladybug" in engines:
        ensure_peer()
    print(f"\nbudgets: cache_bytes {BUDGET_MIB} MiB and the three session budgets of {BUDGET_MIB} MiB each; "
          f"peer buffer pool {BUDGETS_BYTES // MIB} MiB; MiB above the resident size once open")
    print(f"{'nodes':>9} {'case':<9} {'engine':<8} {'open MiB':>9} {'peak +MiB':>10} {'settled +MiB':>13} "
          f"{'seconds':>8}  outcome")
    for n in [int(s) for s in args.scales.split(",") if s]:
        with tempfile.TemporaryDirectory() as root:
            for engine in engines:
                t0 = time.perf_counter()
                subprocess.run([sys.executable, __file__, "--load-graph", engine, root, str(n)], check=True)
                print(f"{'':>9} {engine} loaded {n} nodes in {time.perf_counter() - t0:.0f} s", flush=True)
            for case in cases:
                for engine in engines:
                    for pool in (BUDGETS_BYTES, 4 * BUDGETS_BYTES):
                        # A writing case works on a copy, so the next ones read the graph as loaded.
                        work = root
                        if case in ("set", "set_half"):
                            work = tempfile.mkdtemp(dir=root)
                            for name in os.listdir(root):
                                src = os.path.join(root, name)
                                if name.startswith(engine):
                                    copy = shutil.copytree if os.path.isdir(src) else shutil.copy2
                                    copy(src, os.path.join(work, name))
                        r, err = run_child([sys.executable, __file__, "--budget-child", engine, case, work, str(n),
                                            str(pool)], args.timeout)
                        if work != root:
                            shutil.rmtree(work, ignore_errors=True)
                        if engine == "zorbel" or "buffer pool is full" not in err:
                            break
                    if r is not None and pool != BUDGETS_BYTES:
                        r["outcome"] = f"pool {pool // MIB} MiB: " + r["outcome"]
                    if r is None:
                        print(f"{n:>9} {case:<9} {engine:<8} {err}", flush=True)
                        continue
                    o = r["opened"]
                    print(f"{n:>9} {case:<9} {engine:<8} {o // MIB:>9} {(r['peak'] - o) // MIB:>10} "
                          f"{(r['settled'] - o) // MIB:>13} {r['seconds']:>8.1f}  {r['outcome'][:100]}",
                          flush=True)


def main() -> None:
    p = argparse.ArgumentParser()
    p.add_argument("--cases", default=",".join(list(CASES) + list(BUDGET_CASES)))
    p.add_argument("--rounds", type=int, default=10)
    p.add_argument("--graph-nodes", type=int, default=10_000)
    p.add_argument("--nodes", type=int, default=200_000)
    p.add_argument("--lookups", type=int, default=200_000)
    p.add_argument("--scales", default="500000,1000000", help="node counts of the budget workloads")
    p.add_argument("--engines", default=",".join(ENGINES), help="engines of the budget workloads")
    p.add_argument("--timeout", type=float, default=300)
    p.add_argument("--child", help=argparse.SUPPRESS)
    p.add_argument("--budget-child", nargs=5, help=argparse.SUPPRESS)
    p.add_argument("--load-graph", nargs=3, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        child(args.child, args)
        return
    if args.load_graph:
        load_graph(args.load_graph[0], args.load_graph[1], int(args.load_graph[2]))
        return
    if args.budget_child:
        engine, case, root, n, pool = args.budget_child
        print(json.dumps(budget_case(engine, case, root, int(n), int(pool))))
        return
    names = [c for c in args.cases.split(",") if c]
    own = [c for c in names if c in CASES]
    if own:
        print(f"{'case':<8} {'start MiB':>10} {'peak MiB':>10} {'final MiB':>10} {'seconds':>8}  outcome")
    for name in own:
        cmd = [sys.executable, __file__, "--child", name, "--rounds", str(args.rounds), "--nodes", str(args.nodes),
               "--lookups", str(args.lookups), "--graph-nodes", str(args.graph_nodes)]
        r, err = run_child(cmd, args.timeout)
        if r is None:
            print(f"{name:<8} {err}")
            continue
        print(f"{name:<8} {r['start'] // MIB:>10} {r['peak'] // MIB:>10} {r['final'] // MIB:>10} "
              f"{r['seconds']:>8.1f}  {r['outcome']}")
    budget = [c for c in names if c in BUDGET_CASES]
    if budget:
        budget_table(budget, args)


if __name__ == "__main__":
    main()
