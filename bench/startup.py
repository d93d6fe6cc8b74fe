#!/usr/bin/python3
"""Start-up to the first answer of a ping, and idle memory after it (Linux).

Alongside, in the same run and interleaved with it, the same measure of the least a process can
do: a C program of a few lines (built here with `cc`) that answers the ping line with one line.
The difference is what start-up costs beyond creating a process on this machine, which matters
on a loaded or virtual machine where process creation alone can take many milliseconds.

Idle memory is read from /proc/<pid>/smaps_rollup once the answer is in: Rss counts every page
of the shared libraries that the process has touched, Pss divides shared pages among the
processes that map them (closer to what the process adds to the machine).

Usage: bench/startup.py [path/to/quarvel-sidecar] [runs]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

exe = sys.argv[1] if len(sys.argv) > 1 else "build/release/quarvel-sidecar"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
ping = b'{"type":"request","id":"1","method":"system.ping","payload":null,"apiVersion":"0.1.0"}\n'

MINIMAL_RESPONDER = r"""
#include <stdio.h>
int main(void) {
  char line[4096];
  if (!fgets(line, sizeof line, stdin)) return 1;
  fputs("{\"type\":\"response\",\"id\":\"1\",\"ok\":true,\"result\":{}}\n", stdout);
  fflush(stdout);
  while (fgets(line, sizeof line, stdin)) {}
  return 0;
}
"""


def rollup(pid):
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if parts[0] in ("Rss:", "Pss:"):
                values[parts[0][:-1]] = int(parts[1])
    return values


def measure(cmd, env):
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    p.stdin.write(ping)
    p.stdin.flush()
    while b'"type":"response"' not in p.stdout.readline():
        pass
    elapsed = time.perf_counter() - t0
    time.sleep(0.05)
    memory = rollup(p.pid)
    p.stdin.close()
    p.wait()
    return elapsed, memory


with tempfile.TemporaryDirectory() as tmp:
    env = dict(os.environ, QUARVEL_USER_DATA=tmp)
    env.pop("QUARVEL_LOG", None)
    cases = {"quarvel-sidecar": [exe]}
    cc = shutil.which("cc")
    if cc:
        source = os.path.join(tmp, "responder.c")
        with open(source, "w") as f:
            f.write(MINIMAL_RESPONDER)
        subprocess.run([cc, "-O2", "-o", os.path.join(tmp, "responder"), source], check=True)
        cases["minimal C responder"] = [os.path.join(tmp, "responder")]
    results = {name: ([], [], []) for name in cases}
    for _ in range(runs):
        for name, cmd in cases.items():
            elapsed, memory = measure(cmd, env)
            results[name][0].append(elapsed)
            results[name][1].append(memory["Rss"])
            results[name][2].append(memory["Pss"])
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    print(f"median of {runs} runs, load average {load}")
    for name, (times, rss, pss) in results.items():
        print(f"{name}: start-up to first ping answer {statistics.median(times) * 1000:.2f} ms; "
              f"idle Rss {statistics.median(rss) / 1024:.2f} MiB, Pss {statistics.median(pss) / 1024:.2f} MiB")
    if len(results) == 2:
        ours, least = (statistics.median(r[0]) for r in results.values())
        print(f"start-up beyond a minimal process: {(ours - least) * 1000:.2f} ms")
