"""DISTINCT, count(DISTINCT ...), OPTIONAL MATCH rows and whole-node returns:
zorbel beside LadybugDB and kuzu, in one run.

The graph (at --scale 1): 100,000 User, 80,000 Post and 20,000 Tag nodes
with uuid4 ids; users hold name (a text of 50-300 characters), country (one
of 20, Null for one in ten), age (Null for one in eight), score and bio (a
text of 50-300 characters, Null for one in three); posts a title of 50-300
characters and a year; tags a name. Edges: 600,000 FOLLOWS (User->User),
700,000 LIKES (User->Post), 400,000 HAS_TAG (Post->Tag), 300,000 WROTE
(User->Post); 2,000,000 in all. zorbel merges, commits, flushes and reopens
its namespace; the peers COPY the same rows from Arrow tables.

Each workload of each engine runs in a child process of its own that opens
the stored graph. The first run's time (the first query after opening) is
reported beside the median of three warm runs, with the child's peak
resident memory. Each workload's answer (a count, or the number of rows and
a digest of them) is compared across engines.
"""
import argparse
import hashlib
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

from analytic_bench import ensure_peers, load_engines, plain, read_table

HERE = os.path.dirname(os.path.abspath(__file__))
ENGINES = ("zorbel", "ladybug", "kuzu")
COUNTRIES = [f"country-{i:02d}" for i in range(20)]

# name, description, zorbel query, peer query (None: the same), kind.
# kind: "scalar" (the first value of the first row), "rows" (the number of
# rows and a digest of their sorted texts), "count" (the number of rows).
UT = "MATCH (u:User)-[:LIKES]->(:Post)-[:HAS_TAG]->(t:Tag)"
WORKLOADS = [
    ("count_distinct_pairs", "count(DISTINCT) of user-tag pairs (via likes)",
     f"{UT} WITH DISTINCT u, t RETURN count(*) AS c", None, "scalar"),
    ("count_distinct_tag_name", "count(DISTINCT t.name) over user-tag paths",
     f"{UT} RETURN count(DISTINCT t.name) AS c", None, "scalar"),
    ("count_distinct_nodes", "count(DISTINCT t) over user-tag paths",
     f"{UT} RETURN count(DISTINCT t) AS c", None, "scalar"),
    ("count_distinct_grouped", "per country, count(DISTINCT t) over user-tag paths",
     f"{UT} RETURN u.country AS k, count(DISTINCT t) AS c ORDER BY k", None, "rows"),
    ("count_distinct_text", "count(DISTINCT u.name) over likes",
     "MATCH (u:User)-[:LIKES]->(p:Post) RETURN count(DISTINCT u.name) AS c", None, "scalar"),
    ("return_distinct", "RETURN DISTINCT u.country, p.year over likes",
     "MATCH (u:User)-[:LIKES]->(p:Post) RETURN DISTINCT u.country AS c, p.year AS y", None, "rows"),
    ("return_distinct_ids", "RETURN DISTINCT ids of user-tag pairs",
     f"{UT} RETURN DISTINCT u._id AS u, t._id AS t",
     f"{UT} RETURN DISTINCT u.id AS u, t.id AS t", "count"),
    ("optional_rows", "OPTIONAL MATCH returning rows",
     "MATCH (u:User) OPTIONAL MATCH (u)-[:WROTE]->(p:Post) WHERE p.year > 2015 "
     "RETURN u._id AS u, p.title AS title",
     "MATCH (u:User) OPTIONAL MATCH (u)-[:WROTE]->(p:Post) WHERE p.year > 2015 "
     "RETURN u.id AS u, p.title AS title", "count"),
    ("return_nodes", "RETURN u of whole nodes",
     "MATCH (u:User) WHERE u.age < 30 RETURN u", None, "count"),
]


# ---------------------------------------------------------------- the graph

def texts(rng, n, prefix):
    import numpy as np

    words = np.array(["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india",
                      "juliett", "kilo", "lima", "mike", "november", "oscar", "papa"])
    lengths = rng.integers(50, 301, size=n)
    picks = rng.integers(0, len(words), size=(n, 60))
    out = []
    for i in range(n):
        text = f"{prefix}{i} " + " ".join(words[picks[i]])
        out.append(text[:lengths[i]])
    return out


def uuids(rng, n):
    import numpy as np

    raw = rng.integers(0, 2**63, size=(n, 2), dtype=np.uint64)
    return [str(uuid.UUID(int=(int(hi) << 64) | int(lo), version=4)) for hi, lo in raw]


def edges_between(rng, n_src, n_dst, count, skew):
    import numpy as np

    keys = np.empty(0, dtype=np.int64)
    while keys.size < count:
        need = int((count - keys.size) * 1.2) + 1000
        src = np.floor(n_src * rng.random(need) ** skew).astype(np.int64) * 7919 % n_src
        dst = rng.integers(0, n_dst, size=need)
        keys = np.unique(np.concatenate([keys, src * n_dst + dst]))
    keys = rng.permutation(keys)[:count]
    return keys // n_dst, keys % n_dst


def make_graph(root, scale, seed):
    import numpy as np
    import pyarrow as pa

    rng = np.random.default_rng(seed)
    users, posts, tags = 100_000 * scale, 80_000 * scale, 20_000 * scale
    uid, pid, tid = uuids(rng, users), uuids(rng, posts), uuids(rng, tags)

    def nullable(values, every):
        return [None if i % every == 0 else v for i, v in enumerate(values)]

    tables = {
        "User": pa.table({
            "id": pa.array(uid),
            "name": pa.array(texts(rng, users, "user")),
            "country": pa.array(nullable([COUNTRIES[i] for i in rng.integers(0, 20, users)], 10)),
            "age": pa.array(nullable(rng.integers(13, 90, users).tolist(), 8), pa.int64()),
            "score": pa.array(rng.random(users) * 100.0),
            "bio": pa.array(nullable(texts(rng, users, "bio"), 3)),
        }),
        "Post": pa.table({"id": pa.array(pid), "title": pa.array(texts(rng, posts, "post")),
                          "year": pa.array(rng.integers(2000, 2025, posts), pa.int64())}),
        "Tag": pa.table({"id": pa.array(tid), "name": pa.array([f"tag-{i}" for i in range(tags)])}),
    }
    ids = {"User": pa.array(uid), "Post": pa.array(pid), "Tag": pa.array(tid)}
    for rel, (a, b, count, skew) in {"FOLLOWS": ("User", "User", 600_000, 3), "LIKES": ("User", "Post", 700_000, 2),
                                      "HAS_TAG": ("Post", "Tag", 400_000, 1),
                                      "WROTE": ("User", "Post", 300_000, 2)}.items():
        src, dst = edges_between(rng, len(ids[a]), len(ids[b]), count * scale, skew)
        tables[rel] = pa.table({"src": ids[a].take(pa.array(src)), "dst": ids[b].take(pa.array(dst))})
    for name, table in tables.items():
        with pa.OSFile(os.path.join(root, f"{name}.arrow"), "wb") as sink:
            with pa.ipc.new_file(sink, table.schema) as writer:
                writer.write_table(table)


NODES = ("User", "Post", "Tag")
RELS = {"FOLLOWS": ("User", "User"), "LIKES": ("User", "Post"), "HAS_TAG": ("Post", "Tag"),
        "WROTE": ("User", "Post")}


def zorbel_uri(root):
    return f"file://{root}/zorbel?ns=bench"


def load_zorbel(root):
    import zorbel

    client = zorbel.Client(zorbel_uri(root))
    step = 100_000
    for name in NODES:
        table = read_table(root, name)
        for start in range(0, table.num_rows, step):
            rows = [{k: v for k, v in row.items() if v is not None} for row in table.slice(start, step).to_pylist()]
            client.merge_nodes(name, rows)
            client.commit()
    for name in RELS:
        table = read_table(root, name)
        for start in range(0, table.num_rows, step):
            client.merge_edges(name, table.slice(start, step).to_pylist())
            client.commit()
    client.flush()


def load_peer(engine, root):
    mod = __import__(engine)
    db = mod.Database(os.path.join(root, engine))
    conn = mod.Connection(db)
    conn.execute("CREATE NODE TABLE User(id STRING, name STRING, country STRING, age INT64, score DOUBLE, "
                 "bio STRING, PRIMARY KEY (id))")
    conn.execute("CREATE NODE TABLE Post(id STRING, title STRING, year INT64, PRIMARY KEY (id))")
    conn.execute("CREATE NODE TABLE Tag(id STRING, name STRING, PRIMARY KEY (id))")
    for rel, (a, b) in RELS.items():
        conn.execute(f"CREATE REL TABLE {rel}(FROM {a} TO {b})")
    for name in NODES + tuple(RELS):
        rows = read_table(root, name)  # noqa: F841 (COPY reads it)
        conn.execute(f"COPY {name} FROM rows")


# ------------------------------------------------------------ one workload

def digest(rows):
    texts = sorted(json.dumps(plain(r), sort_keys=True, default=str) for r in rows)
    return [len(texts), hashlib.sha1("\n".join(texts).encode()).hexdigest()[:12]]


def run_zorbel(client, query, kind):
    result = client.cypher(query)
    rows = result.rows()
    if kind == "scalar":
        return next(iter(rows[0].values()))
    if kind == "rows":
        return digest([list(r.values()) for r in rows])
    return len(rows)


def run_peer(conn, query, kind):
    result = conn.execute(query)
    rows = result.get_all()
    if kind == "scalar":
        return rows[0][0]
    if kind == "rows":
        return digest([list(r) for r in rows])
    return len(rows)


def child(engine, name, root):
    spec = next(w for w in WORKLOADS if w[0] == name)
    _, _, zq, pq, kind = spec
    if engine == "zorbel":
        import zorbel

        client = zorbel.Client(zorbel_uri(root))
        go = lambda: run_zorbel(client, zq, kind)  # noqa: E731
    else:
        mod = __import__(engine)
        db = mod.Database(os.path.join(root, engine))
        conn = mod.Connection(db)
        go = lambda: run_peer(conn, pq or zq, kind)  # noqa: E731
    times = []
    for _ in range(4):
        t0 = time.perf_counter()
        answer = go()
        times.append(time.perf_counter() - t0)
        if times[0] > 30:
            break
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"first": times[0], "median": statistics.median(times[1:] or times), "peak": peak,
                      "answer": plain(answer)}), flush=True)


def measure(engine, name, root, timeout):
    cmd = [sys.executable, __file__, "--child", engine, name, "--root", root]
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return {"error": f"> {timeout:.0f} s"}
    lines = [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]
    if out.returncode != 0 or not lines:
        text = (out.stderr.strip().splitlines() or ["exit %d" % out.returncode])[-1]
        return {"error": text[:120]}
    return lines[-1]


def fmt_time(t):
    return f"{t * 1e3:.0f} ms" if t < 1.0 else f"{t:.2f} s"


def fmt(result):
    if "error" in result:
        return "failed" if not result["error"].startswith(">") else result["error"]
    return f"{fmt_time(result['median'])} / {fmt_time(result['first'])} / {result['peak'] / 2**20:.0f} MB"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scale", type=int, default=1)
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--timeout", type=float, default=300.0)
    parser.add_argument("--only", help="comma-separated workload names")
    parser.add_argument("--engines", default=",".join(ENGINES))
    parser.add_argument("--json", help="also write the results to this file")
    parser.add_argument("--dir", help="keep the graph and the loaded databases in this folder and reuse them")
    parser.add_argument("--child", nargs=2, metavar=("ENGINE", "WORKLOAD"))
    parser.add_argument("--load", metavar="ENGINE")
    parser.add_argument("--root")
    args = parser.parse_args()
    if args.child:
        child(args.child[0], args.child[1], args.root)
        return
    if args.load:
        load_zorbel(args.root) if args.load == "zorbel" else load_peer(args.load, args.root)
        return
    engines = [e for e in args.engines.split(",") if e]
    if any(e != "zorbel" for e in engines):
        ensure_peers()
    names = args.only.split(",") if args.only else [w[0] for w in WORKLOADS]
    with tempfile.TemporaryDirectory() as scratch:
        root = args.dir or scratch
        os.makedirs(root, exist_ok=True)
        if not os.path.exists(os.path.join(root, "WROTE.arrow")):
            t0 = time.perf_counter()
            make_graph(root, args.scale, args.seed)
            print(f"graph made in {time.perf_counter() - t0:.1f} s", flush=True)
        load_engines(__file__, root, engines)
        print("each cell: warm median of 3 / first query after opening / peak resident memory")
        print(f"{'workload':<48}" + "".join(f"{e:>28}" for e in engines) + "  answers")
        results = {}
        for spec in WORKLOADS:
            if spec[0] not in names:
                continue
            row = {e: measure(e, spec[0], root, args.timeout) for e in engines}
            results[spec[0]] = row
            answers = {json.dumps(row[e].get("answer"), sort_keys=True) for e in engines if "median" in row[e]}
            same = "same" if len(answers) <= 1 else "DIFFER: " + " | ".join(
                f"{e}={str(row[e].get('answer'))[:30]}" for e in engines if "median" in row[e])
            print(f"{spec[1]:<48}" + "".join(f"{fmt(row[e]):>28}" for e in engines) + f"  {same}", flush=True)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"scale": args.scale, "results": results}, f, indent=1)


if __name__ == "__main__":
    main()
