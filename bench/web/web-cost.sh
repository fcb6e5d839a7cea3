#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Side by side, over the same seconds: the program serving its monitor page to no browser, and
# the same build serving READERS browsers (and STALLED that never read), each in a network
# namespace of its own (port 5201 for each; root or unprivileged user namespaces needed).
#
#   bench/web/web-cost.sh [-s seconds] [-w warmup] [-r rounds] [-n readers] [-k stalled] [build]
#
# Prints each round's JSON lines (see webload.py) and the CPU difference in points of one core.
set -euo pipefail
seconds=20; warmup=5; rounds=3; readers=4; stalled=0
while getopts "s:w:r:n:k:" opt; do
  case $opt in
    s) seconds=$OPTARG ;; w) warmup=$OPTARG ;; r) rounds=$OPTARG ;; n) readers=$OPTARG ;; k) stalled=$OPTARG ;;
    *) echo "usage: $0 [-s seconds] [-w warmup] [-r rounds] [-n readers] [-k stalled] [build]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build=${1:-build}
exe=$(realpath "$build/app/kestrix-ain")
here=$(dirname "$(realpath "$0")")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
netns() { if [ "$(id -u)" -eq 0 ]; then unshare -n "$@"; else unshare -rn "$@"; fi; }
for round in $(seq "$rounds"); do
  netns sh -c "ip link set lo up; /usr/bin/python3 '$here/webload.py' '$exe' --seconds $seconds --warmup $warmup" \
    >"$out/none" &
  a=$!
  netns sh -c "ip link set lo up; /usr/bin/python3 '$here/webload.py' '$exe' --readers $readers --stalled $stalled --seconds $seconds --warmup $warmup" \
    >"$out/some" &
  b=$!
  wait $a $b
  echo "round $round"
  echo "  none: $(cat "$out/none")"
  echo "  some: $(cat "$out/some")"
  /usr/bin/python3 - "$out/none" "$out/some" <<'PY'
import json, sys
none, some = (json.load(open(p)) for p in sys.argv[1:])
print(f"  {some['readers']} readers, {some['stalled']} stalled: +{some['cpu_percent'] - none['cpu_percent']:.2f} points "
      f"({none['cpu_percent']:.2f} % -> {some['cpu_percent']:.2f} %), delay p95 {some['delay_ms_p95']} ms")
PY
done
