#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A hostile subscriber: speaks ZeroMQ's wire protocol (ZMTP 3.1, NULL security, as a SUB
socket) over a plain socket, so that it keeps nothing itself, and sends subscriptions that no
publisher should keep, for SECONDS; whenever it is cut off it connects again.

    hostile_subscriber.py ENDPOINT big SECONDS    subscriptions of 1 MiB of random bytes
    hostile_subscriber.py ENDPOINT many SECONDS   distinct subscriptions of 16 random bytes

It prints "connected" after its first handshake and, at the end,
"sent N subscriptions, cut off C times".
"""
import os
import socket
import struct
import sys
import time

GREETING = b"\xff" + b"\0" * 7 + b"\x01\x7f" + b"\x03\x01" + b"NULL" + b"\0" * 16 + b"\0" * 32


def frame(body, command=False):
    flags = 0x04 if command else 0
    if len(body) > 255:
        return bytes([flags | 0x02]) + struct.pack(">Q", len(body)) + body
    return bytes([flags, len(body)]) + body


READY = frame(b"\x05READY" + b"\x0bSocket-Type" + struct.pack(">I", 3) + b"SUB", command=True)


def connect(endpoint):
    if endpoint.startswith("ipc://"):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(endpoint[len("ipc://"):])
        return s
    host, port = endpoint[len("tcp://"):].rsplit(":", 1)
    return socket.create_connection((host.strip("[]"), int(port)))


def handshake(s):
    s.sendall(GREETING + READY)
    got = b""
    while len(got) < 64:  # the publisher's greeting; its READY follows
        chunk = s.recv(64 - len(got))
        if not chunk:
            raise ConnectionError("closed during the handshake")
        got += chunk


def main():
    endpoint, kind, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    deadline = time.monotonic() + seconds
    sent = cut = 0
    first = True
    while time.monotonic() < deadline:
        try:
            s = connect(endpoint)
            s.settimeout(2.0)
            handshake(s)
        except OSError:
            time.sleep(0.05)
            continue
        if first:
            print("connected", flush=True)
            first = False
        try:
            while time.monotonic() < deadline:
                if kind == "big":
                    sent += 1
                    s.sendall(frame(b"\x01" + os.urandom(1 << 20)))
                else:
                    batch = os.urandom(16 * 1000)
                    s.sendall(b"".join(frame(b"\x01" + batch[i:i + 16]) for i in range(0, len(batch), 16)))
                    sent += 1000
        except OSError:  # cut off: reset or closed, or stalled past the time-out
            cut += 1
        finally:
            s.close()
    print(f"sent {sent} subscriptions, cut off {cut} times", flush=True)


if __name__ == "__main__":
    main()
