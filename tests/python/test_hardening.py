"""Bad input never costs the interpreter or the namespace: lying objects,
exhausted memory, odd directory names and stray files in the log folder."""
import subprocess
import sys
import textwrap

import pytest

import zorbel

from conftest import node_id

ID = node_id(1)


def run_child(code, cwd, timeout=120):
    """Runs `code` in a fresh interpreter; returns its output lines."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, capture_output=True,
                          text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr[-4000:]
    return done.stdout.split()


class LyingBytes(bytes):
    def __len__(self):
        return 2**62


class ShortBytes(bytes):
    def __len__(self):
        return 1


@pytest.mark.parametrize("write", [
    lambda c, v: c.upsert_node("L", ID, {"b": v}),
    lambda c, v: c.upsert_edge("E", ID, ID, {"b": v}),
    lambda c, v: c.merge_nodes("L", [{"id": ID, "b": v}]),
    lambda c, v: c.merge_edges("E", [{"src": ID, "dst": ID, "b": v}]),
])
def test_bytes_whose_length_lies_are_read_as_far_as_they_go(client, write):
    # Reading past the real bytes fails on the item itself; nothing is sized
    # by the claimed length.
    with pytest.raises(IndexError):
        write(client, LyingBytes(b"abc"))
    assert client.commit() is None
    write(client, ShortBytes(b"abc"))
    client.commit()


def test_out_of_memory_is_a_memory_error_and_the_client_lives_on(tmp_path):
    lines = run_child(f"""
        import resource, uuid, zorbel
        c = zorbel.Client("file://{tmp_path}/db?ns=acme")
        ID = str(uuid.UUID(int=1))
        c.upsert_node("L", ID, {{"a": 1}})
        c.commit()
        big = b"x" * (256 << 20)
        wide = {{"id": ID, **{{f"p{{i}}": i for i in range(100000)}}}}
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm + (128 << 20), hard))
        # One wide row: its buffers are sized by the row, not by a chunk of them.
        print(c.merge_nodes("L", [wide]))
        try:
            c.upsert_node("L", ID, {{"big": big}})
        except MemoryError:
            print("memory-error")
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        c.commit()
        print(len(c.lookup_node("L", ID)["properties"]))
    """, tmp_path)
    assert lines == ["1", "memory-error", "100000"]


@pytest.mark.parametrize("blocker", ["@x", "*@x", "**@x", "u:secret@x"])
def test_a_file_in_the_way_of_the_directory_fails_at_once(tmp_path, blocker):
    (tmp_path / blocker).write_text("not a directory")
    lines = run_child(f"""
        import zorbel
        try:
            zorbel.Client("file://{blocker}/sub?ns=a")
        except RuntimeError as e:
            print("secret" in str(e), "***@x/sub" in str(e))
    """, tmp_path, timeout=60)
    assert lines == ["False", "True"]


@pytest.mark.parametrize("stray", [
    "0000000000000001.wal~", ".#0000000000000001.wal", "#0000000000000002.wal#", "50%.wal", "100%",
    "caf\u00e9.wal", "copy of 0000000000000001.wal", "0000000000000001.wal.bak",
])
def test_stray_files_in_the_log_folder_are_ignored(tmp_path, stray):
    uri = f"file://{tmp_path}?ns=acme"
    c = zorbel.Client(uri)
    c.upsert_node("L", ID, {"a": 1})
    c.commit()
    del c
    wal = tmp_path / "acme" / "wal"
    assert wal.is_dir()
    (wal / stray).write_bytes(b"not a segment")
    (wal / (stray + ".d")).mkdir()
    c = zorbel.Client(uri)
    assert c.lookup_node("L", ID)["properties"] == {"a": 1}
    c.upsert_node("L", node_id(2), {"a": 2})
    c.commit()
    del c
    c = zorbel.Client(uri)
    assert [n["properties"]["a"] for n in c.scan_label("L")] == [1, 2]
    c.flush()
    assert [n["properties"]["a"] for n in zorbel.Client(uri).scan_label("L")] == [1, 2]
    assert (wal / stray).exists()
