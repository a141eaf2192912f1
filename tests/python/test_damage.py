"""A damaged namespace gives the stored answers or an error naming the damaged file.

Every file of a small flushed namespace on file:// (node and edge files, bloom
and unique-index side-cars, log segments, manifest bodies, the pointer, the
memtable snapshot) is deleted, truncated or has bytes flipped, one file per
case; the namespace is then opened and read in a child process, so that a
crash fails the test instead of ending it.
"""
import json
import os
import random
import shutil
import subprocess
import sys
import uuid

import zorbel

IDS = [str(uuid.UUID(int=random.Random(1).getrandbits(128) ^ k)) for k in range(1200)]

BUILD = r"""
import json, os, random, sys, zorbel
root, ids = sys.argv[1], json.loads(sys.argv[2])
uri = f"file://{root}?ns=acme"
zorbel.Client(uri)  # creates the namespace
# A declared unique property gives the node file a unique-index side-car.
pointer = json.load(open(f"{root}/acme/manifest/current.json"))
body_path = f"{root}/{pointer['manifest_path']}"
body = json.load(open(body_path))
body["schema"] = {"version": 1, "labels": {"P": {"name": "P", "properties": [
    {"name": "name", "data_type": "Utf8", "nullable": True, "unique": True},
    {"name": "v", "data_type": "Int64", "nullable": True, "unique": False}]}}, "edge_types": {}}
open(body_path, "w").write(json.dumps(body))
# The edited body no longer matches the checksum the pointer records: drop
# it, as pointers written before bodies were checksummed lack it.
del pointer["manifest_xxhash3_64"]
open(f"{root}/acme/manifest/current.json", "w").write(json.dumps(pointer))
rng = random.Random(2)
n = len(ids)
c = zorbel.Client(uri)
# Random text makes the node and edge files large enough for bloom side-cars.
c.merge_nodes("P", [{"id": i, "name": f"n{k}", "v": k, "blob": "%x" % rng.getrandbits(1800)}
                    for k, i in enumerate(ids)])
c.commit()
for k in range(n):
    c.upsert_edge("K", ids[k], ids[(k * 7 + 1) % n], {"w": k, "t": "%x" % rng.getrandbits(900)})
c.commit()
c.merge_nodes("Q", [{"id": i, "q": k} for k, i in enumerate(ids[:40])])
c.commit()
c.flush()
# Later commits live in log segments and the memtable snapshot.
c.upsert_node("P", ids[0], {"name": "changed", "v": -1})
c.upsert_edge("K", ids[1], ids[2], {"w": -2})
c.tombstone_node("Q", ids[3])
c.commit()
"""

READ = r"""
import json, os, random, shutil, sys, zorbel
source, ids = sys.argv[1], json.loads(sys.argv[2])

def answers(uri):
    c = zorbel.Client(uri)
    out = []
    for label in ("P", "Q"):
        out.append(sorted((n["id"], sorted(n["properties"].items())) for n in c.scan_label(label)))
    table = c.scan_label_arrow("P")
    out.append(sorted(zip(table.column("id").to_pylist(), table.column("v").to_pylist())))
    for k in (0, 1, 2, 3, 500, 1199):
        out.append(c.lookup_node("P", ids[k]))
        out.append(c.lookup_node("Q", ids[k]))
        out.append(sorted((e["dst"], e["properties"].get("w")) for e in c.out_edges("K", ids[k])))
        out.append(sorted(e["src"] for e in c.in_edges("K", ids[k])))
    out.append(c.cypher("MATCH (p:P) RETURN count(p) AS n, sum(p.v) AS s").rows())
    out.append(c.cypher("MATCH (p:P {name: 'n7'}) RETURN p.v AS v").rows())
    out.append(c.cypher("MATCH (a:P)-[k:K]->(b:P) WHERE a.v < 20 "
                        "RETURN a.name AS a, b.name AS b, k.w AS w ORDER BY a").rows())
    return json.dumps(out, sort_keys=True, default=str)

def damage(path, how, rng):
    if how == "none":
        return
    if how == "delete":
        os.remove(path)
        return
    data = bytearray(open(path, "rb").read())
    if how == "truncate":
        data = data[:rng.randrange(len(data))]
    elif how == "flip":
        at = rng.randrange(len(data))
        data[at] ^= 1 << rng.randrange(8)
    else:  # bytes: a short run of random bytes
        at = rng.randrange(len(data))
        for i in range(at, min(len(data), at + rng.randint(1, 8))):
            data[i] = rng.randrange(256)
    open(path, "wb").write(bytes(data))

for line in sys.stdin:
    case = json.loads(line)
    work = case["work"]
    shutil.copytree(source, work)
    damage(os.path.join(work, case["file"]), case["how"], random.Random(case["seed"]))
    try:
        result = {"ok": answers(f"file://{work}?ns=acme")}
    except Exception as e:
        result = {"error": f"{type(e).__name__}: {e}"}
    shutil.rmtree(work)
    print(json.dumps(result), flush=True)
"""

# Damages per file; each draws its own offsets.
DAMAGES = ["delete"] + ["truncate"] * 2 + ["flip"] * 5 + ["bytes"] * 4


def run(script, *args, stdin=None):
    env = dict(os.environ, ZORBEL_MEMTABLE_SNAPSHOT_EVERY="1")
    return subprocess.run([sys.executable, "-c", script, *args], input=stdin, capture_output=True, text=True,
                          timeout=600, env=env)


def test_damaged_files_give_stored_answers_or_name_the_file(tmp_path):
    source = tmp_path / "source"
    ids = json.dumps(IDS)
    built = run(BUILD, str(source), ids)
    assert built.returncode == 0, built.stderr
    files = sorted(str(p.relative_to(source)) for p in source.rglob("*") if p.is_file() and p.name != "cas.lock")
    kinds = {".parquet", ".csr", ".bloom", ".bin", ".wal", ".json"}
    assert {os.path.splitext(f)[1] for f in files} == kinds
    assert any(".idx_" in f for f in files) and any(f.endswith("memtable_snapshot.bin") for f in files)

    intact = run(READ, str(source), ids,
                 stdin=json.dumps({"work": str(tmp_path / "intact"), "file": files[0], "how": "none", "seed": 0}))
    assert intact.returncode == 0, intact.stderr
    expected = json.loads(intact.stdout)
    assert "ok" in expected, expected
    expected = expected["ok"]

    cases = []
    for f in files:
        for how in DAMAGES:
            cases.append({"work": str(tmp_path / f"case{len(cases)}"), "file": f, "how": how,
                          "seed": len(cases)})
    got = run(READ, str(source), ids, stdin="".join(json.dumps(c) + "\n" for c in cases))
    lines = got.stdout.splitlines()
    assert got.returncode == 0, f"reader died at {cases[min(len(lines), len(cases) - 1)]}: {got.stderr[-2000:]}"
    assert len(lines) == len(cases)
    wrong = []
    for case, line in zip(cases, lines):
        result = json.loads(line)
        if "ok" in result:
            if result["ok"] != expected:
                wrong.append((case["file"], case["how"], case["seed"], "wrong answer"))
            continue
        error = result["error"]
        name = os.path.basename(case["file"])
        # A damaged pointer fails the open, whose errors need not name it; a
        # namespace has one memtable snapshot, which its errors name.
        named = name in error or (name == "memtable_snapshot.bin" and "memtable snapshot" in error)
        if not named and case["file"] != "acme/manifest/current.json":
            wrong.append((case["file"], case["how"], case["seed"], error[:300]))
    assert not wrong, "\n".join(map(str, wrong))
