#!/usr/bin/python3
"""A 256 MiB "download.fetch" from a loopback nginx against `curl -o` of the same URL followed by
`sha256sum`, and against `curl -o` alone; then "cache.gc" over 10,000 blobs.

The three downloads take turns, run after run, into the same folder; the median of the runs counts.
The sidecar's time runs from writing the request to reading its "completed" event, so it includes
the final flush to disk that publishing the blob needs (curl's file is not flushed). Its peak
resident memory is the process's high-water mark (VmHWM) after the download.

Usage: bench/download.py [path/to/quarvel-sidecar] [runs]
"""
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from nginx_server import Nginx  # noqa: E402

exe = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/quarvel-sidecar")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
SIZE = 256 * 1024 * 1024
GC_BLOBS = 10_000


class Sidecar:
    def __init__(self, user_data):
        env = dict(os.environ, QUARVEL_USER_DATA=str(user_data), QUARVEL_LOG="warn")
        self.proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.n = 0

    def send(self, method, payload):
        self.n += 1
        rid = f"b{self.n}"
        line = json.dumps({"type": "request", "id": rid, "method": method, "payload": payload,
                           "apiVersion": "0.1.0"})
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        return rid

    def read_until(self, predicate):
        while True:
            raw = self.proc.stdout.readline()
            if not raw:
                raise EOFError("sidecar ended")
            msg = json.loads(raw)
            if predicate(msg):
                return msg

    def peak_rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def sidecar_download(url, digest, user_data):
    blobs = user_data / "cache" / "blobs"
    shutil.rmtree(blobs, ignore_errors=True)
    s = Sidecar(user_data)
    s.send("system.ping", None)
    s.read_until(lambda m: m.get("type") == "response")
    start = time.perf_counter()
    s.send("download.fetch", {"url": url, "expectedSha256": digest, "sizeBytes": SIZE})
    done = s.read_until(lambda m: m.get("event") in ("completed", "failed"))
    elapsed = time.perf_counter() - start
    assert done["event"] == "completed", done
    peak = s.peak_rss_kib()
    s.close()
    return elapsed, peak


def curl(url, out, then_hash):
    if os.path.exists(out):
        os.remove(out)
    start = time.perf_counter()
    subprocess.run(["curl", "-s", "-o", out, url], check=True)
    if then_hash:
        subprocess.run(["sha256sum", out], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def bench_download(work):
    www = work / "www"
    www.mkdir()
    body = os.urandom(SIZE)
    (www / "pack.bin").write_bytes(body)
    digest = hashlib.sha256(body).hexdigest()
    del body
    user_data = work / "userdata"
    user_data.mkdir()
    times = {"sidecar": [], "curl+sha256sum": [], "curl": []}
    peaks = []
    with Nginx(www, work / "nginx") as nginx:
        url = nginx.url("/pack.bin")
        curl(url, str(work / "warm.bin"), False)  # the file in the page cache for everyone
        for _ in range(runs):
            t, peak = sidecar_download(url, digest, user_data)
            times["sidecar"].append(t)
            peaks.append(peak)
            times["curl+sha256sum"].append(curl(url, str(work / "curl.bin"), True))
            times["curl"].append(curl(url, str(work / "curl.bin"), False))
    med = {k: statistics.median(v) for k, v in times.items()}
    print(f"256 MiB download, median of {runs}:")
    for k, v in med.items():
        print(f"  {k:16} {v * 1000:8.1f} ms")
    print(f"  ratio sidecar / curl alone:        {med['sidecar'] / med['curl']:.2f}")
    print(f"  ratio sidecar / curl + sha256sum:  {med['sidecar'] / med['curl+sha256sum']:.2f}")
    print(f"  sidecar peak resident memory:      {max(peaks) / 1024:.1f} MiB")


def bench_gc(work):
    blobs = work / "gc" / "cache" / "blobs"
    results = []
    for _ in range(runs):
        shutil.rmtree(work / "gc", ignore_errors=True)
        blobs.mkdir(parents=True)
        now = time.time()
        for i in range(GC_BLOBS):
            path = blobs / f"{i:064x}"
            path.write_bytes(b"b" * 1024)
            os.utime(path, (now - i, now - i))
        s = Sidecar(work / "gc")
        s.send("system.ping", None)
        s.read_until(lambda m: m.get("type") == "response")
        start = time.perf_counter()
        rid = s.send("cache.gc", {"maxBytes": GC_BLOBS * 1024 // 2})
        resp = s.read_until(lambda m: m.get("id") == rid)
        results.append(time.perf_counter() - start)
        assert resp["result"] == {"freedBytes": GC_BLOBS * 1024 // 2}, resp
        s.close()
    print(f"cache.gc over {GC_BLOBS} blobs of 1 KiB, deleting the older half, median of {runs}: "
          f"{statistics.median(results) * 1000:.1f} ms")


with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as tmp:
    from pathlib import Path
    bench_download(Path(tmp))
    bench_gc(Path(tmp))
