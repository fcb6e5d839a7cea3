#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Our line server against redis-server's inline PING, with the same load client: requests per
# second with each server pinned to core 0 and the client to core 1, then memory (RSS) per
# idle connection. Usage: bench/server/compare.sh [build-dir]   (SECS, ROUNDS, IDLE to change)
# BEFORE=<another build-dir> adds that build's server, on the same core, to every round.
# Each row ends with the medians over the rounds; "client" is the load client's own CPU use,
# near 100% when it, not the server, bounds the rate.
set -euo pipefail
build="${1:-build}"
bin="$build/bench/server"
ours_port=5301
redis_port=6399
secs="${SECS:-5}"
rounds="${ROUNDS:-3}"
idle="${IDLE:-10000}"
before="${BEFORE:-}"
before_port=5302
bash "$(dirname "$0")/../../scripts/install-deps.sh" redis-server  # this benchmark's alone
ulimit -n "$(ulimit -Hn)"  # 10,000 connections need more descriptors than the default

taskset -c 0 "$bin/line_server_host" "$ours_port" >/dev/null &
ours=$!
taskset -c 0 redis-server --port "$redis_port" --save '' --appendonly no --maxclients 20000 \
  --loglevel warning >/dev/null &
redis=$!
old=""
if [ -n "$before" ]; then
  taskset -c 0 "$before/bench/server/line_server_host" "$before_port" >/dev/null &
  old=$!
fi
trap 'kill $ours $redis $old 2>/dev/null || true' EXIT
sleep 1
for pid in $ours $redis $old; do
  kill -0 "$pid" 2>/dev/null || { echo "a server did not start (ports $ours_port, $redis_port)"; exit 1; }
done

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }  # user + system
tick_us=$((1000000 / $(getconf CLK_TCK)))
# Prints "<req/s> <server CPU microseconds per request> <client CPU %>"; the rate alone can
# be bounded by the client, the CPU per request is the server's own cost.
rate() {  # server-pid port connections in-flight command
  local before after r times
  before=$(cpu_ticks "$1")
  times=$(mktemp)
  r=$(/usr/bin/time -f "%e %U %S" -o "$times" \
    taskset -c 1 "$bin/load_client" rate "$2" "$3" "$4" "$secs" "$5")
  after=$(cpu_ticks "$1")
  read -r elapsed user sys <"$times"
  rm -f "$times"
  awk -v r="$r" -v t=$((after - before)) -v s="$secs" -v u="$tick_us" \
    -v e="$elapsed" -v cu="$user" -v cs="$sys" \
    'BEGIN { printf "%d %.2f %.0f", r, t * u / (r * (s + 1)), 100 * (cu + cs) / e }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
for shape in "50 1" "50 16" "1000 1"; do
  read -r clients inflight <<<"$shape"
  os=() rs=() bs=() ocs=() rcs=() bcs=() ors=() brs=()
  for round in $(seq "$rounds"); do
    read -r o ocpu ocl <<<"$(rate $ours $ours_port "$clients" "$inflight" scale)"
    read -r r rcpu rcl <<<"$(rate $redis $redis_port "$clients" "$inflight" ping)"
    line="ours $o req/s ($ocpu us CPU each, client $ocl%)"
    if [ -n "$old" ]; then
      read -r b bcpu bcl <<<"$(rate $old $before_port "$clients" "$inflight" scale)"
      line+=", before $b req/s ($bcpu us CPU each, client $bcl%)"
      bs+=("$b") bcs+=("$bcpu") brs+=("$(ratio "$b" "$r")")
    fi
    os+=("$o") rs+=("$r") ocs+=("$ocpu") rcs+=("$rcpu") ors+=("$(ratio "$o" "$r")")
    echo "$clients clients x $inflight in flight, round $round: $line," \
      "redis $r req/s ($rcpu us CPU each, client $rcl%), ratio ${ors[-1]}" \
      "${old:+(before ${brs[-1]})}"
  done
  m() { printf '%s\n' "$@" | median; }
  line="ours $(m "${os[@]}") req/s ($(m "${ocs[@]}") us each)"
  [ -n "$old" ] && line+=", before $(m "${bs[@]}") req/s ($(m "${bcs[@]}") us each)"
  echo "$clients clients x $inflight in flight, median of $rounds: $line," \
    "redis $(m "${rs[@]}") req/s ($(m "${rcs[@]}") us each), ratio $(m "${ors[@]}")" \
    "${old:+(before $(m "${brs[@]}"))}"
done

rss_kb() { awk '/VmRSS/ { print $2 }' "/proc/$1/status"; }
per_idle_connection() {  # server-pid port
  local before after out client
  before=$(rss_kb "$1")
  out=$(mktemp)
  taskset -c 1 "$bin/load_client" idle "$2" "$idle" >"$out" &
  client=$!
  while ! grep -q open "$out"; do sleep 0.2; done
  sleep 2
  after=$(rss_kb "$1")
  kill "$client"
  wait "$client" 2>/dev/null || true
  rm -f "$out"
  echo $(((after - before) * 1024 / idle))
}
echo "RSS per idle connection ($idle open): ours $(per_idle_connection $ours $ours_port) B," \
  "redis $(per_idle_connection $redis $redis_port) B" \
  "${old:+, before $(per_idle_connection $old $before_port) B}"
