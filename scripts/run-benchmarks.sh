#!/usr/bin/env bash
# Runs the C++ benchmarks and the Python benchmark scripts.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
shopt -s nullglob
for exe in "$root"/build/dev/bench/*_bench; do
  echo "== $(basename "$exe")"; "$exe" --benchmark_min_time=0.2
done
for script in "$root"/bench/*.py; do
  echo "== $(basename "$script")"; python3 "$script"
done
