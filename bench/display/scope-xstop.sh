#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# No frame lost while the screen stands still: records a demo-board run with the Scope open,
# stops the X server (SIGSTOP) for a few seconds in the middle, so that the window's drawing
# blocks as on a frozen desktop, lets it go on, ends the run as Stop does (SIGTERM), and checks
# the recording: every frame the run took is in the file (the manifest's count, --verify), the
# run ended by Stop and not by the board overrunning. Skips by the main window's charts and the
# Scope are theirs alone (the charts' count is in the log; the Scope's shows in its status line,
# "skipped N frames (the Scope was busy)", in the screenshot taken after the X server went on).
#
#   bench/display/scope-xstop.sh [-b build-dir] [-p stop-seconds] [-o out-dir]
#
# Prints the figures; exits 1 when a frame was lost or the run did not end by Stop, 2 when it
# could not run. Run by hand (not in CI): it needs Xvfb, xdotool, ImageMagick's import and
# unshare -n (the program's port 5201 in a network namespace of its own).
set -euo pipefail

build=build
pause=5
out=""
while getopts "b:p:o:" opt; do
  case $opt in
    b) build=$OPTARG ;;
    p) pause=$OPTARG ;;
    o) out=$OPTARG ;;
    *) echo "usage: $0 [-b build-dir] [-p stop-seconds] [-o out-dir]" >&2; exit 2 ;;
  esac
done
[[ $pause =~ ^[0-9]+$ ]] && [ "$pause" -gt 0 ] || { echo "-p takes a whole number of seconds, more than 0" >&2; exit 2; }
for f in app/kestrix-ain driver/demo/libkestrix32.so; do
  [ -e "$build/$f" ] || { echo "$build/$f is missing: build kestrix-ain and kestrix32demo first" >&2; exit 2; }
done
for tool in Xvfb xdotool import python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (Debian: xvfb xdotool imagemagick python3)" >&2; exit 2; }
done
root=""
[ "$(id -u)" -ne 0 ] && root="-r"
unshare $root -n true 2>/dev/null || { echo "unshare -n failed: a network namespace is needed for port 5201" >&2; exit 2; }

before=3  # seconds of the run before the stop, and after it
out=${out:-$(mktemp -d)}
mkdir -p "$out"
take="$out/take.wav"
rm -f "$take" "$take".*
log="$out/run.log"
config=$(mktemp -d)
xpid=""
apid=""
cleanup() {
  [ -n "$xpid" ] && kill -CONT "$xpid" 2>/dev/null
  [ -n "$apid" ] && kill "$apid" 2>/dev/null && wait "$apid" 2>/dev/null
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  rm -rf "$config"
}
trap cleanup EXIT

n=90
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1920x1200x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
xpid=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done

# The Scope with its defaults (1 s span, every channel): a configuration folder of its own.
DISPLAY=":$n" QT_QPA_PLATFORM=xcb LANG=C LC_ALL=C XDG_CONFIG_HOME="$config" \
  unshare $root -n sh -c 'ip link set lo up 2>/dev/null; exec "$0" "$@"' \
  "$build/app/kestrix-ain" --demo --run --scope --record "$take" >"$log" 2>&1 &
apid=$!
main=$(DISPLAY=":$n" timeout 20 xdotool search --sync --onlyvisible --name '^Kestrix Analog Input$' | head -n 1) || true
scope=$(DISPLAY=":$n" timeout 20 xdotool search --sync --onlyvisible --name '^Scope - Kestrix Analog Input$' | head -n 1) || true
[ -n "$main" ] && [ -n "$scope" ] || { echo "the windows did not appear:" >&2; cat "$log" >&2; exit 2; }
# No window manager: the Scope would cover the main window; placed beside it for the pictures.
width=$(DISPLAY=":$n" xdotool getwindowgeometry --shell "$main" | sed -n 's/^WIDTH=//p')
DISPLAY=":$n" xdotool windowmove --sync "$scope" $((width + 8)) 0
for _ in $(seq 100); do grep -q '^Initialized 1 board(s)' "$log" && break; sleep 0.1; done
grep -q '^Initialized 1 board(s)' "$log" || { echo "the demo board did not start:" >&2; cat "$log" >&2; exit 2; }
t0=$(date +%s.%N)

sleep "$before"
DISPLAY=":$n" import -window root "$out/before.png"
kill -STOP "$xpid"
sleep 0.2
state=$(sed 's/.*) //' "/proc/$xpid/stat" | cut -d' ' -f1)
sleep "$pause"
kill -CONT "$xpid"
sleep "$before"
DISPLAY=":$n" import -window root "$out/after.png"
t1=$(date +%s.%N)
# A run the board ended (an overrun) may have ended the program already.
early=0
if kill -0 "$apid" 2>/dev/null; then kill -TERM "$apid"; else early=1; fi
for _ in $(seq 300); do kill -0 "$apid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$apid" 2>/dev/null; then
  echo "the program did not end within 30 s of SIGTERM" >&2
  exit 1
fi
wait "$apid" && status=0 || status=$?
apid=""

verify=$("$build/app/kestrix-ain" --verify "$take" 2>&1) && verified=0 || verified=$?
read -r taken written lost reason < <(python3 -c '
import json, sys
m = json.load(open(sys.argv[1]))
lost = sum(r["count"] for r in m["frames_lost"])
print(m["frames_taken"], m["frames_written"], lost, m["end_reason"])' "$take.manifest.json")
expected=$(echo "($t1 - $t0) * 34375 / 1024" | bc -l)
charts=$(grep '^Charts skipped' "$log" || echo "Charts skipped no frames")

echo "X server stopped for $pause s (its state while stopped: $state) after $before s of the run, then $before s more."
printf 'Run: %s frames taken (about %.0f expected from the seconds it ran), %s recorded, %s lost; ended by %s; program exit status %s\n' \
  "$taken" "$expected" "$written" "$lost" "$reason" "$status"
echo "Verify: $verify"
echo "Main window: $charts"
echo "The run's end lines:"
awk '/^(Acquisition ended|Recorded )/ { on = 1 } on { print "  " $0 }' "$log"
echo "Pictures: $out/before.png, $out/after.png (the Scope's status line tells its own skips, if any)"

fail=0
[ "$early" -eq 0 ] || { echo "FAIL: the program ended before it was told to"; fail=1; }
[ "$state" = "T" ] || { echo "FAIL: the X server was not stopped (state $state)"; fail=1; }
[ "$verified" -eq 0 ] || { echo "FAIL: --verify exited with $verified"; fail=1; }
[ "$taken" = "$written" ] && [ "$lost" = "0" ] || { echo "FAIL: the recording lost frames"; fail=1; }
[ "$reason" = "Stop" ] || { echo "FAIL: the run ended by $reason, not Stop"; fail=1; }
# A board that overran ends the run itself; so does one whose frames stopped coming.
awk -v t="$taken" -v e="$expected" 'BEGIN { exit !(t >= 0.9 * e) }' ||
  { echo "FAIL: fewer frames than the seconds it ran give"; fail=1; }
[ "$fail" -eq 0 ] && echo "OK: no frame lost"
exit "$fail"
