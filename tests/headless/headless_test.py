#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The real program with --headless, as a service or a script runs it: no display at all
(DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM unset, no X server), so a program that still
reached for a window would fail to start.

    headless_test.py KESTRIX_AIN CONTROL_CLIENT [unittest arguments, e.g. a class name]

Every wait is on a condition (a line, an exit, a reply) with a generous time-out; no timing is
asserted. They use the line server's port 5201: ctest runs them one at a time.
"""
import json
import os
import re
import resource
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import zmq

# The float WAV reader the windowed replay's test already has.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
import replay_session  # noqa: E402

EXE = None
CONTROL_CLIENT = None
TIMEOUT = 120  # seconds: far beyond any of these runs, even under a sanitizer on a busy machine


def no_display_env():
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env.update(LANG="C", LC_ALL="C")
    return env


class Program:
    """kestrix-ain as a child process; its standard output read line by line as it comes."""

    def __init__(self, args, cwd, preexec_fn=None, env=None):
        self.args = args
        self.process = subprocess.Popen([EXE] + args, cwd=cwd, env=dict(no_display_env(), **(env or {})),
                                        stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        self.lines = []
        self.closed = False  # standard output has ended: no line will come any more
        self.err = ""
        self.changed = threading.Condition()
        self.readers = [threading.Thread(target=self._read_out, daemon=True),
                        threading.Thread(target=self._read_err, daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read_out(self):
        for raw in self.process.stdout:
            with self.changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.closed = True
            self.changed.notify_all()

    def _read_err(self):
        for raw in self.process.stderr:
            with self.changed:
                self.err += raw.decode("utf-8", "replace")
                self.changed.notify_all()

    def wait_err(self, pattern, timeout=TIMEOUT):
        """The first match of the regular expression on standard error, once it is there; None
        when the program ends or the time-out passes first."""
        with self.changed:
            self.changed.wait_for(lambda: re.search(pattern, self.err) or self.process.poll() is not None, timeout)
            return re.search(pattern, self.err)

    def wait_line(self, text, timeout=TIMEOUT, count=1):
        """True once count lines of standard output start with text; False when the program's
        output ends without them (it has exited) or the time-out passes first."""
        def seen():
            return sum(line.startswith(text) for line in self.lines) >= count
        with self.changed:
            self.changed.wait_for(lambda: seen() or self.closed, timeout)
            return seen()

    def wait_exit(self, timeout=TIMEOUT):
        """The exit status; a program still running then is killed and counts as a failure."""
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            status = None
        for reader in self.readers:
            reader.join(10)
        self.process.stdout.close()
        self.process.stderr.close()
        return status

    def output(self):
        with self.changed:
            return "\n".join(self.lines)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.wait_exit()

    def __repr__(self):
        return f"kestrix-ain {' '.join(self.args)}\n--- stdout\n{self.output()}\n--- stderr\n{self.err}"


def verify(paths, cwd):
    done = subprocess.run([EXE, "--verify"] + paths, cwd=cwd, env=no_display_env(), capture_output=True,
                          text=True, timeout=TIMEOUT)
    return done.returncode, done.stdout + done.stderr


def wav_frames(path):
    """The data chunk of a float WAV or RF64, frame by frame, as the float32 bytes it holds."""
    return replay_session.wav_frames(path)[0]


def manifest_state(path):
    with open(path + ".manifest.json", encoding="utf-8") as f:
        return json.load(f)["state"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Headless(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kx-headless-")
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self, *args, preexec_fn=None, env=None):
        p = Program(list(args), self.dir, preexec_fn, env)
        self.programs.append(p)
        return p

    def record(self, name, seconds):
        """A recording made on the demo board without a window; its path."""
        p = self.start("--headless", "--demo", "--run", "--duration", str(seconds), "--record", self.path(name))
        self.assertEqual(p.wait_exit(), 0, p)
        return self.path(name)

    def assert_verifies(self, paths):
        status, out = verify(paths, self.dir)
        self.assertEqual(status, 0, out)
        lines = out.splitlines()
        self.assertEqual(len(lines), len(paths), out)
        for path, line in zip(paths, lines):
            self.assertTrue(line.startswith(os.path.basename(path) + ": complete, "), out)
            self.assertTrue(line.endswith(", checksum matches"), out)


class TimedRun(Headless):
    def test_a_timed_run_records_a_file_that_verifies_and_exits_0(self):
        x = self.path("x.wav")
        p = self.start("--headless", "--demo", "--run", "--duration", "3", "--record", x)
        self.assertEqual(p.wait_exit(), 0, p)
        out = p.output().splitlines()
        # The designed log, on standard output as always; nothing from a display's platform.
        self.assertEqual(out[0], "TCP Server started on port: 5201", p)
        self.assertIn("Initialized 1 board(s)", out, p)
        self.assertTrue(any(line.startswith("Update Interval: ") for line in out), p)
        recorded = [line for line in out if line.startswith("Recorded ")]
        self.assertEqual(len(recorded), 1, p)
        self.assertRegex(recorded[0], r"^Recorded [1-9][0-9]* frames to " + x + "$")
        self.assertEqual(out.count("Acquisition stopped"), 1, p)
        self.assertNotIn("qt.qpa", p.err, p)
        self.assertEqual(sorted(os.listdir(self.dir)), ["x.wav", "x.wav.events.csv", "x.wav.manifest.json"])
        self.assertEqual(manifest_state(x), "complete")
        self.assert_verifies([x])


    def test_a_duration_longer_than_a_timer_counts_still_times_the_run(self):
        # 49.7 days: its milliseconds overflow a 32-bit count to 204, which once ended the run
        # at once (and 30 days, to a negative count, never).
        p = self.start("--headless", "--demo", "--run", "--duration", "4294967.5")
        # Three "Update Interval" lines: seconds into the run, far past 204 ms.
        self.assertTrue(p.wait_line("Update Interval: ", count=3), p)
        self.assertIsNone(p.process.poll(), p)
        p.process.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(), 0, p)
        self.assertNotIn("Timers cannot", p.err, p)


    def test_a_timed_run_whose_recording_failed_exits_1(self):
        # A file-size limit as a full disk: the recording fails early, the run goes on to its
        # end as designed, and the program's status says the take is not whole.
        def limit_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (200_000, 200_000))
        x = self.path("x.wav")
        p = self.start("--headless", "--demo", "--run", "--duration", "2", "--record", x, preexec_fn=limit_files)
        self.assertEqual(p.wait_exit(), 1, p)
        out = p.output().splitlines()
        self.assertTrue(any(line.startswith("Recording failed: ") for line in out), p)
        self.assertEqual(out.count("Acquisition stopped"), 1, p)


    def test_a_run_with_no_adapter_exits_1_as_the_simulation_shows_nothing(self):
        # The demo board's driver made to find no adapter: Run would play the simulation,
        # which nothing without a window shows or records.
        x = self.path("x.wav")
        for args in (["--run"], ["--run", "--duration", "1e6", "--record", x]):
            with self.subTest(args=" ".join(args)):
                p = self.start("--headless", "--demo", *args, env={"KXDEMO_FAULT": "fail:KxDriverOpen@1"})
                self.assertEqual(p.wait_exit(), 1, p)
                out = p.output().splitlines()
                self.assertIn("No adapters found", out, p)
                self.assertEqual(out[-1], "Acquisition stopped", p)
                self.assertEqual(os.listdir(self.dir), [])


class ControlledRuns(Headless):
    def test_a_script_records_three_runs_that_verify_and_sigterm_ends_it_with_0(self):
        endpoint = "ipc://" + self.path("c")
        p = self.start("--headless", "--demo", "--control", endpoint, "--record", self.path("take.wav"))
        self.assertTrue(p.wait_line("TCP Server started on port: 5201"), p)
        # The example client, as a user runs it: three runs, each stopped after a second of
        # status requests, each reported with its frames and file.
        client = subprocess.run(["/usr/bin/python3", CONTROL_CLIENT, "--endpoint", endpoint, "--name", "take.wav",
                                 "--runs", "3", "--seconds", "1"], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(client.returncode, 0, client.stdout + client.stderr + repr(p))
        reports = client.stdout.splitlines()
        names = ["take.wav", "take-2.wav", "take-3.wav"]
        self.assertEqual(len(reports), 3, client.stdout)
        for run, (report, name) in enumerate(zip(reports, names), 1):
            self.assertRegex(report, rf"^run {run}: \d+ frames to {self.path(name)}, \d+ lost$")
        self.assert_verifies([self.path(n) for n in names])
        # Without a window the program goes on until a signal ends it, with status 0.
        self.assertIsNone(p.process.poll(), p)
        p.process.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(), 0, p)
        out = p.output().splitlines()
        self.assertEqual(out.count("Remote: run"), 3, p)
        self.assertEqual(out.count("Acquisition stopped"), 3, p)
        self.assertNotIn("qt.qpa", p.err, p)


    def test_runs_a_script_asks_for_as_the_duration_ends_start_nothing_and_it_exits_0(self):
        # Clients that keep asking for runs: the run --run started is the only one, however
        # their requests fall around the end (one queued behind the end once began a run that
        # the shutdown then crashed on). Several times, as the requests fall differently.
        for attempt in range(8):
            with self.subTest(attempt=attempt):
                endpoint = f"tcp://127.0.0.1:{free_port()}"
                p = self.start("--headless", "--demo", "--run", "--duration", "1", "--control", endpoint)
                context = zmq.Context.instance()
                clients = {}  # socket: requests it is owed replies to
                poller = zmq.Poller()
                for _ in range(4):
                    client = context.socket(zmq.DEALER)
                    client.setsockopt(zmq.LINGER, 0)
                    client.connect(endpoint)
                    clients[client] = 0
                    poller.register(client, zmq.POLLIN)
                refusals = set()
                end = time.monotonic() + TIMEOUT
                while p.process.poll() is None and time.monotonic() < end:
                    for client, owed in clients.items():
                        for _ in range(owed, 2):
                            client.send_multipart([b"", b"run"])
                        clients[client] = max(owed, 2)
                    for client, _ in poller.poll(50):
                        reply = json.loads(client.recv_multipart()[-1])
                        clients[client] -= 1
                        if not reply["ok"]:
                            refusals.add(reply["error"])
                for client in clients:
                    client.close()
                self.assertEqual(p.wait_exit(), 0, p)
                out = p.output().splitlines()
                self.assertEqual(out.count("Initialized 1 board(s)"), 1, p)
                self.assertEqual(out.count("Acquisition stopped"), 1, p)
                self.assertLessEqual(refusals, {"Run is disabled: a run is in progress",
                                                "Run is disabled: the last run is still stopping",
                                                "Run is disabled: the program is ending",
                                                "busy: too many requests are waiting for the window",
                                                "closing"}, p)


class ReplayStream(Headless):
    def subscriber(self, port):
        """A SUB socket already connecting before the program binds, so it sees the run from its
        first frames; any frames it still missed are the head of the first run."""
        sub = zmq.Context.instance().socket(zmq.SUB)
        sub.setsockopt(zmq.LINGER, 0)
        sub.setsockopt(zmq.RCVHWM, 0)
        sub.setsockopt(zmq.RECONNECT_IVL, 10)
        sub.setsockopt(zmq.RCVTIMEO, 1000)
        for topic in (b"run", b"frame"):
            sub.setsockopt(zmq.SUBSCRIBE, topic)
        sub.connect(f"tcp://127.0.0.1:{port}")
        return sub

    def receive_until_exit(self, sub, p):
        """Every message until the program has exited and nothing more comes."""
        messages = []
        end = time.monotonic() + TIMEOUT
        while time.monotonic() < end:
            try:
                topic, header, *samples = sub.recv_multipart()
            except zmq.Again:
                if p.process.poll() is not None:
                    return messages
                continue
            messages.append((topic.decode(), json.loads(header), samples[0] if samples else None))
        self.fail(f"the stream never went quiet\n{p!r}")

    def test_a_replay_streams_the_files_samples_bit_for_bit(self):
        for loop in (False, True):
            with self.subTest(loop=loop):
                wav = self.record(f"source-{loop}.wav", 1)
                frames = wav_frames(wav)
                n = len(frames)
                self.assertGreater(n, 0)
                port = free_port()
                sub = self.subscriber(port)
                args = ["--headless", "--replay", wav, "--run", "--stream", f"tcp://127.0.0.1:{port}"]
                # Looping, the file plays until the duration stops it, a few passes later.
                args += ["--loop", "--duration", "4"] if loop else []
                p = self.start(*args)
                messages = self.receive_until_exit(sub, p)
                sub.close()
                self.assertEqual(p.wait_exit(), 0, p)
                got = [(h, s) for t, h, s in messages if t == "frame"]
                self.assertTrue(got, p)
                for header, samples in got:
                    self.assertTrue(samples == frames[header["frame"]], f"frame {header['frame']} differs")
                runs = [h for t, h, _ in messages if t == "run"]
                ends = [h for h in runs if h["event"] == "end"]
                self.assertTrue(ends, runs)
                if not loop:
                    # The program ended itself at the file's end, every frame published.
                    self.assertEqual([h["frame"] for h, _ in got], list(range(got[0][0]["frame"], n)))
                    self.assertEqual(len(ends), 1, runs)
                    self.assertEqual((ends[0]["reason"], ends[0]["frames"]), ("Replay finished", n), runs)
                    self.assertIn("Replay finished", p.output().splitlines(), p)
                else:
                    # At least one pass seen whole, from its start to its end: the file again.
                    passes, current = [], None
                    for t, h, s in messages:
                        if t == "run" and h["event"] == "start":
                            current = []
                        elif t == "frame" and current is not None:
                            current.append(s)
                        elif t == "run" and h["event"] == "end" and current is not None:
                            passes.append((h["reason"], current))
                            current = None
                    whole = [frames_of for reason, frames_of in passes if reason == "Replay finished"]
                    self.assertTrue(whole, [(r, len(f)) for r, f in passes])
                    for frames_of in whole:
                        self.assertTrue(frames_of == frames)
                    # --duration ended the loop: by Stop in a pass, or, when its time fell between
                    # one pass's end and the next one's start, with no run left to stop.
                    self.assertGreaterEqual(len(ends), 2, runs)
                    self.assertIn(ends[-1]["reason"], ("Stop", "Replay finished"), runs)


class Signals(Headless):
    def test_a_signal_mid_run_finishes_the_file_and_exits_0(self):
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=number.name):
                take = self.path(number.name + ".wav")
                p = self.start("--headless", "--demo", "--run", "--record", take)
                # Every 30 frames: the run is under way and its file has frames.
                self.assertTrue(p.wait_line("Update Interval: "), p)
                p.process.send_signal(number)
                self.assertEqual(p.wait_exit(), 0, p)
                out = p.output().splitlines()
                self.assertTrue(any(line.startswith("Recorded ") for line in out), p)
                self.assertEqual(out.count("Acquisition stopped"), 1, p)
                self.assertEqual(manifest_state(take), "complete")
                self.assert_verifies([take])


class ServiceCommandLine(Headless):
    def test_the_units_command_line_runs_a_rig_until_systemd_stops_it(self):
        """The unit's ExecStart= as systemd would run it, without systemd: its folders made as
        RuntimeDirectory= and StateDirectory= make them, the options file's KESTRIX_AIN_OPTIONS
        split at spaces, and SIGTERM for systemctl stop."""
        unit = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../packaging/kestrix-ain-headless@.service.in")
        with open(unit, encoding="utf-8") as f:
            exec_start = next(line for line in f.read().splitlines() if line.startswith("ExecStart="))
        runtime, state = self.path("run"), self.path("state")
        os.makedirs(os.path.join(runtime, "kestrix-ain", "rig1"))
        os.makedirs(os.path.join(state, "kestrix-ain", "rig1"))
        words = shlex.split(exec_start[len("ExecStart="):].replace("%t", runtime).replace("%S", state)
                            .replace("%i", "rig1"))
        self.assertEqual(words[0], "@KX_INSTALLED_PROGRAM@")
        options = "--demo  --run"
        args = [a for w in words[1:] for a in (options.split() if w == "$KESTRIX_AIN_OPTIONS" else [w])]
        p = self.start(*args)
        self.assertTrue(p.wait_line("Update Interval: "), p)
        control = zmq.Context.instance().socket(zmq.REQ)
        control.setsockopt(zmq.LINGER, 0)
        control.setsockopt(zmq.RCVTIMEO, TIMEOUT * 1000)
        control.connect(f"ipc://{runtime}/kestrix-ain/rig1/control")
        control.send_string("status")
        status = json.loads(control.recv())
        control.close()
        self.assertTrue(status["ok"] and status["running"], status)
        p.process.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(), 0, p)
        take = os.path.join(state, "kestrix-ain", "rig1", "take.wav")
        self.assertEqual(manifest_state(take), "complete")
        self.assert_verifies([take])


class UsageErrors(Headless):
    def test_options_that_could_never_take_effect_exit_2_creating_nothing(self):
        x = "x.wav"
        cases = [
            (["--headless", "--demo", "--record", x], "Option 'headless' needs 'run', 'control' or 'web-token-file'"),
            (["--headless", "--replay", x], "Option 'headless' needs 'run', 'control' or 'web-token-file'"),
            (["--headless", "--demo", "--duration", "3", "--record", x], "Option 'headless' needs"),
            (["--demo", "--duration", "3", "--record", x], "Option 'duration' needs 'run'"),
            (["--headless", "--demo", "--control", "ipc://c", "--duration", "1"], "Option 'duration' needs 'run'"),
            (["--headless", "--demo", "--run", "--loop", "--record", x], "Option 'loop' needs 'replay'"),
            (["--headless", "--demo", "--run", "--duration", "0", "--record", x], "'duration' must be a number"),
            (["--headless", "--demo", "--run", "--duration", "-2", "--record", x], "'duration' must be a number"),
            (["--headless", "--demo", "--run", "--duration", "1e8", "--record", x], "'duration' must be a number"),
            (["--headless", "--demo", "--run", "--duration", "nan", "--record", x], "'duration' must be a number"),
            (["--headless", "--demo", "--run", "--duration", "3", "--duration", "4"], "given more than once"),
        ]
        for args, why in cases:
            with self.subTest(args=" ".join(args)):
                p = self.start(*args)
                self.assertEqual(p.wait_exit(), 2, p)
                lines = p.err.splitlines()
                self.assertTrue(lines[0].startswith("kestrix-ain: ") and why in lines[0], p)
                self.assertTrue(lines[1].startswith("Usage: kestrix-ain [options]"), p)
                self.assertEqual(p.output(), "", p)
                self.assertEqual(os.listdir(self.dir), [], "files left behind")


def http_exchange(port, request):
    """Bytes sent as they are (no client tidies the path), and the status line answered."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(request.encode())
        answer = b""
        while b"\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
        return answer.split(b"\r\n", 1)[0].decode()


def ws_handshake(port, origin):
    return (f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: {origin}\r\n\r\n")


class WebStart(Headless):
    def test_the_page_is_served_on_its_port_with_a_token_made_for_its_owner(self):
        token = self.path("token")
        p = self.start("--headless", "--demo", "--run", "--web", "0", "--web-token-file", token)
        self.assertTrue(p.wait_err(r"the monitor page's token is in|a new token for the monitor page is in"), p)
        self.assertIn(f"kestrix-ain: a new token for the monitor page is in {token}\n", p.err)
        self.assertEqual(os.stat(token).st_mode & 0o777, 0o600)
        with open(token, encoding="ascii") as f:
            self.assertRegex(f.read(), r"^[0-9a-f]{32}\n$")
        at = p.wait_err(r"kestrix-ain: the monitor page is at http://127\.0\.0\.1:(\d+)/\n")
        self.assertTrue(at, p)
        port = int(at.group(1))
        self.assertTrue(p.wait_line("Update Interval: "), p)
        cases = [
            ("GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"),
            ("GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"),
            ("GET /%2e%2e/assets.list HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"),
            ("GET /assets.list HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"),
            ("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"),
            (ws_handshake(port, "http://evil.example"), "HTTP/1.1 403"),
            (ws_handshake(port, f"http://127.0.0.1:{port}"), "HTTP/1.1 101"),
        ]
        for request, status in cases:
            with self.subTest(request=request.split("\r\n")[0]):
                self.assertTrue(http_exchange(port, request).startswith(status), p)
        p.process.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(), 0, p)

    def test_a_page_that_cannot_be_served_ends_the_start_in_one_line_creating_nothing(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            exposed = self.path("exposed")
            with open(exposed, "w", encoding="ascii") as f:
                f.write("s3cret\n")
            os.chmod(exposed, 0o644)
            cases = [
                (["--web", str(port)], f"kestrix-ain: cannot serve the monitor page on 127.0.0.1:{port}: "
                                       "Address already in use\n"),
                (["--web", "0", "--web-token-file", exposed],
                 f"kestrix-ain: cannot use the token file {exposed}: others may read or change it "
                 "(make it mode 0600: chmod 600)\n"),
                (["--web", "0", "--web-token-file", self.path("no/such")],
                 f"kestrix-ain: cannot use the token file {self.path('no/such')}: cannot make it: "
                 "No such file or directory\n"),
            ]
            for args, line in cases:
                with self.subTest(args=" ".join(args)):
                    p = self.start("--headless", "--demo", "--run", "--record", self.path("take.wav"), *args)
                    self.assertEqual(p.wait_exit(), 1, p)
                    self.assertEqual(p.err, line, p)
                    self.assertEqual(p.output(), "", p)
                    self.assertEqual(sorted(os.listdir(self.dir)), ["exposed"], "files left behind")


class NoDisplay(Headless):
    def test_the_window_without_a_display_says_so_in_one_line_and_exits_1(self):
        # Qt would abort (status 134, a core dump); a display named anywhere leaves it to Qt.
        p = self.start("--demo", "--run", "--duration", "1")
        self.assertEqual(p.wait_exit(), 1, p)
        self.assertEqual(p.err, "kestrix-ain: no display (DISPLAY and WAYLAND_DISPLAY are not set): use --headless "
                                "to run without a window, or QT_QPA_PLATFORM=offscreen\n", p)
        self.assertEqual(p.output(), "", p)
        p = self.start("--demo", "--run", "--duration", "1", "-platform", "offscreen")
        self.assertEqual(p.wait_exit(), 0, p)
        self.assertIn("Acquisition stopped", p.output().splitlines(), p)


if __name__ == "__main__":
    EXE, CONTROL_CLIENT = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
