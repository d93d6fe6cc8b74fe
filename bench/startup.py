#!/usr/bin/python3
"""Start-up to the first answer of a ping, and idle resident memory after it (Linux).

Usage: bench/startup.py [path/to/quarvel-sidecar] [runs]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

exe = sys.argv[1] if len(sys.argv) > 1 else "build/release/quarvel-sidecar"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
ping = b'{"type":"request","id":"1","method":"system.ping","payload":null,"apiVersion":"0.1.0"}\n'

times, rss = [], []
with tempfile.TemporaryDirectory() as tmp:
    env = dict(os.environ, QUARVEL_USER_DATA=tmp)
    env.pop("QUARVEL_LOG", None)
    for _ in range(runs):
        t0 = time.perf_counter()
        p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        p.stdin.write(ping)
        p.stdin.flush()
        while b'"type":"response"' not in p.stdout.readline():
            pass
        times.append(time.perf_counter() - t0)
        time.sleep(0.05)
        with open(f"/proc/{p.pid}/status") as f:
            rss.append(next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")))
        p.stdin.close()
        p.wait()
print(f"start-up to first ping answer: median {statistics.median(times) * 1000:.2f} ms over {runs} runs")
print(f"idle resident memory: median {statistics.median(rss) / 1024:.2f} MiB")
