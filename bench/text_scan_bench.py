"""Text-property scans and load: zorbel beside LadybugDB and kuzu, in one run.

The graph (at --scale 1): 100,000 Person nodes with random uuid4 ids and
six properties as users pass them from Python, nulls included:
  name    text of 50 to 300 characters (words), always set
  bio     text of 50 to 300 characters, None for about 40% of the nodes
  age     integer 0..99, None for about 10%
  score   float, always set
  city    one of 40 short names, None for about 5%
  active  boolean, always set
and 1,000,000 distinct KNOWS edges with a float `w` (skewed sources).
--scale 10 makes it 1,000,000 nodes and 10,000,000 edges.

Load: zorbel merges 100,000 rows at a time with merge_nodes / merge_edges,
commits after each, and flushes once at the end, with no schema declared;
the peers create their tables and COPY the same rows from Arrow tables.
Each load runs in a child process of its own: the table gives its time
(zorbel's: its calls alone, each batch's row dicts made off the clock), the
child's peak resident memory and the bytes stored on disk.

Then each scan-heavy workload runs in a fresh child process on the stored
graph (zorbel's namespace reopened): a warm-up when the first run took
under two seconds, then three timed runs, median reported; the SET
workloads run last, as they change the data. Each workload returns a small
answer that the table compares across engines.

Usage: python bench/text_scan_bench.py [--scale 1] [--engines zorbel,ladybug,kuzu]
       [--only name,...] [--dir DIR] [--json FILE]
"""
import json
import os
import resource
import statistics
import time

from peers_common import (agreement, child_part, copy_into_peer, edge_pairs, ensure_peers, failure, graph_folder,
                          open_handle, parse_arguments, plain, read_table, run_child, seconds, uuids, write_tables,
                          zorbel_ratio, zorbel_uri)

CITIES = [f"city-{i:02d}" for i in range(40)]

P = "MATCH (p:Person)"
# name, description, query, kind ("rows", "scalar" or "write").
WORKLOADS = [
    ("is_null_grouped", "bio IS NULL, grouped by city",
     f"{P} WHERE p.bio IS NULL RETURN p.city AS city, count(*) AS c ORDER BY c DESC, city LIMIT 5", "rows"),
    ("is_not_null_count", "age IS NOT NULL AND bio IS NULL, count",
     f"{P} WHERE p.age IS NOT NULL AND p.bio IS NULL RETURN count(*) AS c", "scalar"),
    ("in_and_or", "city IN [3] AND (age < 30 OR active), count",
     f"{P} WHERE p.city IN ['city-03', 'city-17', 'city-29'] AND (p.age < 30 OR p.active = true) "
     "RETURN count(*) AS c", "scalar"),
    ("contains_long", "name CONTAINS 'lorem', count",
     f"{P} WHERE p.name CONTAINS 'lorem' RETURN count(*) AS c", "scalar"),
    ("contains_nullable", "bio CONTAINS 'amet' grouped by active",
     f"{P} WHERE p.bio CONTAINS 'amet' RETURN p.active AS a, count(*) AS c ORDER BY a", "rows"),
    ("project_arrow", "name, age of age > 50, to Arrow",
     f"{P} WHERE p.age > 50 RETURN p.name AS name, p.age AS age", "arrow"),
    ("avg_by_city", "avg(score) grouped by city, top 3",
     f"{P} RETURN p.city AS city, avg(p.score) AS s ORDER BY s DESC, city LIMIT 3", "rows"),
    ("set_subset", "SET score on city = 'city-07'",
     f"{P} WHERE p.city = 'city-07' SET p.score = p.score + 1.0", "write"),
    ("set_filtered_text", "SET age on bio CONTAINS 'dolor' AND age < 20",
     f"{P} WHERE p.bio CONTAINS 'dolor' AND p.age < 20 SET p.age = p.age + 1", "write"),
]

WORDS = ("lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore "
         "et dolore magna aliqua enim ad minim veniam quis nostrud exercitation ullamco laboris nisi aliquip "
         "ex ea commodo consequat duis aute irure in reprehenderit voluptate velit esse cillum fugiat nulla "
         "pariatur excepteur sint occaecat cupidatat non proident sunt culpa qui officia deserunt mollit anim "
         "id est laborum").split()


def texts(rng, n):
    """n texts of 50 to 300 characters made of random words."""
    import numpy as np

    lengths = rng.integers(50, 301, size=n)
    picks = rng.integers(0, len(WORDS), size=(n, 60))
    words = np.array(WORDS)
    out = []
    for i in range(n):
        text = " ".join(words[picks[i]].tolist())
        while len(text) < lengths[i]:
            text = text + " " + text
        out.append(text[:lengths[i]])
    return out


def make_graph(root, nodes, edges, seed):
    """Writes nodes.arrow and edges.arrow under root."""
    import numpy as np
    import pyarrow as pa

    rng = np.random.default_rng(seed)
    ids = uuids(rng, nodes)
    bio_null = rng.random(nodes) < 0.4
    age_null = rng.random(nodes) < 0.1
    city_null = rng.random(nodes) < 0.05
    ages = rng.integers(0, 100, size=nodes)
    cities = rng.integers(0, len(CITIES), size=nodes)
    node_table = pa.table({
        "id": pa.array(ids, pa.string()),
        "name": pa.array(texts(rng, nodes), pa.string()),
        "bio": pa.array([None if m else t for m, t in zip(bio_null, texts(rng, nodes))], pa.string()),
        "age": pa.array([None if m else int(a) for m, a in zip(age_null, ages)], pa.int64()),
        "score": pa.array(rng.random(nodes) * 100.0, pa.float64()),
        "city": pa.array([None if m else CITIES[c] for m, c in zip(city_null, cities)], pa.string()),
        "active": pa.array(rng.random(nodes) < 0.5, pa.bool_()),
    })
    src, dst = edge_pairs(rng, nodes, nodes, edges)
    id_arr = node_table.column("id").combine_chunks()
    edge_table = pa.table({"src": id_arr.take(pa.array(src)), "dst": id_arr.take(pa.array(dst)),
                           "w": pa.array(rng.random(edges), pa.float64())})
    write_tables(root, {"nodes": node_table, "edges": edge_table})


def stored_bytes(root, engine):
    """Bytes of everything an engine stored under root: its folder, or its file and side files."""
    total = 0
    for entry in os.listdir(root):
        if entry != engine and not entry.startswith(engine + "."):
            continue
        path = os.path.join(root, entry)
        if os.path.isfile(path):
            total += os.path.getsize(path)
            continue
        for base, _, files in os.walk(path):
            for f in files:
                total += os.path.getsize(os.path.join(base, f))
    return total


def load(engine, root):
    """Loads the graph; prints the seconds taken (inputs read before the clock starts)."""
    nodes, edges = read_table(root, "nodes"), read_table(root, "edges")
    step = 100_000
    if engine == "zorbel":
        import zorbel

        # Each batch's rows are made before the clock runs for it.
        elapsed = 0.0
        t0 = time.perf_counter()
        client = zorbel.Client(zorbel_uri(root))
        elapsed += time.perf_counter() - t0
        for label, table, merge in (("Person", nodes, client.merge_nodes), ("KNOWS", edges, client.merge_edges)):
            for start in range(0, table.num_rows, step):
                batch = table.slice(start, step).to_pylist()
                t0 = time.perf_counter()
                merge(label, batch)
                client.commit()
                elapsed += time.perf_counter() - t0
                del batch
        t0 = time.perf_counter()
        client.flush()
        elapsed += time.perf_counter() - t0
    else:
        __import__(engine)  # imported off the clock
        t0 = time.perf_counter()
        copy_into_peer(engine, root, ["CREATE NODE TABLE Person(id STRING, name STRING, bio STRING, age INT64, "
                                      "score DOUBLE, city STRING, active BOOLEAN, PRIMARY KEY (id))",
                                      "CREATE REL TABLE KNOWS(FROM Person TO Person, w DOUBLE)"],
                       {"Person": nodes, "KNOWS": edges})
        elapsed = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"seconds": elapsed, "peak_mib": peak}), flush=True)


def six_places(value):
    """Floats keep 6 decimal places in the answers."""
    return round(value, 6)


def child(engine, name, root, limit):
    spec = next(w for w in WORKLOADS if w[0] == name)
    handle = open_handle(engine, root)
    times, answer, warmed = [], None, False
    while True:
        t0 = time.perf_counter()
        answer = handle.run(spec[2], "count" if spec[3] == "write" else spec[3])
        times.append(time.perf_counter() - t0)
        if times[-1] > limit:
            break
        if not warmed and times[-1] < 2.0:
            times = []
        warmed = True
        if len(times) >= 3:
            break
    if spec[3] == "write":
        answer = None
    print(json.dumps({"median": statistics.median(times), "answer": plain(answer, six_places)}), flush=True)


def fmt_time(result):
    if "error" in result:
        return failure(result)
    return seconds(result.get("median", result.get("seconds")), 1)


def main():
    args = parse_arguments(__doc__, 11, 600.0, "comma-separated workload names (empty: load only)",
                           "keep the graph and the loaded databases in this folder and reuse them "
                           "(the SET workloads change them)")
    if child_part(args, child, load):
        return
    ensure_peers()
    engines = [e for e in args.engines.split(",") if e]
    names = [w[0] for w in WORKLOADS] if args.only is None else [n for n in args.only.split(",") if n]
    nodes, edges = 100_000 * args.scale, 1_000_000 * args.scale
    results = {"scale": args.scale, "load": {}, "workloads": {}}
    with graph_folder(args.dir, "edges.arrow", lambda root: make_graph(root, nodes, edges, args.seed)) as root:
        print(f"graph: {nodes:,} Person (text 50-300 chars, nulls), {edges:,} KNOWS", flush=True)
        print(f"{'load':<44}" + "".join(f"{e:>24}" for e in engines))
        cells = []
        for engine in engines:
            path = os.path.join(root, engine)
            if os.path.exists(path):
                cells.append("(reused)")
                continue
            got = run_child(__file__, ["--load", engine, "--root", root], args.timeout)
            got["bytes"] = stored_bytes(root, engine)
            results["load"][engine] = got
            if "error" in got:
                cells.append(fmt_time(got))
            else:
                cells.append(f"{got['seconds']:.1f}s {got['peak_mib']:.0f}MiB {got['bytes'] / 2**20:.0f}MB")
        print(f"{'time, peak memory, stored':<44}" + "".join(f"{c:>24}" for c in cells), flush=True)
        print(f"{'workload':<44}" + "".join(f"{e:>12}" for e in engines) + f"{'zorbel/best':>13}  answers")
        for spec in WORKLOADS:
            if spec[0] not in names:
                continue
            row = {e: run_child(__file__, ["--child", e, spec[0], "--root", root, "--limit", str(args.limit)],
                                args.timeout) for e in engines}
            results["workloads"][spec[0]] = row
            ratio = zorbel_ratio(row, engines, "median")
            same = "" if spec[3] == "write" else agreement(row, engines, "median")
            print(f"{spec[1]:<44}" + "".join(f"{fmt_time(row[e]):>12}" for e in engines) + f"{ratio:>13}  {same}",
                  flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
