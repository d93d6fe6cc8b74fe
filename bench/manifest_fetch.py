#!/usr/bin/python3
""""manifest.list" of a 1 MiB sub-manifest over loopback against `curl -s` of the same URL.

A local http.server serves the index and the sub-manifest. The sidecar answers "manifest.list"
with forceRefresh (two GETs: index and sub-manifest, digest check, decode, answer) and without it
(answered from the fresh cache); curl fetches the sub-manifest alone, one process per run. The
best of several runs counts.

Usage: bench/manifest_fetch.py [path/to/quarvel-sidecar] [runs]
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

exe = sys.argv[1] if len(sys.argv) > 1 else "build/release/quarvel-sidecar"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20


def catalog(target):
    entries = []
    body = b""
    i = 0
    while len(body) < target:
        entries.extend({
            "id": f"cat-{i + k}", "url": f"https://cdn.example/catalogs/{i + k}.cat", "sha256": "a" * 64,
            "sizeBytes": 65536 + i + k, "title": f"Collection number {i + k}",
            "description": "A catalog of cartridge images for the benchmark", "compatibleFirmware": ">=1.0.0",
            "compatibleModels": ["cart-a", "cart-b"], "romCount": 40, "isNew": (i + k) % 2 == 0, "sortOrder": i + k,
        } for k in range(64))
        i += 64
        body = json.dumps({"schemaVersion": 1, "kind": "catalog", "channel": "stable", "updatedAt": "t",
                           "entries": entries}).encode()
    return body


SUB = catalog(1 << 20)
INDEX = json.dumps({"schemaVersion": 1, "updatedAt": "t", "manifests": [
    {"kind": "catalog", "channel": "stable", "url": "catalog.json", "sha256": hashlib.sha256(SUB).hexdigest()}]}).encode()
ROUTES = {"/m/index.json": INDEX, "/m/catalog.json": SUB}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = ROUTES.get(self.path, b"")
        self.send_response(200 if self.path in ROUTES else 404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{httpd.server_address[1]}/m"

    curl_best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        out = subprocess.run(["curl", "-s", base + "/catalog.json"], check=True, stdout=subprocess.PIPE).stdout
        curl_best = min(curl_best, time.perf_counter() - t0)
        assert out == SUB

    with tempfile.TemporaryDirectory() as data:
        env = dict(os.environ, QUARVEL_USER_DATA=data, QUARVEL_MANIFEST_URL=base, QUARVEL_LOG="off")
        proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)

        def ask(payload, n):
            line = json.dumps({"type": "request", "id": str(n), "method": "manifest.list", "payload": payload,
                               "apiVersion": "0.1.0"}).encode() + b"\n"
            t0 = time.perf_counter()
            proc.stdin.write(line)
            proc.stdin.flush()
            while True:
                msg = json.loads(proc.stdout.readline())
                if msg.get("type") == "response" and msg["id"] == str(n):
                    break
            elapsed = time.perf_counter() - t0
            assert msg["ok"], msg
            return elapsed, len(msg["result"]["entries"])

        fetch_best = cache_best = float("inf")
        entries = 0
        for n in range(runs):
            t, entries = ask({"kind": "catalog", "channel": "stable", "forceRefresh": True}, 2 * n)
            fetch_best = min(fetch_best, t)
            t, _ = ask({"kind": "catalog", "channel": "stable"}, 2 * n + 1)
            cache_best = min(cache_best, t)
        proc.stdin.close()
        proc.wait()
    httpd.shutdown()
    print(f"sub-manifest {len(SUB)} bytes, {entries} entries, best of {runs}")
    print(f"manifest.list over loopback (index + sub-manifest, forceRefresh): {fetch_best * 1000:.2f} ms")
    print(f"manifest.list from the fresh cache (round trip over stdin/stdout): {cache_best * 1000:.2f} ms")
    print(f"curl -s of the sub-manifest alone: {curl_best * 1000:.2f} ms; ratio {fetch_best / curl_best:.2f}")


main()
