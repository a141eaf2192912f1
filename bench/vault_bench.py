"""Vault loading benchmark: a generated vault of 10,000 markdown notes.

The notes sit in nested folders and carry YAML front matter (title, aliases,
tags, a date, a number), wikilinks with aliases and headings (some to notes
that do not exist), embeds of notes and of pictures, hash tags, and fenced
code holding text that looks like links and tags. Link targets follow a
skewed distribution: a few notes are linked from many.

zorbel loads the vault with `Client.load_vault` into a fresh file://
namespace; obsidiantools reads it with `Vault(path).connect().gather()`.
Each runs in its own child process, on the same vault, in the same run.
The counters zorbel reports are checked against what the generator wrote.
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

NOTES = 10_000
HERE = os.path.dirname(os.path.abspath(__file__))
COUNTERS = ("notes_loaded", "links_resolved", "links_dangling", "embeds_resolved", "embeds_dangling",
            "name_collisions", "notes_pruned", "links_pruned", "embeds_pruned", "placeholders_created",
            "tags_loaded", "tag_links", "tags_pruned", "tag_links_pruned", "commit_batches")
COMMIT_EVERY = 1000
FRONT_TAGS = ["project", "idea", "reading", "area/work", "area/home", "status/draft", "status/done"]
WORDS = ("graph note vault link idea plan draft review method result table index query store page "
         "topic source quote summary detail").split()


def note_name(i):
    return f"Note {i:05d}"


def note_slug(i):
    return f"note-{i:05d}"


def note_folder(rng, i):
    depth = i % 4
    parts = [f"area-{i % 7}"]
    if depth >= 1:
        parts.append(f"topic-{(i // 7) % 13}")
    if depth >= 2:
        parts.append(f"sub-{(i // 91) % 5}")
    if depth >= 3:
        parts.append(f"deep-{rng.randrange(3)}")
    return "/".join(parts)


def skewed_target(rng, n):
    # Half the links go to a Pareto-distributed few (low numbers), half anywhere.
    if rng.random() < 0.5:
        return min(n - 1, int(rng.paretovariate(1.1)) - 1)
    return rng.randrange(n)


def sentence(rng, k=12):
    return " ".join(rng.choice(WORDS) for _ in range(k)).capitalize() + "."


def generate(root, n, seed=7):
    """Writes the vault and returns the counters a first load must report."""
    rng = random.Random(seed)
    expected = dict.fromkeys(COUNTERS, 0)
    all_tags = set()
    for i in range(n):
        links, dangling = set(), set()
        for _ in range(rng.choice((0, 1, 2, 3, 4, 5, 6, 8, 12))):
            if rng.random() < 0.1:
                dangling.add(rng.randrange(n, n + 2000))
            else:
                t = skewed_target(rng, n)
                if t != i or rng.random() < 0.5:
                    links.add(t)
        embeds, pictures = set(), set()
        if rng.random() < 0.3:
            embeds.add(rng.randrange(n))
        if rng.random() < 0.2:
            pictures.add(rng.randrange(500))
        front_tags = rng.sample(FRONT_TAGS, rng.randrange(3))
        body_tags = [f"t{rng.randrange(300)}x" for _ in range(rng.randrange(3))]
        body_tags = [t for j, t in enumerate(body_tags) if t not in body_tags[:j]]
        tags = list(dict.fromkeys(front_tags + body_tags))

        lines = ["---", f"title: {note_name(i)} about {rng.choice(WORDS)}",
                 f"aliases: [N{i}, \"{rng.choice(WORDS)} {i}\"]", f"created: 2024-0{1 + i % 9}-1{i % 10}",
                 f"rating: {rng.randrange(1, 6)}"]
        if front_tags:
            lines.append("tags: [" + ", ".join(front_tags) + "]")
        lines += ["---", "", f"# {note_name(i)}", "", sentence(rng)]
        refs = [f"[[{note_name(t)}]]" if rng.random() < 0.6 else
                f"[[{note_name(t)}|{rng.choice(WORDS)}]]" if rng.random() < 0.5 else
                f"[[{note_name(t)}#Section {rng.randrange(4)}]]" for t in sorted(links)]
        refs += [f"[[Missing {t:05d}]]" for t in sorted(dangling)]
        rng.shuffle(refs)
        for r in refs:
            lines.append(f"See {r} for the {rng.choice(WORDS)}. {sentence(rng, 6)}")
        for e in sorted(embeds):
            lines += ["", f"![[{note_name(e)}]]"]
        for p in sorted(pictures):
            lines += ["", f"![[diagram-{p}.png]]"]
        if body_tags:
            lines += ["", " ".join("#" + t for t in body_tags)]
        lines += ["", "## Code", "", "```python", "# [[Not A Link]] and #not-a-tag",
                  f"x = '[[{note_name(rng.randrange(n))}]]'  ![[fake.png]]", "```", "", sentence(rng, 20)]

        folder = os.path.join(root, note_folder(rng, i))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, note_name(i) + ".md"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")

        expected["notes_loaded"] += 1
        expected["links_resolved"] += len(links)
        expected["links_dangling"] += len(dangling)
        expected["embeds_resolved"] += len(embeds)
        expected["embeds_dangling"] += len(pictures)
        expected["tag_links"] += len(tags)
        all_tags.update(tags)
    expected["tags_loaded"] = len(all_tags)
    writes = (expected["notes_loaded"] + expected["links_resolved"] + expected["embeds_resolved"]
              + expected["tags_loaded"] + expected["tag_links"])
    expected["commit_batches"] = writes // COMMIT_EVERY
    return expected


def run_zorbel(vault, root):
    import zorbel

    client = zorbel.Client(f"file://{root}?ns=vault")
    t0 = time.perf_counter()
    stats = client.load_vault(vault, commit_every=COMMIT_EVERY)
    elapsed = time.perf_counter() - t0
    return {"seconds": elapsed, "stats": stats}


def run_obsidiantools(vault):
    import pathlib

    from obsidiantools.api import Vault

    t0 = time.perf_counter()
    v = Vault(pathlib.Path(vault)).connect().gather()
    elapsed = time.perf_counter() - t0
    return {"seconds": elapsed, "notes": len(v.md_file_index)}


def ensure_obsidiantools():
    try:
        import obsidiantools  # noqa: F401
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                        "-r", os.path.join(HERE, "requirements.txt")], check=True)


def child(args):
    if args.child == "zorbel":
        out = run_zorbel(args.vault, args.root)
    else:
        out = run_obsidiantools(args.vault)
    print(json.dumps(out))


def run_child(engine, vault, root):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", engine, "--vault", vault, "--root", root]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit(f"{engine} failed")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--notes", type=int, default=NOTES)
    parser.add_argument("--child", choices=("zorbel", "obsidiantools"))
    parser.add_argument("--vault")
    parser.add_argument("--root")
    parser.add_argument("--skip-peer", action="store_true", help="time zorbel only")
    args = parser.parse_args()
    if args.child:
        return child(args)

    work = tempfile.mkdtemp(prefix="zorbel-vault-bench-")
    try:
        vault = os.path.join(work, "vault")
        t0 = time.perf_counter()
        expected = generate(vault, args.notes)
        print(f"generated {args.notes} notes in {time.perf_counter() - t0:.1f} s")

        z = run_child("zorbel", vault, os.path.join(work, "db"))
        mismatched = {k: (z["stats"][k], expected[k]) for k in COUNTERS if z["stats"][k] != expected[k]}

        rows = [("zorbel load_vault", z["seconds"])]
        if not args.skip_peer:
            ensure_obsidiantools()
            o = run_child("obsidiantools", vault, "")
            rows.append(("obsidiantools connect().gather()", o["seconds"]))

        print(f"\n{'engine':36} {'seconds':>9} {'notes/s':>10}")
        for name, secs in rows:
            print(f"{name:36} {secs:9.2f} {args.notes / secs:10.0f}")
        if len(rows) == 2:
            print(f"\nzorbel is {rows[1][1] / rows[0][1]:.1f}x faster")
        print("\ncounters: " + ", ".join(f"{k}={z['stats'][k]}" for k in COUNTERS))
        if mismatched:
            print("counters differ from the generator (got, expected): " + json.dumps(mismatched))
            return 1
        print("counters equal what the generator wrote")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
