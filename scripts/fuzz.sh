#!/usr/bin/env bash
# Builds the line fuzzer with clang and runs it for the given number of seconds (default 20).
# Any failure (a crash, or two cuts of one input answered differently) fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DKX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target line_fuzzer
mkdir -p "$dir/corpus"
printf 'SCALE 12.5\nQUIT\n' >"$dir/corpus/seed1"
printf '\x03\x01\x05SCALE \xc3\xa9\r\r\nSCAL\nQUITTING\n' >"$dir/corpus/seed2"
rc=0
"$dir/tests/fuzz/line_fuzzer" -max_total_time="$seconds" -max_len=40000 -print_final_stats=1 \
  "$dir/corpus" >"$dir/fuzz.log" 2>&1 || rc=$?
grep -E 'number_of_executed_units|^Done|ERROR|SUMMARY' "$dir/fuzz.log" || true
if [ "$rc" -ne 0 ]; then
  tail -n 40 "$dir/fuzz.log"
  echo "fuzzer FAILED (status $rc)"
fi
exit "$rc"
