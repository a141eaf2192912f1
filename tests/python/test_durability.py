"""Acknowledged commits survive a killed process; commits let other threads run."""
import collections
import random
import signal
import subprocess
import sys
import threading
import time
import uuid

import zorbel

CHILD = r"""
import random, sys, uuid, zorbel
uri, round_no = sys.argv[1], int(sys.argv[2])
client = zorbel.Client(uri)
rng = random.Random(round_no)
batch = 0
while True:
    n = rng.randint(1, 500)
    tag = f"{round_no}:{batch}"
    client.merge_nodes("N", [{"id": str(uuid.uuid4()), "batch": tag, "size": n} for _ in range(n)])
    lsn = client.commit()
    print(tag, n, lsn, flush=True)
    batch += 1
"""


def test_acknowledged_commits_survive_sigkill(file_uri):
    rng = random.Random(5)
    acked = {}
    for round_no in range(20):
        child = subprocess.Popen([sys.executable, "-c", CHILD, file_uri, str(round_no)],
                                 stdout=subprocess.PIPE, text=True)
        first = child.stdout.readline()
        time.sleep(rng.uniform(0.0, 0.3))
        child.send_signal(signal.SIGKILL)
        rest = child.stdout.read()
        child.wait()
        for line in (first + rest).splitlines(keepends=True):
            if line.endswith("\n"):
                tag, n, lsn = line.split()
                acked[tag] = (int(n), int(lsn))

        client = zorbel.Client(file_uri)  # every reopen succeeds
        batches = collections.defaultdict(list)
        for node in client.scan_label("N"):
            batches[node["properties"]["batch"]].append(node)
        for tag, nodes in batches.items():  # all or nothing
            assert len(nodes) == nodes[0]["properties"]["size"], tag
        for tag, (n, lsn) in acked.items():  # every acknowledged batch is there
            assert len(batches[tag]) == n, tag
            assert max(node["lsn"] for node in batches[tag]) == lsn
        del client
    assert len(acked) >= 20


def test_commit_lets_other_threads_run(file_uri):
    client = zorbel.Client(file_uri)
    client.merge_nodes("L", [{"id": str(uuid.UUID(int=i)), "name": f"n{i}", "v": i}
                             for i in range(200_000)])
    count = 0
    stop = False

    def counter():
        nonlocal count
        while not stop:
            count += 1
            time.sleep(0.0001)

    thread = threading.Thread(target=counter)
    thread.start()
    time.sleep(0.05)
    old = sys.getswitchinterval()
    # No forced switches: the counter runs only while this thread lets go of
    # the interpreter lock.
    sys.setswitchinterval(100)
    try:
        before = count
        client.commit()
        during = count - before
    finally:
        sys.setswitchinterval(old)
        stop = True
        thread.join()
    assert during > 0
