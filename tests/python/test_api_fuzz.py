"""Randomized calls of the Python API: every call returns or raises a Python
exception, nothing crashes or hangs, and the namespace reopens afterwards.

Each run takes ZORBEL_API_FUZZ_SECONDS (default 3) seconds in a child
process, so that a crash is reported with the call that caused it. The seed
is ZORBEL_API_FUZZ_SEED, or a fresh one that the failure message shows.
"""
import os
import random
import subprocess
import sys
from pathlib import Path

DRIVER = Path(__file__).with_name("api_fuzz_driver.py")


def test_random_calls_never_crash(tmp_path):
    seconds = float(os.environ.get("ZORBEL_API_FUZZ_SECONDS", "3"))
    seed = int(os.environ.get("ZORBEL_API_FUZZ_SEED", random.randrange(2**32)))
    try:
        done = subprocess.run([sys.executable, str(DRIVER), str(tmp_path), str(seed), str(seconds)],
                              capture_output=True, text=True, timeout=seconds + 120)
    except subprocess.TimeoutExpired:
        last = (tmp_path / "last-call.txt").read_text(errors="replace")
        raise AssertionError(f"seed {seed}: no answer; last call: {last}")
    if done.returncode != 0:
        last = (tmp_path / "last-call.txt").read_text(errors="replace")
        raise AssertionError(f"seed {seed}: exit {done.returncode}; last call: {last}\n{done.stderr[-4000:]}")
