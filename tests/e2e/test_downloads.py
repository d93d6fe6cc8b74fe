"""Downloads into the blob cache, against servers started here on 127.0.0.1."""
import hashlib
import os
import time

import pytest

from conftest import under_wine
from fault_http import FaultServer, RecordingProxy

BODY = bytes(range(256)) * 4096  # 1 MiB
DIGEST = hashlib.sha256(BODY).hexdigest()


@pytest.fixture
def server():
    with FaultServer() as s:
        yield s


def blob_dir(user_data):
    return user_data / "cache" / "blobs"


def fetch(sidecar, url, digest=DIGEST, size=None, until=("completed", "failed"), timeout=30):
    payload = {"url": url, "expectedSha256": digest}
    if size is not None:
        payload["sizeBytes"] = size
    resp = sidecar.call("download.fetch", payload)
    assert resp["ok"] is True, resp
    job = resp["result"]["jobId"]
    return job, sidecar.job_events(job, until=until, timeout=timeout)


def final(events):
    assert events[-1]["event"] in ("completed", "failed")
    return events[-1]


def assert_completed(events, user_data, digest=DIGEST, given=None, body=BODY):
    last = final(events)
    assert last["event"] == "completed", last
    assert list(last["payload"]) == ["blobPath", "sha256"]
    assert last["payload"]["sha256"] == (given or digest)
    assert last["payload"]["blobPath"].replace("\\", "/").endswith("/cache/blobs/" + digest)
    assert (blob_dir(user_data) / digest).read_bytes() == body
    assert not (blob_dir(user_data) / (digest + ".part")).exists()


def failure(events):
    last = final(events)
    assert last["event"] == "failed", last
    assert list(last["payload"]) == ["error"]
    assert list(last["payload"]["error"]) == ["code", "message"]
    return last["payload"]["error"]["code"], last["payload"]["error"]["message"]


def test_download_publishes_a_verified_blob_and_reports_progress(sidecar_factory, user_data, server):
    server.add("/blob", BODY).delay = 0.02
    server.routes["/blob"].chunk = 32 * 1024
    s = sidecar_factory()
    job, events = fetch(s, server.url("/blob"))
    assert job == "dl-1"
    assert_completed(events, user_data)
    progress = [e["payload"] for e in events if e["event"] == "progress"]
    assert progress, "a download of about 640 ms reports progress"
    for p in progress:
        assert list(p) == ["bytesDone", "bytesTotal", "eta", "ratio"]
        assert p["bytesTotal"] == len(BODY)
        assert 0 < p["ratio"] <= 1 and p["ratio"] == p["bytesDone"] / len(BODY)
    # "download completed" is logged before the job hands its event over.
    order = [m for m in s.seen if m.get("event") == "completed" or
             (m.get("event") == "log" and m["payload"].get("message") == "download completed")]
    assert [m["event"] for m in order] == ["log", "completed"]

    # Cached now: one event, no request.
    before = len(server.requests)
    job, events = fetch(s, server.url("/blob"))
    assert job == "dl-2"
    assert [e["event"] for e in events] == ["completed"]
    assert len(server.requests) == before


def test_dropped_connection_keeps_the_partial_and_the_next_fetch_resumes(sidecar, user_data, server):
    route = server.add("/blob", BODY)
    route.drop_after = 300_000
    _, events = fetch(sidecar, server.url("/blob"))
    code, message = failure(events)
    assert code == "NET.OFFLINE"
    assert message.startswith(f"network error for {server.url('/blob')}: ")
    partial = blob_dir(user_data) / (DIGEST + ".part")
    kept = partial.stat().st_size
    assert 0 < kept <= 300_000 and partial.read_bytes() == BODY[:kept]

    _, events = fetch(sidecar, server.url("/blob"))
    assert_completed(events, user_data)
    assert server.requests_for("/blob")[-1]["Range"] == f"bytes={kept}-"


def test_server_ignoring_range_restarts_from_zero(sidecar, user_data, server):
    route = server.add("/blob", BODY)
    route.drop_after = 100_000
    failure(fetch(sidecar, server.url("/blob"))[1])
    route.honor_range = False
    _, events = fetch(sidecar, server.url("/blob"))
    assert_completed(events, user_data)
    assert "Range" in server.requests_for("/blob")[-1]


def test_complete_partial_answered_416_is_verified_and_published(sidecar, user_data, server):
    server.add("/blob", BODY)
    blob_dir(user_data).mkdir(parents=True)
    (blob_dir(user_data) / (DIGEST + ".part")).write_bytes(BODY)
    _, events = fetch(sidecar, server.url("/blob"))
    assert_completed(events, user_data)
    assert server.requests_for("/blob")[-1]["Range"] == f"bytes={len(BODY)}-"


def test_wrong_digest_leaves_neither_blob_nor_partial(sidecar, user_data, server):
    server.add("/blob", BODY)
    wrong = hashlib.sha256(b"other").hexdigest()
    code, message = failure(fetch(sidecar, server.url("/blob"), digest=wrong)[1])
    assert code == "NET.CHECKSUM_MISMATCH"
    assert message == f"checksum mismatch for {server.url('/blob')}: expected {wrong}, got {DIGEST}"
    assert list(blob_dir(user_data).iterdir()) == []


def test_upper_case_digest_names_the_blob_in_lower_case(sidecar, user_data, server):
    server.add("/blob", BODY)
    assert_completed(fetch(sidecar, server.url("/blob"), digest=DIGEST.upper())[1], user_data,
                     given=DIGEST.upper())


@pytest.mark.parametrize("digest", ["../../outside", "a" * 63, "g" * 64, ""])
def test_digest_that_is_not_64_hex_digits_fails_before_any_request(sidecar, user_data, server, digest):
    server.add("/blob", BODY)
    code, message = failure(fetch(sidecar, server.url("/blob"), digest=digest)[1])
    assert code == "SYSTEM.PROTOCOL_VIOLATION"
    assert "64 hexadecimal digits" in message
    assert server.requests == []
    assert not (user_data / "outside").exists()


def test_size_limit(sidecar, user_data, server):
    server.add("/blob", BODY)
    code, message = failure(fetch(sidecar, server.url("/blob"), size=len(BODY) - 1)[1])
    assert code == "NET.SIZE_EXCEEDED"
    assert message == f"size limit exceeded: content larger than expected {len(BODY) - 1} bytes"
    assert list(blob_dir(user_data).iterdir()) == []
    assert_completed(fetch(sidecar, server.url("/blob"), size=len(BODY))[1], user_data)


def test_size_limit_holds_without_a_content_length(sidecar, user_data, server):
    route = server.add("/blob", BODY)
    route.send_length = False
    code, _ = failure(fetch(sidecar, server.url("/blob"), size=1000)[1])
    assert code == "NET.SIZE_EXCEEDED"
    assert list(blob_dir(user_data).iterdir()) == []


def test_cancel_mid_download_removes_the_partial(sidecar_factory, user_data, server):
    server.add("/blob", BODY)
    s = sidecar_factory(env={"QUARVEL_SIMULATED_DOWNLOAD_DELAY_MS": "+50"})
    job = s.call("download.fetch", {"url": server.url("/blob"), "expectedSha256": DIGEST})["result"]["jobId"]
    s.job_events(job, until=("progress",))
    assert s.call("system.cancel", {"jobId": job})["result"] == {"cancelled": True}
    code, message = failure(s.job_events(job))
    assert (code, message) == ("SYSTEM.CANCELLED", "download cancelled")
    assert list(blob_dir(user_data).iterdir()) == []
    assert s.call("system.cancel", {"jobId": job})["result"] == {"cancelled": False}


def test_cancel_wakes_a_download_in_its_pause_at_once(sidecar_factory, user_data, server):
    # An hour's pause before each body piece: only the cancel can end the job within the wait.
    server.add("/blob", BODY)
    s = sidecar_factory(env={"QUARVEL_SIMULATED_DOWNLOAD_DELAY_MS": "3600000"})
    job = s.call("download.fetch", {"url": server.url("/blob"), "expectedSha256": DIGEST})["result"]["jobId"]
    partial = blob_dir(user_data) / (DIGEST + ".part")
    deadline = time.monotonic() + 10
    while not partial.exists():  # the head is taken: the first piece's pause comes next
        assert time.monotonic() < deadline, "the download never started its partial file"
        time.sleep(0.02)
    time.sleep(0.2)
    assert s.call("system.cancel", {"jobId": job})["result"] == {"cancelled": True}
    assert failure(s.job_events(job, timeout=10)) == ("SYSTEM.CANCELLED", "download cancelled")
    assert list(blob_dir(user_data).iterdir()) == []


@pytest.mark.parametrize("stage", ["silent before the head", "stalled body"])
def test_cancel_ends_a_download_whose_server_stopped_answering(sidecar, user_data, server, stage):
    route = server.add("/blob", BODY)
    if stage == "silent before the head":
        route.silent = True
    else:
        route.stall_after = 1000
    job = sidecar.call("download.fetch", {"url": server.url("/blob"), "expectedSha256": DIGEST})["result"]["jobId"]
    partial = blob_dir(user_data) / (DIGEST + ".part")
    deadline = time.monotonic() + 10
    while not server.requests_for("/blob") or (route.stall_after and not partial.exists()):
        assert time.monotonic() < deadline, "the download never reached the server"
        time.sleep(0.02)
    time.sleep(0.2)
    assert sidecar.call("system.cancel", {"jobId": job})["result"] == {"cancelled": True}
    # The cancel is seen within about a second; the bound only keeps a hang from lasting 300 s.
    code, message = failure(sidecar.job_events(job, timeout=5))
    assert (code, message) == ("SYSTEM.CANCELLED", "download cancelled")
    assert list(blob_dir(user_data).iterdir()) == []


@pytest.mark.skipif(under_wine(), reason="the process is killed with a POSIX signal")
def test_killed_mid_download_resumes_from_its_partial_after_restart(sidecar_factory, user_data, server):
    # Received data reaches the partial file a whole 1 MiB block at a time, so the body is several
    # blocks long: the kill must come while the rest is still arriving (a first block after about
    # 3 s at this pace, the whole body after about 13 s).
    body = bytes(range(256)) * 4096 * 4
    digest = hashlib.sha256(body).hexdigest()
    route = server.add("/blob", body)
    route.chunk = 16 * 1024
    route.delay = 0.05
    s = sidecar_factory()
    s.call("download.fetch", {"url": server.url("/blob"), "expectedSha256": digest})
    partial = blob_dir(user_data) / (digest + ".part")
    deadline = time.monotonic() + 30
    while not (partial.exists() and partial.stat().st_size >= 64 * 1024):
        assert time.monotonic() < deadline, "the download never wrote its partial file"
        time.sleep(0.02)
    s.kill()
    kept = partial.stat().st_size
    assert 0 < kept < len(body)
    assert partial.read_bytes() == body[:kept]

    route.delay = 0
    again = sidecar_factory()
    assert_completed(fetch(again, server.url("/blob"), digest=digest)[1], user_data, digest, body=body)
    assert server.requests_for("/blob")[-1]["Range"] == f"bytes={kept}-"
    assert again.finish() == 0


@pytest.mark.parametrize("status, code", [
    (400, "NET.HTTP_400"), (403, "NET.HTTP_403"), (404, "NET.HTTP_404"), (408, "NET.TIMEOUT"),
    (429, "NET.HTTP_429"), (500, "NET.HTTP_500"), (503, "NET.HTTP_503"), (410, "NET.HTTP_ERROR"),
    (502, "NET.HTTP_ERROR"), (304, "NET.HTTP_ERROR"),
])
def test_status_codes(sidecar, user_data, server, status, code):
    server.add("/blob", BODY, status=status)
    got, message = failure(fetch(sidecar, server.url("/blob"))[1])
    assert (got, message) == (code, f"HTTP {status} for {server.url('/blob')}")
    assert not any(m.get("event") == "auth.tokenExpired" for m in sidecar.seen)


def test_unauthorized_announces_token_expiry_first(sidecar, server):
    server.add("/blob", BODY, status=401)
    job, events = fetch(sidecar, server.url("/blob"))
    assert failure(events) == ("NET.UNAUTHORIZED", f"HTTP 401 for {server.url('/blob')}")
    queued = [m for m in sidecar.seen if m.get("type") == "event" and m.get("event") != "log"]
    assert queued[-2:] == [
        {"type": "event", "event": "auth.tokenExpired", "payload": {"method": "download.fetch"}},
        events[-1],
    ]
    notice = sidecar.seen.index(queued[-2])
    assert sidecar.lines[notice] == b'{"type":"event","event":"auth.tokenExpired","payload":{"method":"download.fetch"}}'
    assert sidecar.job_lines(job)[-1] == (
        b'{"type":"event","jobId":"%s","event":"failed","payload":{"error":{"code":"NET.UNAUTHORIZED",'
        b'"message":"HTTP 401 for %s"}}}' % (job.encode(), server.url("/blob").encode()))


def test_session_token_is_sent_to_a_loopback_server(sidecar, server):
    server.add("/blob", BODY)
    assert sidecar.call("system.setSession", {"accessToken": "tok-1"})["ok"]
    fetch(sidecar, server.url("/blob"))
    assert server.requests_for("/blob")[-1]["Authorization"] == "Bearer tok-1"


def test_loopback_downloads_go_direct_and_a_proxy_never_sees_the_token(sidecar_factory, user_data, server):
    with RecordingProxy() as proxy:
        s = sidecar_factory(env=proxy.env())
        assert s.call("system.setSession", {"accessToken": "tok-1"})["ok"]
        port = server.url("").rsplit(":", 1)[1]
        for i, host in enumerate(["localhost", "127.0.0.1", "127.1", "2130706433"]):
            body = f"blob {i} ".encode() * 1000
            server.add(f"/blob{i}", body)
            _, events = fetch(s, f"http://{host}:{port}/blob{i}", digest=hashlib.sha256(body).hexdigest())
            assert final(events)["event"] == "completed", (host, events[-1])
            assert server.requests_for(f"/blob{i}")[-1]["Authorization"] == "Bearer tok-1"
        assert proxy.requests == []

        code, _ = failure(fetch(s, "http://downloads.example/blob")[1])
        assert code == "NET.HTTP_ERROR"  # the proxy's 502
        failure(fetch(s, "https://downloads.example/blob")[1])
        assert [(method, target, "Authorization" in headers) for method, target, headers in proxy.requests] == [
            ("GET", "http://downloads.example/blob", False),
            ("CONNECT", "downloads.example:443", False),
        ]
        assert s.finish() == 0


def test_unreachable_or_unparsable_url_is_offline(sidecar, server):
    with FaultServer() as closed:
        url = closed.url("/gone")
    for target in (url, "not a url", "ftp://127.0.0.1/x"):
        code, message = failure(fetch(sidecar, target)[1])
        assert code == "NET.OFFLINE"
        assert message.startswith(f"network error for {target}: ")


def test_download_payload_errors(sidecar):
    resp = sidecar.call("download.fetch", {"url": "u"})
    assert resp["error"] == {"code": "SYSTEM.PROTOCOL_VIOLATION",
                             "message": "invalid download.fetch payload: missing field `expectedSha256`",
                             "retriable": False}
    # A refused payload takes no job number.
    with FaultServer() as s:
        s.add("/blob", BODY)
        job, _ = fetch(sidecar, s.url("/blob"))
    assert job == "dl-1"


# ---- cache.gc -------------------------------------------------------------------------------

def put_blob(folder, name, size, age):
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    path.write_bytes(b"x" * size)
    when = time.time() - age
    os.utime(path, (when, when))
    return path


def test_cache_gc_removes_oldest_first_and_skips_partials(sidecar, user_data):
    assert sidecar.call("cache.gc", {"maxBytes": 0})["result"] == {"freedBytes": 0}  # no folder yet
    blobs = blob_dir(user_data)
    put_blob(blobs, "a" * 64, 10, 300)
    put_blob(blobs, "b" * 64, 20, 200)
    put_blob(blobs, "c" * 64, 30, 100)
    put_blob(blobs, "d" * 64 + ".part", 500, 400)
    (blobs / "folder").mkdir()
    assert sidecar.call("cache.gc", {"maxBytes": 60})["result"] == {"freedBytes": 0}
    assert sidecar.call("cache.gc", {"maxBytes": 35})["result"] == {"freedBytes": 30}
    assert sorted(p.name for p in blobs.iterdir()) == ["c" * 64, "d" * 64 + ".part", "folder"]
    assert sidecar.call("cache.gc", [0])["result"] == {"freedBytes": 30}
    assert sorted(p.name for p in blobs.iterdir()) == ["d" * 64 + ".part", "folder"]
    resp = sidecar.call("cache.gc", [10, 20])
    assert resp["error"]["message"] == "invalid cache.gc payload: invalid length 2, expected fewer elements in array"


def test_cache_gc_listing_failure_is_internal(sidecar, user_data):
    (user_data / "cache").mkdir()
    (user_data / "cache" / "blobs").write_bytes(b"not a folder")
    err = sidecar.call("cache.gc", {"maxBytes": 0})["error"]
    assert err["code"] == "SYSTEM.INTERNAL" and err["message"].startswith("cache.gc failed: ")


# ---- Large files from nginx ---------------------------------------------------------------------

@pytest.mark.skipif(under_wine(), reason="nginx is a Linux program started by the test")
def test_large_file_from_nginx_downloads_and_resumes(sidecar_factory, user_data, tmp_path):
    from nginx_server import Nginx, available
    if not available():
        pytest.fail("nginx is not installed (scripts/bootstrap installs nginx-light)")
    www = tmp_path / "www"
    www.mkdir()
    body = os.urandom(64 * 1024 * 1024)
    (www / "big.bin").write_bytes(body)
    digest = hashlib.sha256(body).hexdigest()
    with Nginx(www, tmp_path / "nginx") as nginx:
        s = sidecar_factory()
        _, events = fetch(s, nginx.url("/big.bin"), digest=digest, size=len(body), timeout=120)
        assert final(events)["event"] == "completed", events[-1]
        assert (blob_dir(user_data) / digest).read_bytes() == body

        # A partial of 40 MiB: nginx sends only the rest.
        (blob_dir(user_data) / digest).unlink()
        (blob_dir(user_data) / (digest + ".part")).write_bytes(body[:40 * 1024 * 1024])
        _, events = fetch(s, nginx.url("/big.bin"), digest=digest, timeout=120)
        assert final(events)["event"] == "completed", events[-1]
        assert (blob_dir(user_data) / digest).read_bytes() == body
        assert nginx.access_log()[-1] == f"206 {24 * 1024 * 1024} GET /big.bin HTTP/1.1"
        assert s.finish() == 0


# ---- cache.clear ------------------------------------------------------------------------------

def fill_caches(user_data):
    blobs = blob_dir(user_data)
    put_blob(blobs, "a" * 64, 100, 10)
    put_blob(blobs, "b" * 64 + ".part", 20, 10)
    (blobs / "kept-folder").mkdir(exist_ok=True)
    put_blob(user_data / "cache" / "manifests", "m1.json", 7, 10)
    put_blob(user_data / "cache" / "manifests", "m2.json", 3, 10)


@pytest.mark.parametrize("payload, removed, blobs_left, manifests_left", [
    ({"kind": "blobs"}, 120, [], ["m1.json", "m2.json"]),
    ({"kind": "manifests"}, 10, ["a" * 64, "b" * 64 + ".part"], []),
    ({"kind": "all"}, 130, [], []),
    ({}, 130, [], []),
    ({"kind": None}, 130, [], []),
    ("oops", 130, [], []),
    ([], 130, [], []),
    ({"kind": "everything"}, 0, ["a" * 64, "b" * 64 + ".part"], ["m1.json", "m2.json"]),
])
def test_cache_clear_per_kind(sidecar, user_data, payload, removed, blobs_left, manifests_left):
    fill_caches(user_data)
    assert sidecar.call("cache.clear", payload)["result"] == {"removedBytes": removed}
    blobs = sorted(p.name for p in blob_dir(user_data).iterdir() if p.is_file())
    manifests = sorted(p.name for p in (user_data / "cache" / "manifests").iterdir())
    assert (blobs, manifests) == (blobs_left, manifests_left)
    assert (blob_dir(user_data) / "kept-folder").is_dir()


def test_cache_clear_before_any_cache_exists_and_after_a_download(sidecar, user_data, server):
    assert sidecar.call("cache.clear", {"kind": "all"})["result"] == {"removedBytes": 0}
    route = server.add("/blob", BODY)
    route.drop_after = 200_000
    failure(fetch(sidecar, server.url("/blob"))[1])
    kept = (blob_dir(user_data) / (DIGEST + ".part")).stat().st_size
    # The partial counts; the next download starts from byte 0.
    assert sidecar.call("cache.clear", {"kind": "blobs"})["result"] == {"removedBytes": kept}
    assert_completed(fetch(sidecar, server.url("/blob"))[1], user_data)
    assert "Range" not in server.requests_for("/blob")[-1]


def test_cache_clear_blob_failure_leaves_the_manifests(sidecar, user_data):
    put_blob(user_data / "cache" / "manifests", "m1.json", 7, 10)
    (user_data / "cache" / "blobs").write_bytes(b"not a folder")
    err = sidecar.call("cache.clear", {"kind": "all"})["error"]
    assert err["code"] == "SYSTEM.INTERNAL" and err["message"].startswith("cache.clear blobs failed: ")
    assert err["retriable"] is False
    assert (user_data / "cache" / "manifests" / "m1.json").exists()
