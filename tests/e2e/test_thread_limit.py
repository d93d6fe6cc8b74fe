"""The process under a real limit on its threads (RLIMIT_NPROC): a thread the system refuses fails
that one request or job, never the process.

The limit binds only an unprivileged user, so the sidecar runs as a user id of its own that no
other process has (the limit counts every thread of the user); that takes root."""
import hashlib
import os
import shlex
import shutil

import pytest

from conftest import sidecar_command, under_wine
from fault_http import FaultServer

REFUSED = "cannot start a thread: Resource temporarily unavailable (os error 11)"

pytestmark = pytest.mark.skipif(under_wine(), reason="process limits and user ids are Linux-only here")


def unused_uid():
    """A user id that no running process has."""
    taken = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/status") as status:
                    for line in status:
                        if line.startswith("Uid:"):
                            taken.update(int(v) for v in line.split()[1:])
            except OSError:
                pass
    return next(uid for uid in range(61000, 65000) if uid not in taken)


@pytest.fixture
def limited(sidecar_factory, user_data, tmp_path, monkeypatch):
    """Starts the sidecar as an unused user id allowed `nproc` threads in all."""
    if os.geteuid() != 0:
        pytest.skip("SKIPPED LOUDLY: a real thread limit needs root to run the sidecar as a user of its own")
    for tool in ("setpriv", "prlimit"):
        if shutil.which(tool) is None:
            pytest.skip(f"SKIPPED LOUDLY: {tool} is not installed (util-linux)")
    uid = unused_uid()
    for folder in (tmp_path, user_data):
        os.chown(folder, uid, uid)

    def start(nproc):
        monkeypatch.setenv("QUARVEL_SIDECAR_CMD", shlex.join(
            ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "prlimit", f"--nproc={nproc}", "--"]
            + sidecar_command()))
        return sidecar_factory()

    return start


def test_a_process_without_a_thread_for_its_writer_ends_its_start_with_the_reason(limited):
    s = limited(1)
    assert s.drain() == 1
    assert s.seen == []
    assert s.stderr_lines == [
        '{"level":"ERROR","target":"startup","message":"failed to build the runtime: ' + REFUSED + '"}']


def sha(body):
    return hashlib.sha256(body).hexdigest()


def test_refused_threads_fail_their_requests_only_and_running_jobs_go_on(limited, user_data):
    with FaultServer() as server:
        def slow(path, body):
            route = server.add(path, body)
            route.chunk, route.delay = 4, 0.1  # 4 bytes every 0.1 s: the job holds its threads meanwhile
            return {"url": server.url(path), "expectedSha256": sha(body)}

        # Room for the main thread, the writer and a few downloads of up to four threads each
        # (the job, its relay, and the blob writer's two).
        s = limited(16)
        # Two downloads that have all their threads before the limit is reached.
        running = {}
        for i in range(2):
            body = bytes([100 + i]) * 160
            resp = s.call("download.fetch", slow(f"/running-{i}", body))
            assert resp["ok"] is True, resp
            running[resp["result"]["jobId"]] = body
        for job in running:
            s.wait_for(lambda m: m.get("jobId") == job and m.get("event") == "progress", timeout=30)

        # More downloads than the limit leaves threads for.
        flood, refused = {}, []
        for i in range(16):
            body = bytes([i]) * 64
            resp = s.call("download.fetch", slow(f"/flood-{i}", body))
            if resp["ok"]:
                flood[resp["result"]["jobId"]] = body
            else:
                refused.append(resp["error"])
        # Other requests are still answered, one that wants a thread of its own too.
        assert s.call("system.ping")["ok"] is True
        assert s.call("device.list", {})["ok"] is True

        for job, body in running.items():
            assert s.job_events(job, timeout=60)[-1]["event"] == "completed"
            assert (user_data / "cache" / "blobs" / sha(body)).read_bytes() == body
        failed = []
        for job, body in flood.items():
            last = s.job_events(job, timeout=60)[-1]
            if last["event"] == "failed":
                failed.append(last["payload"]["error"])
            else:
                assert (user_data / "cache" / "blobs" / sha(body)).read_bytes() == body
        # A request that found no thread for its job is answered so; a job whose relay or blob
        # writer found none fails so.
        assert refused or failed, "the limit was never reached"
        for error in refused:
            assert error == {"code": "SYSTEM.INTERNAL", "message": REFUSED, "retriable": False}
        for error in failed:
            assert error in ({"code": "SYSTEM.INTERNAL", "message": REFUSED},
                             {"code": "SYSTEM.INTERNAL", "message": "I/O error: " + REFUSED}), error
        assert not list((user_data / "cache" / "blobs").glob("*.part"))

        # With the threads given back, the next download works.
        body = bytes(range(64))
        server.add("/after", body)
        resp = s.call("download.fetch", {"url": server.url("/after"), "expectedSha256": sha(body)})
        assert resp["ok"] is True, resp
        assert s.job_events(resp["result"]["jobId"], timeout=60)[-1]["event"] == "completed"
        assert s.finish() == 0
