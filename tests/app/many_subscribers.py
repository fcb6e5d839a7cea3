#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Many subscribers connecting at once, as a lab's programs starting together would. Prints
"admitted A refused R" once every one has its handshake's outcome (R: refused by the publisher
and never admitted), then holds the connections until a file appears (60 s at most).

    many_subscribers.py ENDPOINT COUNT GO-FILE
"""
import os
import resource
import sys
import time

import zmq
from zmq.utils.monitor import recv_monitor_message

endpoint, count, go = sys.argv[1], int(sys.argv[2]), sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8 * count + 256)), hard))
context = zmq.Context()
context.set(zmq.MAX_SOCKETS, 4 * count + 64)
subscribers = []
for _ in range(count):
    socket = context.socket(zmq.SUB)
    socket.setsockopt(zmq.LINGER, 0)
    socket.setsockopt(zmq.SUBSCRIBE, b"")
    monitor = socket.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED | zmq.EVENT_HANDSHAKE_FAILED_AUTH)
    socket.connect(endpoint)
    subscribers.append((socket, monitor))

outcome = [None] * count  # True: admitted, False: refused
deadline = time.monotonic() + 30
poller = zmq.Poller()
for _, monitor in subscribers:
    poller.register(monitor, zmq.POLLIN)
while None in outcome and time.monotonic() < deadline:
    for monitor, _ in poller.poll(100):
        i = next(i for i, (_, m) in enumerate(subscribers) if m is monitor)
        event = recv_monitor_message(monitor)
        outcome[i] = outcome[i] or event["event"] == zmq.EVENT_HANDSHAKE_SUCCEEDED
if None in outcome:
    sys.exit(f"{outcome.count(None)} subscribers had no handshake outcome within 30 s")
print(f"admitted {outcome.count(True)} refused {outcome.count(False)}", flush=True)

deadline = time.monotonic() + 60
while not os.path.exists(go) and time.monotonic() < deadline:
    time.sleep(0.05)
for socket, monitor in subscribers:
    socket.disable_monitor()
    monitor.close()
    socket.close()
context.term()
