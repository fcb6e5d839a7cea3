#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A replay seen from outside, for ReplayAppTest.

    replay_session.py record CONTROL
        runs the program (on the demo board, recording) for about 45 frames and stops it.
    replay_session.py replay STREAM CONTROL WAV
        with the program replaying WAV: plays it through at 16x and checks every frame on the
        stream against the file; seeks and checks the frame that comes next; pauses and checks
        the position holds; loops from near the end and checks the next pass starts at frame 0.

Prints one line per check; exit status 0 when all held, else the failure on standard error.
"""
import csv
import json
import struct
import sys
import time

import numpy as np
import zmq


LABEL = 'dose 2, "left"'


def wav_frames(path, scans_per_frame=1024):
    """The data chunk of a float WAV or RF64, frame by frame, as float32 bytes."""
    data = open(path, "rb").read()
    channels, data_size, at = None, None, 12
    while at + 8 <= len(data):
        cid, size = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
        if cid == b"ds64":
            data_size = struct.unpack_from("<Q", data, at + 16)[0]  # RF64: the data chunk's size
        elif cid == b"fmt ":
            channels = struct.unpack_from("<H", data, at + 10)[0]
        elif cid == b"data":
            if size != 0xFFFFFFFF:
                data_size = size
            samples = np.frombuffer(data, "<f4", count=data_size // 4, offset=at + 8)
            frame = scans_per_frame * channels
            return [samples[i:i + frame].tobytes() for i in range(0, len(samples), frame)], channels
        at += 8 + size + (size & 1)
    sys.exit(f"{path}: no data chunk")


class Program:
    def __init__(self, control, stream=None):
        ctx = zmq.Context.instance()
        self.req = ctx.socket(zmq.REQ)
        self.req.setsockopt(zmq.LINGER, 0)
        self.req.setsockopt(zmq.RCVTIMEO, 20000)
        self.req.connect(control)
        self.sub = None
        if stream:
            self.sub = ctx.socket(zmq.SUB)
            self.sub.setsockopt(zmq.RCVHWM, 0)
            self.sub.setsockopt(zmq.RCVTIMEO, 20000)
            for topic in (b"run", b"frame", b"event"):
                self.sub.setsockopt(zmq.SUBSCRIBE, topic)
            monitor = self.sub.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
            self.sub.connect(stream)
            monitor.recv_multipart()
            self.sub.disable_monitor()

    def ask(self, request, ok=True):
        self.req.send_string(request)
        reply = json.loads(self.req.recv())
        if ok and not reply["ok"]:
            sys.exit(f"{request!r} refused: {reply}")
        return reply

    def idle(self):
        """Waits until no run is in progress (one that ends by itself is ended a moment after
        its stream says so)."""
        end = time.monotonic() + 20
        while self.ask("status")["running"]:
            if time.monotonic() > end:
                sys.exit("the run never ended")
            time.sleep(0.02)

    def next(self):
        topic, *parts = self.sub.recv_multipart()
        return topic.decode(), json.loads(parts[0]), parts[1] if len(parts) > 1 else None

    def run_messages(self):
        """Every message of one run, from its start to its end."""
        topic, body, _ = self.next()
        if (topic, body.get("event")) != ("run", "start"):
            sys.exit(f"expected a run's start, got {topic} {body}")
        start, frames = body, []
        self.events = []
        while True:
            topic, body, samples = self.next()
            if topic == "frame":
                frames.append((body, samples))
            elif topic == "event":
                self.events += body["events"]
            elif body.get("event") == "end":
                return start, frames, body


def check(what, ok, detail=""):
    if not ok:
        sys.exit(f"FAILED: {what} {detail}")
    print(f"ok: {what}")


def record(control):
    p = Program(control)
    p.ask("run")
    end = time.monotonic() + 20
    while p.ask("status")["frames"] < 20:
        if time.monotonic() > end:
            sys.exit("the recording never reached 20 frames")
        time.sleep(0.05)
    p.ask("mark " + LABEL)
    while p.ask("status")["frames"] < 45:
        if time.monotonic() > end:
            sys.exit("the recording never reached 45 frames")
        time.sleep(0.05)
    p.ask("stop")


def replay(stream, control, wav):
    frames, channels = wav_frames(wav)
    n = len(frames)
    p = Program(control, stream)
    check("speed 16 is taken", p.ask("speed 16")["ok"])

    # The whole file at 16x: every frame, in order, bit for bit, then the run ends by itself.
    p.ask("run")
    start, got, end = p.run_messages()
    check("the run's start names the replay and its file",
          start.get("source") == "replay" and start.get("file") == wav.rsplit("/", 1)[-1], str(start))
    check("the run's shape is the file's", start["channels"] == channels and start["scan_rate"] == 34375, str(start))
    check(f"{n} frames, as the file holds", len(got) == n, f"got {len(got)}")
    check("each frame's samples equal the file's",
          all(samples == frames[i] for i, (_, samples) in enumerate(got)),
          next((f"frame {i}" for i, (_, s) in enumerate(got) if s != frames[i]), ""))
    check("frame numbers and first scans run on", all(h["frame"] == i and h["first_scan"] == i * 1024
                                                      for i, (h, _) in enumerate(got)))
    check("the run ended by itself with Replay finished", end["reason"] == "Replay finished", str(end))
    with open(wav + ".events.csv", newline="") as f:
        recorded = [(int(r["scan"]), r["label"]) for r in csv.DictReader(f) if r["source"] == "mark"]
    replayed = [(e["scan"], e["label"]) for e in p.events if e["source"] == "mark"]
    check("the recording's mark comes again at its own scan", recorded == replayed and len(recorded) == 1,
          f"recorded {recorded}, replayed {replayed}")
    p.idle()
    status = p.ask("status")
    check("status says the run replayed", status["source"] == "replay", str(status["source"]))
    check("status shows the replay at its end",
          status["replay"]["position"] == n and status["replay"]["frames"] == n and status["replay"]["speed"] == 16,
          str(status.get("replay")))
    check("and no speed reached outside a run", status["replay"]["speed_reached"] is None, str(status["replay"]))
    check("at 16x the recording lost no frame", status["recording"]["frames_lost"] == 0, str(status["recording"]))
    p.ask("play")
    status = p.ask("status")
    check("with no run nothing plays, play or not", status["replay"]["playing"] is False and not status["running"],
          str(status))

    # As fast as possible: the file waits for the program, and a subscriber that keeps up still
    # gets every frame.
    p.ask("speed max")
    p.ask("run")
    _, got, end = p.run_messages()
    check("as fast as possible, every frame of the file, each equal",
          len(got) == n and all(samples == frames[i] for i, (_, samples) in enumerate(got)) and end["dropped"] == 0,
          f"got {len(got)} of {n}, dropped {end['dropped']}")
    p.idle()
    status = p.ask("status")
    check("as fast as possible, the recording lost no frame", status["recording"]["frames_lost"] == 0,
          str(status["recording"]))
    p.ask("speed 16")

    # A seek, then Run: the frame sought comes next.
    p.ask("seek 10")
    p.ask("run")
    start, got, end = p.run_messages()
    check("after seek 10 the first frame is the file's frame 10", got and got[0][1] == frames[10])
    check("and it plays on to the end", len(got) == n - 10, f"got {len(got)}")
    p.idle()

    # Paused, the position holds; playing again, it moves on.
    p.ask("speed 1")
    p.ask("seek 0")
    p.ask("run")
    time.sleep(0.3)
    p.ask("pause")
    time.sleep(0.1)
    held = p.ask("status")["replay"]["position"]
    time.sleep(0.5)
    check("paused, the position holds", p.ask("status")["replay"]["position"] == held, str(held))
    check("status says paused", p.ask("status")["replay"]["playing"] is False)
    p.ask("play")
    time.sleep(0.3)
    check("playing again, it moves on", p.ask("status")["replay"]["position"] > held)
    p.ask("stop")
    p.run_messages()

    # Looping from two frames before the end: the next pass is a new run from frame 0.
    p.ask("speed 16")
    p.ask("loop on")
    p.ask("seek " + str(n - 2))
    p.ask("run")
    _, got, end = p.run_messages()
    check("the last two frames, then the pass ends", len(got) == 2 and got[1][1] == frames[n - 1]
          and end["reason"] == "Replay finished", f"{len(got)} {end}")
    topic, body, _ = p.next()
    check("a new run starts by itself", (topic, body.get("event")) == ("run", "start"), f"{topic} {body}")
    topic, body, samples = p.next()
    check("the new pass begins at the file's frame 0", topic == "frame" and samples == frames[0], f"{topic} {body}")
    p.ask("loop off")
    p.ask("stop", ok=False)


if __name__ == "__main__":
    if sys.argv[1] == "record" and len(sys.argv) == 3:
        record(sys.argv[2])
    elif sys.argv[1] == "replay" and len(sys.argv) == 5:
        replay(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit(__doc__)
