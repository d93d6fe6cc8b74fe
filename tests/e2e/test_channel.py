"""The message channel: line handling, answers to bad lines, logging, and how the process ends."""
import json
import os
import subprocess
import time

import pytest

from conftest import sidecar_command, under_wine

PING = {"type": "request", "id": "p", "method": "system.ping", "payload": None, "apiVersion": "0.1.0"}


def line(obj):
    return json.dumps(obj).encode() + b"\n"


def log_messages(s):
    return [p["message"] for p in s.log_events()]


def stderr_records(s):
    return [json.loads(l) for l in s.stderr_lines if l.startswith("{")]


def test_empty_input_starts_and_stops_cleanly(sidecar, user_data):
    assert sidecar.finish() == 0
    assert (user_data / "logs").is_dir()
    assert log_messages(sidecar) == ["quarvel-sidecar starting", "initializing AppState", "quarvel-sidecar stopped"]
    start = sidecar.log_events()[0]
    assert list(start) == ["fields", "level", "message", "target", "timestamp"]
    assert start["fields"] == {"version": "0.1.0"} and start["level"] == "INFO" and start["target"] == "quarvel_sidecar"
    # The same records on standard error, members exactly in this order.
    records = stderr_records(sidecar)
    assert [r["fields"]["message"] for r in records] == log_messages(sidecar)
    for r in records:
        assert list(r) == ["timestamp", "level", "fields", "target"]
        assert list(r["fields"])[0] == "message"
        assert len(r["timestamp"]) == 27 and r["timestamp"][19] == "." and r["timestamp"].endswith("Z")


@pytest.mark.parametrize(
    "raw, message",
    [
        (b"?", "parse error: expected value at line 1 column 1"),
        (b"null", "parse error: invalid type: null, expected internally tagged enum IpcMessage at line 1 column 4"),
        (b'{"type":"Request","id":"1"}',
         "parse error: unknown variant `Request`, expected one of `request`, `response`, `event` at line 1 column 17"),
        (b'{"type":"request","id":7,"method":"m","payload":null,"apiVersion":"0"}',
         "parse error: invalid type: integer `7`, expected a string"),
        (b'["request","7"]', "parse error: invalid length 1, expected struct Request with 4 elements"),
        (b'{"type":"request","id":"1","method":"m","payload":null,"apiVersion":"0"} x', "parse error: trailing characters at line 1 column 74"),
        # The record is built before the rest of the line is looked at.
        (b'{"type":"request"} x', "parse error: missing field `id`"),
    ],
)
def test_bad_lines_are_answered_with_empty_id(sidecar, raw, message):
    sidecar.send_raw(raw + b"\n")
    resp = sidecar.wait_for(lambda m: m["type"] == "response")
    del resp["_taken"]
    assert resp == {"type": "response", "id": "", "ok": False,
                    "error": {"code": "SYSTEM.PROTOCOL_VIOLATION", "message": message, "retriable": False}}
    assert sidecar.finish() == 0
    warn = [p for p in sidecar.log_events() if p["message"] == "failed to parse IPC message"]
    assert warn[0]["level"] == "WARN" and warn[0]["fields"]["error"] == message[len("parse error: "):]


def test_non_request_messages_are_refused(sidecar):
    sidecar.send({"type": "event", "event": "progress", "payload": {}, "jobId": "x"})
    sidecar.send({"type": "response", "id": "9", "ok": True, "result": 1})
    for _ in range(2):
        resp = sidecar.wait_for(lambda m: m.get("type") == "response")
        assert resp["id"] == "" and resp["error"]["message"] == "expected request"
    assert sidecar.finish() == 0
    assert log_messages(sidecar).count("received non-request message from Main") == 2


def test_line_forms_blank_lines_and_order(sidecar):
    # Array form, CRLF ending, blank and white-space-only lines, then several requests at once.
    sidecar.send_raw(b'["request","a","system.ping",{},"0.1.0"]\r\n')
    sidecar.send_raw(b"\n   \t \r\n")
    sidecar.send_raw(b"".join(line(dict(PING, id=i)) for i in ("b", "c", "d")))
    assert sidecar.finish() == 0
    responses = [m for m in sidecar.seen if m["type"] == "response"]
    assert [r["id"] for r in responses] == ["a", "b", "c", "d"]
    for r in responses:
        assert list(r) == ["type", "id", "ok", "result"]
        assert r["ok"] is True and len(r["result"]["pongAt"]) == 20


def test_unknown_method_answer_and_warning(sidecar):
    rid = sidecar.request("System.Ping")
    resp = sidecar.response(rid)
    assert resp["error"] == {"code": "SYSTEM.UNSUPPORTED", "message": "unknown method: System.Ping", "retriable": False}
    warn = [p for p in sidecar.log_events() if p["message"] == "unknown method"]
    assert warn and warn[0]["fields"] == {"method": "System.Ping"} and warn[0]["level"] == "WARN"
    assert sidecar.finish() == 0


def test_shutdown_stops_reading(sidecar):
    shutdown = dict(PING, id="s", method="system.shutdown")
    sidecar.send_raw(line(shutdown) + line(dict(PING, id="after")))
    assert sidecar.drain() == 0
    responses = [m for m in sidecar.seen if m["type"] == "response"]
    assert len(responses) == 1 and responses[0]["id"] == "s" and responses[0]["result"] == {}
    assert log_messages(sidecar)[-2:] == ["shutdown requested, exiting", "quarvel-sidecar stopped"]


def test_non_utf8_line_ends_with_exit_1(sidecar):
    sidecar.send_raw(line(PING))
    sidecar.send_raw(b'{"type":"request","id":"\xff"}\n')
    assert sidecar.drain() == 1
    messages = log_messages(sidecar)
    assert "sidecar terminated with error" in messages
    assert "quarvel-sidecar stopped" not in messages
    err = [r for r in stderr_records(sidecar) if r["fields"]["message"] == "sidecar terminated with error"][0]
    assert err["level"] == "ERROR" and err["fields"]["error"].startswith("Io(")


def test_answers_already_queued_are_written_before_exit_1(sidecar):
    # The bad line arrives while most answers still wait in the queue or the pipe.
    count = 20000
    sidecar.send_raw(b"".join(line(dict(PING, id=str(i))) for i in range(count)) + b"\xff\n")
    assert sidecar.drain(timeout=120) == 1
    ids = [m["id"] for m in sidecar.seen if m["type"] == "response"]
    assert ids == [str(i) for i in range(count)]
    last = max(i for i, m in enumerate(sidecar.seen) if m["type"] == "response")
    assert [m["payload"]["message"] for m in sidecar.seen[last:] if m.get("event") == "log"] == [
        "sidecar terminated with error"]


def test_answers_are_written_before_exit_1_when_the_host_reads_late(user_data):
    # The host reads nothing for a moment, then slowly: the pipe fills, the rest of the answers wait in the
    # queue when the bad line comes, and the error's own log line waits for the pipe as well.
    count = 900
    proc = subprocess.Popen(sidecar_command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=dict(os.environ, QUARVEL_USER_DATA=str(user_data)))
    proc.stdin.write(b"".join(line(dict(PING, id=str(i))) for i in range(count)) + b"\xff\n")
    proc.stdin.close()
    time.sleep(0.5)
    out = b""
    while chunk := os.read(proc.stdout.fileno(), 4096):  # then slowly
        out += chunk
        time.sleep(0.005)
    assert proc.wait(timeout=60) == 1
    messages = [json.loads(l) for l in out.splitlines()]
    assert [m["id"] for m in messages if m["type"] == "response"] == [str(i) for i in range(count)]
    assert messages[-1]["payload"]["message"] == "sidecar terminated with error"


def test_exit_1_does_not_wait_for_a_host_that_never_reads(user_data, tmp_path):
    # The host fills the output pipe and never reads it: the writer stays blocked in its write, and the
    # record of the failure must not wait behind it. It reaches standard error, and the process ends.
    count = 900
    err_path = tmp_path / "stderr"
    with open(err_path, "wb") as err:
        proc = subprocess.Popen(sidecar_command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                env=dict(os.environ, QUARVEL_USER_DATA=str(user_data)))
        try:
            proc.stdin.write(b"".join(line(dict(PING, id=str(i))) for i in range(count)) + b'{"bad":"\xff\xfe"}\n')
            proc.stdin.close()
            code = proc.wait(timeout=15)
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
    assert code == 1
    records = [json.loads(l) for l in err_path.read_bytes().decode().splitlines() if l.startswith("{")]
    err = [r for r in records if r["fields"]["message"] == "sidecar terminated with error"]
    assert err and err[0]["level"] == "ERROR" and "valid UTF-8" in err[0]["fields"]["error"]


@pytest.mark.skipif(under_wine(), reason="a folder as standard input is a Linux-only fixture")
def test_read_error_on_standard_input_ends_with_exit_1(user_data, tmp_path):
    # Reading a folder fails with EISDIR: a read error, not an end of input.
    fd = os.open(tmp_path, os.O_RDONLY)
    try:
        proc = subprocess.run(sidecar_command(), stdin=fd, capture_output=True, timeout=60,
                              env=dict(os.environ, QUARVEL_USER_DATA=str(user_data)))
    finally:
        os.close(fd)
    assert proc.returncode == 1
    records = [json.loads(l) for l in proc.stderr.decode().splitlines() if l.startswith("{")]
    err = [r for r in records if r["fields"]["message"] == "sidecar terminated with error"]
    assert err and err[0]["fields"]["error"].startswith("Io(Os { code: 21, kind: Other, message: ")


@pytest.mark.parametrize(
    "filter_value, debug_seen",
    [(None, False), ("not a = filter = at all", False), ("debug", True), ("quarvel_sidecar=debug", True),
     ("quarvel_net=debug,info", False)],
)
def test_level_filter(sidecar_factory, filter_value, debug_seen):
    env = {} if filter_value is None else {"QUARVEL_LOG": filter_value}
    s = sidecar_factory(env=env)
    s.request("system.ping", id="x")
    assert s.finish() == 0
    dispatch = [p for p in s.log_events() if p["message"] == "dispatching request"]
    on_stderr = [r for r in stderr_records(s) if r["fields"]["message"] == "dispatching request"]
    assert bool(dispatch) == debug_seen and bool(on_stderr) == debug_seen
    if debug_seen:
        assert dispatch[0]["fields"] == {"id": "x", "method": "system.ping"}
        assert list(on_stderr[0]["fields"]) == ["message", "method", "id"]
    assert "quarvel-sidecar starting" in log_messages(s)


@pytest.mark.parametrize(
    "args, elevated",
    [(["--elevated"], True), (["x", "--elevated", "--pipe"], True), (["--Elevated"], False), (["--elevatedx"], False)],
)
def test_elevated_mode_selection(sidecar_factory, args, elevated):
    s = sidecar_factory(args=args)
    code = s.finish()
    if elevated:
        assert code == 1
        err = [p for p in s.log_events() if p["message"] == "elevated prepare helper failed"][0]
        assert err["fields"]["error"] == "internal error: --elevated requires --pipe <name>"
        assert "quarvel-sidecar starting" not in log_messages(s)
    else:
        assert code == 0 and "quarvel-sidecar stopped" in log_messages(s)


def test_empty_user_data_means_current_directory(tmp_path):
    env = dict(os.environ, QUARVEL_USER_DATA="")
    env.pop("QUARVEL_LOG", None)
    subprocess.run(sidecar_command(), input=b"", cwd=tmp_path, env=env, capture_output=True, timeout=30, check=True)
    assert (tmp_path / "logs").is_dir()


def test_user_data_folder_is_created_with_parents(sidecar_factory, tmp_path):
    target = tmp_path / "a" / "b"
    s = sidecar_factory(data_dir=target)
    assert s.finish() == 0
    assert (target / "logs").is_dir()


@pytest.mark.skipif(under_wine(), reason="Wine does not report a pipe whose reader has gone as a write error")
def test_closed_stdout_stops_the_loop(user_data):
    read_end, write_end = os.pipe()
    env = dict(os.environ, QUARVEL_USER_DATA=str(user_data))
    env.pop("QUARVEL_LOG", None)
    proc = subprocess.Popen(sidecar_command(), stdin=subprocess.PIPE, stdout=write_end, stderr=subprocess.PIPE, env=env)
    os.close(write_end)
    os.close(read_end)  # the host stops reading before anything is answered
    proc.stdin.write(line(PING))
    proc.stdin.flush()
    time.sleep(0.5)  # the writer meets the closed pipe with this answer; the next send fails
    _, err = proc.communicate(line(dict(PING, id="2")), timeout=30)
    assert proc.returncode == 0
    messages = [json.loads(l)["fields"]["message"] for l in err.decode().splitlines()]
    assert "output channel closed, stopping" in messages
    assert messages[-1] == "quarvel-sidecar stopped"
