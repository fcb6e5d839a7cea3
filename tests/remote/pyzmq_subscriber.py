# SPDX-License-Identifier: GPL-3.0-or-later
"""A subscriber on pyzmq (libzmq 4, ZMTP 3.1): python3 pyzmq_subscriber.py ENDPOINT.

Prints the libzmq version, then each message it receives as a line: its parts in hex, separated
by spaces (as JeromqSubscriber.java prints them).
"""
import sys

import zmq

print("version", zmq.zmq_version(), flush=True)
socket = zmq.Context().socket(zmq.SUB)
socket.setsockopt(zmq.RCVHWM, 0)  # keeps all it is sent: losses are the publisher's
socket.setsockopt(zmq.SUBSCRIBE, b"")
socket.connect(sys.argv[1])
while True:
    print(" ".join(part.hex() for part in socket.recv_multipart()), flush=True)
