#!/usr/bin/python3
"""A 16 MiB image flashed to a simulated board, against `cp` of the same file (Linux).

Reports, as medians: the whole job (request to "completed", which includes one 500 ms reboot
poll), its copy step (the "copying to" log line to "copy complete"), and `cp` to a fresh file.

Usage: bench/flash_bench.py [path/to/quarvel-sidecar] [runs]
"""
import json
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

exe = sys.argv[1] if len(sys.argv) > 1 else "build/release/quarvel-sidecar"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
BLOCKS = 32768  # 16 MiB of UF2 blocks


def uf2_image():
    out = bytearray()
    for i in range(BLOCKS):
        head = struct.pack("<8I", 0x0A324655, 0x9E5D5157, 0x2000, 0x10000000 + 256 * i, 256, i, BLOCKS, 0xE48BFF59)
        out += head + bytes([i & 0xFF]) * 476 + struct.pack("<I", 0x0AB16F30)
    return bytes(out)


def one_flash(tmp, image):
    machine = os.path.join(tmp, "machine")
    subprocess.run(["rm", "-rf", machine], check=True)
    os.makedirs(os.path.join(machine, "volumes", "E"))
    with open(os.path.join(machine, "volumes", "E", "INFO_UF2.TXT"), "w") as f:
        f.write("Board-ID: RPI-RP2\n")
    with open(os.path.join(machine, "machine.json"), "w") as f:
        json.dump({"boards": [{"name": "a", "serial": "A", "letter": "E"}]}, f)
    env = dict(os.environ, QUARVEL_USER_DATA=tmp, QUARVEL_SIM_MACHINE=machine)
    env.pop("QUARVEL_LOG", None)
    p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    request = {"type": "request", "id": "1", "method": "device.flashUf2", "apiVersion": "0.1.0",
               "payload": {"deviceId": "usb:A", "uf2Path": image}}
    t0 = time.perf_counter()
    p.stdin.write((json.dumps(request) + "\n").encode())
    p.stdin.flush()
    copy_start = copy_end = None
    while True:
        m = json.loads(p.stdout.readline())
        if m.get("event") == "log" and m.get("jobId"):
            text = m["payload"]["message"]
            if text.startswith("flash_uf2: copying to"):
                copy_start = time.perf_counter()
            elif text.startswith("flash_uf2: copy complete"):
                copy_end = time.perf_counter()
        if m.get("event") in ("completed", "failed"):
            assert m["event"] == "completed", m
            break
    total = time.perf_counter() - t0
    p.stdin.close()
    p.wait()
    return total, copy_end - copy_start


with tempfile.TemporaryDirectory() as tmp:
    image = os.path.join(tmp, "fw.uf2")
    with open(image, "wb") as f:
        f.write(uf2_image())
    jobs, copies, cps = [], [], []
    for _ in range(runs):
        total, copy = one_flash(tmp, image)
        jobs.append(total)
        copies.append(copy)
        target = os.path.join(tmp, "cp.uf2")
        t0 = time.perf_counter()
        subprocess.run(["cp", image, target], check=True)
        cps.append(time.perf_counter() - t0)
        os.remove(target)
    print(f"job {statistics.median(jobs) * 1000:.1f} ms (copy step {statistics.median(copies) * 1000:.1f} ms), "
          f"cp {statistics.median(cps) * 1000:.1f} ms")
