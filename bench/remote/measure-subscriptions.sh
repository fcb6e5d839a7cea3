#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Measures what hostile subscribers cost the program: starts BUILD/app/kestrix-ain on the demo
# board (offscreen) with --stream and --control on ipc:// endpoints, starts a run through the
# control socket, lets it settle, then runs tests/app/hostile_subscriber.py ("many": distinct
# 16-byte subscriptions as fast as it can; "big": 1 MiB ones) for SECONDS each while a
# well-behaved subscriber (examples/stream_client.py) reads, and prints the program's VmRSS
# once a second. Needs python3-zmq; port 5201 must be free (or run it in a network namespace of
# its own: unshare -n sh -c 'ip link set lo up; bench/remote/measure-subscriptions.sh build').
#
#     [KINDS="many big"] bench/remote/measure-subscriptions.sh BUILD [SECONDS]
set -u
build=$(realpath "$1")
seconds=${2:-10}
src=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d)
trap 'kill $app $reader 2>/dev/null; rm -rf "$dir"' EXIT
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$dir "$build/app/kestrix-ain" --demo \
  --stream "ipc://$dir/stream" --control "ipc://$dir/control" > "$dir/log" 2>&1 &
app=$!
for _ in $(seq 50); do grep -q "TCP Server started" "$dir/log" && break; sleep 0.1; done
rss() { awk '/VmRSS/ {print $2}' /proc/$app/status; }
ask() { /usr/bin/python3 -c "import sys, zmq; s = zmq.Context().socket(zmq.REQ); s.connect(sys.argv[1]); s.send_string(sys.argv[2]); print(s.recv_string())" "ipc://$dir/control" "$1" > /dev/null; }
/usr/bin/python3 "$src/examples/stream_client.py" --runs 1 --quiet "ipc://$dir/stream" > "$dir/reader" 2>&1 &
reader=$!
sleep 1
ask run
sleep 6  # every queue slot used once: the memory has settled
echo "settled: VmRSS $(rss) kB"
for kind in ${KINDS:-many big}; do
  /usr/bin/python3 "$src/tests/app/hostile_subscriber.py" "ipc://$dir/stream" $kind "$seconds" > "$dir/$kind" 2>&1 &
  hostile=$!
  for t in $(seq "$seconds"); do
    sleep 1
    [ -d /proc/$app ] || { echo "the program has ended"; break 2; }
    echo "$kind, ${t} s: VmRSS $(rss) kB"
  done
  wait $hostile
  echo "$kind: $(tail -1 "$dir/$kind")"
done
ask stop
wait $reader
echo "well-behaved subscriber: $(grep ended "$dir/reader")"
grep -E "Streaming dropped|Acquisition ended" "$dir/log"
