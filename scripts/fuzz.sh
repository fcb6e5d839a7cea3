#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the line fuzzer with clang and runs it.
#   scripts/fuzz.sh [seconds]               ASan+UBSan build, for `seconds` (default 20)
#   scripts/fuzz.sh --plain --runs N [secs] build without sanitizers (faster), until N
#                                           executions or `secs` seconds, whichever is first
# Any failure (a crash, or two cuts of one input answered differently) fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-fuzz
sanitize=ON
runs=-1
seconds=""
while [ $# -gt 0 ]; do
  case "$1" in
    --plain) dir=build-fuzz-plain sanitize=OFF ;;
    --runs) runs="$2"; shift ;;
    *) seconds="$1" ;;
  esac
  shift
done
# Without a run count the time bounds the run; with one, the count does unless a time is given.
if [ -z "$seconds" ]; then
  if [ "$runs" -lt 0 ]; then seconds=20; else seconds=0; fi
fi
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DKX_FUZZ=ON -DKX_FUZZ_SANITIZE="$sanitize" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target line_fuzzer
mkdir -p "$dir/corpus"
printf 'SCALE 12.5\nQUIT\n' >"$dir/corpus/seed1"
printf '\x03\x01\x05SCALE \xc3\xa9\r\r\nSCAL\nQUITTING\n' >"$dir/corpus/seed2"
rc=0
"$dir/tests/fuzz/line_fuzzer" -max_total_time="$seconds" -runs="$runs" -max_len=40000 \
  -print_final_stats=1 "$dir/corpus" >"$dir/fuzz.log" 2>&1 || rc=$?
grep -E 'number_of_executed_units|average_exec_per_sec|^Done|ERROR|SUMMARY' "$dir/fuzz.log" || true
if [ "$rc" -ne 0 ]; then
  tail -n 40 "$dir/fuzz.log"
  echo "fuzzer FAILED (status $rc)"
fi
exit "$rc"
