#!/usr/bin/python3
"""A 200 MiB content archive of 200, 2,000 and 20,000 files extracted onto a simulated card's
volume by "disk.copyContent", side by side with `unzip -o` of the same archive into another folder
followed by an fsync of every file it wrote (the job flushes every file too) (Linux).

Reports medians per archive: the job (request to "completed"; every file is flushed to the device,
as the job does on a card), its extraction alone (the summary line to the last progress event),
`unzip -o` plus the fsyncs, and the ratio of the job to that. Run it also under `taskset -c 0,1`.

Usage: bench/content_copy.py [path/to/quarvel-sidecar] [runs] [file counts, comma-separated]
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

exe = sys.argv[1] if len(sys.argv) > 1 else "build/release/quarvel-sidecar"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
counts = [int(c) for c in sys.argv[3].split(",")] if len(sys.argv) > 3 else [200, 2000, 20000]
TOTAL_BYTES = 200 * 1024 * 1024


def make_archive(path, files):
    # Content that does not compress (ROM images and media mostly do not), so the archive is the
    # full 200 MiB; DEFLATE keeps it in stored blocks.
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for i in range(files):
            z.writestr(f"pack/d{i // 100:03}/f{i:05}.bin", os.urandom(TOTAL_BYTES // files))


def unzip_and_fsync(archive, target):
    subprocess.run(["unzip", "-q", "-o", archive, "-d", target], check=True)
    for folder, _, names in os.walk(target):
        for name in names:
            fd = os.open(os.path.join(folder, name), os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)


def one_copy(tmp, archive):
    machine = os.path.join(tmp, "machine")
    shutil.rmtree(machine, ignore_errors=True)
    os.makedirs(machine)
    with open(os.path.join(machine, "machine.json"), "w") as f:
        json.dump({"disks": [{"number": 1, "bus": "SD", "size": 1 << 30, "partitions": [
            {"offset": 1048576, "size": 1 << 29, "letter": "F", "volume": {"fs": "FAT32"}}]}]}, f)
    env = dict(os.environ, QUARVEL_USER_DATA=tmp, QUARVEL_SIM_MACHINE=machine)
    env.pop("QUARVEL_LOG", None)
    p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)

    def call(method, payload, until):
        p.stdin.write((json.dumps({"type": "request", "id": method, "method": method, "apiVersion": "0.1.0",
                                   "payload": payload}) + "\n").encode())
        p.stdin.flush()
        while True:
            m = json.loads(p.stdout.readline())
            if until(m):
                return m

    disk = call("disk.identify", {"diskId": "\\\\.\\PhysicalDrive1"}, lambda m: m.get("type") == "response")
    payload = {"diskId": "\\\\.\\PhysicalDrive1", "sourcePath": archive, "partitionIndex": 0,
               "expectedIdentityHash": disk["result"]["disk"]["identityHash"]}
    t0 = time.perf_counter()
    marks = {}

    def watch(m):
        if m.get("event") == "log" and m.get("jobId") and m["payload"]["message"].startswith("extracting "):
            marks["start"] = time.perf_counter()
        if m.get("event") == "progress" and m["payload"].get("bytesDone") == m["payload"].get("bytesTotal"):
            marks["end"] = time.perf_counter()
        return m.get("event") in ("completed", "failed")

    last = call("disk.copyContent", payload, watch)
    total = time.perf_counter() - t0
    assert last["event"] == "completed", last
    p.stdin.close()
    p.wait()
    return total, marks["end"] - marks["start"]


with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as tmp:
    for files in counts:
        archive = os.path.join(tmp, "pack.zip")
        make_archive(archive, files)
        print(f"archive {os.path.getsize(archive) / 1048576:.1f} MiB, {files} files")
        jobs, extractions, unzips = [], [], []
        for _ in range(runs):
            job, extraction = one_copy(tmp, archive)
            jobs.append(job)
            extractions.append(extraction)
            target = os.path.join(tmp, "unzip-out")
            shutil.rmtree(target, ignore_errors=True)
            t0 = time.perf_counter()
            unzip_and_fsync(archive, target)
            unzips.append(time.perf_counter() - t0)
            shutil.rmtree(target, ignore_errors=True)
        job, extraction, unzip = (statistics.median(v) for v in (jobs, extractions, unzips))
        print(f"  job {job * 1000:.0f} ms (extraction {extraction * 1000:.0f} ms), "
              f"unzip -o + fsync {unzip * 1000:.0f} ms: ratio {job / unzip:.2f}")
        os.remove(archive)
