"""The daily log files: "system.tailLogs", "system.exportLogsZip" and the prune at start-up."""
import datetime
import json
import os
import platform
import struct
import sys
import zipfile

import pytest

from conftest import under_wine


def utc_today():
    return datetime.datetime.now(datetime.timezone.utc).date()


def day_file(user_data, day):
    logs = user_data / "logs"
    logs.mkdir(exist_ok=True)
    return logs / f"sidecar-{day.isoformat()}.jsonl"


def entry(level, second, message="m", **extra):
    e = {"timestamp": f"2030-01-01T10:00:{second:02}Z", "level": level, "target": "quarvel_test", "message": message}
    e.update(extra)
    return json.dumps(e)


def ok(resp):
    assert resp["ok"] is True, resp
    return resp["result"]


def stamps(result):
    return [e["timestamp"][-3:-1] for e in result["entries"]]


# ---- tail


@pytest.fixture
def today_file(user_data):
    """Today's file with one entry per level (seconds 01 to 05) and lines the tail must skip."""
    lines = [
        entry("TRACE", 1),
        entry("DEBUG", 2),
        entry("INFO", 3, fields={"path": "/home/ann/x", "n": 1}),
        "this is no entry",
        entry("NOTICE", 9),
        '{"timestamp":"x","level":"INFO","target":"t"}',
        entry("WARN", 4) + " trailing",
        "",
        "   ",
        entry("WARN", 4),
        entry("ERROR", 5),
    ]
    day_file(user_data, utc_today()).write_bytes(("\r\n".join(lines) + "\n").encode())


def test_tail_filters_pages_and_writes_entries_back(sidecar, today_file):
    # No payload fields: today's file, INFO and up, 500 entries.
    first = ok(sidecar.call("system.tailLogs", {}))
    assert stamps(first) == ["03", "04", "05"]
    assert first["cursor"] == "2030-01-01T10:00:05Z"
    # Entries come back as read (no redaction), keys sorted, "fields" only when present.
    assert first["entries"][0] == {"fields": {"n": 1, "path": "/home/ann/x"}, "level": "INFO", "message": "m",
                                   "target": "quarvel_test", "timestamp": "2030-01-01T10:00:03Z"}
    assert list(first["entries"][1]) == ["level", "message", "target", "timestamp"]

    assert stamps(ok(sidecar.call("system.tailLogs", {"level": "warning"}))) == ["04", "05"]
    assert stamps(ok(sidecar.call("system.tailLogs", {"level": "bogus"}))) == ["03", "04", "05"]
    assert stamps(ok(sidecar.call("system.tailLogs", [None, "trace"]))) == ["01", "02", "03", "04", "05"]

    page = ok(sidecar.call("system.tailLogs", {"level": "trace", "limit": 2}))
    assert stamps(page) == ["01", "02"] and page["cursor"] == "2030-01-01T10:00:02Z"
    page = ok(sidecar.call("system.tailLogs", {"level": "trace", "limit": 2, "since": page["cursor"]}))
    assert stamps(page) == ["03", "04"]
    assert stamps(ok(sidecar.call("system.tailLogs", {"limit": 0}))) == ["03"]
    assert ok(sidecar.call("system.tailLogs", {"since": "2030-01-01T10:00:05Z"})) == {"cursor": None, "entries": []}
    assert sidecar.finish() == 0


def test_tail_of_missing_or_odd_days_reads_nothing(sidecar, user_data, today_file):
    (user_data / "logs" / "sidecar-x.jsonl").write_text(entry("ERROR", 1) + "\n")
    empty = {"cursor": None, "entries": []}
    for day in ["1999-01-01", "x", "../logs/sidecar-x", "2030.01.01", "a\\b"]:
        assert ok(sidecar.call("system.tailLogs", {"day": day})) == empty, day
    assert sidecar.finish() == 0


def test_tail_stops_at_a_line_that_is_not_utf8(sidecar, user_data):
    raw = b"\n".join([entry("INFO", 1).encode(), entry("INFO", 2).encode(), entry("INFO", 3).encode(),
                      entry("INFO", 4, "\u00e9").encode().replace(b"\\u00e9", b"\xe9"), entry("INFO", 5).encode()])
    day_file(user_data, datetime.date(2030, 1, 1)).write_bytes(raw)
    result = ok(sidecar.call("system.tailLogs", {"day": "2030-01-01"}))
    assert stamps(result) == ["01", "02", "03"]
    # The process goes on answering.
    assert ok(sidecar.call("system.ping"))["pongAt"]
    assert sidecar.finish() == 0


@pytest.mark.parametrize("payload, message", [
    (None, "invalid tailLogs payload: invalid type: null, expected struct TailLogsPayload"),
    ({"limit": -1}, "invalid tailLogs payload: invalid value: integer `-1`, expected usize"),
    ([None, None, None, None, None], "invalid tailLogs payload: invalid length 5, expected fewer elements in array"),
])
def test_tail_rejects_undecodable_payloads(sidecar, payload, message):
    resp = sidecar.call("system.tailLogs", payload)
    assert resp["ok"] is False
    assert resp["error"] == {"code": "SYSTEM.PROTOCOL_VIOLATION", "message": message, "retriable": False}


# ---- export


def built_for():
    if under_wine() or sys.platform == "win32":
        return "windows", "x86_64"
    os_name = {"linux": "linux", "darwin": "macos"}[sys.platform]
    arch = {"x86_64": "x86_64", "amd64": "x86_64", "aarch64": "aarch64", "arm64": "aarch64"}[platform.machine().lower()]
    return os_name, arch


def test_export_packs_the_window_redacted_with_metadata(sidecar, user_data):
    today = utc_today()
    days = [today - datetime.timedelta(days=k) for k in (2, 1, 0)]
    day_file(user_data, days[0]).write_bytes(b'{"p":"/Users/ann/a b"}\r\nsecond /root/x\n')
    day_file(user_data, days[2]).write_bytes(
        b"C:\\Users\\ann\\f.txt and C:\\\\Users\\\\ann\n" + json.dumps({"path": "C:\\users\\bob\\y.txt"}).encode()
        + b"\nno break at end")
    day_file(user_data, today - datetime.timedelta(days=3)).write_text("outside the window\n")

    result = ok(sidecar.call("system.exportLogsZip", {"days": 3}))
    archive = user_data / f"logs-export-{today.isoformat()}.zip"
    assert result == {"outputPath": str(archive)} or under_wine()
    with zipfile.ZipFile(archive) as z:
        assert z.testzip() is None
        infos = z.infolist()
        assert [i.filename for i in infos] == [f"sidecar-{days[0]}.jsonl", f"sidecar-{days[2]}.jsonl", "metadata.json"]
        for i in infos:
            assert i.compress_type == zipfile.ZIP_DEFLATED
            assert i.date_time == (1980, 1, 1, 0, 0, 0)
            assert i.external_attr == 0 and i.extra == b"" and i.comment == b""
            assert i.flag_bits & 0x1 == 0  # not encrypted
            assert i.create_system == 0 and i.extract_version == 20  # no large-file form
        raw = archive.read_bytes()
        for i in infos:  # the local headers carry no extra field either
            name_len, extra_len = struct.unpack_from("<HH", raw, i.header_offset + 26)
            assert raw[i.header_offset:i.header_offset + 4] == b"PK\x03\x04" and extra_len == 0
        assert z.read(infos[0]) == b'{"p":"<USER_PATH> b"}\nsecond <USER_PATH>'
        # Windows user paths as JSON text writes them (doubled backslashes) are user paths too.
        assert z.read(infos[1]) == b'<USER_PATH> and <USER_PATH>\n{"path": "<USER_PATH>"}\nno break at end'
        os_name, arch = built_for()
        assert z.read("metadata.json").decode() == (
            f'{{"arch":"{arch}","daysIncluded":["{days[0]}","{days[1]}","{days[2]}"],"daysRequested":3,'
            f'"exportedAt":"{today}","os":"{os_name}","sidecarVersion":"0.1.0"}}')
    assert sidecar.finish() == 0


def test_export_limits_the_window_and_replaces_the_days_archive(sidecar, user_data):
    today = utc_today()
    day_file(user_data, today).write_bytes(b"caf\xe9 is not utf-8\n")  # skipped without a note
    archive = user_data / f"logs-export-{today.isoformat()}.zip"

    ok(sidecar.call("system.exportLogsZip", {"days": 1000}))
    with zipfile.ZipFile(archive) as z:
        assert z.namelist() == ["metadata.json"]
        meta = json.loads(z.read("metadata.json"))
    assert meta["daysRequested"] == 30 and len(meta["daysIncluded"]) == 30
    assert meta["daysIncluded"][-1] == today.isoformat()

    ok(sidecar.call("system.exportLogsZip", [0]))
    with zipfile.ZipFile(archive) as z:
        meta = json.loads(z.read("metadata.json"))
    assert meta["daysIncluded"] == [] and meta["daysRequested"] == 0
    # One archive, and no temporary file left beside it.
    assert sorted(p.name for p in user_data.iterdir()) == ["logs", archive.name]

    resp = sidecar.call("system.exportLogsZip", {"days": 2.0})
    assert resp["error"] == {"code": "SYSTEM.PROTOCOL_VIOLATION", "retriable": False,
                             "message": "invalid exportLogsZip payload: invalid type: floating point `2.0`, expected u32"}
    assert sidecar.finish() == 0


def test_failed_export_leaves_no_partial_archive(sidecar, user_data):
    today = utc_today()
    # Something that is no file holds the archive's name: the rename fails.
    blocker = user_data / f"logs-export-{today.isoformat()}.zip"
    blocker.mkdir()
    (blocker / "keep").write_text("x")
    resp = sidecar.call("system.exportLogsZip", {"days": 1})
    assert resp["ok"] is False
    assert resp["error"]["code"] == "SYSTEM.INTERNAL" and resp["error"]["message"].endswith(")")
    assert sorted(p.name for p in user_data.iterdir()) == ["logs", blocker.name]
    assert (blocker / "keep").read_text() == "x"
    assert sidecar.finish() == 0


# ---- prune at start-up


def test_start_up_prunes_daily_files_older_than_30_days(sidecar_factory, user_data):
    today = utc_today()
    logs = user_data / "logs"
    logs.mkdir()

    def name(days_back):
        return f"sidecar-{(today - datetime.timedelta(days=days_back)).isoformat()}.jsonl"

    kept = [name(0), name(30), name(-1), "notes.txt", f"{name(40)}.bak", "sidecar-2001-01-01.log"]
    gone = [name(31), name(400), "sidecar-.jsonl", "sidecar-abc.jsonl"]
    for n in kept + gone:
        (logs / n).write_text("x\n")

    s = sidecar_factory()
    assert ok(s.call("system.ping"))["pongAt"]  # start-up is over
    if utc_today() != today:
        pytest.skip("the UTC date changed during the test")
    present = {p.name for p in logs.iterdir()}
    assert set(kept) <= present
    assert not set(gone) & present
    assert s.finish() == 0


def test_start_up_removes_temporary_archives_of_interrupted_exports(sidecar_factory, user_data):
    # What an export killed while writing leaves: its own temporary archive and libzip's.
    stale = [".logs-export-2030-01-01-0123456789abcdef.tmp", ".logs-export-2030-01-01-0123456789abcdef.tmp.Ab12Cd"]
    kept = ["logs-export-2030-01-01.zip", ".logs-export-notes", "other.tmp"]
    for n in stale + kept:
        (user_data / n).write_bytes(b"PK")
    s = sidecar_factory()
    assert ok(s.call("system.ping"))["pongAt"]
    present = {p.name for p in user_data.iterdir()}
    assert set(kept) <= present and not set(stale) & present
    assert s.finish() == 0


# ---- day files that are not what they seem


def peak_memory_kib(proc):
    with open(f"/proc/{proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


@pytest.mark.skipif(under_wine(), reason="FIFOs are a Linux-only fixture")
def test_a_fifo_day_file_is_unreadable_and_never_blocks(sidecar, user_data):
    today = utc_today()
    yesterday = today - datetime.timedelta(days=1)
    os.mkfifo(day_file(user_data, today))  # nobody ever writes to it: opening it plainly would block
    day_file(user_data, yesterday).write_text(entry("INFO", 1) + "\n")

    assert ok(sidecar.call("system.tailLogs", {})) == {"cursor": None, "entries": []}
    ok(sidecar.call("system.exportLogsZip", {"days": 2}))
    with zipfile.ZipFile(user_data / f"logs-export-{today.isoformat()}.zip") as z:
        assert z.namelist() == [f"sidecar-{yesterday}.jsonl", "metadata.json"]
    assert ok(sidecar.call("system.ping"))["pongAt"]
    assert sidecar.finish() == 0


def test_a_day_file_without_line_breaks_is_read_in_bounded_memory(sidecar_factory, user_data):
    # One entry, then 400 MiB of NULs with no line break (a sparse file): a line far past any bound.
    today = utc_today()
    yesterday = today - datetime.timedelta(days=1)
    with open(day_file(user_data, today), "wb") as f:
        f.write((entry("WARN", 1) + "\n").encode())
        f.truncate(400 << 20)
    day_file(user_data, yesterday).write_text(entry("INFO", 2, fields={"p": "/home/ann/x"}) + "\n")

    # In a sanitizer build, freed memory held back for checking would count as in use.
    asan = os.environ.get("ASAN_OPTIONS", "")
    sidecar = sidecar_factory(env={"ASAN_OPTIONS": f"{asan}:quarantine_size_mb=0" if asan else "quarantine_size_mb=0"})
    # Each reads 64 MiB before it gives up on the line: allow for a loaded machine.
    result = ok(sidecar.response(sidecar.request("system.tailLogs", {}), timeout=120))
    assert stamps(result) == ["01"]  # the entries before the line are kept, the tail stops there
    ok(sidecar.response(sidecar.request("system.exportLogsZip", {"days": 2}), timeout=120))
    with zipfile.ZipFile(user_data / f"logs-export-{today.isoformat()}.zip") as z:
        assert z.namelist() == [f"sidecar-{yesterday}.jsonl", "metadata.json"]  # the day is left out
        assert b"<USER_PATH>" in z.read(f"sidecar-{yesterday}.jsonl")
    if not under_wine():
        # Reading the file whole takes it all; a line at a time stays near the 64 MiB line bound.
        peak = peak_memory_kib(sidecar.proc)
        assert peak < 200 << 10, f"peak {peak} KiB"
    assert sidecar.finish() == 0
