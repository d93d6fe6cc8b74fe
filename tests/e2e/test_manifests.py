"""manifest.fetch and manifest.list against a manifest server of the test's own on 127.0.0.1."""
import hashlib
import json
import os
import shutil
import ssl
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import sidecar_command, under_wine
from fault_http import RecordingProxy

OFFLINE_WARNING = {"code": "NET.OFFLINE", "message": "network unavailable, using cached manifest data"}


class ManifestServer:
    """Serves what the test puts in `routes` (path -> (status, body, headers)); records each request."""

    def __init__(self, tls_context=None):
        self.routes = {}
        self.requests = []  # (path, headers)
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append((self.path, {k.lower(): v for k, v in self.headers.items()}))
                status, body, headers = server.routes.get(self.path, (404, b"not found", {}))
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.scheme = "http"
        if tls_context is not None:
            self.httpd.socket = tls_context.wrap_socket(self.httpd.socket, server_side=True)
            self.scheme = "https"
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.running = True

    def url(self, path=""):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def put(self, path, document, status=200, headers=None):
        body = document if isinstance(document, bytes) else json.dumps(document).encode()
        self.routes[path] = (status, body, headers or {})
        return body

    def paths(self):
        return [p for p, _ in self.requests]

    def stop(self):
        if self.running:
            self.httpd.shutdown()
            self.httpd.server_close()
            self.running = False


@pytest.fixture
def server():
    s = ManifestServer()
    yield s
    s.stop()


def sha(body):
    return hashlib.sha256(body).hexdigest()


FIRMWARE_ENTRY = {
    "id": "fw-1", "version": "1.2.0", "publishedAt": "2024-05-01", "url": "https://cdn.example/fw.uf2",
    "sha256": "ab" * 32, "sizeBytes": 1048576, "familyId": "0xe48bff56", "compatibleModels": ["cart-a"],
    "minLumbrelVersion": "0.9.0", "composition": {"catalogTargetAddr": "0x10100000", "maxCatalogSize": 65536},
    "changelog": "", "deprecated": False, "unknownKey": {"nested": [1, 2]},
}
CATALOG_ENTRY = {
    "id": "cat-1", "url": "https://cdn.example/c.cat", "sha256": "cd" * 32, "sizeBytes": 4096, "title": "Games",
    "compatibleFirmware": ">=1.0", "compatibleModels": [], "isNew": False, "romCount": 12,
}
SDPACK_ENTRY = {"id": "sd-1", "url": "u", "sha256": "ef" * 32, "sizeBytes": 1, "title": "Pack", "sortOrder": -2}


def sub_manifest(kind, entries, channel="stable"):
    return {"schemaVersion": 1, "kind": kind, "channel": channel, "updatedAt": "2024-05-01", "entries": entries}


def publish(server, extra_refs=(), firmware_entries=(FIRMWARE_ENTRY,)):
    """Puts an index and three sub-manifests under /m; returns the index document."""
    fw = server.put("/m/firmware/stable.json", sub_manifest("firmware", list(firmware_entries)))
    cat = server.put("/m/catalog/stable.json", sub_manifest("catalog", [CATALOG_ENTRY]))
    sd = server.put("/m/sdpack/stable.json", sub_manifest("sdpack", [SDPACK_ENTRY]))
    index = {
        "schemaVersion": 1, "updatedAt": "2024-05-02T10:00:00Z", "notes": "ignored",
        "manifests": [
            {"kind": "firmware", "channel": "stable", "url": "firmware/stable.json", "sha256": sha(fw)},
            {"kind": "catalog", "channel": "stable", "url": "/catalog/stable.json", "sha256": sha(cat), "x": 1},
            {"kind": "sdpack", "channel": "stable", "url": server.url("/m/sdpack/stable.json"), "sha256": sha(sd)},
            *extra_refs,
        ],
    }
    server.put("/m/index.json", index)
    return index


def start(sidecar_factory, server, **env):
    return sidecar_factory(env={"QUARVEL_MANIFEST_URL": server.url("/m/"), **env})


def written_index(index):
    return {
        "manifests": [{k: r[k] for k in ("channel", "kind", "sha256", "url")} for r in index["manifests"]],
        "schemaVersion": index["schemaVersion"],
        "updatedAt": index["updatedAt"],
    }


def error_of(resp):
    assert resp["ok"] is False, resp
    assert list(resp["error"]) == ["code", "message", "retriable"]
    return resp["error"]


def notices_before(s, resp_id):
    """The non-log events written before the response with this id."""
    out = []
    for m in s.seen:
        if m.get("type") == "response" and m.get("id") == resp_id:
            return out
        if m.get("type") == "event" and m.get("event") != "log":
            out.append({"event": m["event"], "payload": m["payload"], **({"jobId": m["jobId"]} if "jobId" in m else {})})
    raise AssertionError("response not seen")


def call(s, method, payload):
    rid = s.request(method, payload)
    return rid, s.response(rid)


def age_cache(user_data, seconds=7200):
    folder = user_data / "cache" / "manifests"
    old = time.time() - seconds
    for f in folder.iterdir():
        os.utime(f, (old, old))


def test_fetch_goes_to_the_network_then_to_the_cache(sidecar_factory, server, user_data):
    index = publish(server)
    s = start(sidecar_factory, server)
    resp = s.call("manifest.fetch", {})
    assert list(resp["result"]) == ["channel", "fromCache", "manifest"]
    assert resp["result"] == {"channel": "stable", "fromCache": False, "manifest": written_index(index)}
    assert server.paths() == ["/m/index.json"]
    # The cache entry is named after the SHA-256 of the URL.
    key = sha(server.url("/m/index.json").encode())
    assert (user_data / "cache" / "manifests" / f"{key}.json").read_bytes() == server.routes["/m/index.json"][1]

    again = s.call("manifest.fetch", {"channel": "beta"})["result"]
    assert again["channel"] == "beta" and again["fromCache"] is True
    assert again["manifest"] == written_index(index)
    assert s.call("manifest.fetch", {"channel": None})["result"]["channel"] == "stable"
    assert server.paths() == ["/m/index.json"]

    assert s.call("manifest.fetch", {"forceRefresh": True})["result"]["fromCache"] is False
    assert server.paths() == ["/m/index.json"] * 2
    # A base URL in the request replaces the configured one; its trailing slashes go.
    server.routes["/other/index.json"] = server.routes["/m/index.json"]
    assert s.call("manifest.fetch", [server.url("/other///")])["result"]["fromCache"] is False
    assert server.paths()[-1] == "/other/index.json"
    assert not [m for m in s.seen if m.get("event") == "warning"]
    assert s.finish() == 0


def test_list_answers_the_entries_of_one_kind_and_channel(sidecar_factory, server):
    empty = server.put("/m/firmware/empty.json", sub_manifest("firmware", []))
    first = server.put("/m/catalog/beta-1.json", sub_manifest("catalog", [dict(CATALOG_ENTRY, id="first")]))
    second = server.put("/m/catalog/beta-2.json", sub_manifest("catalog", [dict(CATALOG_ENTRY, id="second")]))
    publish(server, extra_refs=[
        {"kind": "firmware", "channel": "empty", "url": "firmware/empty.json", "sha256": sha(empty)},
        {"kind": "catalog", "channel": "beta", "url": "catalog/beta-1.json", "sha256": sha(first)},
        {"kind": "catalog", "channel": "beta", "url": "catalog/beta-2.json", "sha256": sha(second)},
    ], firmware_entries=[FIRMWARE_ENTRY, dict(FIRMWARE_ENTRY, id="fw-2", changelog="notes", deprecated=True, yanked=True)])
    s = start(sidecar_factory, server)

    fw = s.call("manifest.list", {"kind": "firmware", "channel": "stable"})
    assert list(fw["result"]) == ["entries"]
    first_fw, second_fw = fw["result"]["entries"]
    assert first_fw == {
        "compatibleModels": ["cart-a"], "composition": {"catalogTargetAddr": "0x10100000", "maxCatalogSize": 65536},
        "familyId": "0xe48bff56", "id": "fw-1", "sha256": "ab" * 32, "sizeBytes": 1048576,
        "url": "https://cdn.example/fw.uf2", "version": "1.2.0", "yanked": False,
    }
    assert list(first_fw) == sorted(first_fw)
    assert second_fw == dict(first_fw, id="fw-2", changelog="notes", deprecated=True, yanked=True)

    cat = s.call("manifest.list", ["catalog", "stable"])["result"]["entries"]
    assert cat == [{
        "compatibleFirmware": ">=1.0", "id": "cat-1", "isNew": False, "romCount": 12, "sha256": "cd" * 32,
        "sizeBytes": 4096, "title": "Games", "url": "https://cdn.example/c.cat", "yanked": False,
    }]
    sd = s.call("manifest.list", {"kind": "sdpack", "channel": "stable"})["result"]["entries"]
    assert sd == [{"id": "sd-1", "sha256": "ef" * 32, "sizeBytes": 1, "sortOrder": -2, "title": "Pack", "url": "u",
                   "yanked": False}]
    assert s.call("manifest.list", {"kind": "catalog", "channel": "beta"})["result"]["entries"][0]["id"] == "first"
    assert s.call("manifest.list", {"kind": "firmware", "channel": "empty"})["result"] == {"entries": []}
    # Relative references with and without a leading "/", and an absolute one, all resolve.
    assert {"/m/firmware/stable.json", "/m/catalog/stable.json", "/m/sdpack/stable.json"} <= set(server.paths())
    assert "/m/catalog/beta-2.json" not in server.paths()

    before = len(server.requests)
    err = error_of(s.call("manifest.list", {"kind": "sdpack", "channel": "nightly"}))
    assert err == {"code": "MANIFEST.NOT_FOUND", "message": "no sub-manifest found for kind=sdpack channel=nightly",
                   "retriable": False}
    assert len(server.requests) == before  # the index came from the cache
    assert s.finish() == 0


def test_bad_list_requests_make_no_traffic(sidecar_factory, server):
    publish(server)
    s = start(sidecar_factory, server)
    err = error_of(s.call("manifest.list", {"kind": "Firmware", "channel": "stable"}))
    assert err == {"code": "SYSTEM.PROTOCOL_VIOLATION", "message": "unknown manifest kind: Firmware", "retriable": False}
    err = error_of(s.call("manifest.list", ["firmware"]))
    assert err["message"] == "invalid manifest.list payload: invalid length 1, expected struct ListPayload with 4 elements"
    err = error_of(s.call("manifest.fetch", None))
    assert err["message"] == "invalid manifest.fetch payload: invalid type: null, expected struct FetchPayload"
    assert server.requests == []
    assert s.finish() == 0


def test_schema_errors_keep_the_last_good_index(sidecar_factory, server):
    publish(server)
    s = start(sidecar_factory, server)
    good = s.call("manifest.fetch", {})["result"]["manifest"]
    index_url = server.url("/m/index.json")

    server.put("/m/index.json", {"schemaVersion": 2, "updatedAt": "", "manifests": []})
    assert error_of(s.call("manifest.fetch", {"forceRefresh": True})) == {
        "code": "MANIFEST.SCHEMA_INVALID", "retriable": False,
        "message": f"schema validation failed for {index_url}: unsupported schemaVersion 2"}
    server.put("/m/index.json", b"<html>captive portal</html>")
    err = error_of(s.call("manifest.fetch", {"forceRefresh": True}))
    assert err["message"] == f"schema validation failed for {index_url}: expected value at line 1 column 1"
    # The good copy is still the cached one.
    assert s.call("manifest.fetch", {})["result"] == {"channel": "stable", "fromCache": True, "manifest": good}

    # A sub-manifest whose digest matches but whose entry is incomplete.
    broken = server.put("/m/firmware/broken.json", sub_manifest("firmware", [{"id": "x"}]))
    publish(server, extra_refs=[{"kind": "firmware", "channel": "broken", "url": "firmware/broken.json",
                                 "sha256": sha(broken)}])
    err = error_of(s.call("manifest.list", {"kind": "firmware", "channel": "broken", "forceRefresh": True}))
    assert err["code"] == "MANIFEST.SCHEMA_INVALID"
    assert err["message"].startswith(f"schema validation failed for {server.url('/m/firmware/broken.json')}: "
                                     "missing field `version` at line 1 column ")
    assert s.finish() == 0


def test_checksum_mismatch_is_refused_and_upper_case_digests_verify(sidecar_factory, server, user_data):
    index = publish(server)
    fw_body = server.routes["/m/firmware/stable.json"][1]
    index["manifests"][0]["sha256"] = sha(fw_body).upper()
    server.put("/m/index.json", index)
    s = start(sidecar_factory, server)
    assert len(s.call("manifest.list", {"kind": "firmware", "channel": "stable"})["result"]["entries"]) == 1
    assert (user_data / "cache" / "manifests" / f"{sha(fw_body)}.json").exists()

    server.put("/m/firmware/stable.json", fw_body + b" ")
    err = error_of(s.call("manifest.list", {"kind": "firmware", "channel": "stable", "forceRefresh": True}))
    assert err == {"code": "MANIFEST.CHECKSUM_MISMATCH", "retriable": False,
                   "message": f"sha256 mismatch for {server.url('/m/firmware/stable.json')}: "
                              f"expected {sha(fw_body).upper()}, got {sha(fw_body + b' ')}"}
    # The verified copy is kept.
    assert (user_data / "cache" / "manifests" / f"{sha(fw_body)}.json").read_bytes() == fw_body
    assert s.call("manifest.list", {"kind": "firmware", "channel": "stable"})["ok"] is True
    assert s.finish() == 0


def test_unauthorized_writes_the_notice_first_and_keeps_the_cache(sidecar_factory, server):
    publish(server)
    s = start(sidecar_factory, server)
    assert s.call("manifest.list", {"kind": "catalog", "channel": "stable"})["ok"] is True

    index_body = server.routes["/m/index.json"][1]
    server.put("/m/index.json", b"expired", status=401)
    rid, resp = call(s, "manifest.fetch", {"forceRefresh": True})
    assert error_of(resp) == {"code": "NET.UNAUTHORIZED", "retriable": False,
                              "message": f"unauthorized access to {server.url('/m/index.json')}"}
    assert notices_before(s, rid) == [{"event": "auth.tokenExpired", "payload": {"method": "manifest.fetch"}}]

    server.put("/m/index.json", index_body)
    server.put("/m/catalog/stable.json", b"", status=401)
    rid, resp = call(s, "manifest.list", {"kind": "catalog", "channel": "stable", "forceRefresh": True})
    assert error_of(resp)["code"] == "NET.UNAUTHORIZED"
    assert notices_before(s, rid)[-1] == {"event": "auth.tokenExpired", "payload": {"method": "manifest.list"}}

    server.put("/m/catalog/stable.json", b"down", status=503)
    err = error_of(s.call("manifest.list", {"kind": "catalog", "channel": "stable", "forceRefresh": True}))
    assert err == {"code": "NET.HTTP_ERROR", "retriable": False,
                   "message": f"HTTP 503: {server.url('/m/catalog/stable.json')}"}
    # Neither refusal replaced the cached copy.
    assert s.call("manifest.list", {"kind": "catalog", "channel": "stable"})["result"]["entries"][0]["id"] == "cat-1"
    assert s.finish() == 0


def test_offline_answers_from_the_old_cache_after_the_warning(sidecar_factory, server, user_data):
    index = publish(server)
    s = start(sidecar_factory, server)
    entries = s.call("manifest.list", {"kind": "sdpack", "channel": "stable"})["result"]["entries"]
    server.stop()

    rid, resp = call(s, "manifest.fetch", {"forceRefresh": True})
    assert resp["result"] == {"channel": "stable", "fromCache": True, "manifest": written_index(index)}
    assert notices_before(s, rid) == [{"event": "warning", "payload": OFFLINE_WARNING}]

    age_cache(user_data)  # older than an hour: only the offline fallback serves them now
    rid, resp = call(s, "manifest.list", {"kind": "sdpack", "channel": "stable"})
    assert resp["result"] == {"entries": entries}
    assert notices_before(s, rid)[1:] == [{"event": "warning", "payload": OFFLINE_WARNING}]  # once
    warn_logs = [e for e in s.log_events() if e.get("message") == "network unavailable, trying stale cache"]
    assert len(warn_logs) >= 3 and warn_logs[0]["level"] == "WARN"
    assert s.finish() == 0


def test_offline_without_cache_is_a_retriable_error(sidecar_factory, server):
    publish(server)
    index_url = server.url("/m/index.json")
    server.stop()
    s = start(sidecar_factory, server)
    rid, resp = call(s, "manifest.fetch", {})
    err = error_of(resp)
    assert err["code"] == "NET.OFFLINE" and err["retriable"] is True
    assert err["message"].startswith(f"network error fetching {index_url}: ")
    assert notices_before(s, rid) == []
    assert s.finish() == 0


def test_the_session_token_is_sent_while_set(sidecar_factory, server):
    publish(server)
    s = start(sidecar_factory, server)
    s.call("manifest.fetch", {"forceRefresh": True})
    assert s.call("system.setSession", {"accessToken": "tok-1", "expiresAt": 1})["ok"] is True
    s.call("manifest.list", {"kind": "firmware", "channel": "stable", "forceRefresh": True})
    assert s.call("system.setSession", {})["ok"] is True
    s.call("manifest.fetch", {"forceRefresh": True})
    assert [(p, h.get("authorization")) for p, h in server.requests] == [
        ("/m/index.json", None),
        ("/m/index.json", "Bearer tok-1"),
        ("/m/firmware/stable.json", "Bearer tok-1"),
        ("/m/index.json", None),
    ]
    # The token appears nowhere in the output.
    assert not [m for m in s.seen if "tok-1" in json.dumps(m)]
    assert s.finish() == 0
    assert not [line for line in s.stderr_lines if "tok-1" in line]


def test_the_token_stays_off_plain_http_to_other_hosts_and_other_origins(sidecar_factory, server):
    other = ManifestServer()
    try:
        index = publish(other)
        # The configured server sends the index request on to another origin.
        server.put("/m/index.json", b"", status=302, headers={"Location": other.url("/m/index.json")})
        s = start(sidecar_factory, server)
        s.call("system.setSession", {"accessToken": "secret"})
        resp = s.call("manifest.fetch", {})
        assert resp["result"]["manifest"] == written_index(index)
        assert server.requests[0][1].get("authorization") == "Bearer secret"
        assert other.requests[0][1].get("authorization") is None
        assert s.finish() == 0

        # A plain-http host that is not this machine, reached through a proxy.
        proxy = ManifestServer()
        try:
            proxy.put("http://manifests.example/index.json", other.routes["/m/index.json"][1])
            s = sidecar_factory(env={"QUARVEL_MANIFEST_URL": "http://manifests.example", "HTTP_PROXY": proxy.url(),
                                     "NO_PROXY": "", "no_proxy": ""})
            s.call("system.setSession", {"accessToken": "secret"})
            assert s.call("manifest.fetch", {})["result"]["fromCache"] is False
            assert proxy.requests[0][0] == "http://manifests.example/index.json"
            assert proxy.requests[0][1].get("authorization") is None
            assert s.finish() == 0
        finally:
            proxy.stop()
    finally:
        other.stop()


def test_a_proxy_never_sees_a_loopback_request_or_the_token(sidecar_factory, server):
    index = publish(server)
    # The second index sends its request on to another machine over plain http.
    server.put("/r/index.json", b"", status=302, headers={"Location": "http://manifests.example/r/index.json"})
    with RecordingProxy() as proxy:
        s = sidecar_factory(env={"QUARVEL_MANIFEST_URL": f"http://localhost:{server.port}/m", **proxy.env()})
        assert s.call("system.setSession", {"accessToken": "secret"})["ok"] is True
        assert s.call("manifest.fetch", {})["result"]["manifest"] == written_index(index)
        assert [(p, h.get("authorization")) for p, h in server.requests] == [("/m/index.json", "Bearer secret")]
        assert proxy.requests == []

        codes = [error_of(s.call("manifest.fetch", {"url": base}))["code"]
                 for base in ("http://manifests.example/m", server.url("/r"), "https://manifests.example/m")]
        assert codes == ["NET.HTTP_ERROR", "NET.HTTP_ERROR", "NET.OFFLINE"]  # the proxy's 502s, a refused tunnel
        assert [(method, target, "authorization" in {k.lower() for k in headers})
                for method, target, headers in proxy.requests] == [
            ("GET", "http://manifests.example/m/index.json", False),
            ("GET", "http://manifests.example/r/index.json", False),
            ("CONNECT", "manifests.example:443", False),
        ]
        assert s.finish() == 0


def make_certificate(folder):
    openssl = shutil.which("openssl")
    if openssl is None:
        pytest.fail("openssl is missing (scripts/bootstrap installs it)")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return cert, key


@pytest.mark.skipif(under_wine(), reason="Wine's schannel accepts any server certificate; Windows itself verifies")
def test_a_self_signed_certificate_is_refused(sidecar_factory, tmp_path):
    cert, key = make_certificate(tmp_path)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    tls = ManifestServer(tls_context=context)
    try:
        publish(tls)
        s = start(sidecar_factory, tls)
        err = error_of(s.call("manifest.fetch", {}))
        assert err["code"] == "NET.OFFLINE" and err["retriable"] is True
        assert err["message"].startswith(f"network error fetching {tls.url('/m/index.json')}: ")
        assert tls.requests == []
        assert s.finish() == 0
    finally:
        tls.stop()


def test_handshake_reports_the_trimmed_base_url(sidecar_factory, server):
    s = sidecar_factory(env={"QUARVEL_MANIFEST_URL": server.url("/m///")})
    assert s.call("system.handshake", {"clientApiVersion": "0.1"})["result"]["manifestRootUrl"] == server.url("/m")
    assert s.finish() == 0



def mapped_libraries(s, prefixes=("libcurl.", "libzip.", "libcrypto.")):
    with open(f"/proc/{s.proc.pid}/maps") as maps:
        names = {os.path.basename(line.split()[5]) for line in maps if len(line.split()) > 5}
    return sorted(name for name in names if name.startswith(prefixes))


@pytest.mark.skipif(under_wine(), reason="reads the process's memory map from Linux's /proc")
def test_the_http_zip_and_crypto_libraries_are_loaded_by_first_use_not_at_start_up(sidecar_factory, server):
    index = publish(server)
    s = start(sidecar_factory, server)
    assert s.call("system.ping")["ok"] is True
    assert mapped_libraries(s) == []
    # The fetch hashes its URL for the cache key and goes to the network.
    assert s.call("manifest.fetch", {})["result"]["manifest"] == written_index(index)
    assert [name.split(".")[0] for name in mapped_libraries(s, ("libcurl.", "libcrypto."))] == ["libcrypto", "libcurl"]
    assert s.finish() == 0


@pytest.mark.skipif(under_wine(), reason="reads the process's memory map from Linux's /proc")
def test_the_formatting_crypto_and_cxx_runtime_libraries_are_part_of_the_program(sidecar_factory):
    s = sidecar_factory()
    assert s.call("system.ping")["ok"] is True
    loaded = [name.split(".")[0] for name in mapped_libraries(s, ("libfmt.", "libsodium.", "libstdc++.", "libgcc_s."))]
    # A sanitizer build keeps the shared C++ runtime its own runtime expects.
    with open(sidecar_command()[0], "rb") as exe:
        sanitized = b"__asan_init" in exe.read()
    assert loaded == (["libgcc_s", "libstdc++"] if sanitized else [])
    assert s.finish() == 0
