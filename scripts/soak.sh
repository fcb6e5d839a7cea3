#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Soak: the program on the demo board under a private X server for SOAK_SECONDS (default 600),
# pressing Run, and Stop 20 s later, over and over, while 100 clients send SCALE lines at 20
# lines/s each and check every reply. Prints the wrong replies, the dropped clients and the
# program's resident memory (first sample, after two minutes, last).
#
#   scripts/soak.sh [build-dir]
#
# It uses port 5201: where others may use it, run it in a network namespace of its own:
#   unshare -n sh -c 'ip link set lo up; scripts/soak.sh'
set -euo pipefail

build="${1:-build}"
seconds="${SOAK_SECONDS:-600}"
clients=100
rate=20
cycle=20

# Its own tools: the X server, xdotool to press the buttons, python3 for the load clients.
bash "$(dirname "$0")/install-deps.sh" xvfb xdotool python3
exe="$build/app/kestrix-ain"
[ -x "$exe" ] || { echo "soak: build the program first ($exe)" >&2; exit 1; }

work="$(mktemp -d)"
cleanup() {
  [ -n "${app:-}" ] && kill "$app" 2>/dev/null || true
  [ -n "${load:-}" ] && kill "$load" 2>/dev/null || true
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A private X server on a free display.
exec 3<>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"

LD_LIBRARY_PATH="$build/driver/demo" QT_QPA_PLATFORM=xcb "$exe" >"$work/log" 2>"$work/err" &
app=$!
window="$(xdotool search --sync --name '^Kestrix Analog Input$' | head -1)"
until grep -q '^TCP Server started on port: 5201$' "$work/log"; do sleep 0.1; done

click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }
run() { click 37 583; }   # Button1
stop() { click 37 607; }  # Button2
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$app/status"; }

python3 "$(dirname "$0")/soak_clients.py" 5201 "$clients" "$rate" "$seconds" >"$work/load" &
load=$!

start=$(date +%s)
rss_first=$(rss_kb)
rss_2min=""
rss_max_after=0
runs=0
next_toggle=$start
running=0
while :; do
  now=$(date +%s)
  elapsed=$((now - start))
  [ "$elapsed" -ge "$seconds" ] && break
  if [ "$now" -ge "$next_toggle" ]; then
    if [ "$running" -eq 0 ]; then run; runs=$((runs + 1)); running=1; else stop; running=0; fi
    next_toggle=$((next_toggle + cycle))
  fi
  rss=$(rss_kb)
  if [ "$elapsed" -ge 120 ]; then
    [ -z "$rss_2min" ] && rss_2min=$rss
    [ "$rss" -gt "$rss_max_after" ] && rss_max_after=$rss
  fi
  sleep 1
done
[ "$running" -eq 1 ] && stop
rss_last=$(rss_kb)
wait "$load" || true
load_result="$(cat "$work/load")"
kill -TERM "$app"
status=0
wait "$app" || status=$?
app=""

stopped=$(grep -c '^Acquisition stopped$' "$work/log" || true)
ended=$(grep -c '^Acquisition \(ended\|not started\)' "$work/log" || true)
echo "soak: ${seconds} s, ${clients} clients at ${rate} lines/s each, Run/Stop every ${cycle} s"
echo "load: $load_result"
echo "runs: $runs pressed, $stopped \"Acquisition stopped\", $ended runs that ended by themselves"
echo "rss: first ${rss_first} kB, after 2 min ${rss_2min:-n/a} kB, last ${rss_last} kB, highest after 2 min ${rss_max_after} kB"
grep '^Acquisition \(ended\|not started\)' "$work/log" | sort | uniq -c | sed 's/^/  /' || true
awk '/^Charts skipped / { runs++; n += $3; m += $5 }
     END { printf "charts: %d runs skipped frames while the window was busy, %d of their %d frames\n", runs, n, m }' "$work/log"
echo "exit status after SIGTERM: $status"
