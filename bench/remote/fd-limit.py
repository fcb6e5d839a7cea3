#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The program out of file descriptors: started under a descriptor limit (prlimit) on the demo
board with --stream and --control on loopback TCP, a few subscribers connected and a run
started, then many more subscribers connecting at once. Reports, while they are connected, the
program's CPU share (every thread, from /proc/PID/stat), how fast `status` from a new control
client is answered, what became of the late subscribers, whether the first subscribers got every
frame of the run, and the program's exit status on SIGTERM.

    bench/remote/fd-limit.py [--limit 64] [--subscribers 100] [--first 5] [--seconds 10] [--ipc]
                             [--spacing MS] [build-dir]

The program listens on port 5201: where that port is taken, run this in a network namespace of
its own (unshare -rn sh -c 'ip link set lo up; bench/remote/fd-limit.py').
"""
import argparse
import json
import os
import socket as pysocket
import subprocess
import sys
import tempfile
import threading
import time

import zmq
from zmq.utils.monitor import recv_monitor_message


def free_port():
    with pysocket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def ask(endpoint, request, timeout_s):
    """One request from a new client: (reply or None, seconds)."""
    ctx = zmq.Context()
    s = ctx.socket(zmq.REQ)
    s.setsockopt(zmq.LINGER, 0)
    s.connect(endpoint)
    start = time.monotonic()
    s.send(request.encode())
    reply = json.loads(s.recv()) if s.poll(int(timeout_s * 1000)) else None
    elapsed = time.monotonic() - start
    s.close()
    ctx.term()
    return reply, elapsed


class Subscriber:
    def __init__(self, ctx, endpoint):
        self.socket = ctx.socket(zmq.SUB)
        self.socket.setsockopt(zmq.LINGER, 0)
        self.socket.setsockopt(zmq.RCVHWM, 0)
        self.socket.setsockopt(zmq.SUBSCRIBE, b"")
        self.monitor = self.socket.get_monitor_socket()
        self.socket.connect(endpoint)
        self.events = {}
        self.frames = []
        self.ended = None  # the run-end message

    def drain_events(self):
        while self.monitor.poll(0):
            event = recv_monitor_message(self.monitor)
            self.events[event["event"]] = self.events.get(event["event"], 0) + 1

    def handshaken(self):
        self.drain_events()
        return self.events.get(zmq.EVENT_HANDSHAKE_SUCCEEDED, 0) > 0

    def read(self):
        while self.socket.poll(0):
            message = self.socket.recv_multipart()
            header = json.loads(message[1])
            if message[0] == b"frame":
                self.frames.append(header["frame"])
            elif header.get("event") == "end":
                self.ended = header

    def close(self):
        self.drain_events()
        self.socket.disable_monitor()
        self.monitor.close()
        self.socket.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--limit", type=int, default=64)
    parser.add_argument("--subscribers", type=int, default=100)
    parser.add_argument("--first", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--ipc", action="store_true", help="ipc:// endpoints instead of loopback TCP")
    parser.add_argument("--spacing", type=float, default=0.0,
                        help="milliseconds between the late subscribers' connects (0: all at once)")
    args = parser.parse_args()

    if args.ipc:
        folder = tempfile.mkdtemp(prefix="kx-fd-limit-")
        stream, control = f"ipc://{folder}/stream", f"ipc://{folder}/control"
    else:
        stream = f"tcp://127.0.0.1:{free_port()}"
        control = f"tcp://127.0.0.1:{free_port()}"
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", LD_LIBRARY_PATH="", LANG="C", LC_ALL="C")
    app = subprocess.Popen(
        ["prlimit", f"--nofile={args.limit}:{args.limit}", os.path.join(args.build, "app/kestrix-ain"),
         "--demo", "--stream", stream, "--control", control],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    log = []
    reader = threading.Thread(target=lambda: log.extend(app.stdout), daemon=True)
    reader.start()
    ctx = zmq.Context()
    subscribers = []
    try:
        deadline = time.monotonic() + 20
        while not any("TCP Server started" in line for line in log) and time.monotonic() < deadline:
            time.sleep(0.05)
        first = [Subscriber(ctx, stream) for _ in range(args.first)]
        subscribers.extend(first)
        deadline = time.monotonic() + 20
        while not all(s.handshaken() for s in first) and time.monotonic() < deadline:
            time.sleep(0.01)
        reply, _ = ask(control, "run", 10)
        if not (reply and reply["ok"]):
            sys.exit(f"run was refused: {reply}")
        while not all(s.frames for s in first) and time.monotonic() < deadline:
            for s in first:
                s.read()
            time.sleep(0.01)

        late = []
        for _ in range(args.subscribers - args.first):
            late.append(Subscriber(ctx, stream))
            subscribers.append(late[-1])
            time.sleep(args.spacing / 1000)
        statuses = []  # seconds, or None when unanswered within 10 s

        def probe():
            time.sleep(1.0)
            end = time.monotonic() + args.seconds - 1.0
            while time.monotonic() < end:
                reply, elapsed = ask(control, "status", 10)
                statuses.append(elapsed if reply and reply["ok"] else None)
                time.sleep(0.5)

        prober = threading.Thread(target=probe)
        prober.start()
        t0, c0 = time.monotonic(), cpu_ticks(app.pid)
        while time.monotonic() - t0 < args.seconds:
            for s in subscribers:
                s.read()
            time.sleep(0.005)
        cpu = (cpu_ticks(app.pid) - c0) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - t0) * 100
        for s in late:
            s.read()
            s.drain_events()
        prober.join()
        admitted = sum(1 for s in late if s.events.get(zmq.EVENT_HANDSHAKE_SUCCEEDED, 0) > 0)
        attempts = sum(s.events.get(zmq.EVENT_CONNECTED, 0) for s in late)
        totals = {}
        for s in late:
            for k, v in s.events.items():
                totals[k] = totals.get(k, 0) + v
        for s in late:
            s.close()
        subscribers = first

        stopped, stop_s = ask(control, "stop", 30)
        deadline = time.monotonic() + 20
        while not all(s.ended for s in first) and time.monotonic() < deadline:
            for s in first:
                s.read()
            time.sleep(0.01)
        complete = sum(1 for s in first if s.ended and s.frames == list(range(s.ended["frames"])))
        crashed = app.poll()
        app.terminate()
        try:
            status = app.wait(10) if crashed is None else f"none: it had ended with {crashed}"
        except subprocess.TimeoutExpired:
            app.kill()
            status = "none (killed after 10 s)"

        answered = [t for t in statuses if t is not None]
        print(f"limit {args.limit}, {'ipc' if args.ipc else 'tcp'}, {args.first} + {len(late)} subscribers"
              f" ({'all at once' if args.spacing == 0 else '%g ms apart' % args.spacing}), {args.seconds:g} s measured")
        print(f"program CPU: {cpu:.0f} %")
        print(f"status from a new client: {len(answered)} of {len(statuses)} answered within 10 s"
              + (f", median {sorted(answered)[len(answered) // 2] * 1000:.1f} ms,"
                 f" slowest {max(answered) * 1000:.1f} ms" if answered else ""))
        print(f"late subscribers: {admitted} of {len(late)} completed the handshake; they made {attempts} "
              f"connections, {totals.get(zmq.EVENT_HANDSHAKE_FAILED_AUTH, 0)} refused in the handshake, "
              f"{totals.get(zmq.EVENT_CONNECT_RETRIED, 0)} retries")
        print(f"stop: {'answered in %.1f s' % stop_s if stopped else 'not answered within 30 s'}")
        print(f"first subscribers with every frame of the run: {complete} of {len(first)}"
              f" ({', '.join(str(len(s.frames)) for s in first)} frames;"
              f" {first[0].ended['frames'] if first[0].ended else '?'} published)")
        print(f"exit status on SIGTERM: {status}")
        said = [line.strip() for line in log if line.startswith("kestrix-ain: ") or "(src/" in line]
        if said:
            print("program said: " + " | ".join(said[:5]))
    finally:
        if app.poll() is None:  # first, so that nothing below can leave it running
            app.kill()
            app.wait()
        for s in subscribers:
            s.close()
        ctx.term()


if __name__ == "__main__":
    main()
