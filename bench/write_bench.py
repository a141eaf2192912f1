"""Write benchmark: Cypher writing queries in zorbel beside kuzu, in one run.

Rows: N Person rows with random uuid4 ids, a name and an age, passed as one
list parameter `$rows`. Measured for each engine on a fresh database:
- `UNWIND $rows AS r CREATE (:Person {...})` of every row, then commit;
- `MATCH (p:Person) SET p.age = p.age + 1` over those nodes, then commit,
  once on data in memory (zorbel's memtable) and once more after the data
  was written out (zorbel's flush, kuzu's CHECKPOINT);
- `UNWIND $rows AS r MERGE (p:Person {id: r.id}) ON CREATE SET ...` into an
  empty database (every row creates), then commit;
- the same MERGE again (every row matches an existing node), then commit.
Each engine runs each scenario in its own process so that one slow variant
can be cut off (`--timeout`) and the script always ends. Figures are rows/s.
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

from peers_common import ensure_peers

CREATE = "UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name, age: r.age})"
MERGE = ("UNWIND $rows AS r MERGE (p:Person {id: r.id}) "
         "ON CREATE SET p.name = r.name, p.age = r.age")
SET = "MATCH (p:Person) SET p.age = p.age + 1"
COUNT = "MATCH (p:Person) RETURN count(p) AS c, sum(p.age) AS s"


def make_rows(n, seed):
    rng = random.Random(seed)
    return [{"id": str(uuid.UUID(int=rng.getrandbits(128), version=4)),
             "name": f"person-{i}", "age": rng.randrange(18, 90)} for i in range(n)]


class Zorbel:
    def __init__(self, root):
        import zorbel
        self.c = zorbel.Client(f"file://{root}/zorbel?ns=bench")

    def write(self, query, params=None):
        self.c.cypher(query, params or {})
        self.c.commit()

    def flush(self):
        self.c.flush()

    def counts(self):
        row = self.c.cypher(COUNT).first()
        return row["c"], row["s"]


class Kuzu:
    def __init__(self, root):
        import kuzu
        self.db = kuzu.Database(os.path.join(root, "kuzu"))
        self.conn = kuzu.Connection(self.db)
        self.conn.execute("CREATE NODE TABLE Person(id STRING, name STRING, age INT64, PRIMARY KEY (id))")

    def write(self, query, params=None):
        # kuzu commits each statement on its own (auto-commit).
        self.conn.execute(query, params or {})

    def flush(self):
        self.conn.execute("CHECKPOINT")

    def counts(self):
        c, s = self.conn.execute(COUNT).get_all()[0]
        return c, s


def run_scenario(engine, scenario, rows_n, seed):
    """Runs one scenario in this process; returns {measure: seconds} and checks."""
    rows = make_rows(rows_n, seed)
    total_age = sum(r["age"] for r in rows)
    out = {}
    with tempfile.TemporaryDirectory() as root:
        db = Zorbel(root) if engine == "zorbel" else Kuzu(root)
        if scenario == "create":
            t0 = time.perf_counter()
            db.write(CREATE, {"rows": rows})
            out["UNWIND/CREATE"] = time.perf_counter() - t0
            assert db.counts() == (rows_n, total_age), db.counts()
            t0 = time.perf_counter()
            db.write(SET)
            out["MATCH/SET age + 1"] = time.perf_counter() - t0
            assert db.counts() == (rows_n, total_age + rows_n), db.counts()
            db.flush()
            t0 = time.perf_counter()
            db.write(SET)
            out["MATCH/SET age + 1 (flushed)"] = time.perf_counter() - t0
            assert db.counts() == (rows_n, total_age + 2 * rows_n), db.counts()
        else:
            t0 = time.perf_counter()
            db.write(MERGE, {"rows": rows})
            out["UNWIND/MERGE (all new)"] = time.perf_counter() - t0
            assert db.counts() == (rows_n, total_age), db.counts()
            t0 = time.perf_counter()
            db.write(MERGE, {"rows": rows})
            out["UNWIND/MERGE (all existing)"] = time.perf_counter() - t0
            assert db.counts() == (rows_n, total_age), db.counts()
    return out


def spawn(engine, scenario, args):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", engine, scenario,
           "--rows", str(args.rows), "--seed", str(args.seed)]
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=args.timeout)
    except subprocess.TimeoutExpired:
        return None, f"timed out after {args.timeout:.0f}s"
    if done.returncode != 0:
        return None, (done.stderr.strip().splitlines() or ["failed"])[-1]
    return json.loads(done.stdout.strip().splitlines()[-1]), None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--timeout", type=float, default=600.0, help="seconds per engine and scenario")
    parser.add_argument("--child", nargs=2, metavar=("ENGINE", "SCENARIO"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(run_scenario(args.child[0], args.child[1], args.rows, args.seed)))
        return
    ensure_peers()

    results = {"zorbel": {}, "kuzu": {}}
    notes = []
    measures = ["UNWIND/CREATE", "MATCH/SET age + 1", "MATCH/SET age + 1 (flushed)", "UNWIND/MERGE (all new)",
                "UNWIND/MERGE (all existing)"]
    for scenario, names in (("create", measures[:3]), ("merge", measures[3:])):
        for engine in ("zorbel", "kuzu"):
            out, err = spawn(engine, scenario, args)
            if err:
                notes.append(f"{engine} {scenario}: {err}")
                out = {name: None for name in names}
            results[engine].update(out)

    def cell(seconds):
        return f"{args.rows / seconds:>14,.0f}" if seconds else f"{'-':>14}"

    print(f"rows: {args.rows:,} Person (uuid4 ids); rows/s, one statement + commit each")
    print(f"{'measure':<32}{'zorbel':>14}{'kuzu':>14}{'zorbel/kuzu':>13}")
    for name in measures:
        zt, kt = results["zorbel"].get(name), results["kuzu"].get(name)
        ratio = f"{kt / zt:>12.2f}x" if zt and kt else f"{'-':>13}"
        print(f"{name:<32}{cell(zt)}{cell(kt)}{ratio}")
    for note in notes:
        print(f"note: {note}")


if __name__ == "__main__":
    main()
