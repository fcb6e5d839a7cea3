#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What streaming costs the program at the real frame rate: the program on the demo board under
# a private Xvfb, Run pressed, its CPU share (every thread) measured without --stream, and with
# --stream and 0, 1 and 10 subscribers (examples/stream_client.py --quiet, separate processes).
# Rounds go through the cases one after the other, so all see the same load on a shared
# machine; the summary gives each case's median and its difference to the first.
#
#   bench/remote/stream-cost.sh [-s seconds] [-r rounds] [build-dir]
#
# The program listens on port 5201: where that port is taken, run this in a network namespace
# of its own (unshare -n sh -c 'ip link set lo up; bench/remote/stream-cost.sh').
set -euo pipefail

seconds=20
rounds=3
while getopts "s:r:" opt; do
  case $opt in
    s) seconds=$OPTARG ;;
    r) rounds=$OPTARG ;;
    *) echo "usage: $0 [-s seconds] [-r rounds] [build-dir]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build=${1:-build}
here=$(cd "$(dirname "$0")/../.." && pwd)
client="$here/examples/stream_client.py"
warmup=3
for f in app/kestrix-ain driver/demo/libkestrix32.so; do
  [ -e "$build/$f" ] || { echo "$build/$f is missing: build it first" >&2; exit 2; }
done
command -v xdotool >/dev/null || "$here/scripts/install-deps.sh" xdotool

hz=$(getconf CLK_TCK)
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
free_display() {
  local n=90
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  echo "$n"
}
wait_for() {  # file pattern tenths-of-seconds
  local i
  for ((i = 0; i < $3; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# One measured run; prints "program% subscribers% frames" ("-" when the run ended early).
run_one() {  # subscribers ("none": no --stream)
  local subs=$1 n log app xs endpoint="ipc://$work/stream" args=(--demo)
  local clients=()
  n=$(free_display)
  log="$work/out.log"
  : >"$log"
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xs=$!
  pids+=("$xs")
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  [ "$subs" != none ] && args+=(--stream "$endpoint")
  DISPLAY=":$n" QT_QPA_PLATFORM=xcb LANG=C LC_ALL=C "$build/app/kestrix-ain" "${args[@]}" >"$log" 2>&1 &
  app=$!
  pids+=("$app")
  local win
  win=$(DISPLAY=":$n" timeout 20 xdotool search --sync --onlyvisible --name '^Kestrix Analog Input$' | head -n 1) || true
  [ -n "$win" ] || { echo "the window did not appear:" >&2; cat "$log" >&2; return 1; }
  if [ "$subs" != none ]; then
    for ((i = 0; i < subs; i++)); do
      /usr/bin/python3 "$client" --quiet "$endpoint" >"$work/client$i.log" 2>&1 &
      clients+=("$!")
      pids+=("$!")
    done
    for ((i = 0; i < subs; i++)); do
      wait_for "$work/client$i.log" '^connected' 100 || { echo "a subscriber did not connect" >&2; return 1; }
    done
  fi
  DISPLAY=":$n" xdotool mousemove --window "$win" 37 583 click 1
  wait_for "$log" '^Initialized 1 board(s)' 100 || { echo "Run did not open the demo board:" >&2; cat "$log" >&2; return 1; }
  sleep "$warmup"
  local a0 a1 c0=0 c1=0 t0 t1 l0 l1
  l0=$(grep -c '^Update Interval' "$log" || true)
  a0=$(ticks "$app"); for c in "${clients[@]}"; do c0=$((c0 + $(ticks "$c"))); done; t0=$(date +%s.%N)
  sleep "$seconds"
  a1=$(ticks "$app"); for c in "${clients[@]}"; do c1=$((c1 + $(ticks "$c"))); done; t1=$(date +%s.%N)
  l1=$(grep -c '^Update Interval' "$log" || true)
  local early=0
  grep -q '^Acquisition stopped' "$log" && early=1
  kill "$app" "${clients[@]}" "$xs" 2>/dev/null || true
  wait "$app" "${clients[@]}" "$xs" 2>/dev/null || true
  if [ "$early" = 1 ]; then grep -m1 "^Acquisition ended" "$log" >&2 || true; echo "- - -"; return 0; fi
  awk -v a="$((a1 - a0))" -v c="$((c1 - c0))" -v hz="$hz" -v t0="$t0" -v t1="$t1" -v f="$(((l1 - l0) * 30))" \
    'BEGIN { el = t1 - t0; printf "%.2f %.2f %d\n", 100 * a / hz / el, 100 * c / hz / el, f }'
}

cases=(none 0 1 10)
echo "Load average: $(cut -d" " -f1-3 /proc/loadavg)"
echo "Demo board at 34375 scans/s (33.6 frames/s), ${seconds} s measured after ${warmup} s, $rounds round(s); CPU in % of one core."
results="$work/results"
: >"$results"
for ((r = 1; r <= rounds; r++)); do
  for c in "${cases[@]}"; do
    read -r prog cl frames <<<"$(run_one "$c" | tail -n 1)"
    label=$([ "$c" = none ] && echo "no --stream" || echo "$c subscriber(s)")
    if [ "$prog" = "-" ]; then
      echo "round $r, $label: the run ended early (the board overran: the machine was too busy); not counted"
      continue
    fi
    printf 'round %d, %-16s program %6.2f %%   subscribers %6.2f %%   ~%d frames\n' "$r" "$label" "$prog" "$cl" "$frames"
    echo "$c $prog $cl" >>"$results"
  done
done
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "Median over rounds:"
base=""
for c in "${cases[@]}"; do
  grep -q "^$c " "$results" || { echo "  $c: no complete run"; continue; }
  prog=$(awk -v c="$c" '$1 == c { print $2 }' "$results" | median)
  cl=$(awk -v c="$c" '$1 == c { print $3 }' "$results" | median)
  [ -z "$base" ] && base=$prog
  label=$([ "$c" = none ] && echo "no --stream" || echo "$c subscriber(s)")
  printf '  %-16s program %6.2f %% (%+.2f)   subscribers %6.2f %%\n' "$label" "$prog" \
    "$(awk -v p="$prog" -v b="$base" 'BEGIN { print p - b }')" "$cl"
done
