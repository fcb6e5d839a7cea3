#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What a live view costs at the real frame rate: starts the program on the demo board under a
# private Xvfb, presses Run, and prints the CPU share of the program (every thread, the demo
# board's clock included) and of the X server over a measuring window.
#
#   bench/display/real-rate.sh [-s seconds] [-r rounds] [-x scale] [-o shot-dir] [-t] [build...]
#
# A build is a build directory, optionally followed by the program's own arguments, comma-
# separated: `build,--scope` runs build/app/kestrix-ain --scope (the Scope window open beside the
# main window). The same directory may come several times with different arguments, e.g.
#   bench/display/real-rate.sh -t -s 20 -r 3 build build,--scope
# Each program starts with an empty configuration folder of its own (XDG_CONFIG_HOME), so the
# Scope opens with its defaults (1 s span, every channel) whatever the user keeps. With --scope
# in any build, every X server gets a screen of 1920 x 1200 (times -x) so both windows fit.
#
# With several build directories (say, one of the code before a change and one after), each
# round runs them one after the other, so both see the same load on a shared machine; the
# summary gives the median of each and its ratio to the first. With -t they run at the same
# time instead, each with an X server and a network namespace of its own (so root or
# unprivileged user namespaces are needed): on a virtual machine whose host is shared, the
# same work can cost three times as much from one minute to the next, for every build alike,
# and only builds measured over the same seconds compare reliably. -o saves a screenshot of each
# build's window (after the last round) as <shot-dir>/<n>.png (not with -t). -x 2 runs the program with
# QT_SCALE_FACTOR=2, as on a screen of twice the usual pixel density.
# The program listens on port 5201: on a machine where that port is taken, run this inside a
# network namespace of its own (unshare -n sh -c 'ip link set lo up; bench/display/real-rate.sh').
set -euo pipefail

seconds=20
rounds=1
shots=""
scale=1
together=0
while getopts "s:r:x:o:t" opt; do
  case $opt in
    s) seconds=$OPTARG ;;
    r) rounds=$OPTARG ;;
    x) scale=$OPTARG ;;
    o) shots=$OPTARG ;;
    t) together=1 ;;
    *) echo "usage: $0 [-s seconds] [-r rounds] [-x scale] [-o shot-dir] [-t] [build-dir[,program-argument...]...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ $scale =~ ^[1-4]$ ]] || { echo "-x takes a whole scale factor from 1 to 4" >&2; exit 2; }
[ $# -gt 0 ] || set -- build
warmup=3

# xdotool presses Run the way a user does (a real click through the X server).
for tool in Xvfb xdotool import; do
  if ! command -v "$tool" >/dev/null; then
    sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing what this script needs: xvfb xdotool imagemagick"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
      xvfb xdotool imagemagick >/dev/null
    break
  fi
done

# A build's directory and its program arguments (one a line), from "dir[,arg...]".
build_dir() { echo "${1%%,*}"; }
build_args() { [[ $1 == *,* ]] && tr ',' '\n' <<<"${1#*,}" || true; }
screen="1024x768"
for build in "$@"; do
  dir=$(build_dir "$build")
  for f in app/kestrix-ain driver/demo/libkestrix32.so; do
    [ -e "$dir/$f" ] || { echo "$dir/$f is missing: build it first" >&2; exit 2; }
  done
  build_args "$build" | grep -qx -- '--scope' && screen="1920x1200"
done
screen_w=$((${screen%x*} * scale))
screen_h=$((${screen#*x} * scale))

if [ "$together" -eq 1 ] && ! unshare -rn true 2>/dev/null && ! unshare -n true 2>/dev/null; then
  echo "-t runs each program in a network namespace of its own (its port 5201): unshare -n failed" >&2
  exit 2
fi

hz=$(getconf CLK_TCK)
work=$(mktemp -d)
xpid=""
apid=""
cleanup() {
  [ -n "$apid" ] && kill "$apid" 2>/dev/null && wait "$apid" 2>/dev/null
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# utime + stime of a process (all its threads), in clock ticks. The name in field 2 may hold
# spaces, so fields are counted after its closing parenthesis.
ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
# "tid ticks name" for each thread of a process.
thread_ticks() {
  for t in /proc/"$1"/task/*; do
    printf '%s %s %s\n' "${t##*/}" "$(sed 's/.*) //' "$t/stat" | awk '{ print $12 + $13 }')" \
      "$(tr ' ' '_' <"$t/comm")"
  done 2>/dev/null
}

# The busiest threads between two thread_ticks tables over `elapsed` seconds, so a profile can
# tell the GUI thread (the process's first, shown as "GUI") from the worker, the clock and the
# Scope's feed (kx-scope).
busiest_threads() {  # pid threads-before threads-after elapsed-seconds
  awk -v hz="$hz" -v el="$4" -v pid="$1" \
    'NR == FNR { before[$1] = $2; next }
     { d = $2 - before[$1]; name = $1 == pid ? "GUI(" $3 ")" : $3
       if (d > 0) printf "    thread %-22s %5.2f %%\n", name, 100 * d / hz / el }' \
    "$2" "$3" | sort -k3 -nr | head -n 6
}

free_display() {
  local n=90
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  echo "$n"
}

# With no window manager the Scope opens at (0, 0), over the main window and its Run button:
# it is moved to the main window's right, as a desktop would place it, so both show whole.
place_scope() {  # display main-window-id
  local scope width
  scope=$(DISPLAY="$1" timeout 20 xdotool search --sync --onlyvisible --name '^Scope - Kestrix Analog Input$' | head -n 1) || true
  [ -n "$scope" ] || { echo "the Scope window did not appear" >&2; return 1; }
  width=$(DISPLAY="$1" xdotool getwindowgeometry --shell "$2" | sed -n 's/^WIDTH=//p')
  DISPLAY="$1" xdotool windowmove --sync "$scope" $((width + 8)) 0
}

wait_for() {  # file pattern timeout-seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# One measured run; prints "program% xserver% interval-ms" on the last line.
run_one() {  # build shot-file
  local dir shot=$2 n log
  local -a args
  dir=$(build_dir "$1")
  mapfile -t args < <(build_args "$1")
  # Runs in a subshell of its own: it ends its own processes however it returns.
  trap '[ -n "$apid" ] && kill "$apid" 2>/dev/null; [ -n "$xpid" ] && kill "$xpid" 2>/dev/null' EXIT
  n=$(free_display)
  log="$work/out.log"
  : >"$log"
  Xvfb ":$n" -screen 0 "${screen_w}x${screen_h}x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xpid=$!
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  rm -rf "$work/config"; mkdir "$work/config"
  DISPLAY=":$n" QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$scale" LANG=C LC_ALL=C XDG_CONFIG_HOME="$work/config" \
    LD_LIBRARY_PATH="$(cd "$dir" && pwd)/driver/demo" "$dir/app/kestrix-ain" "${args[@]}" >"$log" 2>&1 &
  apid=$!
  local win
  win=$(DISPLAY=":$n" timeout 20 xdotool search --sync --onlyvisible --name '^Kestrix Analog Input$' | head -n 1) || true
  [ -n "$win" ] || { echo "the window did not appear:" >&2; cat "$log" >&2; return 1; }
  if printf '%s\n' "${args[@]}" | grep -qx -- '--scope'; then place_scope ":$n" "$win" || return 1; fi
  # Run is Button1, 75 x 25 at (0, 571) in the window.
  DISPLAY=":$n" xdotool mousemove --window "$win" $((37 * scale)) $((583 * scale)) click 1
  wait_for "$log" '^Initialized 1 board(s)' 10 || { echo "Run did not open the demo board:" >&2; cat "$log" >&2; return 1; }
  sleep "$warmup"

  local a0 x0 t0 a1 x1 t1 lines0
  lines0=$(grep -c '^Update Interval' "$log" || true)
  thread_ticks "$apid" >"$work/threads0"
  a0=$(ticks "$apid"); x0=$(ticks "$xpid"); t0=$(date +%s.%N)
  sleep "$seconds"
  a1=$(ticks "$apid"); x1=$(ticks "$xpid"); t1=$(date +%s.%N)
  thread_ticks "$apid" >"$work/threads1"

  [ -n "$shot" ] && DISPLAY=":$n" import -window root "$shot"
  if grep -q '^Acquisition stopped' "$log"; then
    # The board halts when the program falls four frames behind: on a machine busy with other
    # work the GUI thread can be kept off the processor that long. Such a run measures nothing.
    echo "    the run ended early (the board overran: the machine was too busy); not counted"
    echo "-"
    return 0
  fi
  local interval
  interval=$(tail -n +1 "$log" | grep '^Update Interval' | tail -n +$((lines0 + 1)) |
    sed -E 's/^Update Interval: ([0-9.,]+)ms$/\1/' | tr ',' '.' |
    awk '{ s += $1; k++ } END { if (k) printf "%.2f", s / k; else print "-" }')
  busiest_threads "$apid" "$work/threads0" "$work/threads1" "$(echo "$t1 - $t0" | bc -l)"
  kill "$apid"; wait "$apid" 2>/dev/null || true; apid=""
  kill "$xpid"; wait "$xpid" 2>/dev/null || true; xpid=""
  awk -v a="$((a1 - a0))" -v x="$((x1 - x0))" -v hz="$hz" -v t0="$t0" -v t1="$t1" -v iv="$interval" \
    'BEGIN { el = t1 - t0; printf "%.2f %.2f %s\n", 100 * a / hz / el, 100 * x / hz / el, iv }'
}

# One round of every build at once; prints "<n> program% xserver% interval-ms" for each (n from
# 1, in the order given), or "<n> -" for a run the board ended; each build's busiest threads go
# to $work/busiest<n>.
run_together() {  # build...
  # Not local: the trap, which ends every process however this returns, runs after it has.
  xps=() aps=()
  local -a logs=() wins=() a0=() x0=() a1=() x1=() lines0=()
  trap 'for p in "${aps[@]}" "${xps[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done' EXIT
  local i=0 build dir n root=""
  local -a args
  [ "$(id -u)" -ne 0 ] && root="-r"
  for build in "$@"; do
    dir=$(build_dir "$build")
    mapfile -t args < <(build_args "$build")
    n=$(free_display)
    Xvfb ":$n" -screen 0 "${screen_w}x${screen_h}x24" -nolisten tcp >"$work/xvfb$i.log" 2>&1 &
    xps[i]=$!
    for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    logs[i]=$(mktemp "$work/out.XXXXXX")
    rm -rf "$work/config$i"; mkdir "$work/config$i"
    DISPLAY=":$n" QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$scale" LANG=C LC_ALL=C XDG_CONFIG_HOME="$work/config$i" \
      LD_LIBRARY_PATH="$(cd "$dir" && pwd)/driver/demo" \
      unshare $root -n sh -c 'ip link set lo up 2>/dev/null; exec "$0" "$@"' "$dir/app/kestrix-ain" "${args[@]}" >"${logs[i]}" 2>&1 &
    aps[i]=$!
    wins[i]=$(DISPLAY=":$n" timeout 20 xdotool search --sync --onlyvisible --name '^Kestrix Analog Input$' | head -n 1) || true
    [ -n "${wins[i]}" ] || { echo "the window did not appear:" >&2; cat "${logs[i]}" >&2; return 1; }
    if printf '%s\n' "${args[@]}" | grep -qx -- '--scope'; then place_scope ":$n" "${wins[i]}" || return 1; fi
    DISPLAY=":$n" xdotool mousemove --window "${wins[i]}" $((37 * scale)) $((583 * scale)) click 1
    wait_for "${logs[i]}" '^Initialized 1 board(s)' 10 || { echo "Run did not open the demo board:" >&2; cat "${logs[i]}" >&2; return 1; }
    i=$((i + 1))
  done
  sleep "$warmup"
  local t0 t1
  for ((i = 0; i < $#; i++)); do
    lines0[i]=$(grep -c '^Update Interval' "${logs[i]}" || true)
    a0[i]=$(ticks "${aps[i]}"); x0[i]=$(ticks "${xps[i]}")
    thread_ticks "${aps[i]}" >"$work/threads0.$i"
  done
  t0=$(date +%s.%N)
  sleep "$seconds"
  for ((i = 0; i < $#; i++)); do
    a1[i]=$(ticks "${aps[i]}"); x1[i]=$(ticks "${xps[i]}")
    thread_ticks "${aps[i]}" >"$work/threads1.$i"
  done
  t1=$(date +%s.%N)
  for ((i = 0; i < $#; i++)); do
    busiest_threads "${aps[i]}" "$work/threads0.$i" "$work/threads1.$i" "$(echo "$t1 - $t0" | bc -l)" \
      >"$work/busiest$((i + 1))"
    if grep -q '^Acquisition stopped' "${logs[i]}"; then
      echo "$((i + 1)) -"
      continue
    fi
    local interval
    interval=$(grep '^Update Interval' "${logs[i]}" | tail -n +$((lines0[i] + 1)) |
      sed -E 's/^Update Interval: ([0-9.,]+)ms$/\1/' | tr ',' '.' |
      awk '{ s += $1; k++ } END { if (k) printf "%.2f", s / k; else print "-" }')
    awk -v n="$((i + 1))" -v a="$((a1[i] - a0[i]))" -v x="$((x1[i] - x0[i]))" -v hz="$hz" -v t0="$t0" -v t1="$t1" -v iv="$interval" \
      'BEGIN { el = t1 - t0; printf "%d %.2f %.2f %s\n", n, 100 * a / hz / el, 100 * x / hz / el, iv }'
  done
}

echo "Load average: $(cut -d" " -f1-3 /proc/loadavg)"
echo "Demo board at 34375 scans/s, scale factor $scale, ${seconds} s measured after ${warmup} s, $rounds round(s); CPU in % of one core."
results="$work/results"
: >"$results"
for ((r = 1; r <= rounds && together; r++)); do
  echo "round $r, all builds at once:"
  out=$(run_together "$@") || { echo "$out"; exit 1; }
  while read -r i prog xs iv; do
    dir=${!i}
    if [ "$prog" = "-" ]; then
      echo "  $dir: the run ended early (the board overran: the machine was too busy); not counted"
      continue
    fi
    printf '  %-28s program %6.2f %%   X server %6.2f %%   update interval %s ms\n' "$dir" "$prog" "$xs" "$iv"
    cat "$work/busiest$i"
    echo "$i $prog $xs $iv" >>"$results"
  done <<<"$out"
done
for ((r = 1; r <= rounds && !together; r++)); do
  i=0
  for dir in "$@"; do
    i=$((i + 1))
    shot=""
    [ -n "$shots" ] && [ "$r" -eq "$rounds" ] && mkdir -p "$shots" && shot="$shots/$i.png"
    echo "round $r, $dir:"
    out=$(run_one "$dir" "$shot")
    sed '$d' <<<"$out"
    read -r prog xs iv <<<"$(tail -n 1 <<<"$out")"
    [ "$prog" = "-" ] && continue
    printf '  program %6.2f %%   X server %6.2f %%   update interval %s ms\n' "$prog" "$xs" "$iv"
    echo "$i $prog $xs $iv" >>"$results"
  done
done

echo "Median over rounds:"
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
i=0
for dir in "$@"; do
  i=$((i + 1))
  if ! grep -q "^$i " "$results"; then
    printf '  %-28s no complete run\n' "$dir"
    continue
  fi
  prog=$(awk -v i="$i" '$1 == i { print $2 }' "$results" | median)
  xs=$(awk -v i="$i" '$1 == i { print $3 }' "$results" | median)
  iv=$(awk -v i="$i" '$1 == i { print $4 }' "$results" | median)
  [ "$i" -eq 1 ] && { p1=$prog; x1=$xs; }
  ratio=$(awk -v p="$prog" -v x="$xs" -v p1="$p1" -v x1="$x1" \
    'BEGIN { if (p1 > 0 && x1 > 0) printf "  (x%.2f and x%.2f of the first)", p / p1, x / x1 }')
  [ "$i" -eq 1 ] && ratio=""
  printf '  %-28s program %6.2f %%   X server %6.2f %%   interval %s ms%s\n' "$dir" "$prog" "$xs" "$iv" "$ratio"
done
