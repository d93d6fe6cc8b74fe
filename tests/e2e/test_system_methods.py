"""The system methods as the host sees them."""
import os
import pathlib
import shlex
import shutil
import socket
import stat
import tempfile

import pytest

from conftest import sidecar_command, under_wine

CAPABILITIES = [
    "system.handshake", "system.ping", "system.shutdown", "system.cancel", "system.copyFile", "system.setSession",
    "system.tailLogs", "system.exportLogsZip", "disk.list", "disk.identify", "disk.mount", "disk.unmount",
    "disk.eject", "disk.warmPrivileges", "disk.prepareSd", "disk.validateSd", "disk.copyContent", "device.list",
    "device.identify", "device.watch", "device.flashUf2", "manifest.fetch", "manifest.list", "download.fetch",
    "cache.gc", "cache.clear", "catalog.parse", "catalog.write", "catalog.validateRom", "catalog.inferMapper",
    "catalog.packWire", "uf2.parse", "uf2.compose", "firmware.validate",
]


def error_of(resp):
    assert resp["ok"] is False, resp
    assert list(resp["error"]) == ["code", "message", "retriable"]
    return resp["error"]["code"], resp["error"]["message"]


def test_handshake_result(sidecar_factory):
    s = sidecar_factory(env={"QUARVEL_MANIFEST_URL": "https://example.test/m///"})
    resp = s.call("system.handshake", {"clientApiVersion": "0.9.3"})
    result = resp["result"]
    assert list(result) == ["arch", "capabilities", "manifestRootUrl", "platform", "serverApiVersion", "sidecarVersion"]
    assert result["capabilities"] == CAPABILITIES
    assert result["manifestRootUrl"] == "https://example.test/m"  # every trailing "/" removed
    assert result["serverApiVersion"] == "0.1.0" and result["sidecarVersion"] == "0.1.0"
    assert result["platform"] in ("windows", "linux") and result["arch"] in ("x86_64", "aarch64")
    # The array form is accepted like the object form.
    assert s.call("system.handshake", ["0"])["ok"] is True
    assert s.finish() == 0


def test_handshake_default_manifest_url(sidecar_factory):
    s = sidecar_factory(env={"QUARVEL_MANIFEST_URL": ""})
    assert s.call("system.handshake", {"clientApiVersion": "0.1.0"})["result"]["manifestRootUrl"].startswith("https://")


@pytest.mark.parametrize("version", ["1.0.0", "00.1", "0abc", " 0.1", ""])
def test_handshake_refuses_other_major_versions(sidecar, version):
    code, message = error_of(sidecar.call("system.handshake", {"clientApiVersion": version}))
    assert code == "SYSTEM.API_INCOMPATIBLE"
    assert message == f"client apiVersion {version} incompatible with server 0.1.0"


@pytest.mark.parametrize(
    "method, payload, message",
    [
        ("system.handshake", {}, "invalid handshake payload: missing field `clientApiVersion`"),
        ("system.cancel", [], "invalid system.cancel payload: invalid length 0, expected struct Payload with 1 element"),
        ("system.copyFile", ["a"], "invalid system.copyFile payload: invalid length 1, expected struct Payload with 2 elements"),
        ("system.setSession", None, "invalid system.setSession payload: invalid type: null, expected struct SessionState"),
        ("system.setSession", {"expiresAt": 1.5},
         "invalid system.setSession payload: invalid type: floating point `1.5`, expected i64"),
        ("system.tailLogs", [None, None, None, None, None], "invalid tailLogs payload: invalid length 5, expected fewer elements in array"),
        ("system.exportLogsZip", {"days": 2.0}, "invalid exportLogsZip payload: invalid type: floating point `2.0`, expected u32"),
        ("system.exportLogsZip", {"days": -1}, "invalid exportLogsZip payload: invalid value: integer `-1`, expected u32"),
    ],
)
def test_payload_errors_name_their_method(sidecar, method, payload, message):
    assert error_of(sidecar.call(method, payload)) == ("SYSTEM.PROTOCOL_VIOLATION", message)


@pytest.mark.parametrize("payload", [None, 5, {"any": [1, {"x": None}]}, "text"])
def test_ping_and_shutdown_take_any_payload(sidecar, payload):
    assert len(sidecar.call("system.ping", payload)["result"]["pongAt"]) == 20
    assert sidecar.call("system.shutdown", payload)["result"] == {}
    assert sidecar.drain() == 0


def test_cancel_of_unknown_ids(sidecar):
    assert sidecar.call("system.cancel", {"jobId": "dl-1"})["result"] == {"cancelled": False}
    assert sidecar.call("system.cancel", ["compose-1"])["result"] == {"cancelled": False}


def test_copy_file(sidecar, tmp_path):
    src = tmp_path / "src.bin"
    src.write_bytes(b"payload")
    dest = tmp_path / "new" / "deeper" / "dest.bin"
    assert sidecar.call("system.copyFile", {"sourcePath": str(src), "destPath": str(dest)})["result"] == {}
    assert dest.read_bytes() == b"payload"
    src.write_bytes(b"second")
    assert sidecar.call("system.copyFile", {"sourcePath": str(src), "destPath": str(dest)})["ok"] is True
    assert dest.read_bytes() == b"second"
    code, message = error_of(sidecar.call("system.copyFile", {"sourcePath": str(tmp_path / "missing"),
                                                               "destPath": str(dest)}))
    assert code == "IO.PERMISSION_DENIED" and message.startswith("failed to copy file: ")
    assert dest.read_bytes() == b"second"
    # Copying a file onto itself must not destroy it.
    code, message = error_of(sidecar.call("system.copyFile", {"sourcePath": str(src), "destPath": str(src)}))
    assert code == "IO.PERMISSION_DENIED" and src.read_bytes() == b"second"
    blocker = tmp_path / "file"
    blocker.write_bytes(b"")
    code, message = error_of(sidecar.call("system.copyFile", {"sourcePath": str(src),
                                                               "destPath": str(blocker / "x" / "y")}))
    assert code == "IO.PERMISSION_DENIED" and message.startswith("cannot create destination directory: ")


def test_set_session_never_logs_the_token(sidecar_factory):
    s = sidecar_factory(env={"QUARVEL_LOG": "trace"})
    assert s.call("system.setSession", {"accessToken": "s3cr3t-token", "expiresAt": -5})["result"] == {}
    assert s.call("system.setSession", {})["result"] == {}
    assert s.finish() == 0
    logged = [p for p in s.log_events() if p["message"] == "updating sidecar session token"]
    assert len(logged) == 2 and logged[0]["target"] == "quarvel_sidecar::handlers::system"
    assert all("s3cr3t" not in line for line in s.stderr_lines)
    assert all("s3cr3t" not in str(m) for m in s.seen)


# ---- copyFile onto what is not a plain writable file


def copy(sidecar, src, dest):
    return sidecar.call("system.copyFile", {"sourcePath": str(src), "destPath": str(dest)})


def leftovers(folder):
    """Names in the folder that look like a copy's temporary file."""
    return [p.name for p in folder.iterdir() if p.name.startswith(".")]


@pytest.mark.skipif(under_wine(), reason="FIFOs and Unix sockets are Linux-only fixtures")
def test_copy_onto_a_fifo_or_socket_is_refused_and_leaves_it_alone(sidecar, tmp_path):
    src = tmp_path / "src.bin"
    src.write_bytes(b"payload")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    sock_path = tmp_path / "sock"
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(sock_path))
    try:
        for dest, is_kind in [(fifo, stat.S_ISFIFO), (sock_path, stat.S_ISSOCK)]:
            assert error_of(copy(sidecar, src, dest)) == (
                "IO.PERMISSION_DENIED", "failed to copy file: destination is not a regular file")
            assert is_kind(os.lstat(dest).st_mode)
        # A link to a FIFO is judged by what it points at.
        link = tmp_path / "link"
        link.symlink_to(fifo)
        assert error_of(copy(sidecar, src, link))[1] == "failed to copy file: destination is not a regular file"
        assert link.is_symlink() and stat.S_ISFIFO(os.stat(link).st_mode)
        # Nor is a FIFO read as a source: with no writer it would wait for ever.
        assert error_of(copy(sidecar, fifo, tmp_path / "out"))[1] == "failed to copy file: source is not a regular file"
    finally:
        sock.close()
    assert src.read_bytes() == b"payload"
    assert leftovers(tmp_path) == []
    assert sidecar.finish() == 0


@pytest.mark.skipif(under_wine(), reason="file modes and running as another user are Linux-only here")
def test_copy_onto_a_read_only_file_fails_as_writing_it_would(sidecar_factory, monkeypatch):
    # A user who owns the folder but not the right to write the file; root writes anything, so as
    # root the process runs as "nobody" in a folder of its own.
    folder = pathlib.Path(tempfile.mkdtemp(prefix="quarvel-copy-ro-"))
    try:
        if os.geteuid() == 0:
            monkeypatch.setenv("QUARVEL_SIDECAR_CMD", shlex.join(
                ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + sidecar_command()))
            os.chown(folder, 65534, 65534)
        src = folder / "src.bin"
        src.write_bytes(b"new")
        src.chmod(0o640)
        dest = folder / "dest.bin"
        dest.write_bytes(b"old")
        dest.chmod(0o444)
        data = folder / "data"
        data.mkdir()
        for p in (src, dest, data):
            os.chown(p, os.stat(folder).st_uid, os.stat(folder).st_gid)
        s = sidecar_factory(data_dir=data)
        assert error_of(copy(s, src, dest)) == (
            "IO.PERMISSION_DENIED", "failed to copy file: Permission denied (os error 13)")
        assert dest.read_bytes() == b"old" and stat.S_IMODE(os.stat(dest).st_mode) == 0o444
        # A new file gets the source's permissions, as a plain copy does.
        assert copy(s, src, folder / "fresh.bin")["ok"] is True
        assert (folder / "fresh.bin").read_bytes() == b"new"
        assert stat.S_IMODE(os.stat(folder / "fresh.bin").st_mode) == 0o640
        assert leftovers(folder) == []
        assert s.finish() == 0
    finally:
        shutil.rmtree(folder)


def test_a_path_with_a_nul_is_refused(sidecar, tmp_path):
    src = tmp_path / "src.bin"
    src.write_bytes(b"payload")
    other = tmp_path / "other.bin"
    other.write_bytes(b"other")
    for source, dest in [(f"{other}\0.bin", tmp_path / "out.bin"), (src, f"{tmp_path / 'out.bin'}\0.txt"),
                         (src, f"{tmp_path / 'new'}\0/x.bin")]:
        assert error_of(copy(sidecar, source, dest)) == (
            "IO.PERMISSION_DENIED", "failed to copy file: path contains a NUL character")
    # Nothing was copied to or from the path cut at the NUL, and no folder was made.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["other.bin", "src.bin", "userdata"]
    assert sidecar.finish() == 0


@pytest.mark.skipif(under_wine(), reason="procfs is Linux-only")
def test_copy_reads_a_source_to_its_end_whatever_size_is_reported(sidecar, tmp_path):
    # procfs reports a size of 0 for files that have content.
    assert os.stat("/proc/self/status").st_size == 0
    dest = tmp_path / "status.txt"
    assert copy(sidecar, "/proc/self/status", dest)["ok"] is True
    text = dest.read_text()
    assert text.startswith("Name:") and f"\nPid:\t{sidecar.proc.pid}\n" in text
    assert sidecar.finish() == 0
