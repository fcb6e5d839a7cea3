#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Soak of everything at once: the program on the demo board under a private X server for
# SOAK_SECONDS (default 600), Run and Stop through the control socket with `record NAME` before
# each run, the board halting the longer runs, ten stream subscribers, 300 line-server clients
# and the X server paused now and then; at the end every recording verified, each subscriber's
# frames against each file, the line clients' replies and the program's memory
# (scripts/soak_all.py says more). Exit status 0 when everything held.
#
#   scripts/soak-all.sh [build-dir]
#
# It uses ports 5201, 5556 and 5557: where others may use them, run it in a network namespace:
#   unshare -n sh -c 'ip link set lo up; scripts/soak-all.sh'
set -euo pipefail

build="${1:-build}"
seconds="${SOAK_SECONDS:-600}"

bash "$(dirname "$0")/install-deps.sh" xvfb python3 python3-zmq
exe="$build/app/kestrix-ain"
[ -x "$exe" ] || { echo "soak-all: build the program first ($exe)" >&2; exit 1; }

work="$(mktemp -d)"
# The recordings are kept when something failed, to look at.
status=0
/usr/bin/python3 "$(dirname "$0")/soak_all.py" "$exe" "$seconds" "$work" || status=$?
if [ "$status" -eq 0 ]; then rm -rf "$work"; else echo "soak-all: files kept in $work"; fi
exit "$status"
