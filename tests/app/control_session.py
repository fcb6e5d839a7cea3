#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Clients of the control socket for RemoteControlAppTest, as an outside program would be.

    control_session.py session ENDPOINT   bad requests, then two recorded runs by name
    control_session.py flood ENDPOINT     a run through a vanished client and 10,000 status
                                          requests, another client answered meanwhile
    control_session.py flood_record ENDPOINT PID [bound|report]
                                          15,000 record requests with the longest name: the
                                          program's memory stops growing once the log is full
    control_session.py stop_term ENDPOINT PID
                                          a stop, and the program asked to end at once: the
                                          stop still gets its reply
    control_session.py status ENDPOINT    one status request from a new client, within 10 s

Exit status 0 when every reply was as expected; otherwise a message on standard error.
"""
import json
import os
import signal
import sys
import threading
import time

import zmq

ctx = zmq.Context.instance()


def client(endpoint, kind=zmq.REQ):
    s = ctx.socket(kind)
    s.setsockopt(zmq.LINGER, 0)
    s.setsockopt(zmq.RCVTIMEO, 10000)
    s.connect(endpoint)
    return s


def ask(s, request):
    s.send(request if isinstance(request, bytes) else request.encode())
    return json.loads(s.recv())


def expect(condition, what):
    if not condition:
        sys.exit("unexpected: " + what)


def wait_status(s, until, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        status = ask(s, "status")
        if until(status):
            return status
        time.sleep(0.05)
    sys.exit("status never came to what was awaited: " + json.dumps(status))


def session(endpoint):
    s = client(endpoint)
    bad = [
        (b"record dir/first.wav", "must not contain '/'"),
        (b"record ../first.wav", "must not contain '/'"),
        (b"record a..wav", "must not contain '..'"),
        (b"record a\0.wav", "contains NUL"),
        (b"x" * 5120, "request too long"),
        (b"start", "unknown command"),
        (b"record \xff.wav", "not valid UTF-8"),
        (b"", "empty request"),
        (b"stop", "Stop is disabled"),
        ("record a\u2028Acquisition stopped.wav".encode(), "line or paragraph separator"),
        ("record a\u202evaw.csv".encode(), "bidirectional control"),
        (b"record " + b"n" * 245 + b".wav", "longer than 248 bytes"),
    ]
    for request, why in bad:
        reply = ask(s, request)
        expect(reply["ok"] is False and why in reply["error"], f"{request[:20]!r} -> {reply}")
    status = ask(s, "status")
    expect(status["running"] is False and status["source"] is None, json.dumps(status))
    expect(not os.path.exists(os.path.join(os.path.dirname(status["recording"]["target"]), "first.wav")),
           "a refused request changed something")

    expect(ask(s, "record first.wav")["ok"], "record first.wav")
    expect(ask(s, "run")["ok"], "run")
    wait_status(s, lambda st: st["recording"]["frames_written"] >= 34)  # about a second
    status = ask(s, "status")
    expect(status["running"] is True and status["source"] == "board", json.dumps(status))
    expect(status["recording"]["path"].endswith("/first.wav"), json.dumps(status))
    expect(status["recording"]["frames_lost"] == 0, json.dumps(status))
    # The worker's own counts: every frame taken, the charts' skips within them, and the
    # measure of the "Update Interval" line once 30 frames have come.
    expect(status["frames"] >= status["recording"]["frames_written"] >= 34, json.dumps(status))
    expect(0 <= status["chart_frames_skipped"] <= status["frames"], json.dumps(status))
    expect(25.0 < status["last_update_interval_ms"] < 40.0, json.dumps(status))
    expect(status["streaming"] is None, json.dumps(status))
    expect(ask(s, "stop")["ok"], "stop")

    expect(ask(s, "record second.csv")["ok"], "record second.csv")
    expect(ask(s, "run")["ok"], "run")  # at once: stop replied when the run had ended
    wait_status(s, lambda st: st["recording"]["path"] is not None and st["recording"]["frames_written"] >= 10)
    expect(ask(s, "stop")["ok"], "stop")
    status = ask(s, "status")
    expect(status["running"] is False and status["recording"]["path"] is None, json.dumps(status))


def flood(endpoint):
    s = client(endpoint)
    gone = client(endpoint)
    gone.setsockopt(zmq.LINGER, 5000)  # the request still leaves after close
    gone.send(b"run")  # and goes before its reply
    gone.close()
    wait_status(s, lambda st: st["running"])
    time.sleep(1.0)  # an update interval before the flood

    flooder = client(endpoint, zmq.DEALER)
    flooder.setsockopt(zmq.SNDHWM, 0)  # queue all of them: the flood goes out as fast as it can
    done = threading.Event()

    def send_all():
        for _ in range(10000):
            flooder.send(b"status")
        done.set()

    thread = threading.Thread(target=send_all)
    thread.start()
    slowest = 0.0
    answered = 0
    while not done.is_set() or answered < 10:
        start = time.monotonic()
        expect(ask(s, "status")["ok"], "status during the flood")
        slowest = max(slowest, time.monotonic() - start)
        answered += 1
    thread.join()
    # The flooder never reads; it vanishes with its replies unread.
    flooder.close()
    time.sleep(2.0)  # two more update intervals after the flood
    expect(ask(s, "stop")["ok"], "stop")
    print(f"answered {answered} status requests during the flood; slowest {slowest * 1000:.1f} ms",
          flush=True)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    sys.exit("no VmRSS for " + pid)


def flood_record(endpoint, pid, bound="bound"):
    s = client(endpoint)
    name = "n" * 244 + ".wav"  # the longest name taken: each request logs a 260-byte line
    marks = {}
    for i in range(1, 15001):
        reply = ask(s, "record " + name)
        expect(reply["ok"], json.dumps(reply))
        if i in (3000, 15000):  # past the 2,000 lines the log keeps, and 12,000 later
            marks[i] = rss_kib(pid)
    grown = marks[15000] - marks[3000]
    print(f"resident memory after 3,000 requests {marks[3000]} KiB, after 15,000 {marks[15000]} KiB",
          flush=True)
    # Unbounded, the log grew about 1.4 KiB a line: 16 MiB over these 12,000. ("report": a
    # build whose resident memory is not the program's own, under AddressSanitizer.)
    if bound == "bound":
        expect(grown < 4096, f"memory grew {grown} KiB over 12,000 logged requests")


def stop_term(endpoint, pid):
    s = client(endpoint)
    expect(ask(s, "run")["ok"], "run")
    wait_status(s, lambda st: st["frames"] >= 3)
    s.send(b"stop")
    os.kill(int(pid), signal.SIGTERM)
    try:
        reply = json.loads(s.recv())
    except zmq.Again:
        sys.exit("stop got no reply when the program ended")
    expect(reply == {"ok": True, "command": "stop"} or reply == {"ok": False, "error": "closing"},
           json.dumps(reply))
    print("stop got " + json.dumps(reply), flush=True)


def status(endpoint):
    try:
        reply = ask(client(endpoint), "status")
    except zmq.Again:
        sys.exit("status: no reply within 10 s")
    expect(reply["ok"] is True, json.dumps(reply))
    print(json.dumps(reply), flush=True)


if __name__ == "__main__":
    modes = {"session": session, "flood": flood, "flood_record": flood_record, "stop_term": stop_term,
             "status": status}
    modes[sys.argv[1]](*sys.argv[2:])
