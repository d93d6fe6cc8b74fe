#!/usr/bin/python3
""""catalog.write" and "catalog.parse" of 256 ROMs of 128 KiB through the process, against the peer:
the same bytes (the written catalog) copied into a fresh file with an fsync (`dd conv=fsync`), and
for the parse also `openssl enc -d -chacha20` of those bytes when openssl is there.

Each run starts a fresh process, waits for its answer to a ping, then times the request to its
answer; the process's peak resident memory (VmHWM) is read before it ends. Reports medians of the
runs, alternating the process and its peers, in MB/s of ROM data and as ratios to the peers.

Usage: bench/catalog_files.py [path/to/quarvel-sidecar] [runs]
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

exe = sys.argv[1] if len(sys.argv) > 1 else "build/release/quarvel-sidecar"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
ROMS = 256
ROM_BYTES = 128 << 10
DATA = ROMS * ROM_BYTES
KEY = "4f1c8a2e9b7d3c6a0e5f21d4b8c7a69e3d2f1e0c9b8a7d6e5f4c3b2a1908f7e6"


def call(p, method, payload):
    request = {"type": "request", "id": "1", "method": method, "apiVersion": "0.1.0", "payload": payload}
    p.stdin.write((json.dumps(request) + "\n").encode())
    p.stdin.flush()
    while True:
        m = json.loads(p.stdout.readline())
        if m.get("type") == "response":
            assert m["ok"], m
            return m


def timed_request(tmp, method, payload):
    env = dict(os.environ, QUARVEL_USER_DATA=os.path.join(tmp, "user"), QUARVEL_CATALOG_KEY=KEY)
    env.pop("QUARVEL_LOG", None)
    p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    call(p, "system.ping", {})
    t0 = time.perf_counter()
    call(p, method, payload)
    elapsed = time.perf_counter() - t0
    with open(f"/proc/{p.pid}/status") as f:
        peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) * 1024
    p.stdin.close()
    p.wait()
    return elapsed, peak


def timed(cmd):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True)
    return time.perf_counter() - t0


def mbps(seconds):
    return DATA / seconds / 1e6


with tempfile.TemporaryDirectory() as tmp:
    os.makedirs(os.path.join(tmp, "user"))
    entries = []
    for i in range(ROMS):
        path = os.path.join(tmp, f"rom{i}.rom")
        with open(path, "wb") as f:
            f.write(os.urandom(ROM_BYTES))
        entries.append({"name": f"Game {i}", "sourceRomPath": path, "mapper": "Ascii16"})
    catalog = os.path.join(tmp, "out.qcat")
    copy = os.path.join(tmp, "copy.qcat")
    openssl = shutil.which("openssl")
    writes, parses, copies, deciphers, write_peaks, parse_peaks = [], [], [], [], [], []
    for _ in range(runs):
        if os.path.exists(catalog):
            os.remove(catalog)
        seconds, peak = timed_request(tmp, "catalog.write", {"catalog": {"entries": entries}, "outputPath": catalog})
        writes.append(seconds)
        write_peaks.append(peak)
        if os.path.exists(copy):
            os.remove(copy)
        copies.append(timed(["dd", f"if={catalog}", f"of={copy}", "bs=1M", "conv=fsync", "status=none"]))
        seconds, peak = timed_request(tmp, "catalog.parse", {"catalogPath": catalog})
        parses.append(seconds)
        parse_peaks.append(peak)
        if openssl:
            deciphers.append(timed([openssl, "enc", "-d", "-chacha20", "-K", KEY, "-iv", "0" * 32, "-in", catalog,
                                    "-out", "/dev/null"]))
    catalog_size = os.path.getsize(catalog)
    w, p, c = (statistics.median(x) for x in (writes, parses, copies))
    print(f"{ROMS} ROMs of {ROM_BYTES >> 10} KiB ({DATA >> 20} MiB of ROM data, catalog {catalog_size:,} bytes), "
          f"medians of {runs}")
    print(f"catalog.write {w * 1000:.1f} ms, {mbps(w):.0f} MB/s; peak RSS {max(write_peaks) / 2**20:.1f} MiB "
          f"({max(write_peaks) / catalog_size:.2f}x the catalog)")
    print(f"catalog.parse {p * 1000:.1f} ms, {mbps(p):.0f} MB/s; peak RSS {max(parse_peaks) / 2**20:.1f} MiB "
          f"({max(parse_peaks) / catalog_size:.2f}x the catalog)")
    print(f"fsync'd copy (dd conv=fsync) {c * 1000:.1f} ms, {mbps(c):.0f} MB/s; "
          f"ratio write {mbps(w) / mbps(c):.2f}, parse {mbps(p) / mbps(c):.2f}")
    if deciphers:
        d = statistics.median(deciphers)
        print(f"openssl enc -d -chacha20 {d * 1000:.1f} ms, {mbps(d):.0f} MB/s; ratio parse {mbps(p) / mbps(d):.2f}")
