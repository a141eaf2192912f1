"""What the benchmarks that set zorbel beside LadybugDB and kuzu share: the peers, the graph's building
blocks (uuid4 ids, edge pairs, Arrow files), the handles a workload runs on, the child process a workload
runs in, and the table cells and command line."""
import argparse
import contextlib
import decimal
import json
import os
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ENGINES = ("zorbel", "ladybug", "kuzu")
PEERS = ("ladybug", "kuzu")


def ensure_peers():
    try:
        import kuzu  # noqa: F401
        import ladybug  # noqa: F401
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                        "-r", os.path.join(HERE, "requirements.txt")], check=True)


# ---------------------------------------------------------------- the graph

def uuids(rng, n):
    """n random uuid4 texts."""
    import numpy as np

    raw = rng.integers(0, 2**63, size=(n, 2), dtype=np.uint64)
    return [str(uuid.UUID(int=(int(hi) << 64) | int(lo), version=4)) for hi, lo in raw]


def edge_pairs(rng, n_src, n_dst, count, skew=3):
    """count distinct (src, dst) index pairs with uniform destinations. Skewed sources are rank
    floor(n_src * u^skew) spread over the ids by a multiplier prime to n_src; skew None draws them uniform."""
    import numpy as np

    keys = np.empty(0, dtype=np.int64)
    while keys.size < count:
        need = int((count - keys.size) * 1.2) + 1000
        if skew is None:
            src = rng.integers(0, n_src, size=need)
        else:
            src = (np.floor(n_src * rng.random(need) ** skew).astype(np.int64) * 7919) % n_src
        dst = rng.integers(0, n_dst, size=need)
        keys = np.unique(np.concatenate([keys, src * n_dst + dst]))
    keys = rng.permutation(keys)[:count]
    return keys // n_dst, keys % n_dst


def write_tables(root, tables):
    """One Arrow file `name.arrow` under root for each name and table."""
    import pyarrow as pa

    for name, table in tables.items():
        with pa.OSFile(os.path.join(root, f"{name}.arrow"), "wb") as sink:
            with pa.ipc.new_file(sink, table.schema) as writer:
                writer.write_table(table)


def read_table(root, name):
    import pyarrow as pa

    with pa.memory_map(os.path.join(root, f"{name}.arrow")) as source:
        return pa.ipc.open_file(source).read_all()


def zorbel_uri(root):
    return f"file://{root}/zorbel?ns=bench"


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


def load_engines(script, root, engines, stored=True):
    """Loads the graph under root into each engine without a database there yet, by `script --load` in a
    child process; says how long each took, the child's peak resident size and, with stored, what it
    stored."""
    for engine in engines:
        if os.path.exists(os.path.join(root, engine)):
            continue
        t0 = time.perf_counter()
        child = subprocess.Popen([sys.executable, script, "--load", engine, "--root", root])
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            raise subprocess.CalledProcessError(child.returncode, child.args)
        size = f", {stored_mib(os.path.join(root, engine))} stored" if stored else ""
        print(f"  {engine} loaded in {time.perf_counter() - t0:.1f} s, peak RSS {usage.ru_maxrss / 1024:.0f} MiB"
              f"{size}", flush=True)


def copy_into_peer(engine, root, schema, tables):
    """Creates engine's database under root by the schema statements and COPYs each Arrow table (name ->
    table) into the table of that name; the database closes on return."""
    mod = __import__(engine)
    db = mod.Database(os.path.join(root, engine))
    conn = mod.Connection(db)
    for statement in schema:
        conn.execute(statement)
    t0 = time.perf_counter()
    for name, rows in tables.items():  # noqa: B007 (COPY reads rows by its name)
        conn.execute(f"COPY {name} FROM rows")
    print(f"  {engine}: COPY {time.perf_counter() - t0:.1f} s", flush=True)


def child_part(args, child, load):
    """Does the part of a child process where args name one (--child ENGINE WORKLOAD: child(engine, workload,
    root, limit); --load ENGINE: load(engine, root)) and says whether it did."""
    if args.child:
        child(args.child[0], args.child[1], args.root, args.limit)
    elif args.load:
        load(args.load, args.root)
    return bool(args.child or args.load)


@contextlib.contextmanager
def graph_folder(folder, marker, make):
    """The folder to work in (a scratch one, removed afterwards, when folder is None), holding the graph
    make(root) writes unless the file marker is there already."""
    with tempfile.TemporaryDirectory() as scratch:
        root = folder or scratch
        os.makedirs(root, exist_ok=True)
        if not os.path.exists(os.path.join(root, marker)):
            t0 = time.perf_counter()
            make(root)
            print(f"graph made in {time.perf_counter() - t0:.1f} s", flush=True)
        yield root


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


def open_handle(engine, root):
    """The stored graph under root, opened by engine."""
    if engine == "zorbel":
        import zorbel

        return Zorbel(zorbel.Client(zorbel_uri(root)))
    return Peer(engine, root)


def plain(value, floats=None):
    """An answer as JSON data: numbers a peer returns as Decimal become int or float; floats pass through
    floats (a rounding) when given."""
    if isinstance(value, (list, tuple)):
        return [plain(v, floats) for v in value]
    if isinstance(value, decimal.Decimal):
        value = int(value) if value == value.to_integral_value() else float(value)
    if floats is not None and isinstance(value, float):
        return floats(value)
    return value


def run_child(script, argv, timeout, keys=None, width=120):
    """Runs `script argv` with a timeout and returns its last JSON line (the last holding one of keys, when
    given), or {"error": ...}: the timeout, or the last line the child wrote to stderr, cut to width."""
    # numpy's BLAS threads spin beside the engines and skew their timings.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    try:
        out = subprocess.run([sys.executable, script] + argv, capture_output=True, text=True, timeout=timeout,
                             env=env)
    except subprocess.TimeoutExpired:
        return {"error": f"> {timeout:.0f} s"}
    lines = [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]
    final = [line for line in lines if keys is None or any(k in line for k in keys)]
    if out.returncode != 0 or not final:
        text = (out.stderr.strip().splitlines() or ["exit %d" % out.returncode])[-1]
        return {"error": text[:width]}
    return final[-1]


# ------------------------------------------------------------ the table

def seconds(t, ms_digits):
    return f"{t * 1e3:.{ms_digits}f} ms" if t < 1.0 else f"{t:.2f} s"


def failure(result):
    """The cell of a failed child: its timeout, or "failed"."""
    return result["error"] if result["error"].startswith(">") else "failed"


def zorbel_ratio(row, engines, key):
    """zorbel's figure under key over the best peer's, or "" where one is missing."""
    peers = [row[e][key] for e in engines if e in PEERS and key in row[e]]
    if key in row.get("zorbel", {}) and peers:
        return f"{row['zorbel'][key] / min(peers):.2f}x"
    return ""


def agreement(row, engines, key, width=40):
    """"same" where the engines holding key answered alike, else each one's answer cut to width."""
    answers = {json.dumps(row[e].get("answer"), sort_keys=True) for e in engines if key in row[e]}
    if len(answers) <= 1:
        return "same"
    return "DIFFER: " + " | ".join(f"{e}={str(row[e].get('answer'))[:width]}" for e in engines if key in row[e])


def parse_arguments(doc, seed, timeout, only_help="comma-separated workload names",
                    dir_help="keep the graph and the loaded databases in this folder and reuse them", *,
                    scale=(int, 1, "1: 100k nodes, 1M edges; 10: 1M nodes, 10M edges"),
                    limit_help="no repeats after a run over this many seconds",
                    timeout_help="kill a workload's child after this"):
    """The command line every peer benchmark takes: its own options and those of its children. scale is
    (type, default, help); limit_help None leaves --limit out."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scale", type=scale[0], default=scale[1], help=scale[2])
    parser.add_argument("--seed", type=int, default=seed)
    if limit_help is not None:
        parser.add_argument("--limit", type=float, default=20.0, help=limit_help)
    parser.add_argument("--timeout", type=float, default=timeout, help=timeout_help)
    parser.add_argument("--only", help=only_help)
    parser.add_argument("--engines", default=",".join(ENGINES))
    parser.add_argument("--json", help="also write the results to this file")
    parser.add_argument("--dir", help=dir_help)
    parser.add_argument("--child", nargs=2, metavar=("ENGINE", "WORKLOAD"))
    parser.add_argument("--load", metavar="ENGINE")
    parser.add_argument("--root")
    return parser.parse_args()
