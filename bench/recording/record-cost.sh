#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# CPU time of the program's window on the demo board with and without recording, side by
# side: rounds alternate so both see the same machine load. Under Xvfb (a real X server).
# A run that falls behind on a loaded machine ends early (the demo board overruns): compare
# the frame counts too.
#   bench/recording/record-cost.sh [build-dir] [seconds] [rounds]
set -euo pipefail
build="${1:-build}"
seconds="${2:-30}"
rounds="${3:-3}"
host="$build/bench/recording/bench_record_host"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
run() { xvfb-run -a -s "-screen 0 1024x768x24" "$host" "$seconds" "$@" 2>&1 >/dev/null | tail -n 1; }
plain_total=0
rec_total=0
for r in $(seq "$rounds"); do
  read -r plain _ plain_frames < <(run)
  read -r rec writer rec_frames < <(run "$dir/run.wav")
  rm -f "$dir"/*.wav
  echo "round $r: without recording ${plain}s CPU (${plain_frames} frames)," \
       "with recording ${rec}s CPU (${rec_frames} frames, writer thread ${writer}s) in ${seconds}s"
  plain_total=$(awk -v a="$plain_total" -v b="$plain" 'BEGIN { print a + b }')
  rec_total=$(awk -v a="$rec_total" -v b="$rec" 'BEGIN { print a + b }')
done
awk -v p="$plain_total" -v r="$rec_total" -v n="$rounds" -v s="$seconds" 'BEGIN {
  printf "mean CPU, %% of one core: without %.2f, with %.2f, added by recording %.2f\n",
         100 * p / (n * s), 100 * r / (n * s), 100 * (r - p) / (n * s) }'
