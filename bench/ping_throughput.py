#!/usr/bin/python3
"""Whole-process throughput: N "system.ping" lines piped in, every answer read.

Compared with `jq -c .` re-emitting the same file (a line-oriented JSON tool doing the least
possible work per line). Prints lines/s for both and the ratio.
Usage: bench/ping_throughput.py [path/to/quarvel-sidecar] [lines]
"""
import json
import os
import subprocess
import sys
import tempfile
import time

exe = sys.argv[1] if len(sys.argv) > 1 else "build/release/quarvel-sidecar"
n = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "pings.jsonl")
    with open(path, "w") as f:
        for i in range(n):
            f.write(json.dumps({"type": "request", "id": str(i), "method": "system.ping", "payload": None,
                                "apiVersion": "0.1.0"}) + "\n")

    def timed(cmd, env=None):
        with open(path, "rb") as stdin:
            t0 = time.perf_counter()
            out = subprocess.run(cmd, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                 check=True).stdout
            return time.perf_counter() - t0, out.count(b"\n")

    env = dict(os.environ, QUARVEL_USER_DATA=tmp)
    env.pop("QUARVEL_LOG", None)
    t_sidecar, lines = timed([exe], env)
    responses = lines - 3  # start, AppState and stop log events
    assert responses == n, (responses, n)
    t_jq, jq_lines = timed(["jq", "-c", "."])
    assert jq_lines == n
    print(f"sidecar: {n / t_sidecar:,.0f} lines/s ({t_sidecar:.2f}s)")
    print(f"jq -c .: {n / t_jq:,.0f} lines/s ({t_jq:.2f}s)")
    print(f"ratio (sidecar/jq throughput): {t_jq / t_sidecar:.2f}")
