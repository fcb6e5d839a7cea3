#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The limit events of one run, seen from outside, for EventsAppTest.

    events_session.py session STREAM CONTROL LABEL OUT
        subscribes to the stream, then through the control socket: run, about a second and a
        half, `mark LABEL`, a few more frames, stop. Writes what the stream delivered and the
        final status to OUT (JSON).
    events_session.py check OUT EVENTS_CSV CH0 LABEL
        compares OUT with the events file and with crossings recomputed here from the
        recording's channel 0 (CH0: float32 little-endian, one value a scan), and prints one
        line per check.

Exit status 0 when everything was as expected; otherwise the failures on standard error.
"""
import collections
import csv
import json
import sys
import time

import numpy as np
import zmq

LEVEL = 2.5          # every chart's default limit
HYSTERESIS = 0.05    # the default --hysteresis
SCANS_PER_FRAME = 1024
SOURCES = ("limit1", "limit2", "limit3")


def session(stream, control, label, out):
    ctx = zmq.Context.instance()
    sub = ctx.socket(zmq.SUB)
    sub.setsockopt(zmq.RCVHWM, 0)  # nothing lost on this side while the run goes on
    sub.setsockopt(zmq.RCVTIMEO, 10000)
    for topic in (b"run", b"frame", b"event"):
        sub.setsockopt(zmq.SUBSCRIBE, topic)
    monitor = sub.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
    sub.connect(stream)
    monitor.recv_multipart()  # subscribed before the run: its start message is ours
    sub.disable_monitor()

    req = ctx.socket(zmq.REQ)
    req.setsockopt(zmq.LINGER, 0)
    req.setsockopt(zmq.RCVTIMEO, 10000)
    req.connect(control)

    def ask(request):
        req.send_string(request)
        reply = json.loads(req.recv())
        if not reply["ok"]:
            sys.exit(f"{request!r} refused: {reply}")
        return reply

    def wait_frames(at_least):
        end = time.monotonic() + 20
        while ask("status")["frames"] < at_least:
            if time.monotonic() > end:
                sys.exit(f"the run never reached {at_least} frames")
            time.sleep(0.05)

    ask("run")
    wait_frames(45)  # about 1.3 s at the board's 34 frames a second
    ask("mark " + label)
    wait_frames(ask("status")["frames"] + 3)  # the mark's frame is well behind us
    ask("stop")  # replies once the run has ended and its files are closed
    status = ask("status")

    # Every message of the run, in order; the frames without their samples.
    messages = []
    while True:
        topic, *parts = sub.recv_multipart()
        body = json.loads(parts[0])
        messages.append([topic.decode(), body])
        if topic == b"run" and body["event"] == "end":
            break
    with open(out, "w") as f:
        json.dump({"messages": messages, "status": status}, f)


def crossings(volts, level, h):
    """The rule written out: rising at the first sample >= level after one <= level - h,
    falling at the first sample <= level after one >= level + h."""
    found = []
    armed = None
    for scan, v in enumerate(volts.tolist()):
        if armed == "rising" and v >= level:
            found.append((scan, "rising"))
            armed = None
        elif armed == "falling" and v <= level:
            found.append((scan, "falling"))
            armed = None
        if v <= level - h:
            armed = "rising"
        elif v >= level + h:
            armed = "falling"
    return found


def row_of_stream(e):
    ns = e["time_ns"]
    return (e["scan"], f"{ns // 10**9}.{ns % 10**9:09d}", e["source"], e["kind"], e["level"], e["value"],
            e["label"])


def row_of_file(r):
    return (int(r["scan"]), r["time_s"], r["source"], r["kind"], float(r["level"]) if r["level"] else None,
            float(r["value"]), r["label"])


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"event {i}: stream {x} file {y}"
    return f"{len(a)} events on the stream, {len(b)} in the file"


def check(out, events_csv, ch0_path, label):
    with open(out) as f:
        got = json.load(f)
    messages, status = got["messages"], got["status"]
    ch0 = np.fromfile(ch0_path, dtype="<f4")
    frames = len(ch0) // SCANS_PER_FRAME
    with open(events_csv, newline="") as f:
        reader = csv.DictReader(f)
        header = reader.fieldnames
        file_rows = [row_of_file(r) for r in reader]

    # The stream: start, frames numbered from 0, each one's events right after it, end.
    start, end = messages[0], messages[-1]
    frame_headers = [m for t, m in messages if t == "frame"]
    stream_events, misplaced = [], []
    previous = None
    for topic, body in messages:
        if topic == "event":
            if previous is None or previous[0] != "frame":
                misplaced.append(f"an event message after a {previous and previous[0]} message")
                continue
            frame = previous[1]
            for e in body["events"]:
                offset = e["scan"] - frame["first_scan"]
                expected_ns = frame["time_ns"] + round(offset * 1e9 / frame["scan_rate"])
                if not 0 <= offset < frame["scans"] or abs(e["time_ns"] - expected_ns) > 1:
                    misplaced.append(f"{e} after frame {frame}")
            stream_events.extend(body["events"])
        previous = (topic, body)
    stream_rows = [row_of_stream(e) for e in stream_events]

    recomputed = crossings(ch0, LEVEL, HYSTERESIS)
    per_frame = collections.Counter((r[0] // SCANS_PER_FRAME, r[2], r[3]) for r in file_rows)
    off_frame = [(k, s, kind, per_frame[k, s, kind]) for k in range(frames) for s in SOURCES
                 for kind in ("rising", "falling") if per_frame[k, s, kind] != 5]
    unsampled = [r for r in file_rows if not (0 <= r[0] < len(ch0) and np.float32(r[5]) == ch0[r[0]])]
    marks = [r for r in file_rows if r[2] == "mark"]
    counts = collections.Counter(r[2] for r in file_rows)

    checks = [
        ("the stream carried the whole run",
         start[0] == end[0] == "run" and start[1]["event"] == "start" and end[1]["event"] == "end"
         and end[1]["dropped"] == 0 and [h["frame"] for h in frame_headers] == list(range(frames))
         and end[1]["frames"] == frames and frames >= 45,
         f"{len(frame_headers)} frames received, {frames} recorded, end {end}"),
        ("each event message came right after its frame", not misplaced, "; ".join(misplaced[:3])),
        ("the events file has its header", header == "scan,time_s,source,kind,level,value,label".split(","),
         header),
        ("the stream's events are the file's rows", stream_rows == file_rows,
         first_difference(stream_rows, file_rows)),
        *((f"{source}: the crossings recomputed from the recording",
           [(r[0], r[3]) for r in file_rows if r[2] == source] == recomputed
           and all(r[4] == LEVEL for r in file_rows if r[2] == source),
           first_difference(recomputed, [(r[0], r[3]) for r in file_rows if r[2] == source]))
          for source in SOURCES),
        ("5 rising and 5 falling per limit in every frame", not off_frame, str(off_frame[:6])),
        ("each event's value is the recorded sample at its scan", not unsampled, str(unsampled[:3])),
        ("one mark, its label intact, at the last scan of a frame",
         len(marks) == 1 and marks[0][3:5] == ("mark", None) and marks[0][6] == label
         and marks[0][0] % SCANS_PER_FRAME == SCANS_PER_FRAME - 1,
         str(marks)),
        ("no source but the three limits and the mark", set(counts) <= {*SOURCES, "mark"}, str(counts)),
        ("status counts the file's events",
         status["events"] == {s: counts[s] for s in (*SOURCES, "mark")}, f"{status['events']} vs {counts}"),
    ]
    failed = [f"FAILED {name}: {detail}" for name, ok, detail in checks if not ok]
    for name, ok, _ in checks:
        print(("ok      " if ok else "FAILED  ") + name)
    print(f"{frames} frames, " + ", ".join(f"{s} {counts[s]}" for s in (*SOURCES, "mark")), flush=True)
    if failed:
        sys.exit("\n".join(failed))


if __name__ == "__main__":
    {"session": session, "check": check}[sys.argv[1]](*sys.argv[2:])
