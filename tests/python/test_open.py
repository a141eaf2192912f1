"""Opening a namespace: damaged manifests are refused, never opened empty;
every one of several processes opening a namespace at once succeeds."""
import json
import os
import struct
import subprocess
import sys
import time
import uuid
import zlib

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


def plain_image(data):
    """Reads a memtable image as its first layout has it: version, lsn, count,
    then the entries (key, lsn, value); returns them and where they end."""
    version, lsn, count = struct.unpack_from("<IQQ", data, 0)
    at, entries = 20, []

    def u(fmt):
        nonlocal at
        (value,) = struct.unpack_from(fmt, data, at)
        at += struct.calcsize(fmt)
        return value

    def blob():
        nonlocal at
        n = u("<Q")
        at += n
        return data[at - n:at]

    for _ in range(count):
        key = (blob().decode(), str(uuid.UUID(bytes=blob()))) if u("<I") == 0 else \
            (blob().decode(), str(uuid.UUID(bytes=blob())), str(uuid.UUID(bytes=blob())))
        entry_lsn = u("<Q")
        entries.append((key, entry_lsn, json.loads(blob()) if u("<I") == 0 else None))
    return version, lsn, entries, at


def seq_first_image(data):
    """The image in the layout written before (version 3): wal_seq between
    lsn and count, the CRC-32 after the last entry."""
    _, lsn, count = struct.unpack_from("<IQQ", data, 0)
    (seq,) = struct.unpack_from("<Q", data, len(data) - 12)
    body = struct.pack("<IQQQ", 3, lsn, seq, count) + data[20:-12]
    return body + struct.pack("<I", zlib.crc32(body))


@pytest.mark.parametrize("image", ["as written", "earlier layout", "damaged"])
def test_memtable_image_reads_with_the_head_it_always_had(file_uri, tmp_path, monkeypatch, image):
    monkeypatch.setenv("ZORBEL_MEMTABLE_SNAPSHOT_EVERY", "1")
    client = zorbel.Client(file_uri)
    for i in range(5):
        client.upsert_node("N", node_id(i), {"i": i})
    client.upsert_edge("E", node_id(0), node_id(1), {"w": 1})
    client.tombstone_node("N", node_id(9))
    lsn = client.commit()
    del client
    path = tmp_path / "acme" / "memtable_snapshot.bin"
    data = path.read_bytes()
    version, image_lsn, entries, end = plain_image(data)
    assert version not in (1, 3) and image_lsn == lsn
    assert [(key, value) for key, _, value in entries] == (
        [(("N", node_id(i)), {"properties": {"i": i}, "schema_version": 0}) for i in range(5)]
        + [(("N", node_id(9)), None), (("E", node_id(0), node_id(1)), {"properties": {"w": 1}, "schema_version": 0})])
    # After the last entry: the log segment the image covers, and the CRC-32.
    assert len(data) - end == 12
    assert struct.unpack_from("<QI", data, end) == (1, zlib.crc32(data[:-4]))

    if image == "earlier layout":
        path.write_bytes(seq_first_image(data))
    elif image == "damaged":
        path.write_bytes(flip_bit(data, end - 3))
    # The image stands in for the log it covers.
    for segment in (tmp_path / "acme" / "wal").iterdir():
        segment.unlink()
    if image == "damaged":
        with pytest.raises(RuntimeError, match="memtable snapshot: checksum mismatch"):
            zorbel.Client(file_uri)
        return
    client = zorbel.Client(file_uri)
    assert [n["properties"]["i"] for n in client.scan_label("N")] == list(range(5))
    assert [e["dst"] for e in client.out_edges("E", node_id(0))] == [node_id(1)]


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
