#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Limit events of kestrix-ain: live from its stream, or afterwards from a recording.

Live (kestrix-ain --stream ENDPOINT): subscribes to the `event` topic and prints, once a
second, each source's event rate; at each run's end its totals.

    /usr/bin/python3 examples/events_client.py --endpoint tcp://127.0.0.1:5556

From a recording (kestrix-ain --record PATH): reads FILE (WAV 32-bit float or CSV) and
FILE.events.csv beside it, prints the events per source and kind, and plots channel 0 with
the events marked (python3-matplotlib; without a display the plot goes to FILE.events.png).

    /usr/bin/python3 examples/events_client.py --recording data/take.wav

Needs python3-numpy, and python3-zmq for the live mode (Debian packages of those names).
"""
import argparse
import collections
import csv
import json
import os
import struct
import sys
import time

import numpy as np

SOURCES = ("limit1", "limit2", "limit3", "mark")


def live(endpoint, runs):
    import zmq

    socket = zmq.Context().socket(zmq.SUB)
    socket.setsockopt(zmq.SUBSCRIBE, b"event")
    socket.setsockopt(zmq.SUBSCRIBE, b"run")  # for the totals at a run's end
    monitor = socket.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
    socket.connect(endpoint)
    monitor.recv_multipart()  # subscribed from here on
    socket.disable_monitor()
    print(f"connected to {endpoint}", flush=True)

    running = False
    window = collections.Counter()  # this second's events
    totals = collections.Counter()  # this run's
    since = time.monotonic()
    ended = 0
    while runs == 0 or ended < runs:
        if socket.poll(200):
            topic, body = socket.recv_multipart()
            message = json.loads(body)
            if topic == b"event":
                for event in message["events"]:
                    window[event["source"]] += 1
                    totals[event["source"]] += 1
            elif message["event"] == "start":
                running = True
                totals.clear()
            else:
                running = False
                ended += 1
                print(f"run {message['run']} ended: " + ", ".join(f"{s} {totals[s]}" for s in SOURCES), flush=True)
        now = time.monotonic()
        if now - since >= 1.0:
            if running:
                print("  ".join(f"{s} {window[s] / (now - since):.1f}/s" for s in SOURCES), flush=True)
            window.clear()
            since = now


def read_wav(path):
    """A 32-bit float WAV as kestrix-ain writes it (RIFF, or RF64 past 4 GiB): (volts[scan,
    channel] mapped from the file, scans per second)."""
    with open(path, "rb") as f:
        riff, _, wave = struct.unpack("<4sI4s", f.read(12))
        if riff not in (b"RIFF", b"RF64") or wave != b"WAVE":
            raise ValueError(f"{path}: not a WAV file")
        big_data = None  # an RF64 data chunk's real size, from its ds64 chunk
        fmt = None
        while True:
            head = f.read(8)
            if len(head) < 8:
                raise ValueError(f"{path}: no data chunk")
            chunk, size = struct.unpack("<4sI", head)
            if chunk == b"data":
                if size == 0xFFFFFFFF and big_data is not None:
                    size = big_data
                offset = f.tell()
                break
            body = f.read(size + (size & 1))  # chunks are padded to an even length
            if chunk == b"ds64":
                big_data = struct.unpack_from("<Q", body, 8)[0]
            elif chunk == b"fmt ":
                tag, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", body)
                if tag == 0xFFFE:  # extensible: the format is the sub-format's first two bytes
                    tag = struct.unpack_from("<H", body, 24)[0]
                fmt = tag, channels, rate, bits
    if fmt is None or fmt[0] != 3 or fmt[3] != 32:
        raise ValueError(f"{path}: not 32-bit float samples")
    _, channels, rate, _ = fmt
    # A file cut off by a crash holds fewer whole scans than its header says.
    size = min(size, os.path.getsize(path) - offset)
    scans = size // (4 * channels)
    volts = np.memmap(path, dtype="<f4", mode="r", offset=offset, shape=(scans, channels))
    return volts, rate


def read_events(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def event_points(events, kinds=("rising", "falling", "level")):
    """Where each kind of event goes on the plot of channel 0: {kind: (scans, volts)}. A crossing
    sits on its sample; a level change on the new level (its value is only channel 0's sample
    at that scan)."""
    points = {}
    for kind in kinds:
        chosen = [e for e in events if e["kind"] == kind]
        if chosen:
            y = "level" if kind == "level" else "value"
            points[kind] = ([int(e["scan"]) for e in chosen], [float(e[y]) for e in chosen])
    return points


def recording(path):
    if path.lower().endswith(".csv"):
        table = np.loadtxt(path, delimiter=",", skiprows=1, ndmin=2)  # scan, ch0 ... ch7
        scans, ch0 = table[:, 0], table[:, 1]
        print(f"{path}: {len(scans)} scans of {table.shape[1] - 1} channels", flush=True)
    else:
        volts, rate = read_wav(path)
        scans, ch0 = np.arange(len(volts)), volts[:, 0]
        print(f"{path}: {len(volts)} scans of {volts.shape[1]} channels at {rate} scans/s "
              f"({len(volts) / rate:.3f} s)", flush=True)

    events_path = path + ".events.csv"
    events = read_events(events_path)
    print(f"{events_path}: {len(events)} events", flush=True)
    for (source, kind), n in sorted(collections.Counter((e["source"], e["kind"]) for e in events).items()):
        print(f"  {source} {kind}: {n}")
    for e in events:
        if e["kind"] == "mark":
            print(f"  mark at scan {e['scan']}: {e['label']}")
    sys.stdout.flush()

    try:
        import matplotlib
    except ImportError:
        print("no plot: matplotlib is not installed (Debian: python3-matplotlib)", flush=True)
        return
    if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(12, 5))
    ax.plot(scans, ch0, lw=0.6, color="0.4", label="channel 0")
    styles = {"rising": ("^", "tab:red"), "falling": ("v", "tab:blue"), "level": ("s", "tab:green")}
    for kind, (xs, ys) in event_points(events, tuple(styles)).items():
        marker, color = styles[kind]
        ax.plot(xs, ys, marker, color=color, ms=4, ls="none", label=kind)
    for e in events:
        if e["kind"] == "mark":
            ax.axvline(int(e["scan"]), color="tab:purple", lw=1)
            ax.annotate(e["label"], (int(e["scan"]), 1), xycoords=("data", "axes fraction"),
                        rotation=90, va="top", ha="right", color="tab:purple")
    ax.set_xlabel("scan")
    ax.set_ylabel("V")
    ax.legend(loc="lower right")
    ax.set_title(os.path.basename(path))
    if matplotlib.get_backend().lower() == "agg":  # no window to show it in
        out = path + ".events.png"
        fig.savefig(out, dpi=100)
        print(f"plot saved to {out}", flush=True)
    else:
        plt.show()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--endpoint", default="tcp://127.0.0.1:5556", help="where kestrix-ain publishes")
    parser.add_argument("--runs", type=int, default=0, help="live: exit after this many runs have ended")
    parser.add_argument("--recording", metavar="FILE", help="a recorded .wav or .csv instead of the stream")
    args = parser.parse_args()
    if args.recording:
        recording(args.recording)
    else:
        live(args.endpoint, args.runs)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
