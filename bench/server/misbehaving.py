#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""What clients that misbehave cost the line server, for one or two builds side by side.

  bench/server/misbehaving.py [build-dir] [before-build-dir]

For each build's line_server_host, on each loop (io_uring, then Asio via KX_LINE_SERVER_LOOP):
  memory: the server's RSS at the start, with 50 clients that send lines without ever reading
          the replies (sent until no socket takes more), and 2 s after they have closed;
  drain:  3 clients that send a line too long and go on sending without pause; when each is
          cut off (from the moment its too-long line was sent) and the server's CPU meanwhile.
The drain waits out the program's 30 s limit, so a full run takes about four minutes.
"""
import os
import socket
import subprocess
import sys
import threading
import time

CLIENTS = 50
FLOODERS = 3


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def memory(port, pid):
    start = rss_mb(pid)
    conns = []
    for _ in range(CLIENTS):
        c = socket.create_connection(("127.0.0.1", port))
        c.setblocking(False)
        conns.append(c)
        time.sleep(0.005)  # under the backlog of 15
    lines = b"SCALE 1\n" * 8192
    stalled = 0
    while stalled < 100:
        took = False
        for c in conns:
            try:
                took |= c.send(lines) > 0
            except BlockingIOError:
                pass
        stalled = 0 if took else stalled + 1
        time.sleep(0.01)
    held = rss_mb(pid)
    for c in conns:
        c.close()
    time.sleep(2)
    return start, held, rss_mb(pid)


def drain(port, pid):
    results = [None] * FLOODERS

    def flood(i):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"x" * 16385)  # one byte more than the longest line
        t0 = time.monotonic()
        chunk = b"y" * 65536
        try:
            while time.monotonic() - t0 < 90:
                s.sendall(chunk)
        except OSError:
            pass
        results[i] = time.monotonic() - t0
        s.close()

    cpu0 = cpu_s(pid)
    threads = [threading.Thread(target=flood, args=(i,)) for i in range(FLOODERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return min(results), max(results), cpu_s(pid) - cpu0


def measure(label, build, loop, port):
    env = dict(os.environ)
    env.pop("KX_LINE_SERVER_LOOP", None)
    if loop == "asio":
        env["KX_LINE_SERVER_LOOP"] = "asio"
    server = subprocess.Popen([f"{build}/bench/server/line_server_host", str(port)], env=env,
                              stdout=subprocess.PIPE, text=True)
    try:
        server.stdout.readline()  # "listening on ..."
        start, held, after = memory(port, server.pid)
        print(f"{label:6} {loop:8} memory: {start:.1f} MB at the start, {held:.1f} MB with "
              f"{CLIENTS} clients that never read, {after:.1f} MB after they closed", flush=True)
        first, last, cpu = drain(port, server.pid)
        print(f"{label:6} {loop:8} drain:  cut off after {first:.2f} to {last:.2f} s, "
              f"{cpu:.2f} s of server CPU for {FLOODERS} clients", flush=True)
    finally:
        server.terminate()
        server.wait()


def main():
    builds = [("ours", sys.argv[1] if len(sys.argv) > 1 else "build")]
    if len(sys.argv) > 2:
        builds.insert(0, ("before", sys.argv[2]))
    port = 5311
    for loop in ("io_uring", "asio"):
        for label, build in builds:
            measure(label, build, loop, port)
            port += 1


if __name__ == "__main__":
    main()
