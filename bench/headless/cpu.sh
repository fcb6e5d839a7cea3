#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What the window costs over the program without one: runs `kestrix-ain --headless` and the
# windowed program (under an Xvfb of its own) at the same time, both on the demo board at the
# real rate (34375 scans/s, 8 channels), both recording (--record to a temporary folder) and
# streaming (--stream tcp://127.0.0.1:5556, one subscriber reading every message), and prints
# each one's CPU share of one core (utime + stime of all its threads, from /proc/PID/stat) over
# a measuring window after a warm-up; for the window, the X server's share separately. The
# summary gives the medians over the rounds and their ratio.
#
#   bench/headless/cpu.sh [-s seconds] [-r rounds] [-w warm-up] [-n] [build-dir]
#
# -n: no subscriber (the stream is bound, nobody reads it).
# Both programs listen on port 5201 and bind the same stream port, so each runs in a network
# namespace of its own (root, or unprivileged user namespaces, needed), its subscriber with it.
# They run over the same seconds because on a shared machine the same work can cost three
# times as much from one minute to the next; only figures taken together compare reliably.
set -euo pipefail

seconds=20
rounds=3
warmup=5
subscribe=1
while getopts "s:r:w:n" opt; do
  case $opt in
    s) seconds=$OPTARG ;;
    r) rounds=$OPTARG ;;
    w) warmup=$OPTARG ;;
    n) subscribe=0 ;;
    *) echo "usage: $0 [-s seconds] [-r rounds] [-w warm-up] [-n] [build-dir]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -le 1 ] || { echo "usage: $0 [-s seconds] [-r rounds] [-w warm-up] [-n] [build-dir]" >&2; exit 2; }
for v in "$seconds" "$rounds" "$warmup"; do
  [[ $v =~ ^[1-9][0-9]*$ ]] || { echo "-s, -r and -w take a whole number, at least 1" >&2; exit 2; }
done
build=$(cd "${1:-build}" 2>/dev/null && pwd) || { echo "${1:-build}: no such build folder" >&2; exit 2; }
here=$(cd "$(dirname "$0")/../.." && pwd)
app="$build/app/kestrix-ain"
for f in app/kestrix-ain driver/demo/libkestrix32.so; do
  [ -e "$build/$f" ] || { echo "$build/$f is missing: build it first (cmake --build $build -j2 --target kestrix-ain kestrix32demo)" >&2; exit 2; }
done
command -v Xvfb >/dev/null || "$here/scripts/install-deps.sh" xvfb
if [ "$subscribe" -eq 1 ] && ! /usr/bin/python3 -c 'import zmq' 2>/dev/null; then
  "$here/scripts/install-deps.sh" python3-zmq
fi
root=""
[ "$(id -u)" -ne 0 ] && root="-r"
unshare $root -n true 2>/dev/null || {
  echo "each program runs in a network namespace of its own (its port 5201): unshare $root -n failed" >&2
  exit 2
}

hz=$(getconf CLK_TCK)
endpoint=tcp://127.0.0.1:5556
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The subscriber: reads every message as it comes, counts the frames, and on the run's end
# message (or SIGTERM) says how many it got and how many the program says it published.
cat >"$work/subscriber.py" <<'EOF'
import json, signal, sys, zmq
stop = []
signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
sock = zmq.Context().socket(zmq.SUB)
sock.setsockopt(zmq.RCVHWM, 0)
sock.setsockopt(zmq.SUBSCRIBE, b"")
monitor = sock.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
sock.connect(sys.argv[1])
monitor.recv_multipart()
sock.disable_monitor()
print("connected", flush=True)
frames, end = 0, None
while not stop and end is None:
    if not sock.poll(200):
        continue
    parts = sock.recv_multipart()
    if parts[0] == b"frame":
        frames += 1
    elif parts[0] == b"run" and json.loads(parts[1])["event"] == "end":
        end = json.loads(parts[1])
print(f"received {frames} frames" + (f"; published {end['frames']}, dropped {end['dropped']}" if end else ""), flush=True)
EOF

ticks() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '{ print $12 + $13 }'; }
# "tid ticks name" for each thread of a process.
thread_ticks() {
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s %s %s\n' "${t##*/}" "$(sed 's/.*) //' "$t/stat" | awk '{ print $12 + $13 }')" \
      "$(tr ' ' '_' <"$t/comm")"
  done 2>/dev/null
}
free_display() {
  local n=90
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  echo "$n"
}
wait_for() {  # file pattern seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
wait_gone() {  # pid seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}

# Starts the program in a network namespace of its own, its subscriber with it; the program
# keeps the namespace's first process id (sh execs it), written to <dir>/app.pid.
start() {  # dir program-arguments...
  local dir=$1
  shift
  mkdir -p "$dir"
  LANG=C LC_ALL=C unshare $root -n sh -c '
    ip link set lo up 2>/dev/null
    dir=$1; subscribe=$2; shift 2
    if [ "$subscribe" -eq 1 ]; then
      /usr/bin/python3 "'"$work"'/subscriber.py" '"$endpoint"' >"$dir/sub.log" 2>&1 &
      echo $! >"$dir/sub.pid"
    fi
    exec "$@"' sh "$dir" "$subscribe" "$app" --demo --run --record "$dir/take.wav" --stream "$endpoint" "${@}" \
    >"$dir/log" 2>&1 &
  echo $! >"$dir/app.pid"
}

# One round; prints "headless% window% xserver% headless-subscriber% window-subscriber%" on its
# last line, "-" when a run ended early, after the busiest threads of each program.
round() {  # n
  local n xs h w hs="" ws="" who p
  # Runs in a subshell of its own: it ends its own processes however it returns.
  round_dir="$work/$1"
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
        for f in "$round_dir"/*/sub.pid; do [ -e "$f" ] && kill "$(cat "$f")" 2>/dev/null; done; wait' EXIT
  local d=$round_dir
  n=$(free_display)
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xs=$!
  pids+=("$xs")
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  start "$d/headless" --headless
  h=$(cat "$d/headless/app.pid")
  pids+=("$h")
  DISPLAY=":$n" QT_QPA_PLATFORM=xcb start "$d/window"
  w=$(cat "$d/window/app.pid")
  pids+=("$w")
  for who in headless window; do
    wait_for "$d/$who/log" '^Initialized 1 board(s)' 20 || { echo "the $who program did not start its run:" >&2; cat "$d/$who/log" >&2; return 1; }
    if [ "$subscribe" -eq 1 ]; then
      wait_for "$d/$who/sub.log" '^connected' 20 || { echo "the $who program's subscriber did not connect:" >&2; cat "$d/$who/sub.log" >&2; return 1; }
      p=$(cat "$d/$who/sub.pid")
      if [ "$who" = headless ]; then hs=$p; else ws=$p; fi
    fi
  done
  sleep "$warmup"

  local t0 t1 h0 w0 x0 hs0=0 ws0=0 h1 w1 x1 hs1=0 ws1=0
  thread_ticks "$h" >"$d/h.threads0"
  thread_ticks "$w" >"$d/w.threads0"
  t0=$(date +%s.%N)
  h0=$(ticks "$h"); w0=$(ticks "$w"); x0=$(ticks "$xs")
  [ -n "$hs" ] && { hs0=$(ticks "$hs"); ws0=$(ticks "$ws"); }
  sleep "$seconds"
  h1=$(ticks "$h"); w1=$(ticks "$w"); x1=$(ticks "$xs")
  [ -n "$hs" ] && { hs1=$(ticks "$hs"); ws1=$(ticks "$ws"); }
  t1=$(date +%s.%N)
  thread_ticks "$h" >"$d/h.threads1"
  thread_ticks "$w" >"$d/w.threads1"

  # A run the board ended (it halts when the program falls four frames behind, as on a machine
  # too busy to schedule it) measures nothing.
  local early=""
  for who in headless window; do
    grep -q '^Acquisition ended\|^Acquisition stopped' "$d/$who/log" && early+=" $who"
  done
  # SIGTERM ends each run as Stop does and finishes its files; the window closes.
  kill -TERM "$h" "$w" 2>/dev/null || true
  for p in "$h" "$w"; do wait_gone "$p" 20 || echo "    process $p did not end within 20 s of SIGTERM" >&2; done
  wait "$h" 2>/dev/null || echo "    the headless program exited with status $?" >&2
  wait "$w" 2>/dev/null || echo "    the window exited with status $?" >&2
  for p in $hs $ws; do wait_gone "$p" 5 || kill "$p" 2>/dev/null || true; done
  kill "$xs" 2>/dev/null; wait "$xs" 2>/dev/null || true

  local el
  el=$(echo "$t1 - $t0" | bc -l)
  for who in headless window; do
    local f=${who:0:1}
    echo "    $who:$(sed -n 's/^received /  subscriber received /p' "$d/$who/sub.log" 2>/dev/null);" \
      "$("$app" --verify "$d/$who/take.wav" 2>&1 | head -n 1)"
    grep -h 'dropped\|lost' "$d/$who/log" | sed 's/^/      /' || true
    # The busiest threads, so a profile can tell the worker from the board's clock and the taps.
    awk -v hz="$hz" -v el="$el" \
      'NR == FNR { before[$1] = $2; next }
       { d = $2 - before[$1]; if (d > 0) printf "      thread %-16s %6.2f %%\n", $3, 100 * d / hz / el }' \
      "$d/$f.threads0" "$d/$f.threads1" | sort -k3 -nr | head -n 5
  done
  rm -rf "$d"
  if [ -n "$early" ]; then
    echo "    the run ended early for:$early (the board overran: the machine was too busy); not counted"
    echo "-"
    return 0
  fi
  awk -v hz="$hz" -v el="$el" -v h="$((h1 - h0))" -v w="$((w1 - w0))" -v x="$((x1 - x0))" \
    -v hs="$((hs1 - hs0))" -v ws="$((ws1 - ws0))" \
    'BEGIN { c = 100 / hz / el; printf "%.2f %.2f %.2f %.2f %.2f\n", h * c, w * c, x * c, hs * c, ws * c }'
}

echo "Load average: $(cut -d" " -f1-3 /proc/loadavg); $(nproc) cores"
sub_note="one subscriber each"
[ "$subscribe" -eq 1 ] || sub_note="no subscriber"
echo "Demo board at 34375 scans/s, 8 channels, --record and --stream ($sub_note); ${seconds} s measured after ${warmup} s, $rounds round(s); CPU in % of one core."
results="$work/results"
: >"$results"
for ((r = 1; r <= rounds; r++)); do
  echo "round $r:"
  out=$(round "$r") || { echo "$out"; exit 1; }
  sed '$d' <<<"$out"
  line=$(tail -n 1 <<<"$out")
  [ "$line" = "-" ] && continue
  read -r hp wp xp hsp wsp <<<"$line"
  printf '  headless %6.2f %%   window %6.2f %% + X server %6.2f %%   (x%.1f)' "$hp" "$wp" "$xp" \
    "$(awk -v h="$hp" -v w="$wp" 'BEGIN { print (h > 0 ? w / h : 0) }')"
  [ "$subscribe" -eq 1 ] && printf '   (subscribers %.2f %% and %.2f %%)' "$hsp" "$wsp"
  echo
  echo "$line" >>"$results"
done

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
[ -s "$results" ] || { echo "no complete round"; exit 1; }
hm=$(awk '{ print $1 }' "$results" | median)
wm=$(awk '{ print $2 }' "$results" | median)
xm=$(awk '{ print $3 }' "$results" | median)
tm=$(awk '{ print $2 + $3 }' "$results" | median)
echo "Median over $(wc -l <"$results") round(s):"
printf '  headless %6.2f %%\n  window   %6.2f %%   X server %6.2f %%   together %6.2f %%\n' "$hm" "$wm" "$xm" "$tm"
# The ratio of each round too: the load of a shared machine moves both programs alike, so the
# ratio of figures taken over the same seconds varies less than either figure.
rm=$(awk '$1 > 0 { print $2 / $1 }' "$results" | median)
awk -v h="$hm" -v w="$wm" -v t="$tm" -v r="$rm" 'BEGIN {
  if (h > 0) printf "  the window costs x%.1f the headless program (x%.1f with its X server); median of the rounds'"'"' ratios x%.1f\n", w / h, t / h, r
  printf "  headless at or under 1 %% of a core: %s\n", (h <= 1 ? "yes" : "no") }'
