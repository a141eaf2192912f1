"""Resident memory of three workloads that must stay within the engine's budgets.

Each case runs in a fresh interpreter and prints its peak resident size (the
kernel's high-water mark) and its resident size at the end:

  expand    a variable-length walk over a 30-node complete graph, which the
            row budget refuses; peak memory should stay near that budget
  cancel    rounds of four awaitable queries of which two are cancelled
            while they run; memory should level off instead of climbing
  lookup    random node lookups on a flushed namespace; memory should stay
            near what the caches are allowed to hold

Usage: python bench/memory_bench.py [--cases expand,cancel,lookup]
       [--rounds 10] [--graph-nodes 10000] [--nodes 200000] [--lookups 200000]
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


def main() -> None:
    p = argparse.ArgumentParser()
    p.add_argument("--cases", default="expand,cancel,lookup")
    p.add_argument("--rounds", type=int, default=10)
    p.add_argument("--graph-nodes", type=int, default=10_000)
    p.add_argument("--nodes", type=int, default=200_000)
    p.add_argument("--lookups", type=int, default=200_000)
    p.add_argument("--timeout", type=float, default=600)
    p.add_argument("--child", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        child(args.child, args)
        return
    print(f"{'case':<8} {'start MiB':>10} {'peak MiB':>10} {'final MiB':>10} {'seconds':>8}  outcome")
    for name in args.cases.split(","):
        cmd = [sys.executable, __file__, "--child", name, "--rounds", str(args.rounds), "--nodes", str(args.nodes),
               "--lookups", str(args.lookups), "--graph-nodes", str(args.graph_nodes)]
        try:
            proc = subprocess.run(cmd, capture_output=True, text=True, timeout=args.timeout, env=os.environ)
        except subprocess.TimeoutExpired:
            print(f"{name:<8} timed out after {args.timeout:.0f} s")
            continue
        if proc.returncode != 0:
            print(f"{name:<8} failed ({proc.returncode}): {proc.stderr.strip()[-300:]}")
            continue
        r = json.loads(proc.stdout.strip().splitlines()[-1])
        print(f"{name:<8} {r['start'] // MIB:>10} {r['peak'] // MIB:>10} {r['final'] // MIB:>10} "
              f"{r['seconds']:>8.1f}  {r['outcome']}")


if __name__ == "__main__":
    main()
