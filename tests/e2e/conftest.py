"""Black-box harness: starts the real executable and talks to it over stdin/stdout.

The command comes from QUARVEL_SIDECAR_CMD (a shell-quoted command, e.g. "wine /x/quarvel-sidecar.exe")
or QUARVEL_SIDECAR (a path). Every process gets a fresh QUARVEL_USER_DATA folder.
"""
import json
import os
import pathlib
import queue
import shlex
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

TIMEOUT = float(os.environ.get("QUARVEL_E2E_TIMEOUT", "10"))


def sidecar_command():
    cmd = os.environ.get("QUARVEL_SIDECAR_CMD")
    if cmd:
        return shlex.split(cmd)
    path = os.environ.get("QUARVEL_SIDECAR")
    if not path:
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        path = os.path.join(root, "build", "debug", "quarvel-sidecar")
    return [path]


def under_wine():
    return "wine" in " ".join(sidecar_command()).lower()


def _pump(stream, sink):
    for raw in iter(stream.readline, b""):
        sink.put(raw)
    sink.put(None)


class Sidecar:
    def __init__(self, user_data, env=None, args=()):
        full_env = dict(os.environ)
        full_env.pop("QUARVEL_LOG", None)
        full_env["QUARVEL_USER_DATA"] = str(user_data)
        full_env.update(env or {})
        self.user_data = user_data
        self.proc = subprocess.Popen(
            sidecar_command() + list(args),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=full_env,
        )
        self._out = queue.Queue()
        self._err = queue.Queue()
        self.seen = []  # every stdout message read so far, in order
        self.lines = []  # the same messages as the bytes of their lines, line feed removed
        self.stderr_lines = []
        threading.Thread(target=_pump, args=(self.proc.stdout, self._out), daemon=True).start()
        threading.Thread(target=_pump, args=(self.proc.stderr, self._err), daemon=True).start()

    # -- writing
    def send_raw(self, data: bytes):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, obj):
        self.send_raw(json.dumps(obj).encode() + b"\n")

    def request(self, method, payload=None, id=None, api_version="0.1.0"):
        id = id if id is not None else f"r{len(self.seen)}-{time.monotonic_ns()}"
        self.send({"type": "request", "id": id, "method": method, "payload": payload, "apiVersion": api_version})
        return id

    def close_stdin(self):
        self.proc.stdin.close()

    # -- reading
    def next_message(self, timeout=TIMEOUT):
        raw = self._out.get(timeout=timeout)
        if raw is None:
            raise EOFError(f"stdout closed ({self.ending()})")
        assert raw.endswith(b"\n"), raw
        msg = json.loads(raw)
        self.seen.append(msg)
        self.lines.append(raw[:-1])
        return msg

    def wait_for(self, predicate, timeout=TIMEOUT):
        for msg in self.seen:
            if predicate(msg) and not msg.get("_taken"):
                msg["_taken"] = True
                return msg
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no matching message")
            msg = self.next_message(left)
            if predicate(msg):
                msg["_taken"] = True
                return msg

    def response(self, id, timeout=TIMEOUT):
        return self.wait_for(lambda m: m.get("type") == "response" and m.get("id") == id, timeout)

    def call(self, method, payload=None, **kw):
        return self.response(self.request(method, payload, **kw))

    def job_events(self, job_id, until=("completed", "failed"), timeout=TIMEOUT):
        events = []
        while True:
            ev = self.wait_for(lambda m: m.get("type") == "event" and m.get("jobId") == job_id, timeout)
            events.append(ev)
            if ev["event"] in until:
                return events

    def job_lines(self, job_id):
        """The bytes of every line read so far that carries the job's id."""
        return [line for line, m in zip(self.lines, self.seen) if m.get("jobId") == job_id]

    def log_events(self):
        return [m["payload"] for m in self.seen if m.get("type") == "event" and m.get("event") == "log" and "jobId" not in m]

    def drain(self, timeout=TIMEOUT):
        """Reads stdout to its end; returns the exit code."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.next_message(max(0.01, deadline - time.monotonic()))
            except EOFError:
                break
        code = self.proc.wait(timeout=max(0.1, deadline - time.monotonic()))
        self.read_stderr()
        return code

    def ending(self):
        """How the process stands, with what it has written to stderr so far: for failure messages."""
        try:
            code = self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            code = "still running"
        seen = list(self.stderr_lines)
        while True:
            try:
                raw = self._err.get_nowait()
            except queue.Empty:
                break
            if raw is None:
                self._err.put(None)  # the end of the stream stays for read_stderr
                break
            seen.append(raw.decode("utf-8", "replace").rstrip("\n"))
        self.stderr_lines = seen
        return f"exit code {code}; stderr: " + " | ".join(seen[-5:])

    def read_stderr(self, timeout=TIMEOUT):
        while True:
            raw = self._err.get(timeout=timeout)
            if raw is None:
                break
            self.stderr_lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
        return self.stderr_lines

    def finish(self, timeout=TIMEOUT):
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.close_stdin()
            except BrokenPipeError:
                pass
        return self.drain(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def tmp_path():
    """A fresh folder for one test, removed with everything in it when the test ends (pytest's own
    keeps the folders of its last runs in the temporary folder)."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="quarvel-e2e-"))
    yield folder
    shutil.rmtree(folder)


@pytest.fixture
def user_data(tmp_path):
    d = tmp_path / "userdata"
    d.mkdir()
    return d


@pytest.fixture
def sidecar_factory(user_data):
    started = []

    def start(env=None, args=(), data_dir=None):
        s = Sidecar(data_dir if data_dir is not None else user_data, env=env, args=args)
        started.append(s)
        return s

    yield start
    for s in started:
        s.kill()


@pytest.fixture
def sidecar(sidecar_factory):
    return sidecar_factory()
