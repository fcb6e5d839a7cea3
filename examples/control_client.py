#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Drive kestrix-ain from a script: record several runs of a few seconds each.

Start the program with a control socket, e.g.

    kestrix-ain --demo --record data/session.wav --control tcp://127.0.0.1:5557

then run

    /usr/bin/python3 examples/control_client.py --endpoint tcp://127.0.0.1:5557 --name take.wav

Each run goes to a file of its own in the recording folder: take.wav, take-2.wav, take-3.wav
(the next free names, as --record numbers them). Needs python3-zmq (Debian).
"""
import argparse
import json
import sys
import time

import zmq


class Control:
    """One request, one JSON reply; a request that gets no reply in time ends the script."""

    def __init__(self, endpoint, timeout_ms=10000):
        self.endpoint = endpoint
        self.socket = zmq.Context.instance().socket(zmq.REQ)
        self.socket.setsockopt(zmq.LINGER, 0)
        self.socket.setsockopt(zmq.RCVTIMEO, timeout_ms)
        self.socket.connect(endpoint)

    def ask(self, request):
        self.socket.send_string(request)
        try:
            reply = json.loads(self.socket.recv())
        except zmq.Again:
            sys.exit(f"no reply from {self.endpoint} to {request!r}")
        if not reply.get("ok"):
            sys.exit(f"{request!r} refused: {reply.get('error')}")
        return reply


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--endpoint", default="tcp://127.0.0.1:5557")
    parser.add_argument("--name", default="take.wav", help="file name, ending .wav or .csv")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=5.0, help="length of each run")
    args = parser.parse_args()

    control = Control(args.endpoint)
    control.ask("record " + args.name)
    for run in range(1, args.runs + 1):
        control.ask("run")
        path = None
        end = time.monotonic() + args.seconds
        while time.monotonic() < end:
            time.sleep(min(0.2, max(0.0, end - time.monotonic())))
            recording = control.ask("status")["recording"]
            if recording and recording["path"]:
                path = recording["path"]  # the numbered name actually written
        control.ask("stop")  # replies once the run has ended and its file is closed
        recording = control.ask("status")["recording"]
        print(f"run {run}: {recording['frames_written']} frames to {path}, "
              f"{recording['frames_lost']} lost", flush=True)
    control.ask("record off")


if __name__ == "__main__":
    main()
