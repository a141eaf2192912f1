"""Client.load_vault: arguments, counters, what the graph holds, pruning."""
import importlib.util
import os
import pathlib
import sys
import threading
import time
import uuid

import blake3
import pytest

import zorbel

COUNTERS = ["notes_loaded", "links_resolved", "links_dangling", "embeds_resolved", "embeds_dangling",
            "name_collisions", "notes_pruned", "links_pruned", "embeds_pruned", "placeholders_created",
            "tags_loaded", "tag_links", "tags_pruned", "tag_links_pruned", "commit_batches"]
PRUNED = ["notes_pruned", "links_pruned", "embeds_pruned", "tags_pruned", "tag_links_pruned"]


def note_id(key: str) -> str:
    return str(uuid.UUID(bytes=blake3.blake3(key.encode()).digest()[:16]))


def tag_id(tag: str) -> str:
    return str(uuid.UUID(bytes=blake3.blake3(b"\0tag\0" + tag.encode()).digest()[:16]))


def write(root: pathlib.Path, rel: str, text: str) -> None:
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")


def bench_generator():
    here = pathlib.Path(__file__).resolve().parents[2] / "bench" / "vault_bench.py"
    spec = importlib.util.spec_from_file_location("vault_bench", here)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def vault(tmp_path):
    """Nested folders, Unicode names, aliases, embeds, broken front matter."""
    root = tmp_path / "vault"
    write(root, "Home.md", "---\ntitle: Start here\naliases: [Index, Front page]\ntags: [hub]\n---\n"
          "Go to [[Café Crème|the café]], [[projects/Plan#Goals]] and [[ÄRGER]].\n"
          "Also [[Nowhere]] and #daily.\n\n![[Plan]]\n![[diagram.png]]\n")
    write(root, "food/Café Crème.md", "---\ntags: [hub, food]\n---\nBack [[home]]. #food\n")
    write(root, "projects/deep/er/Plan.md", "# Plan\n\n```\n[[Not A Link]] #nottag\n```\n[[Home]]\n")
    write(root, "Ärger.md", "---\ntitle: [unclosed\nrating: 3\n---\nBroken front matter, [[Plan]].\n")
    write(root, "Unclosed.md", "---\ntitle: never closed\n\n[[Home]]\n")
    write(root, ".obsidian/ignored.md", "[[Home]]\n")
    write(root, "picture.png", "not a note")
    return root


def test_a_vault_loads_with_the_defaults(client, vault):
    stats = client.load_vault(str(vault))
    assert list(stats) == COUNTERS
    assert all(type(v) is int for v in stats.values())
    assert stats == {
        "notes_loaded": 5, "links_resolved": 7, "links_dangling": 1, "embeds_resolved": 1,
        "embeds_dangling": 1, "name_collisions": 0, "notes_pruned": 0, "links_pruned": 0,
        "embeds_pruned": 0, "placeholders_created": 0, "tags_loaded": 3, "tag_links": 4,
        "tags_pruned": 0, "tag_links_pruned": 0, "commit_batches": 0,
    }


def check_vault_graph(c):
    home = c.lookup_node("Note", note_id("home"))
    assert home["properties"]["title"] == "Start here"
    assert home["properties"]["aliases"] == ["Index", "Front page"]
    assert home["properties"]["path"] == "Home.md"
    assert home["properties"]["tags"] == ["hub", "daily"]
    assert "[[Nowhere]]" in home["properties"]["body"]
    cafe = c.lookup_node("Note", note_id("café-crème"))
    assert cafe["properties"]["path"] == "food/Café Crème.md"
    broken = c.lookup_node("Note", note_id("ärger"))
    assert broken["properties"]["title"] == "Ärger"  # the front matter is dropped
    assert "rating" not in broken["properties"]
    unclosed = c.lookup_node("Note", note_id("unclosed"))
    assert unclosed["properties"]["body"].startswith("---\ntitle: never closed")
    assert c.lookup_node("Note", note_id("nowhere")) is None

    links = sorted(e["dst"] for e in c.out_edges("LINKS_TO", note_id("home")))
    assert links == sorted(note_id(k) for k in ("café-crème", "plan", "ärger"))
    assert [e["dst"] for e in c.out_edges("LINKS_TO", note_id("unclosed"))] == [note_id("home")]
    assert [e["dst"] for e in c.out_edges("LINKS_TO", note_id("plan"))] == [note_id("home")]
    assert [e["dst"] for e in c.out_edges("EMBEDS", note_id("home"))] == [note_id("plan")]
    assert sorted(e["src"] for e in c.in_edges("LINKS_TO", note_id("home"))) == sorted(
        note_id(k) for k in ("café-crème", "plan", "unclosed"))

    assert sorted(n["properties"]["key"] for n in c.scan_label("Note")) == sorted(
        ["home", "café-crème", "plan", "ärger", "unclosed"])
    assert sorted(n["properties"]["name"] for n in c.scan_label("Tag")) == ["daily", "food", "hub"]
    tagged = sorted((e["src"], e["dst"]) for e in c.scan_edge_type("TAGGED"))
    assert tagged == sorted([(note_id("home"), tag_id("hub")), (note_id("home"), tag_id("daily")),
                             (note_id("café-crème"), tag_id("hub")), (note_id("café-crème"), tag_id("food"))])
    assert len(c.scan_edge_type("LINKS_TO")) == 7


def test_the_loaded_graph_reads_back_committed_flushed_and_reopened(file_uri, vault):
    c = zorbel.Client(file_uri)
    c.load_vault(str(vault))
    check_vault_graph(c)
    del c
    reopened = zorbel.Client(file_uri)  # the load committed itself
    check_vault_graph(reopened)
    reopened.flush()
    check_vault_graph(reopened)
    del reopened
    check_vault_graph(zorbel.Client(file_uri))


def test_options_reach_the_loader(client, vault):
    stats = client.load_vault(str(vault), "Page", "REFS", 1, False, True)
    assert stats["placeholders_created"] == 2  # "nowhere" and "diagram.png"
    assert stats["commit_batches"] == 5 + 2 + 8 + 2 + 3 + 4
    stub = client.lookup_node("Page", note_id("nowhere"))
    assert stub["properties"] == {"key": "nowhere", "title": "nowhere", "placeholder": True}
    assert len(client.out_edges("REFS", note_id("home"))) == 4
    assert client.scan_label("Note") == []


def test_the_generated_vault_gives_the_generators_counters(client, tmp_path):
    bench = bench_generator()
    expected = bench.generate(str(tmp_path / "gen"), 300)
    stats = client.load_vault(str(tmp_path / "gen"), commit_every=bench.COMMIT_EVERY)
    assert stats == expected
    assert len(client.scan_label("Note")) == 300
    assert len(client.scan_edge_type("LINKS_TO")) > 0


def test_an_unchanged_vault_prunes_nothing(file_uri, vault):
    c = zorbel.Client(file_uri)
    first = c.load_vault(str(vault), prune=True)
    second = c.load_vault(str(vault), prune=True)
    assert second == first
    assert all(second[k] == 0 for k in PRUNED)


def test_a_deleted_note_is_pruned_exactly(file_uri, vault):
    c = zorbel.Client(file_uri)
    c.load_vault(str(vault))
    c.flush()
    (vault / "food" / "Café Crème.md").unlink()
    stats = c.load_vault(str(vault), prune=True)
    # Home still links to it (now dangling): node and that link go; so do its
    # own link, its two tag links and the tag only it carried.
    assert {k: stats[k] for k in PRUNED} == {
        "notes_pruned": 1, "links_pruned": 2, "embeds_pruned": 0, "tags_pruned": 1, "tag_links_pruned": 2}
    assert stats["links_dangling"] == 2
    for reader in (c, zorbel.Client(file_uri)):
        assert reader.lookup_node("Note", note_id("café-crème")) is None
        assert reader.lookup_node("Note", note_id("home")) is not None
        assert reader.lookup_node("Tag", tag_id("food")) is None
        assert reader.lookup_node("Tag", tag_id("hub")) is not None
        assert len(reader.scan_label("Note")) == 4
        assert note_id("café-crème") not in {e["dst"] for e in reader.out_edges("LINKS_TO", note_id("home"))}


def test_argument_errors(client, vault):
    v = str(vault)
    with pytest.raises(TypeError, match="label"):
        client.load_vault(v, label=None)
    with pytest.raises(TypeError, match="edge_type"):
        client.load_vault(v, edge_type=3)
    with pytest.raises(TypeError, match="path"):
        client.load_vault(pathlib.Path(v))
    with pytest.raises(OverflowError):
        client.load_vault(v, commit_every=-1)
    with pytest.raises(OverflowError):
        client.load_vault(v, commit_every=1 << 64)
    with pytest.raises(TypeError, match="commit_every"):
        client.load_vault(v, commit_every="10")
    for name in ("prune", "placeholders"):
        with pytest.raises(TypeError, match=name):
            client.load_vault(v, **{name: 1})
    with pytest.raises(TypeError):
        client.load_vault()
    with pytest.raises(TypeError):
        client.load_vault(v, bogus=True)
    assert client.scan_label("Note") == []  # nothing ran
    assert client.load_vault(v, commit_every=0)["commit_batches"] == 0


def test_a_missing_vault_is_a_runtime_error(client, tmp_path):
    missing = str(tmp_path / "absent")
    with pytest.raises(RuntimeError, match="^vault load failed: walking vault at " + missing):
        client.load_vault(missing)


def test_an_empty_vault_gives_zero_counters(client, tmp_path):
    assert client.load_vault(str(tmp_path)) == dict.fromkeys(COUNTERS, 0)


def test_other_threads_run_during_a_load(client, tmp_path):
    # With a long switch interval the interpreter lock changes hands only when
    # its holder lets it go: the spinning thread runs while the load is in
    # progress only if the load released the lock.
    bench_generator().generate(str(tmp_path / "gen"), 1000)
    loading = threading.Event()
    stop = threading.Event()
    ticks = []

    def spin():
        while not stop.is_set():
            if loading.is_set():
                ticks.append(1)
            time.sleep(0)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    t = threading.Thread(target=spin)
    t.start()
    try:
        loading.set()
        client.load_vault(str(tmp_path / "gen"))
        loading.clear()
    finally:
        stop.set()
        t.join()
        sys.setswitchinterval(interval)
    assert ticks
