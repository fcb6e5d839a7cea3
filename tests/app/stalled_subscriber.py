#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A subscriber that never reads until a file appears: with the smallest buffers ZeroMQ and the
kernel allow, so the publisher reaches its high-water mark for it soon. Then it counts the
frames it got and prints "received N frames".

    stalled_subscriber.py ENDPOINT GO-FILE
"""
import os
import sys
import time

import zmq

endpoint, go = sys.argv[1], sys.argv[2]
socket = zmq.Context().socket(zmq.SUB)
socket.setsockopt(zmq.RCVHWM, 1)
socket.setsockopt(zmq.RCVBUF, 4096)
socket.setsockopt(zmq.SUBSCRIBE, b"frame")
monitor = socket.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
socket.connect(endpoint)
monitor.recv_multipart()
print("connected", flush=True)
while not os.path.exists(go):
    time.sleep(0.05)
frames = 0
while socket.poll(1000):
    socket.recv_multipart()
    frames += 1
print(f"received {frames} frames", flush=True)
