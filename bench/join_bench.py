"""Join benchmark: cyclic and 2-hop patterns in zorbel's executors beside kuzu.

The graph: N Person nodes with random uuid4 ids and an age, about E KNOWS
edges with heavy-tailed degrees (sources drawn with a probability falling like
rank^(-2/3), destinations like rank^(-1/2), through different permutations; no
self-loops, no duplicate pairs). zorbel loads it with merge_nodes/merge_edges,
commits, flushes and reopens; kuzu loads it with COPY FROM and reopens.

Queries, each checked to give the same answer everywhere:
- triangle count  (a)->(b)->(c), (a)->(c);
- 2-hop path count  (a)->(b)->(c);
- an aggregate over the 2-hop neighbourhood of every node.
zorbel runs each with the row executor (switches off), with
ZORBEL_FACTORIZE=1, and with ZORBEL_FACTORIZE=1 ZORBEL_WCOJ=1. Every
(engine, variant, query) runs in its own process on the reopened database, so
one that runs past `--timeout` seconds is cut off and the script always ends.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))

QUERIES = {
    "triangle count": (
        "MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c), (a)-[:KNOWS]->(c) RETURN count(*) AS n",
        "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (a)-[:KNOWS]->(c) RETURN count(*)",
    ),
    "2-hop path count": (
        "MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN count(*) AS n",
        "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) RETURN count(*)",
    ),
    "2-hop aggregate per node": (
        "MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) WITH a, count(*) AS paths, sum(c.age) AS ages "
        "RETURN count(a) AS sources, max(paths) AS widest, sum(ages) AS total",
        "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WITH a, count(*) AS paths, sum(c.age) AS ages "
        "RETURN count(a), max(paths), sum(ages)",
    ),
}

VARIANTS = {
    "zorbel rows": {},
    "zorbel factorised": {"ZORBEL_FACTORIZE": "1"},
    "zorbel fact.+wcoj": {"ZORBEL_FACTORIZE": "1", "ZORBEL_WCOJ": "1"},
    "kuzu": {},
}


def ensure_kuzu():
    try:
        import kuzu  # noqa: F401
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                        "-r", os.path.join(HERE, "requirements.txt")], check=True)


def make_graph(nodes, edges, seed):
    rng = random.Random(seed)
    ids = [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(nodes)]
    ages = [rng.randrange(18, 90) for _ in range(nodes)]
    pairs = set()
    edges = min(edges, nodes * (nodes - 1))
    while len(pairs) < edges:
        src = (int(nodes * rng.random() ** 3) * 7919) % nodes
        dst = (int(nodes * rng.random() ** 2) * 104729 + 13) % nodes
        if src != dst:
            pairs.add((src, dst))
    return ids, ages, sorted(pairs)


def load_zorbel(root, graph):
    import zorbel

    ids, ages, pairs = graph
    uri = f"file://{root}/zorbel?ns=bench"
    c = zorbel.Client(uri)
    for start in range(0, len(ids), 50_000):
        c.merge_nodes("Person", [{"id": ids[i], "age": ages[i]}
                                 for i in range(start, min(start + 50_000, len(ids)))])
        c.commit()
    for start in range(0, len(pairs), 100_000):
        c.merge_edges("KNOWS", [{"src": ids[s], "dst": ids[d]} for s, d in pairs[start:start + 100_000]])
        c.commit()
    c.flush()
    del c


def load_kuzu(root, graph):
    import kuzu
    import pyarrow as pa

    ids, ages, pairs = graph
    db = kuzu.Database(os.path.join(root, "kuzu"))
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(id STRING, age INT64, PRIMARY KEY (id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person)")
    people = pa.table({"id": ids, "age": ages})
    conn.execute("COPY Person FROM people")
    knows = pa.table({"from": [ids[s] for s, _ in pairs], "to": [ids[d] for _, d in pairs]})
    conn.execute("COPY KNOWS FROM knows")
    del conn, db


def plain(value):
    """Sums come back as Decimal or float from some engines; whole numbers compare as int."""
    if isinstance(value, (int, str)) or value is None:
        return value
    as_float = float(value)
    return int(value) if as_float.is_integer() else as_float


def run_child(root, variant, query_name):
    """Opens the stored database, runs one query once; prints seconds and the answer."""
    zq, kq = QUERIES[query_name]
    if variant == "kuzu":
        import kuzu
        db = kuzu.Database(os.path.join(root, "kuzu"))
        conn = kuzu.Connection(db)
        t0 = time.perf_counter()
        answer = list(conn.execute(kq).get_all()[0])
    else:
        import zorbel
        client = zorbel.Client(f"file://{root}/zorbel?ns=bench")
        t0 = time.perf_counter()
        answer = list(client.cypher(zq).first().values())
    seconds = time.perf_counter() - t0
    print(json.dumps({"seconds": seconds, "answer": [plain(x) for x in answer]}))


def spawn(root, variant, query_name, timeout):
    env = {k: v for k, v in os.environ.items() if k not in ("ZORBEL_FACTORIZE", "ZORBEL_WCOJ")}
    env.update(VARIANTS[variant])
    cmd = [sys.executable, os.path.abspath(__file__), "--child", root, variant, query_name]
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return None, f"timed out after {timeout:.0f}s"
    if done.returncode != 0:
        return None, (done.stderr.strip().splitlines() or ["failed"])[-1]
    return json.loads(done.stdout.strip().splitlines()[-1]), None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=5)
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds per engine, variant and query")
    parser.add_argument("--child", nargs=3, metavar=("ROOT", "VARIANT", "QUERY"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        run_child(*args.child)
        return
    ensure_kuzu()

    graph = make_graph(args.nodes, args.edges, args.seed)
    _, _, pairs = graph
    out_deg, in_deg = {}, {}
    for s, d in pairs:
        out_deg[s] = out_deg.get(s, 0) + 1
        in_deg[d] = in_deg.get(d, 0) + 1
    with tempfile.TemporaryDirectory() as root:
        t0 = time.perf_counter()
        load_zorbel(root, graph)
        z_load = time.perf_counter() - t0
        t0 = time.perf_counter()
        load_kuzu(root, graph)
        k_load = time.perf_counter() - t0
        results, notes = {}, []
        for query_name in QUERIES:
            for variant in VARIANTS:
                out, err = spawn(root, variant, query_name, args.timeout)
                if err:
                    notes.append(f"{variant}, {query_name}: {err}")
                results[(variant, query_name)] = out

    print(f"graph: {args.nodes:,} Person, {len(pairs):,} KNOWS (max out-degree {max(out_deg.values()):,}, "
          f"max in-degree {max(in_deg.values()):,}); load zorbel {z_load:.1f}s, kuzu {k_load:.1f}s")
    print("one run per cell, on the reopened database; '-' = skipped (see notes)")
    print(f"{'query':<26}{'answer':>30}" + "".join(f"{v:>20}" for v in VARIANTS) + f"{'agree':>7}")
    for query_name in QUERIES:
        answers = [tuple(r["answer"]) for r in (results[(v, query_name)] for v in VARIANTS) if r]
        # Agreement needs at least two answers to compare.
        agree = "-" if len(answers) < 2 else "yes" if len(set(answers)) == 1 else "NO"
        shown = ", ".join(f"{x:,}" if isinstance(x, int) else str(x) for x in answers[0]) if answers else "-"
        cells = "".join(f"{results[(v, query_name)]['seconds'] * 1e3:>18.1f}ms" if results[(v, query_name)]
                        else f"{'-':>20}" for v in VARIANTS)
        print(f"{query_name:<26}{shown:>30}{cells}{agree:>7}")
        if agree == "NO":
            for v in VARIANTS:
                if results[(v, query_name)]:
                    notes.append(f"{v}, {query_name}: answer {results[(v, query_name)]['answer']}")
    for note in notes:
        print(f"note: {note}")


if __name__ == "__main__":
    main()
