#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Subscribes to kestrix-ain's frame stream (kestrix-ain --stream ENDPOINT) and prints, once a
second, the mean and RMS of each channel ("ch0 +0.001/5.657 V": mean/RMS); reports gaps in the frame numbers and each run's
start and end. Needs python3-zmq and python3-numpy (Debian packages of the same names).

    examples/stream_client.py tcp://127.0.0.1:5556
    examples/stream_client.py --runs 1 --save /tmp/run ipc:///tmp/kestrix-stream

--save PREFIX writes each run's samples to PREFIX-<run>.f32 (float32 little-endian, scan after
scan, channels side by side: numpy.fromfile(path, '<f4').reshape(-1, channels)).
"""
import argparse
import json
import sys
import time

import numpy as np
import zmq


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("endpoint", help="where kestrix-ain publishes, e.g. tcp://127.0.0.1:5556")
    parser.add_argument("--runs", type=int, default=0, help="exit after this many runs have ended")
    parser.add_argument("--save", metavar="PREFIX", help="write each run's samples to PREFIX-<run>.f32")
    parser.add_argument("--quiet", action="store_true", help="no once-a-second statistics")
    args = parser.parse_args()

    context = zmq.Context()
    socket = context.socket(zmq.SUB)
    socket.setsockopt(zmq.RCVHWM, 0)  # keep what arrives; losses then show as gaps upstream
    socket.setsockopt(zmq.SUBSCRIBE, b"frame")
    socket.setsockopt(zmq.SUBSCRIBE, b"run")
    monitor = socket.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
    socket.connect(args.endpoint)
    monitor.recv_multipart()  # the publisher has the subscription from here on (or just after)
    socket.disable_monitor()
    print(f"connected to {args.endpoint}", flush=True)

    runs_ended = 0
    run = None          # the run being received
    expected = 0        # the next frame number
    received = missing = 0
    saved = None
    sums = sumsq = None
    count = 0
    last_print = time.monotonic()
    while args.runs == 0 or runs_ended < args.runs:
        topic, *rest = socket.recv_multipart()
        if topic == b"run":
            event = json.loads(rest[0])
            if event["event"] == "start":
                run, expected, received, missing = event["run"], 0, 0, 0
                print(f"run {run} started: {event['channels']} channels at {event['scan_rate']:g} scans/s, "
                      f"{event['scans_per_frame']} scans a frame, range {event['range']}", flush=True)
                if args.save:
                    saved = open(f"{args.save}-{run}.f32", "wb")
            else:
                offered = event["frames"] + event["dropped"]
                if event["run"] == run and offered > expected:
                    missing += offered - expected  # lost after the last frame received
                print(f"run {event['run']} ended ({event['reason']}): {event['frames']} frames published, "
                      f"{event['dropped']} dropped; {received} received, {missing} missing", flush=True)
                if saved:
                    saved.close()
                    saved = None
                run = None
                runs_ended += 1
            continue
        header = json.loads(rest[0])
        if header["run"] != run:
            continue  # joined in the middle of a run: wait for the next start
        if header["frame"] != expected:
            print(f"run {run}: frames {expected} to {header['frame'] - 1} missing", flush=True)
            missing += header["frame"] - expected
        expected = header["frame"] + 1
        received += 1
        volts = np.frombuffer(rest[1], dtype="<f4").reshape(header["scans"], header["channels"])
        if saved:
            saved.write(rest[1])
        if sums is None or len(sums) != header["channels"]:
            sums = np.zeros(header["channels"])
            sumsq = np.zeros(header["channels"])
            count = 0
        sums += volts.sum(axis=0, dtype=np.float64)
        sumsq += np.square(volts, dtype=np.float64).sum(axis=0)
        count += header["scans"]
        now = time.monotonic()
        if not args.quiet and now - last_print >= 1.0 and count > 0:
            mean = sums / count
            rms = np.sqrt(sumsq / count)
            print("  ".join(f"ch{i} {m:+.3f}/{r:.3f} V" for i, (m, r) in enumerate(zip(mean, rms))), flush=True)
            sums[:] = 0
            sumsq[:] = 0
            count = 0
            last_print = now
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
