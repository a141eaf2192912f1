"""Random calls of the Client API with random arguments against one small
namespace in a local directory.

Run as a script: python api_fuzz_driver.py WORKDIR SEED SECONDS. It calls
methods with odd labels, ids, property dicts, queries, query parameters,
vault paths and argument lists for about SECONDS seconds; every call must
return or raise an ordinary Python exception (a SystemError means the
binding broke the C API's rules). Then it drops the client, reopens the
namespace and reads it back. Before each call the call is written to
WORKDIR/last-call.txt, so a crash or a hang leaves it behind for the test
that started the script.
"""
import asyncio
import faulthandler
import gc
import os
import random
import sys
import time
import uuid

import zorbel

NS_URI_TEMPLATE = "file://{root}?ns=fuzz"
LABELS = ["Person", "Doc", "L", "x" * 100, "", "a/b", "..", "%2F", "é", "\x00", "\ud800", "with space"]
EDGE_TYPES = ["KNOWS", "E", "", "../e", "é", "\ud83d"]
PROPERTY_NAMES = ["name", "age", "id", "src", "dst", "", "__overflow_json", "prop_x", "é", "\ud800", "a" * 200]
ID_POOL = [str(uuid.UUID(int=n)) for n in (0, 1, 2, 3, 2**127, 2**128 - 1)]


class LyingBytes(bytes):
    def __len__(self):
        return 2**62


class NegativeLenBytes(bytes):
    def __len__(self):
        return -1


class LongSequence:
    """A sequence that claims to be enormous and then runs short."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return 1.0


class RaisingIndex:
    def __index__(self):
        raise ZeroDivisionError("index")


class HugeIndex:
    def __index__(self):
        return 10**400


class RaisingFloat:
    def __float__(self):
        raise RuntimeError("float")


class WeirdFloat:
    def __float__(self):
        return float("nan")


class RaisingStr(str):
    def __hash__(self):
        raise KeyError("hash")


class BadName:
    """An object whose type name cannot be read as usual."""

    def __getattribute__(self, name):
        raise AttributeError(name)


class DictMutator:
    """Changes the dict it sits in while it is converted."""

    def __init__(self, target):
        self.target = target

    def __index__(self):
        self.target[str(random.random())] = 1
        return 1


class ListMutator:
    """Empties the row list while it is converted."""

    def __init__(self, target):
        self.target = target

    def __index__(self):
        self.target.clear()
        return 1


def deep_list(depth):
    v = []
    for _ in range(depth):
        v = [v]
    return v


def cyclic_list():
    v = [1.0]
    v.append(v)
    return v


def cyclic_dict():
    d = {"a": 1}
    d["self"] = d
    return d


def deep_dict(depth):
    v = {}
    for _ in range(depth):
        v = {"k": v}
    return v


def cyclic_mix():
    """A dict inside a list inside the dict: a cycle through both kinds."""
    d = {"a": [1]}
    d["a"].append([d])
    return d


def shared_list():
    """The same list twice side by side: shared, not cyclic."""
    v = [1.0, 2.0]
    return [v, {"again": v}]


QUERIES = [
    "RETURN $p AS p", "UNWIND $p AS x RETURN x", "RETURN size($p) AS n, $q AS q",
    "MATCH (n:Person) WHERE n.name = $p RETURN n.name AS name LIMIT 5",
    "MATCH (a)-[e:KNOWS]->(b) RETURN a, e, b LIMIT 5", "CREATE (n:Doc {v: $p}) RETURN n.v AS v",
    "MATCH (n:Person {_id: $p}) SET n.age = $q RETURN n", "MATCH (n) RETURN count(n) AS c",
    "MATCH (n:Doc) WHERE n.v IN $p DETACH DELETE n", "RETURN $missing AS m", "MATCH (n RETURN n",
    "RETURN 1 / 0 AS x", "WITH $p AS p RETURN p[0] AS head, keys($q) AS k",
]


class Gen:
    def __init__(self, rng):
        self.r = rng

    def pick(self, seq):
        return seq[self.r.randrange(len(seq))]

    def text(self):
        r = self.r
        choice = r.randrange(8)
        if choice == 0:
            return ""
        if choice == 1:
            return "".join(chr(r.randrange(0x20, 0x7F)) for _ in range(r.randrange(1, 20)))
        if choice == 2:
            return "".join(chr(r.randrange(0, 0x110000)) for _ in range(r.randrange(1, 8)))
        if choice == 3:
            return "\ud800" + "x"
        if choice == 4:
            return "x" * r.choice([1, 100, 10000, 1 << 20])
        if choice == 5:
            return "\x00" * r.randrange(1, 4)
        return self.pick(LABELS)

    def number(self):
        return self.pick([0, 1, -1, 2**31, -2**31 - 1, 2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64, 10**400,
                          -10**400, 0.0, -0.0, 1.5, float("nan"), float("inf"), float("-inf"), 1e308, 5e-324,
                          3.4e38, 1e39, True, False, self.r.getrandbits(70) - 2**69])

    def value(self, depth=0):
        r = self.r
        kind = r.randrange(24)
        if kind < 6:
            return self.number()
        if kind < 9:
            return self.text()
        if kind == 9:
            return None
        if kind == 10:
            return bytes(r.getrandbits(8) for _ in range(r.randrange(0, 50)))
        if kind == 11:
            return self.pick([LyingBytes(b"abc"), NegativeLenBytes(b"xy"), bytearray(b"\x00\xff"),
                              memoryview(b"abc"), b"\x00" * (1 << 20)])
        if kind == 12:
            return [self.number() for _ in range(r.randrange(0, 10))]
        if kind == 13:
            return self.pick([(1, 2.5), range(5), range(10**6, 10**6 + 3), [1, "a"], [None], [[1.0]],
                              [10**400], [float("nan")] * 3, LongSequence()])
        if kind == 14:
            return self.pick([deep_list(r.choice([10, 1000, 100000])), cyclic_list(), cyclic_dict(),
                              deep_dict(r.choice([10, 1000, 30000])), cyclic_mix(), shared_list()])
        if kind == 15:
            return self.pick([{}, {"a": 1}, set(), frozenset([1]), object(), uuid.uuid4(), 1j, Ellipsis,
                              NotImplemented, type, zorbel])
        if kind == 16:
            return self.pick([RaisingIndex(), HugeIndex(), RaisingFloat(), WeirdFloat(), BadName()])
        if kind == 17:
            return self.pick(["\udc80", "a\ud800b", "\U0010ffff", "\ufeff"])
        if kind == 18 and depth < 2:
            return [self.value(depth + 1) for _ in range(r.randrange(0, 4))]
        if kind == 19 and depth < 2:
            return {self.pick(PROPERTY_NAMES): self.value(depth + 1) for _ in range(r.randrange(0, 4))}
        return self.number()

    def query(self):
        if self.r.randrange(8) == 0:
            return self.pick([self.text(), None, b"RETURN 1", 5])
        return self.pick(QUERIES)

    def params(self):
        """Parameters of a query: mostly a dict naming p and q, sometimes
        random properties or something else altogether."""
        r = self.r
        kind = r.randrange(10)
        if kind == 0:
            return self.pick([None, [], "p", 5, (("p", 1),), cyclic_list(), cyclic_dict()])
        if kind == 1:
            return self.properties()
        params = {"p": self.value()}
        if r.randrange(2):
            params["q"] = self.value()
        if kind == 2:
            params = type("SubDict", (dict,), {})(params)
        return params

    def vault_path(self, root):
        r = self.r.randrange(8)
        if r < 5:
            return os.path.join(root, "vault")
        if r == 5:
            return self.pick([os.path.join(root, "missing"), os.path.join(root, "vault", "Home.md"), "", root])
        if r == 6:
            return self.text()
        return self.pick([None, 5, b"vault", ["vault"]])

    def properties(self):
        r = self.r
        kind = r.randrange(12)
        if kind == 0:
            return self.pick([None, [], "props", 5, (("a", 1),), cyclic_list()])
        props = {}
        for _ in range(r.randrange(0, 6)):
            key_kind = r.randrange(10)
            if key_kind == 0:
                key = self.pick([1, None, b"k", (1,), 2.5, frozenset()])
            elif key_kind == 1:
                key = self.text()
            else:
                key = self.pick(PROPERTY_NAMES)
            try:
                props[key] = self.value()
            except TypeError:
                pass
        if kind == 1:
            props["mutator"] = DictMutator(props)
        if kind == 2:
            props = type("SubDict", (dict,), {})(props)
        return props

    def label(self, write=False):
        r = self.r.randrange(10)
        if r < 6:
            return self.pick(LABELS[:3])
        if r < 8:
            text = self.text()
            # Written labels stay short: a label longer than a file name
            # cannot be flushed, and one such label would stop every later
            # flush from being exercised.
            return text[:12] if write else text
        return self.pick([None, 5, b"L", ["L"], RaisingStr("L")])

    def edge_type_for_write(self):
        value = self.edge_type()
        return value[:12] if isinstance(value, str) else value

    def edge_type(self):
        r = self.r.randrange(10)
        if r < 7:
            return self.pick(EDGE_TYPES[:2])
        if r < 9:
            return self.pick(EDGE_TYPES)
        return self.pick([None, 1, b"E"])

    def node_id(self):
        r = self.r.randrange(12)
        if r < 7:
            return self.pick(ID_POOL)
        if r == 7:
            return self.pick(ID_POOL).upper()
        if r == 8:
            u = uuid.UUID(self.pick(ID_POOL))
            return self.pick(["{" + str(u) + "}", "urn:uuid:" + str(u), u.hex])
        if r == 9:
            return self.text()
        if r == 10:
            return self.pick([uuid.UUID(ID_POOL[1]), 1, None, b"0" * 32, "\ud800" * 36])
        return str(uuid.uuid4())

    def rows(self, kind):
        r = self.r
        if r.randrange(10) == 0:
            return self.pick([None, (), {"id": ID_POOL[0]}, "rows", type("SubList", (list,), {})([{}])])
        rows = []
        for _ in range(r.randrange(0, 600 if r.randrange(8) == 0 else 6)):
            if r.randrange(15) == 0:
                rows.append(self.pick([None, 1, [], "row"]))
                continue
            row = self.properties()
            if not isinstance(row, dict):
                row = {}
            if kind == "node":
                if r.randrange(8):
                    row["id"] = self.node_id()
            else:
                if r.randrange(8):
                    row["src"] = self.node_id()
                if r.randrange(8):
                    row["dst"] = self.node_id()
            rows.append(row)
        if rows and isinstance(rows[0], dict) and r.randrange(20) == 0:
            rows[0]["x"] = ListMutator(rows)
        return rows


def call_args(g, name):
    """Positional arguments of a call of `name` that is well-formed in
    shape (the values may still be wrong)."""
    if name == "upsert_node":
        return [g.label(True), g.node_id(), g.properties()]
    if name == "tombstone_node":
        return [g.label(True), g.node_id()]
    if name == "upsert_edge":
        return [g.edge_type_for_write(), g.node_id(), g.node_id(), g.properties()]
    if name == "tombstone_edge":
        return [g.edge_type_for_write(), g.node_id(), g.node_id()]
    if name == "lookup_node":
        return [g.label(), g.node_id()]
    if name in ("out_edges", "in_edges"):
        return [g.edge_type(), g.node_id()]
    if name == "scan_label":
        return [g.label()]
    if name == "scan_edge_type":
        return [g.edge_type()]
    if name == "merge_nodes":
        return [g.label(True), g.rows("node")]
    if name == "merge_edges":
        return [g.edge_type_for_write(), g.rows("edge")]
    if name in ("cypher", "acypher"):
        return [g.query(), g.params()][:g.r.choice([1, 2, 2, 2])]
    if name == "scan_label_arrow":
        return [g.label()]
    if name == "load_vault":
        args = [g.vault_path(os.getcwd())]
        for extra in (lambda: g.label(True), g.edge_type_for_write,
                      lambda: g.pick([1, 2, 1000, 0, -1, 2**64, 1.5, None, "3"]),
                      lambda: g.pick([False, True, 0, 1, None, "yes"]),
                      lambda: g.pick([False, True, 0, None, []])):
            if g.r.randrange(3) == 0:
                break
            args.append(g.value() if g.r.randrange(10) == 0 else extra())
        return args
    return []


METHODS = {
    "upsert_node": 10, "tombstone_node": 3, "upsert_edge": 6, "tombstone_edge": 2, "commit": 4, "flush": 1,
    "lookup_node": 6, "out_edges": 3, "in_edges": 3, "scan_label": 3, "scan_edge_type": 2, "merge_nodes": 4,
    "merge_edges": 3, "cache_stats": 1, "namespace_prefix": 1, "store_repr": 1, "constructor": 1,
    "cypher": 6, "acypher": 3, "scan_label_arrow": 2, "load_vault": 1,
}
KEYWORDS = ["label", "id", "properties", "edge_type", "src", "dst", "rows", "uri", "cache_bytes", "query",
            "params", "path", "commit_every", "prune", "placeholders", "bogus"]


def write_vault(root):
    """A small vault: links, an embed, tags, and front matter that nests
    deep, that refers to itself through YAML anchors, or that is broken."""
    notes = {
        "Home.md": "---\ntags: [hub]\naliases: [Start]\n---\n[[Plan]], [[Nowhere]] and #daily.\n![[Plan]]\n",
        "sub/Plan.md": "# Plan\n[[Home]] #work\n",
        "Deep.md": "---\nx: " + "[" * 200 + "]" * 200 + "\n---\n[[Home]]\n",
        "Cycle.md": "---\na: &a [*a]\nb: &b {k: *b}\n---\nbody\n",
        "Broken.md": "---\ntitle: [unclosed\n---\n[[Plan]]\n",
    }
    for rel, text in notes.items():
        path = os.path.join(root, "vault", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


async def awaited(method, args, kwargs):
    return await method(*args, **kwargs)


def shown(value, limit=300):
    try:
        text = repr(value)
    except BaseException as e:  # a value whose repr fails or recurses
        text = f"<unrepresentable {type(value).__name__}: {type(e).__name__}>"
    return text if len(text) <= limit else text[:limit] + "..."


def random_uri(g, root):
    return g.pick([
        # Not the namespace under test: a second writer there would fence the
        # client under test for the rest of the run.
        f"file://{root}?ns=other", "memory://acme", "memory://", "memory://Bad", "file://", "file://?ns=a",
        "file://@x/sub?ns=a", "file://*@x/sub?ns=a", "file://sub/dir?ns=" + g.text(), "file://sub?ns=a&ns=",
        "ftp://x", "", "\ud800", "MEMORY://a", "memory://" + "a" * 64, "file://sub?namespace=b%ZZ&ns=%F0",
        None, 5, b"memory://a",
    ])


class Log:
    def __init__(self, path):
        self.f = open(path, "w", encoding="utf-8", errors="backslashreplace")

    def call(self, n, name, args, kwargs):
        self.f.seek(0)
        self.f.truncate()
        self.f.write(f"call {n}: {name}({', '.join(shown(a) for a in args)}"
                     f"{', ' if kwargs else ''}{', '.join(f'{k}={shown(v)}' for k, v in kwargs.items())})\n")
        self.f.flush()


def run(workdir, seed, seconds):
    rng = random.Random(seed)
    g = Gen(rng)
    root = os.path.join(workdir, "db")
    os.makedirs(workdir, exist_ok=True)
    os.chdir(workdir)
    with open("@x", "w") as blocker:  # a file where a directory is asked for
        blocker.write("x")
    with open("*@x", "w") as blocker:
        blocker.write("x")
    write_vault(workdir)
    log = Log(os.path.join(workdir, "last-call.txt"))
    loop = asyncio.new_event_loop()
    client = zorbel.Client(NS_URI_TEMPLATE.format(root=root), cache_bytes=1 << 20)
    names = list(METHODS)
    weights = [METHODS[n] for n in names]
    deadline = time.monotonic() + seconds
    n = 0
    unexpected = []
    outcomes = {}
    while time.monotonic() < deadline:
        n += 1
        name = rng.choices(names, weights)[0]
        args = call_args(g, name)
        if name == "constructor":
            args = [random_uri(g, root)]
            if rng.randrange(3) == 0:
                args.append(g.pick([None, 0, -1, 2**64 - 1, 2**64, 1.5, "1", True]))
        kwargs = {}
        shape = rng.randrange(12)
        if shape == 0 and args:
            args.pop(rng.randrange(len(args)))
        elif shape == 1:
            args.append(g.value())
        elif shape == 2:
            kwargs[g.pick(KEYWORDS)] = g.value()
        log.call(n, name, args, kwargs)
        try:
            if name == "constructor":
                other = zorbel.Client(*args, **kwargs)
                del other
            elif name == "acypher":
                loop.run_until_complete(awaited(client.acypher, args, kwargs)).rows()
            elif name == "cypher":
                client.cypher(*args, **kwargs).rows()
            else:
                getattr(client, name)(*args, **kwargs)
        except SystemError as e:
            unexpected.append(f"call {n} {name}: SystemError {e}")
        except Exception as e:
            outcomes[type(e).__name__] = outcomes.get(type(e).__name__, 0) + 1
        else:
            outcomes["ok"] = outcomes.get("ok", 0) + 1
        if n % 200 == 0:
            gc.collect()
    loop.close()
    log.call(n + 1, "final commit", [], {})
    try:
        client.commit()
    except Exception:
        pass
    del client
    gc.collect()
    log.call(n + 2, "reopen", [], {})
    again = zorbel.Client(NS_URI_TEMPLATE.format(root=root))
    for label in LABELS[:3]:
        again.scan_label(label)
        for node in ID_POOL:
            again.lookup_node(label, node)
    for edge_type in EDGE_TYPES[:2]:
        again.scan_edge_type(edge_type)
    again.upsert_node("Person", ID_POOL[1], {"name": "after"})
    again.commit()
    assert again.lookup_node("Person", ID_POOL[1])["properties"]["name"] == "after"
    try:
        # A flush may fail on what the random calls committed (a label too
        # long for a file name); it must fail cleanly.
        again.flush()
    except SystemError:
        raise
    except Exception:
        pass
    assert again.lookup_node("Person", ID_POOL[1])["properties"]["name"] == "after"
    log.call(n + 3, "done", [], {})
    if unexpected:
        print("\n".join(unexpected[:20]), file=sys.stderr)
        return 1
    print(f"{n} calls: {sorted(outcomes.items())}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    faulthandler.enable()
    sys.setrecursionlimit(10000)
    sys.exit(run(sys.argv[1], int(sys.argv[2]), float(sys.argv[3])))
