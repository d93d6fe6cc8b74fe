"""disk.copyContent: zip archives extracted onto a simulated card's volume (volumes/F)."""
import os
import shutil
import subprocess
import zipfile

import pytest

from job_events import failure_of, summary
from sim_machine import Machine, identity_hash, needs_sim

CARD = "\\\\.\\PhysicalDrive1"


def card_machine(tmp_path, **volume_switches):
    """A card with a lettered FAT32 partition (F) and an unlettered one."""
    folder = tmp_path / "machine"
    folder.mkdir()
    machine = Machine(folder)
    machine.write({"disks": [{
        "number": 1, "model": "Card Reader", "serial": "S1", "size": 134217728, "bus": "SD",
        "partitions": [
            {"offset": 1048576, "size": 67108864, "letter": "F", "volume": {"fs": "FAT32", "label": "PACK", **volume_switches}},
            {"offset": 68157440, "size": 33554432},
        ]}]})
    return machine


def volume(machine):
    return machine.folder / "volumes" / "F"


def identity(s):
    resp = s.call("disk.identify", {"diskId": CARD})
    assert resp["ok"], resp
    return resp["result"]["disk"]["identityHash"]


def start_copy(s, source, partition=0, dry_run=None, hash_=None):
    payload = {"diskId": CARD, "sourcePath": str(source), "partitionIndex": partition,
               "expectedIdentityHash": hash_ if hash_ is not None else identity(s)}
    if dry_run is not None:
        payload["dryRun"] = dry_run
    resp = s.call("disk.copyContent", payload)
    assert resp["ok"], resp
    return resp["result"]["jobId"]


def pack(path, entries):
    """entries: (name, bytes or None for a folder, compression)."""
    with zipfile.ZipFile(path, "w") as z:
        for name, data, method in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 5, 1, 12, 0, 0))
            info.compress_type = method
            info.external_attr = (0o40755 << 16) | 0x10 if data is None else 0o100644 << 16
            z.writestr(info, b"" if data is None else data)
    return path


HEAD = [("phase", "copy_content", True), ("progress", "copy_content", 0.0)]


@needs_sim
def test_extracted_tree_matches_unzip(tmp_path, sidecar_factory):
    unzip = shutil.which("unzip")
    if unzip is None:
        pytest.skip("unzip is not installed (scripts/bootstrap installs it)")
    machine = card_machine(tmp_path)
    D, S = zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED
    archive = pack(tmp_path / "pack.zip", [
        ("games/", None, S),
        ("games/msx1/", None, S),
        ("games/msx1/a.rom", os.urandom(32768), S),
        ("games/msx1/b.rom", b"B" * 100000, D),
        ("games/readme.txt", b"hello\r\n" * 300, D),
        ("empty.txt", b"", D),
        ("docs/deep/er/note.md", b"# note\n", D),
        ("empty-folder/", None, S),
    ])
    sizes = [32768, 100000, 2100, 0, 7]
    total = sum(sizes)
    s = sidecar_factory(env=machine.env)
    job = start_copy(s, archive)
    got = summary(s.job_events(job))
    done, progress = 0, []
    for size in sizes:
        done += size
        progress.append(("progress", "copy_content", done, total, done / total))
    assert got == HEAD + [
        ("log", "INFO", f"copy_content: identifying disk {CARD}"),
        ("log", "INFO", "copy_content: mount point F:\\"),
        ("log", "INFO", f"extracting {archive} (8 files, {total} bytes uncompressed)"),
    ] + progress + [("log", "INFO", "copy_content: completed"), ("progress", "copy_content", 1.0), ("completed",)]

    peer = tmp_path / "peer"
    subprocess.run([unzip, "-q", "-o", str(archive), "-d", str(peer)], check=True)
    diff = subprocess.run(["diff", "-r", str(peer), str(volume(machine))], capture_output=True, text=True)
    assert diff.returncode == 0, diff.stdout + diff.stderr
    assert s.call("system.cancel", {"jobId": job})["result"] == {"cancelled": False}


@needs_sim
def test_unsafe_names_are_skipped_and_nothing_lands_outside_the_volume(tmp_path, sidecar_factory):
    machine = card_machine(tmp_path)
    S = zipfile.ZIP_STORED
    archive = pack(tmp_path / "pack.zip", [
        ("../escape.txt", b"x", S),
        ("../../machine-escape.txt", b"x", S),
        ("/abs.txt", b"x", S),
        ("C:\\drive.txt", b"x", S),
        ("sub\\..\\..\\up.txt", b"x", S),
        ("NUL.txt", b"x", S),
        ("file.txt:stream", b"x", S),
        ("dots...", b"x", S),
        ("fine\\win.txt", b"win", S),
        ("fine/unix.txt", b"unix", S),
    ])
    before = sorted(p.name for p in tmp_path.iterdir())
    s = sidecar_factory(env=machine.env)
    got = summary(s.job_events(start_copy(s, archive)))
    assert got[-1] == ("completed",)
    assert ("log", "INFO", "skipped 8 entries with unsafe names or links") in got
    assert ("log", "INFO", f"extracting {archive} (10 files, 15 bytes uncompressed)") in got
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    written = sorted(str(p.relative_to(machine.folder)) for p in machine.folder.rglob("*"))
    assert written == ["enumerations", "machine.json", "machine.lock", "volumes", "volumes/F", "volumes/F/fine",
                       "volumes/F/fine/unix.txt", "volumes/F/fine/win.txt"]


def with_raw_name(path, raw, utf8):
    """An archive of a.txt, one entry stored under the bytes `raw` (with or without the UTF-8
    flag) and z.txt; zipfile encodes names itself, so a placeholder of the same length is patched."""
    placeholder = b"P" * len(raw)
    pack(path, [("a.txt", b"a", 0), (placeholder.decode(), b"odd", 0), ("z.txt", b"z", 0)])
    data = bytearray(path.read_bytes())
    for signature, flags_at, name_at in ((b"PK\x03\x04", 6, 30), (b"PK\x01\x02", 8, 46)):
        at = data.index(signature)
        while data[at + name_at:at + name_at + len(raw)] != placeholder:
            at = data.index(signature, at + 4)
        data[at + name_at:at + name_at + len(raw)] = raw
        data[at + flags_at + 1] = (data[at + flags_at + 1] | 0x08) if utf8 else (data[at + flags_at + 1] & ~0x08)
    path.write_bytes(bytes(data))
    return path


@needs_sim
@pytest.mark.parametrize("raw, utf8", [
    (b"nul\0evil.txt", False),
    (b"ctl\x01x.txt", False),
    ("\u00e9\x01.txt".encode(), True),
    (b"del\x7fx.txt", True),
])
def test_names_with_nul_or_control_bytes_are_skipped(tmp_path, sidecar_factory, raw, utf8):
    machine = card_machine(tmp_path)
    s = sidecar_factory(env=machine.env)
    archive = with_raw_name(tmp_path / "pack.zip", raw, utf8)
    got = summary(s.job_events(start_copy(s, archive)))
    assert got[-1] == ("completed",), got
    assert ("log", "INFO", "skipped 1 entries with unsafe names or links") in got
    assert sorted(p.name for p in volume(machine).iterdir()) == ["a.txt", "z.txt"]


def bad_crc_archive(path):
    pack(path, [("ok.txt", b"fine", zipfile.ZIP_STORED), ("bad.bin", b"ABCDEFGH" * 64, zipfile.ZIP_STORED)])
    data = bytearray(path.read_bytes())
    at = data.index(b"ABCDEFGH")
    data[at] ^= 0xFF
    path.write_bytes(bytes(data))
    return path


def encrypted_archive(path):
    """Its second entry carries the encryption flag (zipfile writes none, so the headers are
    patched)."""
    pack(path, [("ok.txt", b"fine", zipfile.ZIP_STORED), ("secret.bin", b"not really encrypted", zipfile.ZIP_STORED)])
    data = bytearray(path.read_bytes())
    for signature, flags_at, name_at in ((b"PK\x03\x04", 6, 30), (b"PK\x01\x02", 8, 46)):
        at = data.index(signature)
        while data[at + name_at:at + name_at + 10] != b"secret.bin":
            at = data.index(signature, at + 4)
        data[at + flags_at] |= 0x1
    path.write_bytes(bytes(data))
    return path


@needs_sim
@pytest.mark.parametrize("make, switches, expected", [
    (bad_crc_archive, {}, ("SYSTEM.INTERNAL", "bad.bin: CRC error")),
    (encrypted_archive, {}, ("SYSTEM.INTERNAL", "zip error: unsupported Zip archive: Password required to decrypt file")),
    (lambda p: pack(p, [("ok.txt", b"fine", 0), ("big.bin", b"\0" * 200000, zipfile.ZIP_DEFLATED)]),
     {"quotaBytes": 65536}, ("FS.NO_SPACE", "There is not enough space on the disk. (os error 112)")),
    (lambda p: pack(p, [("ok.txt", b"fine", 0)]), {"readOnly": True},
     ("IO.PERMISSION_DENIED", "Access is denied. (os error 5)")),
])
def test_failures_have_their_codes(tmp_path, sidecar_factory, make, switches, expected):
    machine = card_machine(tmp_path, **switches)
    s = sidecar_factory(env=machine.env)
    archive = make(tmp_path / "pack.zip")
    assert failure_of(s.job_events(start_copy(s, archive))) == expected
    files = sorted(p.name for p in volume(machine).rglob("*")) if volume(machine).exists() else []
    # What came before the failure stays; the entry that failed leaves nothing half written.
    assert files == ([] if switches.get("readOnly") else ["ok.txt"])


def wait_for_a_written_file(s, job):
    s.wait_for(lambda m: m.get("jobId") == job and m["event"] == "progress" and m["payload"].get("bytesDone"))


def slow_pack(tmp_path, count=40):
    return pack(tmp_path / "pack.zip", [(f"files/f{i:03}.bin", os.urandom(1000), zipfile.ZIP_STORED)
                                        for i in range(count)])


@needs_sim
def test_cancel_mid_extraction_removes_what_was_written(tmp_path, sidecar_factory):
    # Each file takes 100 ms to create, so the cancel lands well before the last one.
    machine = card_machine(tmp_path, hang="writable", hangMs=100)
    s = sidecar_factory(env=machine.env)
    job = start_copy(s, slow_pack(tmp_path))
    wait_for_a_written_file(s, job)
    assert s.call("system.cancel", {"jobId": job})["result"] == {"cancelled": True}
    events = s.job_events(job)
    assert failure_of(events) == ("SYSTEM.CANCELLED", "content copy cancelled")
    assert s.job_lines(job)[-2:] == [
        b'{"type":"event","jobId":"copy-1","event":"log","payload":{"level":"ERROR","message":"SYSTEM.CANCELLED: '
        b'content copy cancelled"}}',
        b'{"type":"event","jobId":"copy-1","event":"failed","payload":{"error":{"code":"SYSTEM.CANCELLED",'
        b'"message":"content copy cancelled"}}}']
    assert (volume(machine) / "files").is_dir()
    assert list((volume(machine) / "files").iterdir()) == []


@needs_sim
def test_cancel_while_waiting_for_the_disk(tmp_path, sidecar_factory):
    machine = card_machine(tmp_path, hang="writable", hangMs=100)
    s = sidecar_factory(env=machine.env)
    first = start_copy(s, slow_pack(tmp_path))
    wait_for_a_written_file(s, first)
    second = start_copy(s, tmp_path / "pack.zip", dry_run=True)
    s.wait_for(lambda m: m.get("jobId") == second and m["event"] == "log")
    assert s.call("system.cancel", {"jobId": second})["result"] == {"cancelled": True}
    events = s.job_events(second)
    assert failure_of(events) == ("SYSTEM.CANCELLED", "content copy cancelled")
    assert [e for e in summary(events) if e[0] == "progress" and len(e) > 3] == []
    # The first job holds the disk to its end, untouched by the other's cancel; the cancelled one
    # ended while the first was still copying (it did not wait for the disk).
    ended = s.seen.index(events[-1])
    assert summary(s.job_events(first, timeout=30))[-1] == ("completed",)
    assert any(m.get("jobId") == first and m["event"] == "progress" for m in s.seen[ended:])
    assert len(list((volume(machine) / "files").iterdir())) == 40


@needs_sim
def test_partition_index_past_the_list_and_an_unlettered_partition(tmp_path, sidecar_factory):
    machine = card_machine(tmp_path)
    s = sidecar_factory(env=machine.env)
    for index in (2, 1):
        assert failure_of(s.job_events(start_copy(s, tmp_path / "none.zip", partition=index))) == (
            "DISK.NOT_FOUND", f"partition {index} has no mount point after mount attempt")


@needs_sim
def test_identity_checks_before_anything_is_written(tmp_path, sidecar_factory):
    machine = card_machine(tmp_path)
    s = sidecar_factory(env=machine.env)
    right = identity(s)
    archive = pack(tmp_path / "pack.zip", [("a.txt", b"a", 0)])
    assert failure_of(s.job_events(start_copy(s, archive, hash_=right.upper()))) == (
        "DISK.IDENTITY_CHANGED", f"disk identity changed for {CARD}: expected {right.upper()}, got {right}")
    assert not volume(machine).exists()


@needs_sim
def test_a_card_swapped_after_identify_is_refused(tmp_path, sidecar_factory):
    # The swap comes within the disk list's freshness limit: only a fresh look sees it.
    machine = card_machine(tmp_path)
    s = sidecar_factory(env=machine.env)
    first = identity(s)
    description = machine.read()
    description["disks"][0].update(model="Other Reader", serial="S2")
    machine.write(description)
    archive = pack(tmp_path / "pack.zip", [("a.txt", b"a", 0)])
    other = identity_hash(None, "Other Reader", "S2", 134217728)
    assert failure_of(s.job_events(start_copy(s, archive, hash_=first))) == (
        "DISK.IDENTITY_CHANGED", f"disk identity changed for {CARD}: expected {first}, got {other}")
    assert not volume(machine).exists()


@needs_sim
def test_dry_run_touches_nothing(tmp_path, sidecar_factory):
    machine = card_machine(tmp_path)
    s = sidecar_factory(env=machine.env)
    got = summary(s.job_events(start_copy(s, tmp_path / "does-not-exist.zip", dry_run=True)))
    assert got == HEAD + [
        ("log", "INFO", f"copy_content (dry-run): identifying disk {CARD}"),
        ("log", "INFO", "copy_content (dry-run): mount point F:\\"),
        ("log", "INFO", "copy_content dry-run: skipping extraction"),
        ("progress", "copy_content", 1.0), ("completed",)]
    assert not volume(machine).exists()
