"""Ctrl-C during a synchronous query: each case runs in a fresh interpreter,
as a user's program would, and is sent SIGINT while its query runs."""
import os
import signal
import subprocess
import sys
import time

import pytest

import zorbel

CHILD_TIMEOUT = 240
# Generous: a stopped query answers within a fraction of a second.
STOP_WITHIN = 2.0

# The paths of the child's WALK, whose run takes a second or more.
WALK_COUNT = 831104

# A graph of 100 nodes, each with three outgoing edges, and a walk over it
# that runs for seconds: millions of paths of up to nine steps.
CHILD = r"""
import signal, sys, threading, time, uuid
import zorbel

LONG_READ = "MATCH (a:V)-[:E*1..9]->(b:V) WHERE a.v <> b.v RETURN count(*) AS c"
LONG_WRITE = "UNWIND $xs AS x CREATE (:X {i: x})"
WALK = "MATCH (a:V)-[:E*1..8]->(b:V) WHERE a.v <> b.v RETURN count(*) AS c"

def node(i):
    return str(uuid.UUID(int=i + 1))

def say(*words):
    print(*words, flush=True)

mode, uri = sys.argv[1], sys.argv[2]
c = zorbel.Client(uri)
n = 100
c.merge_nodes("V", [{"id": node(i), "v": i} for i in range(n)])
c.merge_edges("E", [{"src": node(i), "dst": node((i * k + k) % n)} for i in range(n) for k in (7, 13, 31)])
c.commit()

if mode in ("read", "write"):
    query, params = (LONG_READ, None) if mode == "read" else (LONG_WRITE, {"xs": list(range(2_000_000))})
    say("running")
    try:
        c.cypher(query, params)
        say("finished")
    except KeyboardInterrupt:
        say("interrupted", time.monotonic())
    # Nothing of the query is left staged, and the Client goes on working.
    say("staged", c.commit())
    say("count", c.cypher("MATCH (x:X) RETURN count(*) AS c").rows()[0]["c"])
    c.cypher("CREATE (:X {i: -1})")
    say("count", c.cypher("MATCH (x:X) RETURN count(*) AS c").rows()[0]["c"])
elif mode == "handler":
    # A handler of the program's own is left alone: the query runs to its
    # end, and the handler runs after it.
    seen = []
    signal.signal(signal.SIGINT, lambda *_: seen.append(1))
    threading.Timer(0.3, signal.raise_signal, (signal.SIGINT,)).start()
    count = c.cypher(WALK).rows()[0]["c"]
    say("count", count, "handled", len(seen))
elif mode == "thread":
    # Only the main thread takes Ctrl-C: a query on another thread runs to
    # its end while the main thread is interrupted.
    got = []
    worker = threading.Thread(target=lambda: got.extend(c.cypher(WALK).rows()))
    worker.start()
    threading.Timer(0.3, signal.raise_signal, (signal.SIGINT,)).start()
    try:
        while worker.is_alive():
            time.sleep(0.01)
    except KeyboardInterrupt:
        say("interrupted")
    worker.join()
    say("count", got[0]["c"])
"""


def start(mode, uri):
    return subprocess.Popen([sys.executable, "-c", CHILD, mode, uri], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def lines_of(out):
    return [line.split() for line in out.splitlines()]


def interrupt(mode, uri):
    """Runs the child's long query, sends SIGINT a second into it, and
    returns the child's lines and how long the query took to stop."""
    child = start(mode, uri)
    try:
        assert child.stdout.readline().split() == ["running"]
        time.sleep(1.0)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=CHILD_TIMEOUT)
    finally:
        child.kill()
    assert child.returncode == 0, err
    lines = lines_of(out)
    assert lines[0][0] == "interrupted", out
    return lines[1:], float(lines[0][1]) - sent


@pytest.mark.parametrize("mode", ["read", "write"])
def test_ctrl_c_stops_a_running_query(mode, tmp_path):
    uri = f"file://{tmp_path}?ns=acme"
    lines, took = interrupt(mode, uri)
    assert took < STOP_WITHIN
    # Nothing was left staged, none of it was committed, and the next query
    # writes as usual.
    assert lines == [["staged", "None"], ["count", "0"], ["count", "1"]]
    again = zorbel.Client(uri)
    assert again.cypher("MATCH (x:X) RETURN x.i AS i").rows() == [{"i": -1}]
    assert again.cypher("MATCH (v:V) RETURN count(*) AS c").rows() == [{"c": 100}]


@pytest.mark.parametrize("mode, expected", [
    ("handler", [["count", str(WALK_COUNT), "handled", "1"]]),
    ("thread", [["interrupted"], ["count", str(WALK_COUNT)]]),
])
def test_queries_that_ctrl_c_leaves_running(mode, expected):
    done = subprocess.run([sys.executable, "-c", CHILD, mode, "memory://acme"], capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT)
    assert done.returncode == 0, done.stderr
    assert lines_of(done.stdout) == expected
