#!/usr/bin/python3
"""Peak resident memory against the size of what passes through (Linux).

1. Request lines whose payload is a long array of small numbers: peak memory / line size.
2. A "system.tailLogs" answer over a large day file: peak memory / answer size.
Each case runs a fresh process and reads its peak (VmHWM) once the answer is in.

Usage: bench/memory_peak.py [path/to/quarvel-sidecar] [line MiB,...] [answer MiB]
"""
import json
import os
import subprocess
import sys
import tempfile
import threading

exe = sys.argv[1] if len(sys.argv) > 1 else "build/release/quarvel-sidecar"
line_sizes = [int(x) for x in (sys.argv[2] if len(sys.argv) > 2 else "20,60").split(",")]
answer_mib = int(sys.argv[3]) if len(sys.argv) > 3 else 100
MIB = 1024 * 1024
DAY = "2030-01-01"


def run(stdin_path, env):
    """Sends a file's request to the sidecar and waits for its answer; returns (the process's peak
    resident memory in bytes, read from /proc while it still runs, and the answer's size)."""
    p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    answer = []

    def read_answer():
        for line in p.stdout:
            if line.startswith(b'{"type":"response"'):
                answer.append(len(line))
                return

    reader = threading.Thread(target=read_answer)
    reader.start()
    with open(stdin_path, "rb") as f:
        p.stdin.write(f.read())
    p.stdin.flush()
    reader.join()
    with open(f"/proc/{p.pid}/status") as f:
        peak = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:")) * 1024
    p.stdin.close()
    p.stdout.read()
    assert p.wait() == 0
    return peak, answer[0]


with tempfile.TemporaryDirectory() as tmp:
    env = dict(os.environ, QUARVEL_USER_DATA=tmp)
    env.pop("QUARVEL_LOG", None)

    for mib in line_sizes:
        path = os.path.join(tmp, "line.jsonl")
        head = '{"type":"request","id":"1","method":"system.ping","payload":['
        with open(path, "w") as f:
            f.write(head)
            count = (mib * MIB - len(head)) // 2
            f.write(",".join(str(i % 10) for i in range(count)))
            f.write('],"apiVersion":"0.1.0"}\n')
        size = os.path.getsize(path)
        peak, _ = run(path, env)
        print(f"request line {size / MIB:.0f} MiB (array of single digits): peak {peak / MIB:.0f} MiB, "
              f"factor {peak / size:.1f}")

    os.makedirs(os.path.join(tmp, "logs"), exist_ok=True)
    day_path = os.path.join(tmp, "logs", f"sidecar-{DAY}.jsonl")
    count = 0
    with open(day_path, "w") as f:
        while f.tell() < answer_mib * MIB:
            s = count % 86400
            f.write(json.dumps({"timestamp": f"{DAY}T{s // 3600:02}:{s // 60 % 60:02}:{s % 60:02}Z",
                                "level": "INFO", "target": "quarvel_net::downloader",
                                "message": "chunk written",
                                "fields": {"job_id": f"dl-{count % 97}", "bytes": count * 4096}},
                               separators=(",", ":")) + "\n")
            count += 1
    req = os.path.join(tmp, "tail.jsonl")
    with open(req, "w") as f:
        f.write(json.dumps({"type": "request", "id": "t", "method": "system.tailLogs",
                            "payload": {"day": DAY, "limit": count + 1}, "apiVersion": "0.1.0"}) + "\n")
    peak, written = run(req, env)
    print(f"tailLogs answer {written / MIB:.0f} MiB ({count} entries): peak {peak / MIB:.0f} MiB, "
          f"factor {peak / written:.2f}")
