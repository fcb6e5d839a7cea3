#!/usr/bin/env bash
# Our line server against redis-server's inline PING, with the same load client: requests per
# second with each server pinned to core 0 and the client to core 1, then memory (RSS) per
# idle connection. Usage: bench/server/compare.sh [build-dir]   (SECS, ROUNDS, IDLE to change)
set -euo pipefail
build="${1:-build}"
bin="$build/bench/server"
ours_port=5301
redis_port=6399
secs="${SECS:-5}"
rounds="${ROUNDS:-3}"
idle="${IDLE:-10000}"
bash "$(dirname "$0")/../../scripts/install-deps.sh" redis-server  # this benchmark's alone
ulimit -n "$(ulimit -Hn)"  # 10,000 connections need more descriptors than the default

taskset -c 0 "$bin/line_server_host" "$ours_port" >/dev/null &
ours=$!
taskset -c 0 redis-server --port "$redis_port" --save '' --appendonly no --maxclients 20000 \
  --loglevel warning >/dev/null &
redis=$!
trap 'kill $ours $redis 2>/dev/null || true' EXIT
sleep 1
for pid in $ours $redis; do
  kill -0 "$pid" 2>/dev/null || { echo "a server did not start (ports $ours_port, $redis_port)"; exit 1; }
done

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }  # user + system
tick_us=$((1000000 / $(getconf CLK_TCK)))
# Prints "<req/s> <server CPU microseconds per request>"; the rate alone can be bounded by
# the client, the CPU per request is the server's own cost.
rate() {  # server-pid port connections in-flight command
  local before after r
  before=$(cpu_ticks "$1")
  r=$(taskset -c 1 "$bin/load_client" rate "$2" "$3" "$4" "$secs" "$5")
  after=$(cpu_ticks "$1")
  awk -v r="$r" -v t=$((after - before)) -v s="$secs" -v u="$tick_us" \
    'BEGIN { printf "%d %.2f", r, t * u / (r * (s + 1)) }'
}
for shape in "50 1" "50 16"; do
  read -r clients inflight <<<"$shape"
  for round in $(seq "$rounds"); do
    read -r o ocpu <<<"$(rate $ours $ours_port "$clients" "$inflight" scale)"
    read -r r rcpu <<<"$(rate $redis $redis_port "$clients" "$inflight" ping)"
    echo "$clients clients x $inflight in flight, round $round:" \
      "ours $o req/s ($ocpu us CPU each), redis $r req/s ($rcpu us CPU each)," \
      "ratio $(awk -v o="$o" -v r="$r" 'BEGIN { printf "%.2f", o / r }')"
  done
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
  "redis $(per_idle_connection $redis $redis_port) B"
