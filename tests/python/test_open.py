"""Opening a namespace: damaged manifests are refused, never opened empty;
every one of several processes opening a namespace at once succeeds."""
import json
import os
import subprocess
import sys
import time
import uuid

import pytest

import zorbel

from conftest import node_id

NODES = 350


def fill(uri, state):
    """350 nodes committed, then (by state) left in the memtable, flushed, or
    flushed and reopened once more (a claim writes one more body)."""
    client = zorbel.Client(uri)
    client.merge_nodes("N", [{"id": node_id(i), "i": i} for i in range(NODES)])
    client.commit()
    if state != "memtable":
        client.flush()
    del client
    if state == "reopened":
        assert len(zorbel.Client(uri).scan_label("N")) == NODES


def namespace_files(root):
    return sorted(os.path.relpath(os.path.join(d, f), root)
                  for d, _, files in os.walk(os.path.join(root, "acme")) for f in files)


@pytest.mark.parametrize("state", ["memtable", "flushed", "reopened"])
def test_missing_pointer_is_refused_and_the_data_stays(file_uri, tmp_path, state):
    fill(file_uri, state)
    pointer = tmp_path / "acme" / "manifest" / "current.json"
    saved = pointer.read_bytes()
    pointer.unlink()
    before = namespace_files(tmp_path)
    for _ in range(2):  # a refused open changes nothing, so it is refused again
        with pytest.raises(RuntimeError) as e:
            zorbel.Client(file_uri)
        message = str(e.value)
        assert message.startswith("zorbel storage error: corrupted artefact at acme/manifest/current.json: "
                                  "the manifest pointer is missing"), message
        assert "refusing to open it as an empty namespace" in message
        assert namespace_files(tmp_path) == before
    pointer.write_bytes(saved)
    client = zorbel.Client(file_uri)
    assert len(client.scan_label("N")) == NODES


@pytest.mark.parametrize("state", ["memtable", "flushed", "reopened"])
def test_missing_current_body_is_named(file_uri, tmp_path, state):
    fill(file_uri, state)
    bodies = sorted((tmp_path / "acme" / "manifest").glob("v*.json"))
    newest = bodies[-1]
    newest.unlink()
    with pytest.raises(RuntimeError) as e:
        zorbel.Client(file_uri)
    assert str(e.value) == (f"zorbel storage error: corrupted artefact at acme/manifest/{newest.name}: "
                            "the manifest body that the pointer acme/manifest/current.json names is missing")


def files_and_bytes(root):
    return {f: open(os.path.join(root, f), "rb").read() for f in namespace_files(root)}


def flushed_and_committed(uri):
    """350 nodes flushed into a node file, then 20 more committed to the log
    only: the current body lists both the file and the segment."""
    fill(uri, "flushed")
    client = zorbel.Client(uri)
    client.merge_nodes("N", [{"id": node_id(NODES + i), "i": NODES + i} for i in range(20)])
    client.commit()
    return NODES + 20


def current_body(tmp_path):
    pointer = json.loads((tmp_path / "acme" / "manifest" / "current.json").read_bytes())
    return tmp_path / pointer["manifest_path"]


def flip_bit(text, at):
    return text[:at] + bytes([text[at] ^ 1]) + text[at + 1:]


BODY_DAMAGE = {
    # Keys that are optional read as unknown ones: the body still parses.
    "segments key renamed": lambda text: text.replace(b'"wal_segments"', b'"wal_sggments"'),
    "files key renamed": lambda text: text.replace(b'"ssts"', b'"sqts"'),
    "one bit of the writer id": lambda text: flip_bit(text, text.index(b'"writer_id":"') + 13 + 14),
    "cut short": lambda text: text[:-7],
}


@pytest.mark.parametrize("damage", sorted(BODY_DAMAGE))
def test_damaged_current_body_is_refused_and_nothing_is_written(file_uri, tmp_path, damage):
    total = flushed_and_committed(file_uri)
    body = current_body(tmp_path)
    saved = body.read_bytes()
    damaged = BODY_DAMAGE[damage](saved)
    assert damaged != saved
    body.write_bytes(damaged)
    before = files_and_bytes(tmp_path)
    for _ in range(2):  # a refused open writes nothing, so it is refused again
        with pytest.raises(RuntimeError) as e:
            zorbel.Client(file_uri)
        message = str(e.value)
        assert message.startswith(f"zorbel storage error: corrupted artefact at acme/manifest/{body.name}: "), message
        assert "checksum" in message and "acme/manifest/current.json" in message, message
        assert files_and_bytes(tmp_path) == before
    body.write_bytes(saved)
    assert len(zorbel.Client(file_uri).scan_label("N")) == total


def test_pointer_without_a_body_checksum_still_opens(file_uri, tmp_path):
    total = flushed_and_committed(file_uri)
    pointer_file = tmp_path / "acme" / "manifest" / "current.json"
    pointer = json.loads(pointer_file.read_bytes())
    assert set(pointer) == {"version", "epoch", "manifest_path", "manifest_xxhash3_64"}
    # As a pointer written before bodies were checksummed.
    del pointer["manifest_xxhash3_64"]
    pointer_file.write_text(json.dumps(pointer, separators=(",", ":")))
    client = zorbel.Client(file_uri)
    assert len(client.scan_label("N")) == total
    client.upsert_node("N", node_id(10**6), {})
    client.commit()
    del client
    assert "manifest_xxhash3_64" in json.loads(pointer_file.read_bytes())
    assert len(zorbel.Client(file_uri).scan_label("N")) == total + 1


def test_interrupted_bootstrap_still_opens(file_uri, tmp_path):
    zorbel.Client(file_uri)
    (tmp_path / "acme" / "manifest" / "current.json").unlink()  # only the genesis body is left
    client = zorbel.Client(file_uri)
    client.upsert_node("N", node_id(1), {})
    client.commit()
    assert len(zorbel.Client(file_uri).scan_label("N")) == 1


CONTENDER = r"""
import sys, time, uuid, zorbel
uri, start = sys.argv[1], float(sys.argv[2])
while time.time() < start:
    pass
client = zorbel.Client(uri)
print("opened", flush=True)
client.upsert_node("N", str(uuid.uuid4()), {})
try:
    client.commit()
    print("committed", flush=True)
except RuntimeError as e:
    # A later open took over: this commit finds the writer fenced, or loses
    # the log segment number it was about to write to the newer writer.
    assert "writer fenced" in str(e) or "another writer raced ahead" in str(e), e
"""


@pytest.mark.parametrize("existing", [False, True])
def test_processes_opening_at_once_all_succeed(tmp_path, existing):
    contenders = 8
    for round_no in range(4):
        uri = f"file://{tmp_path}?ns=race{round_no}"
        if existing:
            zorbel.Client(uri)
        start = time.time() + 1.0  # every contender has imported zorbel by then
        children = [subprocess.Popen([sys.executable, "-c", CONTENDER, uri, repr(start)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    for _ in range(contenders)]
        outcomes = []
        for child in children:
            try:
                out, err = child.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                for c in children:
                    c.kill()
                raise
            outcomes.append((child.returncode, out, err))
        for code, out, err in outcomes:
            assert code == 0 and out.startswith("opened"), err
        committed = sum("committed" in out for _, out, _ in outcomes)
        client = zorbel.Client(uri)
        assert len(client.scan_label("N")) == committed
        client.upsert_node("N", str(uuid.uuid4()), {})
        client.commit()
