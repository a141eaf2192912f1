#!/usr/bin/env bash
# Runs every libFuzzer target in $1 for $2 seconds on its seed corpus, $3
# targets at a time (default 1).
set -euo pipefail
bin_dir="$1"; seconds="$2"; jobs="${3:-1}"
root="$(cd "$(dirname "$0")/.." && pwd)"
shopt -s nullglob

# Runs one target; on failure prints the end of its log and returns 1.
fuzz_one() {
  local exe="$1" name seeds work rc=0
  name="$(basename "$exe")"
  seeds="$root/tests/fuzz/corpus/${name%_fuzz}"
  work="$(mktemp -d)"
  [[ -d "$seeds" ]] && cp -r "$seeds"/. "$work"/
  echo "fuzzing $name for ${seconds}s"
  # libFuzzer can overrun -max_total_time under load; the outer timeout bounds
  # the run, and a run stopped by it only counts as a failure if it crashed.
  timeout --signal=INT --kill-after=30 "$((seconds + 60))" \
  "$exe" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -timeout=25 \
    -print_final_stats=0 "$work" 2>"$work.log" || rc=$?
  if [[ $rc -ne 0 && $rc -ne 124 ]] || grep -q "ERROR: \(AddressSanitizer\|UndefinedBehaviorSanitizer\|libFuzzer\)" "$work.log"; then
    echo "== $name failed"
    tail -50 "$work.log"
    rm -rf "$work" "$work.log"
    return 1
  fi
  rm -rf "$work" "$work.log"
}

failed=0
running=0
for exe in "$bin_dir"/*_fuzz; do
  if (( running >= jobs )); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$exe" &
  running=$((running + 1))
done
while (( running > 0 )); do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
