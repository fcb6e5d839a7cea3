#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Soak of everything at once, for scripts/soak-all.sh.

    soak_all.py EXE SECONDS WORKDIR
        runs the program on the demo board under a private X server for SECONDS: Run and Stop
        through the control socket with `record NAME` before each run (every fifth a CSV), a
        `mark` in each, runs of 3 to 25 s while the board halts every run at its frame 600
        (about 17.5 s), ten stream subscribers hashing what they receive, 300 line-server
        clients checking every reply, the X server paused for a few seconds now and then. At
        the end: every recording verified by `EXE --verify`, each subscriber's frames of each
        recorded run against its file, the line clients' wrong replies, the program's memory.
    soak_all.py subscribe ENDPOINT OUT
        one subscriber: per run, the frames it got (numbers, gaps) and the SHA-256 of their
        samples, rewritten to OUT (JSON) at each run's end.

Exit status 0 when everything held; the report on standard output either way.
"""
import hashlib
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time

import zmq

STREAM = "tcp://127.0.0.1:5556"
CONTROL = "tcp://127.0.0.1:5557"
SUBSCRIBERS = 10
LINE_CLIENTS = 300
LINES_PER_SECOND = 5  # each: 1,500 lines a second in all
HALT_AT = 600


def subscribe(endpoint, out):
    ctx = zmq.Context.instance()
    sub = ctx.socket(zmq.SUB)
    sub.setsockopt(zmq.RCVHWM, 0)
    sub.setsockopt(zmq.RCVTIMEO, 500)
    for topic in (b"run", b"frame"):
        sub.setsockopt(zmq.SUBSCRIBE, topic)
    monitor = sub.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
    sub.connect(endpoint)
    monitor.recv_multipart()
    sub.disable_monitor()
    open(out + ".connected", "w").close()
    runs = {}
    hashes = {}
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))

    def save():
        with open(out + ".tmp", "w") as f:
            json.dump(runs, f)
        os.replace(out + ".tmp", out)

    while not stop:
        try:
            topic, *parts = sub.recv_multipart()
        except zmq.Again:
            continue
        head = json.loads(parts[0])
        run = str(head["run"])
        r = runs.setdefault(run, {"frames": 0, "next": 0, "gaps": 0, "sha256": None, "end": None})
        if topic == b"frame":
            if head["frame"] != r["next"]:
                r["gaps"] += 1
            r["next"] = head["frame"] + 1
            r["frames"] += 1
            hashes.setdefault(run, hashlib.sha256()).update(parts[1])
        elif head["event"] == "end":
            r["end"] = {"frames": head["frames"], "dropped": head["dropped"], "reason": head["reason"]}
            r["sha256"] = hashes.pop(run, hashlib.sha256()).hexdigest()
            save()
    save()


class Control:
    def __init__(self, ctx):
        self.ctx = ctx
        self.req = None

    def ask(self, request, timeout=60):
        # A fresh socket after a timeout: a REQ socket that lost its reply cannot send again.
        if self.req is None:
            self.req = self.ctx.socket(zmq.REQ)
            self.req.setsockopt(zmq.LINGER, 0)
            self.req.connect(CONTROL)
        self.req.setsockopt(zmq.RCVTIMEO, int(timeout * 1000))
        self.req.send_string(request)
        try:
            return json.loads(self.req.recv())
        except zmq.Again:
            self.req.close()
            self.req = None
            return {"ok": False, "error": f"no reply in {timeout} s"}


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main(exe, seconds, work):
    build = os.path.dirname(os.path.dirname(os.path.abspath(exe)))
    here = os.path.dirname(os.path.abspath(__file__))
    rec = os.path.join(work, "rec")
    os.makedirs(rec, exist_ok=True)
    procs = []
    failures = []
    try:
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                pass_fds=(write_fd,), stderr=subprocess.DEVNULL)
        procs.append(xvfb)
        os.close(write_fd)
        display = os.read(read_fd, 64).decode().strip()
        env = dict(os.environ, DISPLAY=":" + display, QT_QPA_PLATFORM="xcb", LANG="C", LC_ALL="C",
                   LD_LIBRARY_PATH=os.path.join(build, "driver", "demo"), KXDEMO_FAULT=f"halt@{HALT_AT}")
        log = open(os.path.join(work, "app.log"), "w")
        app = subprocess.Popen([exe, "--demo", "--record", os.path.join(rec, "soak.wav"), "--stream", STREAM,
                                "--control", CONTROL], env=env, stdout=log, stderr=subprocess.STDOUT)
        procs.append(app)
        ctx = zmq.Context.instance()
        control = Control(ctx)
        deadline = time.monotonic() + 60
        while not control.ask("status", 2).get("ok"):
            if time.monotonic() > deadline or app.poll() is not None:
                sys.exit("soak: the program's control socket never answered")
        subs = []
        for i in range(SUBSCRIBERS):
            out = os.path.join(work, f"sub{i}.json")
            subs.append((subprocess.Popen([sys.executable, __file__, "subscribe", STREAM, out]), out))
            procs.append(subs[-1][0])
        for _, out in subs:
            while not os.path.exists(out + ".connected"):
                time.sleep(0.1)
        lines = subprocess.Popen([sys.executable, os.path.join(here, "soak_clients.py"), "5201", str(LINE_CLIENTS),
                                  str(LINES_PER_SECOND), str(seconds)], stdout=subprocess.PIPE, text=True)
        procs.append(lines)

        start = time.monotonic()
        rss = []
        pauses = []
        done = threading.Event()

        def sample():
            while not done.wait(5):
                rss.append((round(time.monotonic() - start), rss_kb(app.pid)))

        def pause_x():
            while not done.wait(random.uniform(45, 75)):
                held = random.uniform(2, 5)
                xvfb.send_signal(signal.SIGSTOP)
                done.wait(held)
                xvfb.send_signal(signal.SIGCONT)
                pauses.append(held)

        threads = [threading.Thread(target=f, daemon=True) for f in (sample, pause_x)]
        for t in threads:
            t.start()

        random.seed(int(os.environ.get("SOAK_SEED", "1")))
        runs = []
        k = 0
        while time.monotonic() - start < seconds:
            k += 1
            name = f"soak-{k:04d}." + ("csv" if k % 5 == 0 else "wav")
            reply = control.ask("record " + name)
            if not reply.get("ok"):
                failures.append(f"record {name}: {reply}")
                continue
            target = reply["target"]
            reply = control.ask("run")
            if not reply.get("ok"):
                failures.append(f"run {k}: {reply}")
                time.sleep(1)
                continue
            length = random.choice((3, 8, 25))
            time.sleep(min(1.5, length))
            control.ask(f"mark soak {k}")  # refused only when the board halted the run already
            time.sleep(max(0, length - 1.5))
            stop = control.ask("stop")
            if not stop.get("ok") and "no run is in progress" not in stop.get("error", ""):
                failures.append(f"stop {k}: {stop}")
            runs.append({"k": k, "target": target, "length": length})
        done.set()
        lines_result = lines.communicate(timeout=120)[0].strip()
        final = control.ask("status")
        app.send_signal(signal.SIGTERM)
        app.wait(timeout=60)
        log.close()
        for t in threads:
            t.join()

        # Every subscriber has each run's end once the program has gone (its end message is sent
        # before the run's reply to stop); give them a moment to write it down.
        time.sleep(2)
        for p, _ in subs:
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=30)
        got = []
        for _, out in subs:
            with open(out) as f:
                got.append(json.load(f))

        targets = [os.path.join(work, r["target"]) if not os.path.isabs(r["target"]) else r["target"] for r in runs]
        verify = subprocess.run([exe, "--verify", *targets], capture_output=True, text=True,
                                env=dict(os.environ, LANG="C", LC_ALL="C"))
        bad_verify = [l for l in verify.stdout.splitlines() if "checksum matches" not in l or ", none lost," not in l]
        if verify.returncode != 0:
            failures.append(f"--verify exit status {verify.returncode}")

        equal = 0
        unequal = []
        frames_recorded = 0
        for r, path in zip(runs, targets):
            with open(path + ".manifest.json") as f:
                m = json.load(f)
            frames_recorded += m["frames_written"]
            r["halted"] = "halted" in (m["end_reason"] or "")
            run = str(m["run"])
            for i, g in enumerate(got):
                s = g.get(run)
                same = (s is not None and s["gaps"] == 0 and s["frames"] == m["frames_written"] and
                        (m["format"] != "wav" or s["sha256"] == m["sha256"]))
                if same:
                    equal += 1
                else:
                    unequal.append(f"{os.path.basename(path)} subscriber {i}: {s and {k: s[k] for k in ('frames', 'gaps', 'end')}}"
                                   f" against {m['frames_written']} frames written")
        if unequal:
            failures.append(f"{len(unequal)} subscriber runs differ from their files")

        app_log = open(os.path.join(work, "app.log")).read().splitlines()
        halted = sum(1 for l in app_log if l == "Acquisition ended: board halted")
        stopped = sum(1 for l in app_log if l == "Acquisition stopped")
        wrong = dict(kv.split("=") for kv in lines_result.split()) if lines_result else {}
        if not wrong or int(wrong.get("wrong", 1)) or int(wrong.get("dropped", 1)) or int(wrong.get("refused", 1)):
            failures.append(f"line clients: {lines_result or 'no summary'}")
        after = [kb for t, kb in rss if t >= 120]
        if after and max(after) > after[0] * 1.10:
            failures.append(f"memory grew from {after[0]} kB at 2 min to {max(after)} kB")

        elapsed = time.monotonic() - start
        print(f"soak-all: {elapsed / 60:.1f} min, {len(runs)} runs ({sum(r['halted'] for r in runs)} halted by the board "
              f"before Stop, by their manifests; log: {stopped} \"Acquisition stopped\", {halted} \"Acquisition ended: board halted\"), "
              f"{sum(1 for r in runs if r['target'].endswith('.csv'))} of them CSV")
        print(f"frames recorded: {frames_recorded}; program's last status: frames {final.get('frames')}, "
              f"charts skipped {final.get('chart_frames_skipped')}")
        print(f"X server paused {len(pauses)} times, {sum(pauses):.0f} s in all")
        print(f"line clients: {LINE_CLIENTS} at {LINES_PER_SECOND} lines/s each: {lines_result}")
        print(f"--verify: {len(targets)} files, exit status {verify.returncode}, "
              f"{len(targets) - len(bad_verify)} 'complete ... none lost, checksum matches'")
        for l in bad_verify[:20]:
            print("  " + l)
        print(f"subscribers: {equal} of {len(runs) * SUBSCRIBERS} subscriber-runs equal their files "
              f"(WAV: frames and SHA-256 of the samples; CSV: frames)")
        for u in unequal[:20]:
            print("  " + u)
        if after:
            print(f"memory (VmRSS): {rss[0][1]} kB at {rss[0][0]} s, {after[0]} kB at 2 min, highest after "
                  f"{max(after)} kB, last {after[-1]} kB")
        with open(os.path.join(work, "rss.json"), "w") as f:
            json.dump(rss, f)
        for f in failures:
            print("FAILED: " + f)
        print("soak-all: " + ("everything held" if not failures else f"{len(failures)} failures"))
        return 1 if failures else 0
    finally:
        for p in procs:
            if p.poll() is None:
                if p is procs[0]:
                    p.send_signal(signal.SIGCONT)
                p.kill()
                p.wait()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "subscribe":
        subscribe(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4:
        sys.exit(main(os.path.abspath(sys.argv[1]), float(sys.argv[2]), sys.argv[3]))
    else:
        sys.exit(__doc__)
