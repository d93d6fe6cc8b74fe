""""disk.prepareSd" on simulated machines: the job talks to a real second process (the helper,
started from the same executable) over a private socket, and the card image it writes is judged
by fsck.fat and sfdisk."""
import glob
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import threading
import time

import pytest

import fat_images
from conftest import sidecar_command
from sim_machine import identity_hash, make_machine, needs_sim

CARD = "\\\\.\\PhysicalDrive1"
MIB = 1024 * 1024
DISK_BYTES = 128 * MIB
MODEL, SERIAL = "Card Reader", "000000001206"
HASH = identity_hash(None, MODEL, SERIAL, DISK_BYTES)
PARTITIONS = [
    {"sizeBytes": 32 * MIB, "fs": "fat16", "clusterBytes": 2048, "label": "BOOT"},
    {"sizeBytes": "remaining", "fs": "fat32", "clusterBytes": 1024, "label": "Data"},
]
PLAN = {"mbr": True, "zeroFirstSectors": True, "partitions": PARTITIONS}
# A failing preparation must end well within this, whatever the helper did.
BOUND = 30


def card_machine(tmp_path, system=False, faults=None):
    """One 128 MiB card whose image holds old bytes (so a write anywhere shows) and an old
    partition with a drive letter, which the helper must lock and dismount."""
    machine = make_machine(tmp_path, {"disks": []})
    with open(machine.folder / "card.img", "wb") as f:
        f.write(bytes(range(256)) * (4 * MIB // 256))
        f.truncate(DISK_BYTES)
    machine.write({
        "disks": [{"number": 1, "model": MODEL, "serial": SERIAL, "size": DISK_BYTES, "bus": "SD",
                   "boot": False, "system": system, "image": "card.img",
                   "partitions": [{"number": 1, "offset": MIB, "size": 64 * MIB, "letter": "E",
                                   "volume": {"fs": "FAT32", "label": "OLD"}}]}],
        "faults": faults or {},
    })
    return machine


def set_faults(machine, faults):
    description = machine.read()
    description["faults"] = faults
    machine.write(description)


def image_digest(machine):
    with open(machine.folder / "card.img", "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def elevations(machine):
    try:
        with open(machine.folder / "elevations") as f:
            return int(f.read())
    except FileNotFoundError:
        return 0


def start_prepare(s, payload):
    resp = s.call("disk.prepareSd", payload)
    assert resp["ok"] is True, resp
    return resp["result"]["jobId"]


def outcome(events):
    last = events[-1]
    if last["event"] == "completed":
        return "completed", None
    return "failed", (last["payload"]["error"]["code"], last["payload"]["error"]["message"])


def helper_events(s):
    """The helper's lines as the client logged them, in order."""
    return [p["fields"]["event"] for p in s.log_events() if p["message"] == "elevated prepare event"]


# What a helper does to devices in one whole preparation of the card, in order, as (operation, path).
WHOLE_PREPARATION = [
    ("open", "\\\\.\\E:"), ("lock", "\\\\.\\E:"), ("dismount", "\\\\.\\E:"),
    ("open", CARD), ("write", CARD), ("flush", CARD), ("read", CARD), ("flush", CARD), ("rescan", CARD),
    ("close", "\\\\.\\E:"), ("close", CARD),
]


def helper_device_operations(machine):
    """What the process that locked a volume did to devices, in order, as (operation, path)."""
    with open(machine.folder / "devices.log") as f:
        records = [line.rstrip("\n").split(" ", 2) for line in f]
    lockers = {pid for pid, operation, _ in records if operation == "lock"}
    assert len(lockers) == 1, records
    return [(operation, path) for pid, operation, path in records if pid in lockers]


def run(args):
    search = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])
    tool = shutil.which(args[0], path=search)
    if tool is None:
        pytest.fail(f"{args[0]} missing (install dosfstools and fdisk)")
    return subprocess.run([tool] + args[1:], capture_output=True, text=True, timeout=120)


def assert_card_as_planned(machine, tmp_path):
    """The same plan laid out by the layout code alone is what sfdisk and fsck.fat find on the card."""
    planned = fat_images.format_image(tmp_path / "planned.img", DISK_BYTES, PARTITIONS)["partitions"]
    dump = run(["sfdisk", "--dump", str(machine.folder / "card.img")])
    assert dump.returncode == 0, dump.stderr
    found = [(int(m[0]), int(m[1]), int(m[2], 16)) for m in
             re.findall(r"start=\s*(\d+), size=\s*(\d+), type=([0-9a-f]+)", dump.stdout)]
    assert found == [(p["startLba"], p["sectors"], p["mbrType"]) for p in planned]
    for i, p in enumerate(planned):
        part = tmp_path / f"p{i}.img"
        with open(machine.folder / "card.img", "rb") as src, open(part, "wb") as out:
            src.seek(p["startLba"] * 512)
            out.write(src.read(p["sectors"] * 512))
        check = run(["fsck.fat", "-n", str(part)])
        assert check.returncode == 0, check.stdout + check.stderr


@needs_sim
def test_a_second_process_prepares_the_card_as_planned_while_progress_ticks(tmp_path, sidecar_factory):
    # The disk re-reads its table for 3 s: one 2.5 s tick of two falls inside the helper's work.
    machine = card_machine(tmp_path, faults={"helperDelayMs": 3000})
    s = sidecar_factory(env=machine.env)
    job = start_prepare(s, {"diskId": CARD, "plan": PLAN, "expectedIdentityHash": HASH})
    events = s.job_events(job, timeout=60)
    assert outcome(events) == ("completed", None), events
    shown = [(e["event"], e["payload"]) for e in events if e["event"] != "log"]
    ticks = [[("phaseChanged", {"cancellable": False, "phase": "formatting"}), ("progress", {"ratio": i / 3})]
             for i in (1, 2)]
    # The second tick comes only where the helper's work outlasts 5 s (a slow or loaded machine).
    assert shown in [[("phaseChanged", {"cancellable": False, "phase": "partitioning"}), ("progress", {"ratio": 0.0})]
                     + ticks[0] + rest + [("completed", {})] for rest in ([], ticks[1])], shown
    logs = [e["payload"] for e in events if e["event"] == "log"]
    assert logs == [{"level": "INFO", "message": f"Starting prepare: {CARD}"},
                    {"level": "INFO", "message": "Prepare completed"}]
    assert helper_events(s) == ['Phase { phase: "locking" }', 'Phase { phase: "formatting" }',
                                'Phase { phase: "verifying" }', "Done"]
    assert elevations(machine) == 1
    # The old volume stays locked and dismounted until the disk has been rescanned, and what is
    # verified and reported done has been flushed to the card first.
    assert helper_device_operations(machine) == WHOLE_PREPARATION

    assert_card_as_planned(machine, tmp_path)


@needs_sim
@pytest.mark.parametrize("system, payload, expected", [
    (False, {"expectedIdentityHash": "0" * 64},
     ("failed", ("DISK.IDENTITY_CHANGED", f"disk identity changed for {CARD}: expected {'0' * 64}, got {HASH}"))),
    (False, {"expectedIdentityHash": HASH.upper()},
     ("failed", ("DISK.IDENTITY_CHANGED", f"disk identity changed for {CARD}: expected {HASH.upper()}, got {HASH}"))),
    (True, {"expectedIdentityHash": HASH},
     ("failed", ("DISK.SYSTEM_DISK_BLOCKED", f"disk is a system disk and cannot be written: {CARD}"))),
    (True, {"expectedIdentityHash": HASH, "dryRun": True},
     ("failed", ("DISK.SYSTEM_DISK_BLOCKED", f"disk is a system disk and cannot be written: {CARD}"))),
    (False, {"expectedIdentityHash": HASH, "dryRun": True}, ("completed", None)),
    # A dry run lays the plan out against the disk's size and fails as the real run would.
    (False, {"expectedIdentityHash": HASH, "dryRun": True,
             "plan": {**PLAN, "partitions": [{**PARTITIONS[0], "sizeBytes": 200 * MIB}]}},
     ("failed", ("DISK.PREPARE_FAILED", f"prepare operation failed on {CARD}: "
                                        "I/O error: layout: partitions exceed disk capacity"))),
    (False, {"expectedIdentityHash": HASH, "dryRun": True,
             "plan": {**PLAN, "partitions": [{**PARTITIONS[0], "clusterBytes": 65536}]}},
     ("failed", ("DISK.PREPARE_FAILED", f"prepare operation failed on {CARD}: "
                                        "partition of 65536 sectors is too small for Fat16 with 65536 byte clusters"))),
    (False, {"diskId": "\\\\.\\physicaldrive1", "expectedIdentityHash": HASH},
     ("failed", ("DISK.NOT_FOUND", "disk not found: \\\\.\\physicaldrive1"))),
])
def test_refused_and_dry_runs_leave_the_card_untouched_and_start_no_helper(tmp_path, sidecar_factory, system,
                                                                            payload, expected):
    machine = card_machine(tmp_path, system=system)
    before = image_digest(machine)
    s = sidecar_factory(env=machine.env)
    job = start_prepare(s, {"diskId": CARD, "plan": PLAN, **payload})
    events = s.job_events(job, timeout=BOUND)
    assert outcome(events) == expected
    lines = s.job_lines(job)
    assert lines[:2] == [
        b'{"type":"event","jobId":"%s","event":"phaseChanged","payload":{"cancellable":false,"phase":"partitioning"}}'
        % job.encode(),
        b'{"type":"event","jobId":"%s","event":"progress","payload":{"ratio":0.0}}' % job.encode()]
    if expected[0] == "failed":
        code, message = expected[1]
        assert events[-2]["payload"] == {"level": "ERROR", "message": f"{code}: {message}"}
        assert lines[-1] == json.dumps({"type": "event", "jobId": job, "event": "failed", "payload": {"error": {
            "code": code, "message": message}}}, separators=(",", ":"), ensure_ascii=False).encode()
    else:
        assert lines[-1] == b'{"type":"event","jobId":"%s","event":"completed","payload":{}}' % job.encode()
    if payload.get("dryRun"):
        assert events[2]["payload"]["message"] == f"Starting prepare (dry-run): {CARD}"
    assert image_digest(machine) == before
    assert elevations(machine) == 0


@needs_sim
@pytest.mark.parametrize("fault, code, message", [
    ("declined", "DISK.PERMISSION_DENIED", re.escape(f"permission denied for disk {CARD}")),
    ("neverConnects", "SYSTEM.INTERNAL",
     re.escape("internal error: ConnectNamedPipe: the helper ended before it connected")),
    ("garbageLine", "SYSTEM.INTERNAL",
     re.escape('internal error: parse event "this is not an event line": ') + ".+ at line 1 column \\d+"),
    ("crashMidJob", "SYSTEM.INTERNAL", "internal error: read event: .+"),
])
def test_helper_failures_end_the_job_in_bounded_time_and_the_next_run_succeeds(tmp_path, sidecar_factory, fault,
                                                                               code, message):
    machine = card_machine(tmp_path, faults={"helper": fault})
    s = sidecar_factory(env=machine.env)
    started = time.monotonic()
    job = start_prepare(s, {"diskId": CARD, "plan": PLAN, "expectedIdentityHash": HASH})
    state, error = outcome(s.job_events(job, timeout=BOUND))
    assert time.monotonic() - started < BOUND
    assert state == "failed" and error[0] == code, error
    assert re.fullmatch(message, error[1]), error[1]

    set_faults(machine, {})
    job = start_prepare(s, {"diskId": CARD, "plan": PLAN, "expectedIdentityHash": HASH})
    assert outcome(s.job_events(job, timeout=60)) == ("completed", None)


@needs_sim
def test_two_preparations_of_one_disk_run_one_after_the_other(tmp_path, sidecar_factory):
    machine = card_machine(tmp_path, faults={"helperDelayMs": 1000})
    s = sidecar_factory(env=machine.env)
    payload = {"diskId": CARD, "plan": PLAN, "expectedIdentityHash": HASH}
    jobs = [start_prepare(s, payload), start_prepare(s, payload)]
    assert jobs == ["prep-1", "prep-2"]
    for job in jobs:
        assert outcome(s.job_events(job, timeout=60)) == ("completed", None)
    one = ['Phase { phase: "locking" }', 'Phase { phase: "formatting" }', 'Phase { phase: "verifying" }', "Done"]
    assert helper_events(s) == one + one
    assert elevations(machine) == 2


def helpers_alive(pipe_folder):
    """The ids of the running helper processes whose pipe lies in `pipe_folder` (an ended process
    that is not yet reaped has no command line, so it is not counted)."""
    alive = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if b"--elevated" in args and any(a.startswith(os.fsencode(pipe_folder)) for a in args):
            alive.append(int(entry))
    return alive


@needs_sim
def test_a_helper_given_up_on_is_ended_before_the_disk_goes_to_the_next_preparation(tmp_path, sidecar_factory):
    # The first helper's first line is not an event; left alone it would go on to rewrite the card
    # (its rescan takes 2 s). Each helper waits 2 s before it connects, so the fault can be taken
    # away after the first job has failed and before the second helper writes its first line.
    machine = card_machine(tmp_path, faults={"helper": "garbageLine", "helperDelayMs": 2000,
                                             "helperConnectDelayMs": 2000})
    tmp = tmp_path / "t"
    tmp.mkdir()
    s = sidecar_factory(env={**machine.env, "TMPDIR": str(tmp)})
    looks, stop = [], threading.Event()

    def watch():
        while not stop.is_set():
            looks.append(helpers_alive(tmp))
            time.sleep(0.01)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        payload = {"diskId": CARD, "plan": PLAN, "expectedIdentityHash": HASH}
        first = start_prepare(s, payload)
        # The second waits for the disk from while the first helper is still connecting.
        deadline = time.monotonic() + BOUND
        while not looks or not looks[-1]:
            assert time.monotonic() < deadline, "no helper started"
            time.sleep(0.01)
        second = start_prepare(s, payload)
        state, error = outcome(s.job_events(first, timeout=BOUND))
        # The failure is reported once the first helper is gone.
        still_running = helpers_alive(tmp)
        set_faults(machine, {"helperDelayMs": 2000, "helperConnectDelayMs": 2000})
        assert state == "failed" and error[0] == "SYSTEM.INTERNAL", error
        assert error[1].startswith('internal error: parse event "this is not an event line": '), error
        assert outcome(s.job_events(second, timeout=60)) == ("completed", None)
        assert helpers_alive(tmp) == []  # a helper that finished has ended too
    finally:
        stop.set()
        watcher.join()
    helpers = list(dict.fromkeys(pid for look in looks for pid in look))
    assert len(helpers) == 2, helpers
    assert helpers[0] not in still_running, still_running
    # Never both at once: the first had ended before the second was started.
    assert all(len(look) <= 1 for look in looks), [look for look in looks if len(look) > 1][:3]
    assert elevations(machine) == 2

    # The first helper's device steps, if it took any, all come before the second's, which
    # prepared the whole card.
    with open(machine.folder / "devices.log") as f:
        records = [line.rstrip("\n").split(" ", 2) for line in f]
    order = [int(pid) for pid, _, _ in records]
    assert order == sorted(order, key=helpers.index), records
    assert [(op, path) for pid, op, path in records if int(pid) == helpers[1]] == WHOLE_PREPARATION
    assert_card_as_planned(machine, tmp_path)


@needs_sim
def test_a_foreign_process_connecting_to_the_pipe_is_refused(tmp_path, sidecar_factory):
    # The helper takes 2 s to connect; meanwhile this test connects to the pipe itself.
    machine = card_machine(tmp_path, faults={"helperConnectDelayMs": 2000})
    tmp = tmp_path / "t"
    tmp.mkdir()
    s = sidecar_factory(env={**machine.env, "TMPDIR": str(tmp)})
    job = start_prepare(s, {"diskId": CARD, "plan": PLAN, "expectedIdentityHash": HASH})
    deadline = time.monotonic() + 10
    while not glob.glob(str(tmp / "quarvel-pipe-*" / "pipe")):
        assert time.monotonic() < deadline, "no pipe appeared"
        time.sleep(0.02)
    folder = glob.glob(str(tmp / "quarvel-pipe-*"))[0]
    assert os.stat(folder).st_mode & 0o777 == 0o700
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as foreign:
        foreign.settimeout(10)
        foreign.connect(os.path.join(folder, "pipe"))
        assert foreign.recv(4096) == b""  # closed unheard: no job line for us
    assert outcome(s.job_events(job, timeout=60)) == ("completed", None)


def helper_under(tmp_path, launcher, job_line, env=None, refuse_lines=False):
    """Serves a socket from this process and starts the helper on it through `launcher`; returns
    the helper's exit code, its error lines and the bytes it wrote to the socket. With
    `refuse_lines` every line the helper writes fails, as when the client has gone."""
    path = str(tmp_path / f"s{time.monotonic_ns()}")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as server:
        server.bind(path)
        server.listen(1)
        server.settimeout(20)
        exe = sidecar_command()[-1]
        env = {**os.environ, "QUARVEL_USER_DATA": str(tmp_path), **(env or {})}
        proc = subprocess.Popen(launcher + [exe, "--elevated", "--pipe", path], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env)
        conn, _ = server.accept()
        with conn:
            conn.settimeout(20)
            if refuse_lines:
                conn.shutdown(socket.SHUT_RD)
            received = b""
            try:
                conn.sendall(job_line)
                while chunk := conn.recv(4096):
                    received += chunk
            except (BrokenPipeError, ConnectionResetError):  # closed without reading our line
                pass
        out, err = proc.communicate(timeout=20)
    errors = [line for line in err.decode().splitlines() if "elevated prepare helper failed" in line]
    return proc.returncode, errors, received


@needs_sim
def test_the_helper_serves_only_the_process_that_started_it(tmp_path):
    # Started by this process, which serves the pipe: the job line is read (and refused as JSON).
    code, errors, received = helper_under(tmp_path, [], b"not json\n")
    assert code == 1 and received == b""
    assert "internal error: parse job: " in errors[0]
    # Started through a shell, so the pipe's server is not its parent: it reads nothing.
    code, errors, received = helper_under(tmp_path, ["sh", "-c", '"$@"; exit $?', "sh"], b"not json\n")
    assert code == 1 and received == b""
    assert "is not served by the process that started this helper" in errors[0]


@needs_sim
def test_the_helper_refuses_a_job_for_anything_but_the_disk_it_finds_itself(tmp_path):
    job = ('{"diskId":"%s","diskSizeBytes":%d,"expectedIdentityHash":"%s","specs":[{"fs":"fat32","sizeBytes":null,'
           '"clusterBytes":4096,"label":""}],"volumeIdBase":1,"volumeLetters":["C"]}\n')
    drive = "\\\\\\\\.\\\\PhysicalDrive1"
    cases = [
        (False, job % ("\\\\\\\\.\\\\C:", DISK_BYTES, HASH), "refusing a disk id that is not a physical drive path"),
        (False, job % (drive, DISK_BYTES, "0" * 64), "DISK.IDENTITY_CHANGED"),
        (False, job % (drive, DISK_BYTES - 512, HASH), "the job expects"),
        (True, job % (drive, DISK_BYTES, HASH), "DISK.SYSTEM_DISK_BLOCKED"),
    ]
    for i, (system, line, text) in enumerate(cases):
        (tmp_path / str(i)).mkdir()
        machine = card_machine(tmp_path / str(i), system=system)
        before = image_digest(machine)
        code, _, received = helper_under(tmp_path, [], line.encode(), env=machine.env)
        assert code == 1
        assert received.startswith(b'{"kind":"failed"') and text.encode() in received, received
        assert image_digest(machine) == before


# The file-system names of a job, as the helper takes them: "fat16" in any ASCII letter case is
# FAT16, every other name FAT32. Each plan's cluster size fits only the system expected.
@needs_sim
@pytest.mark.parametrize("fs_name, cluster, expected", [
    ("fat16", 2048, "FAT16"), ("FAT16", 2048, "FAT16"), ("fAt16", 2048, "FAT16"),
    ("fat32", 512, "FAT32"), ("FAT32", 512, "FAT32"), ("fat16 ", 512, "FAT32"), ("fat1", 512, "FAT32"),
])
def test_the_helper_reads_fat16_in_any_letter_case(tmp_path, fs_name, cluster, expected):
    machine = card_machine(tmp_path)
    job = ('{"diskId":"\\\\\\\\.\\\\PhysicalDrive1","diskSizeBytes":%d,"expectedIdentityHash":"%s","specs":'
           '[{"fs":"%s","sizeBytes":%d,"clusterBytes":%d,"label":""}],"volumeIdBase":1,"volumeLetters":[]}\n'
           % (DISK_BYTES, HASH, fs_name, 64 * MIB, cluster))
    code, errors, received = helper_under(tmp_path, [], job.encode(), env=machine.env)
    assert (code, errors) == (0, []), received
    assert received.endswith(b'{"kind":"done"}\n'), received
    with open(machine.folder / "card.img", "rb") as f:
        mbr = f.read(512)
        start = int.from_bytes(mbr[454:458], "little")
        f.seek(start * 512)
        boot = f.read(512)
    type_text = boot[54:62] if expected == "FAT16" else boot[82:90]
    assert type_text == expected.encode() + b"   "


@needs_sim
def test_a_helper_whose_lines_cannot_be_written_stops_before_its_next_device_step(tmp_path):
    machine = card_machine(tmp_path)
    before = image_digest(machine)
    job = ('{"diskId":"\\\\\\\\.\\\\PhysicalDrive1","diskSizeBytes":%d,"expectedIdentityHash":"%s","specs":'
           '[{"fs":"fat32","sizeBytes":null,"clusterBytes":1024,"label":""}],"volumeIdBase":1,"volumeLetters":[]}\n'
           % (DISK_BYTES, HASH))
    code, errors, received = helper_under(tmp_path, [], job.encode(), env=machine.env, refuse_lines=True)
    assert code == 1 and received == b""
    assert "internal error: send event: " in errors[0], errors
    # Its first line ("locking") failed: no volume was locked, nothing was written.
    assert not os.path.exists(machine.folder / "devices.log")
    assert image_digest(machine) == before


@needs_sim
@pytest.mark.parametrize("partitions, detail", [
    ([], "I/O error: layout: partition list is empty"),
    ([{**PARTITIONS[0], "sizeBytes": 200 * MIB}], "I/O error: layout: partitions exceed disk capacity"),
])
def test_a_plan_the_layout_refuses_fails_with_the_same_text_in_a_dry_and_a_real_run(tmp_path, sidecar_factory,
                                                                                     partitions, detail):
    machine = card_machine(tmp_path)
    s = sidecar_factory(env=machine.env)
    for dry_run in (True, False):
        job = start_prepare(s, {"diskId": CARD, "plan": {**PLAN, "partitions": partitions},
                                "expectedIdentityHash": HASH, "dryRun": dry_run})
        assert outcome(s.job_events(job, timeout=BOUND)) == (
            "failed", ("DISK.PREPARE_FAILED", f"prepare operation failed on {CARD}: {detail}")), dry_run
    assert elevations(machine) == 1  # the real run's text came from the helper
