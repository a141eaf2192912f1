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
import hashlib
import json
import resource
import statistics
import time

from peers_common import (agreement, copy_into_peer, edge_pairs, ensure_peers, failure, graph_folder, load_engines,
                          open_handle, parse_arguments, plain, read_table, run_child, seconds, uuids, write_tables,
                          zorbel_uri)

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
        src, dst = edge_pairs(rng, len(ids[a]), len(ids[b]), count * scale, skew)
        tables[rel] = pa.table({"src": ids[a].take(pa.array(src)), "dst": ids[b].take(pa.array(dst))})
    write_tables(root, tables)


NODES = ("User", "Post", "Tag")
RELS = {"FOLLOWS": ("User", "User"), "LIKES": ("User", "Post"), "HAS_TAG": ("Post", "Tag"),
        "WROTE": ("User", "Post")}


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
    schema = ["CREATE NODE TABLE User(id STRING, name STRING, country STRING, age INT64, score DOUBLE, "
              "bio STRING, PRIMARY KEY (id))",
              "CREATE NODE TABLE Post(id STRING, title STRING, year INT64, PRIMARY KEY (id))",
              "CREATE NODE TABLE Tag(id STRING, name STRING, PRIMARY KEY (id))"]
    schema += [f"CREATE REL TABLE {rel}(FROM {a} TO {b})" for rel, (a, b) in RELS.items()]
    copy_into_peer(engine, root, schema, {name: read_table(root, name) for name in NODES + tuple(RELS)})


# ------------------------------------------------------------ one workload

def digest(rows):
    texts = sorted(json.dumps(plain(r), sort_keys=True, default=str) for r in rows)
    return [len(texts), hashlib.sha1("\n".join(texts).encode()).hexdigest()[:12]]


def answer_of(handle, query, kind):
    answer = handle.run(query, kind)
    return digest(answer) if kind == "rows" else answer


def child(engine, name, root):
    spec = next(w for w in WORKLOADS if w[0] == name)
    _, _, zq, pq, kind = spec
    query = zq if engine == "zorbel" else (pq or zq)
    handle = open_handle(engine, root)
    times = []
    for _ in range(4):
        t0 = time.perf_counter()
        answer = answer_of(handle, query, kind)
        times.append(time.perf_counter() - t0)
        if times[0] > 30:
            break
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"first": times[0], "median": statistics.median(times[1:] or times), "peak": peak,
                      "answer": plain(answer)}), flush=True)


def fmt(result):
    if "error" in result:
        return failure(result)
    return f"{seconds(result['median'], 0)} / {seconds(result['first'], 0)} / {result['peak'] / 2**20:.0f} MB"


def main():
    args = parse_arguments(__doc__, 11, 300.0, scale=(int, 1, None), limit_help=None, timeout_help=None)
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
    with graph_folder(args.dir, "WROTE.arrow", lambda root: make_graph(root, args.scale, args.seed)) as root:
        load_engines(__file__, root, engines)
        print("each cell: warm median of 3 / first query after opening / peak resident memory")
        print(f"{'workload':<48}" + "".join(f"{e:>28}" for e in engines) + "  answers")
        results = {}
        for spec in WORKLOADS:
            if spec[0] not in names:
                continue
            row = {e: run_child(__file__, ["--child", e, spec[0], "--root", root], args.timeout) for e in engines}
            results[spec[0]] = row
            same = agreement(row, engines, "median", width=30)
            print(f"{spec[1]:<48}" + "".join(f"{fmt(row[e]):>28}" for e in engines) + f"  {same}", flush=True)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"scale": args.scale, "results": results}, f, indent=1)


if __name__ == "__main__":
    main()
