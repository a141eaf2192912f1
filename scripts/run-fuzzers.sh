#!/usr/bin/env bash
# Runs every libFuzzer target in $1 for $2 seconds on its seed corpus.
set -euo pipefail
bin_dir="$1"; seconds="$2"
root="$(cd "$(dirname "$0")/.." && pwd)"
shopt -s nullglob
for exe in "$bin_dir"/*_fuzz; do
  name="$(basename "$exe")"
  seeds="$root/tests/fuzz/corpus/${name%_fuzz}"
  work="$(mktemp -d)"
  [[ -d "$seeds" ]] && cp -r "$seeds"/. "$work"/
  echo "fuzzing $name for ${seconds}s"
  # libFuzzer can overrun -max_total_time under load; the outer timeout bounds
  # the run, and a run stopped by it only counts as a failure if it crashed.
  rc=0
  timeout --signal=INT --kill-after=30 "$((seconds + 60))" \
  "$exe" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -timeout=25 \
    -print_final_stats=0 "$work" 2>"$work.log" || rc=$?
  if [[ $rc -ne 0 && $rc -ne 124 ]] || grep -q "ERROR: \(AddressSanitizer\|UndefinedBehaviorSanitizer\|libFuzzer\)" "$work.log"; then
    tail -50 "$work.log"; exit 1
  fi
  rm -rf "$work" "$work.log"
done
