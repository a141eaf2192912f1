"""Ingest benchmark: 1,000,000 nodes with a str, an int and a float property.

zorbel stages them with merge_nodes in batches of 10,000 and commits after
each batch on a file:// namespace; kuzu loads the same rows into a node table
with COPY FROM a pandas DataFrame. Each engine runs in its own child process
so that its peak memory is its own.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
import uuid

ROWS = 1_000_000
BATCH = 10_000
HERE = os.path.dirname(os.path.abspath(__file__))


def columns(n):
    ids = [str(uuid.UUID(int=(i * 0x9E3779B97F4A7C15) % (1 << 128))) for i in range(n)]
    return ids, [f"person-{i}" for i in range(n)], [i % 100 for i in range(n)], [i * 0.5 for i in range(n)]


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def run_zorbel(rows, root):
    import zorbel

    ids, names, ages, scores = columns(rows)
    client = zorbel.Client(f"file://{root}?ns=bench")
    elapsed = 0.0
    for start in range(0, rows, BATCH):
        end = min(start + BATCH, rows)
        batch = [{"id": ids[i], "name": names[i], "age": ages[i], "score": scores[i]}
                 for i in range(start, end)]
        t0 = time.perf_counter()
        client.merge_nodes("Person", batch)
        client.commit()
        elapsed += time.perf_counter() - t0
    return elapsed


def ensure_kuzu():
    try:
        import kuzu  # noqa: F401
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                        "-r", os.path.join(HERE, "requirements.txt")], check=True)


def run_kuzu(rows, root):
    import kuzu
    import pandas as pd

    ids, names, ages, scores = columns(rows)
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
    return elapsed


def child(engine, rows):
    with tempfile.TemporaryDirectory() as root:
        elapsed = (run_zorbel if engine == "zorbel" else run_kuzu)(rows, root)
    print(json.dumps({"engine": engine, "rows": rows, "seconds": elapsed, "peak_mib": peak_rss_mib()}))


def measure(engine, rows):
    out = subprocess.run([sys.executable, __file__, "--child", engine, "--rows", str(rows)],
                         check=True, capture_output=True, text=True)
    result = json.loads(out.stdout.strip().splitlines()[-1])
    rate = result["rows"] / result["seconds"]
    print(f"{engine:>6}: {result['rows']:,} rows in {result['seconds']:.2f} s = {rate:,.0f} rows/s, "
          f"peak RSS {result['peak_mib']:.0f} MiB")
    return rate


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=ROWS)
    parser.add_argument("--child", choices=["zorbel", "kuzu"])
    args = parser.parse_args()
    if args.child:
        child(args.child, args.rows)
        return
    print(f"ingest {args.rows:,} nodes (str, int, float); zorbel: merge_nodes + commit per {BATCH:,} rows "
          f"on file://; kuzu: COPY FROM a pandas DataFrame")
    ours = measure("zorbel", args.rows)
    ensure_kuzu()
    theirs = measure("kuzu", args.rows)
    print(f"ratio zorbel/kuzu: {ours / theirs:.2f}")


if __name__ == "__main__":
    main()
