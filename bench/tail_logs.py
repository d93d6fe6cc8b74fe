#!/usr/bin/python3
""""system.tailLogs" over a ~50 MiB day file against `grep -c . file` over the same file.

The tail is asked for more entries than the file holds, with a level that keeps few of them, so it
reads the whole file. Both sides run with the file in the page cache; the best of several runs
counts. The goal is a ratio within 2.

Usage: bench/tail_logs.py [path/to/quarvel-sidecar] [runs]
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import time

exe = sys.argv[1] if len(sys.argv) > 1 else "build/release/quarvel-sidecar"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
DAY = "2030-01-01"
TARGET_BYTES = 50 * 1024 * 1024


def write_day_file(path):
    rng = random.Random(7)
    levels = ["TRACE", "DEBUG", "INFO", "INFO", "INFO", "WARN"]
    targets = ["quarvel_sidecar", "quarvel_net::downloader", "quarvel_platform::windows::cache", "quarvel_uf2::file"]
    count = 0
    size = 0
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        while size < TARGET_BYTES:
            second = count % 86400
            stamp = f"{DAY}T{second // 3600:02}:{second // 60 % 60:02}:{second % 60:02}Z"
            level = "ERROR" if count % 5000 == 0 else rng.choice(levels)
            entry = {
                "timestamp": stamp,
                "level": level,
                "target": rng.choice(targets),
                "message": rng.choice(["request handled", "chunk written", "disk list refreshed", "cache hit"]),
                "fields": {"job_id": f"dl-{count % 97}", "bytes": rng.randrange(1 << 20),
                           "path": f"/home/user/quarvel/cache/blobs/{rng.getrandbits(64):016x}"},
            }
            line = json.dumps(entry, separators=(",", ":")) + "\n"
            f.write(line)
            size += len(line)
            count += 1
    return count, size


def time_grep(path):
    best = float("inf")
    out = b""
    for _ in range(runs):
        t0 = time.perf_counter()
        out = subprocess.run(["grep", "-c", ".", path], check=True, stdout=subprocess.PIPE).stdout
        best = min(best, time.perf_counter() - t0)
    return best, int(out)


def time_tail(user_data):
    env = dict(os.environ, QUARVEL_USER_DATA=user_data, QUARVEL_LOG="off")
    p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    best = float("inf")
    entries = 0
    try:
        for i in range(runs + 1):  # the first run warms up
            req = {"type": "request", "id": str(i), "method": "system.tailLogs",
                   "payload": {"day": DAY, "level": "error", "limit": 10**9}, "apiVersion": "0.1.0"}
            t0 = time.perf_counter()
            p.stdin.write(json.dumps(req).encode() + b"\n")
            p.stdin.flush()
            while True:
                msg = json.loads(p.stdout.readline())
                if msg.get("type") == "response" and msg.get("id") == str(i):
                    break
            elapsed = time.perf_counter() - t0
            assert msg["ok"], msg
            entries = len(msg["result"]["entries"])
            if i > 0:
                best = min(best, elapsed)
    finally:
        p.stdin.close()
        p.wait()
    return best, entries


with tempfile.TemporaryDirectory() as tmp:
    os.makedirs(os.path.join(tmp, "logs"))
    path = os.path.join(tmp, "logs", f"sidecar-{DAY}.jsonl")
    count, size = write_day_file(path)
    print(f"day file: {count} entries, {size / 1048576:.1f} MiB")
    grep_s, lines = time_grep(path)
    tail_s, kept = time_tail(tmp)
    assert lines == count
    print(f"grep -c . : {grep_s * 1000:8.1f} ms ({lines} lines)")
    print(f"tailLogs  : {tail_s * 1000:8.1f} ms ({kept} entries kept)")
    print(f"ratio tailLogs/grep: {tail_s / grep_s:.2f} (goal: within 2)")
