"""Commit benchmark: the cost of one small commit as the history grows.

Runs N commits of one node each (`upsert_node` then `commit`) on a fresh
`file://` namespace, without flushing, and prints the mean time per commit in
ms over windows of the run: the first window, the window ending at 1,000
commits and every later 1,000. With `--flush-every K` the memtable is flushed
every K commits, so that the log segments and manifest bodies of earlier
commits are history no longer listed by the current manifest.
"""
import argparse
import os
import statistics
import tempfile
import time
import uuid


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--commits", type=int, default=10_000)
    parser.add_argument("--window", type=int, default=1_000, help="commits per reported window")
    parser.add_argument("--flush-every", type=int, default=0, help="flush every K commits (0: never)")
    parser.add_argument("--dir", default=None, help="parent directory of the namespace (default: a temporary one)")
    args = parser.parse_args()

    import zorbel

    with tempfile.TemporaryDirectory(dir=args.dir) as root:
        client = zorbel.Client(f"file://{root}/zorbel?ns=bench")
        times = []
        for i in range(args.commits):
            start = time.perf_counter()
            client.upsert_node("Item", str(uuid.uuid4()), {"n": i})
            client.commit()
            times.append(time.perf_counter() - start)
            if args.flush_every and (i + 1) % args.flush_every == 0:
                client.flush()
        print(f"{'commits':>14} {'mean ms':>9} {'median ms':>10}")
        for end in range(args.window, args.commits + 1, args.window):
            window = times[end - args.window:end]
            print(f"{end - args.window + 1:>6}-{end:<7} {1000 * statistics.fmean(window):>9.2f} "
                  f"{1000 * statistics.median(window):>10.2f}")
        assert len(client.scan_label("Item")) == args.commits


if __name__ == "__main__":
    main()
