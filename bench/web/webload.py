#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""What browsers cost the program: starts kestrix-ain --headless --demo --run --web 0 --record,
connects readers (each asks for the traces of a page 1200 columns wide over 1 s, as the page
does, and reads everything) and stalled browsers (a WebSocket that never reads again), then
after WARMUP seconds connects the stalled browsers and measures over SECONDS: the program's CPU in % of one core, its memory (VmRSS) at the start and
the end of the window and at most, each reader's updates a second, and the delay from a
frame's time_ns to a reader having its traces (p50, p95). Stops the program with SIGTERM as
Stop does and checks the recording with --verify. One JSON line on standard output.

    bench/web/webload.py EXE [--readers N] [--stalled K] [--seconds S] [--warmup W] [--spectrum]

The program listens on port 5201: run it where that port is free (bench/web/web-cost.sh runs
two at once, each in a network namespace of its own).
"""
import argparse
import base64
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time


def handshake(port, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:{port}\r\n\r\n")
              .encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            raise RuntimeError("closed in the handshake")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(head.split(b"\r\n")[0].decode())
    return s


def send_text(s, text):
    data = text.encode()
    mask = os.urandom(4)
    header = bytes([0x81])
    if len(data) < 126:
        header += bytes([0x80 | len(data)])
    else:
        header += bytes([0x80 | 126]) + struct.pack(">H", len(data))
    s.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


def recv_exact(s, n):
    out = bytearray()
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return bytes(out)


def recv_message(s):
    """(opcode, payload) of the next whole message (the program does not fragment)."""
    b0, b1 = recv_exact(s, 2)
    length = b1 & 0x7F
    if length == 126:
        length = struct.unpack(">H", recv_exact(s, 2))[0]
    elif length == 127:
        length = struct.unpack(">Q", recv_exact(s, 8))[0]
    return b0 & 0x0F, recv_exact(s, length)


class Reader(threading.Thread):
    def __init__(self, port, spectrum):
        super().__init__(daemon=True)
        self.sock = handshake(port)
        send_text(self.sock, json.dumps({"type": "view", "width": 1200, "span": 1.0}))
        if spectrum:
            send_text(self.sock, json.dumps({"type": "spectrum", "on": True}))
        self.traces = 0
        self.delays_ms = []
        self.measuring = False
        self.lock = threading.Lock()

    def run(self):
        try:
            while True:
                opcode, payload = recv_message(self.sock)
                now = time.time_ns()
                if opcode != 2:
                    continue
                length = struct.unpack("<I", payload[:4])[0]
                header = json.loads(payload[4:4 + length])
                if header.get("type") != "traces":
                    continue
                with self.lock:
                    if self.measuring:
                        self.traces += 1
                        if header.get("timeNs"):
                            self.delays_ms.append((now - header["timeNs"]) / 1e6)
        except (EOFError, OSError):
            pass


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def percentile(values, p):
    if not values:
        return None
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--readers", type=int, default=0)
    ap.add_argument("--stalled", type=int, default=0)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--warmup", type=float, default=3)
    ap.add_argument("--spectrum", action="store_true")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kx-webload-")
    take = os.path.join(work, "take.wav")
    program = subprocess.Popen([a.exe, "--headless", "--demo", "--run", "--web", "0", "--record", take],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    port = None
    for line in program.stderr:
        m = re.search(r"the monitor page is at http://127\.0\.0\.1:(\d+)/", line)
        if m:
            port = int(m.group(1))
            break
    if port is None:
        sys.exit("the program did not serve its page")
    threading.Thread(target=program.stderr.read, daemon=True).start()
    readers = [Reader(port, a.spectrum) for _ in range(a.readers)]
    for r in readers:
        r.start()
    # The history of the page's feed fills its first minute: warm up past it to see what a
    # stalled browser itself costs.
    time.sleep(a.warmup)
    stalled = []
    for _ in range(a.stalled):
        s = handshake(port, rcvbuf=4096)
        send_text(s, json.dumps({"type": "view", "width": 4096, "span": 1.0}))
        stalled.append(s)  # never read again
    hz = os.sysconf("SC_CLK_TCK")
    for r in readers:
        with r.lock:
            r.measuring = True
    rss_start = rss_kb(program.pid)
    rss_max = rss_start
    t0, c0 = time.monotonic(), cpu_ticks(program.pid)
    while time.monotonic() - t0 < a.seconds:
        time.sleep(min(1.0, a.seconds - (time.monotonic() - t0)) if a.seconds > 0 else 0)
        rss_max = max(rss_max, rss_kb(program.pid))
    t1, c1 = time.monotonic(), cpu_ticks(program.pid)
    rss_end = rss_kb(program.pid)
    for r in readers:
        with r.lock:
            r.measuring = False
    program.send_signal(signal.SIGTERM)
    status = program.wait(timeout=120)
    verify = subprocess.run([a.exe, "--verify", take], capture_output=True, text=True)
    delays = [d for r in readers for d in r.delays_ms]
    print(json.dumps({
        "readers": a.readers, "stalled": a.stalled, "seconds": round(t1 - t0, 1),
        "cpu_percent": round(100.0 * (c1 - c0) / hz / (t1 - t0), 2),
        "rss_mb_start": round(rss_start / 1024, 1), "rss_mb_end": round(rss_end / 1024, 1),
        "rss_mb_max": round(rss_max / 1024, 1),
        "updates_per_second": [round(r.traces / (t1 - t0), 1) for r in readers],
        "delay_ms_p50": percentile(delays, 50) and round(percentile(delays, 50), 1),
        "delay_ms_p95": percentile(delays, 95) and round(percentile(delays, 95), 1),
        "exit_status": status, "verify": verify.stdout.strip(),
    }))


if __name__ == "__main__":
    main()
