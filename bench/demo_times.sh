#!/usr/bin/env bash
# The demo's rows of ./x bench, run after the release build: the demo itself (vitreo-sim with no arguments)
# on two cores, and `./x demo` on that built tree against the simulator's own run. Fails when a row misses.
#
# Each run starts in an empty folder of its own and is timed from outside, process start to exit. The two
# kinds of run take turns, so that both see the machine as it is; each row is the median of its runs.
# VITREO_BENCH_CORES names the two cores (default 0,1, as the other rows).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

readonly demoTarget=0.30    # seconds: the demo itself
readonly wrapperTarget=1.15 # ./x demo over the simulator's own run
readonly runs=9

pin=()
command -v taskset >/dev/null && pin=(taskset -c "${VITREO_BENCH_CORES:-0,1}")

# Runs the command in a fresh empty folder with its renders beneath it; prints its wall time in seconds.
timed() {
  local folder start end status=0
  folder=$(mktemp -d)
  start=$(date +%s%N)
  (cd "$folder" && "${pin[@]}" "$@" --out "$folder/vitreo-out" >/dev/null) || status=$?
  end=$(date +%s%N)
  rm -rf "$folder"
  if [ "$status" -ne 0 ]; then
    echo "demo: $* exited with $status" >&2
    return 1
  fi
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f\n", (e - s) / 1e9 }'
}

median() { sort -n | awk '{ t[NR] = $1 } END { printf "%.4f %.4f %.4f\n", t[int((NR + 1) / 2)], t[1], t[NR] }'; }

# Once untimed: the first ./x demo on this tree may still check the packages the demo needs.
timed "$repo/x" demo >/dev/null

own=() wrapped=()
for _ in $(seq "$runs"); do
  own+=("$(timed "$repo/build/release/bin/vitreo-sim")")
  wrapped+=("$(timed "$repo/x" demo)")
done
read -r ownMedian ownLow ownHigh < <(printf '%s\n' "${own[@]}" | median)
read -r wrappedMedian _ _ < <(printf '%s\n' "${wrapped[@]}" | median)

missed=0
awk -v m="$ownMedian" -v lo="$ownLow" -v hi="$ownHigh" -v target="$demoTarget" -v n="$runs" 'BEGIN {
  met = m <= target
  printf "%-34s %8.3f s   median of %d (%.3f to %.3f s) on 2 cores; target at most %.2f s: %s\n",
    "demo (vitreo-sim, no arguments)", m, n, lo, hi, target, met ? "met" : "MISSED"
  exit !met }' || missed=1
awk -v w="$wrappedMedian" -v m="$ownMedian" -v target="$wrapperTarget" -v n="$runs" 'BEGIN {
  ratio = w / m; met = ratio <= target
  printf "%-34s %8.3f s   %.3f x the simulator'"'"'s own run, median of %d on 2 cores; target at most %.2f x: %s\n",
    "./x demo on a built tree", w, ratio, n, target, met ? "met" : "MISSED"
  exit !met }' || missed=1
exit "$missed"
