#!/usr/bin/python3
"""Formatting a card image through our layout code against mkfs.fat on the same sizes.

Each run starts from a fresh sparse image: 32 GiB as one FAT32 partition with 32 KiB clusters, and
2 GiB as one FAT16 partition with 64 KiB clusters (mkfs.fat finds too many clusters for FAT16 at
32 KiB). Our side is tests/tools/fat_image_tool (the card-preparation code writing to a file: MBR,
zeroed gaps and GPT areas, the system area of the partition); mkfs.fat formats the whole image as one file system with the same cluster size. Both
are timed as whole processes; the median of several runs counts. The goal is a ratio within 1.5.

Usage: bench/fat_format.py [path/to/fat_image_tool] [runs]
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

tool = sys.argv[1] if len(sys.argv) > 1 else "build/release/fat_image_tool"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
GIB = 1024**3
CASES = [("FAT32 32 GiB", "fat32", 32 * GIB, 32768), ("FAT16 2 GiB", "fat16", 2 * GIB, 65536)]

mkfs = shutil.which("mkfs.fat", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
if mkfs is None:
    sys.exit("mkfs.fat not found (install dosfstools)")


def timed(args, image, size):
    if os.path.exists(image):
        os.unlink(image)
    with open(image, "wb") as f:
        f.truncate(size)
    start = time.perf_counter()
    out = subprocess.run(args, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if out.returncode != 0:
        sys.exit(f"{args[0]} failed: {out.stdout}{out.stderr}")
    return elapsed


with tempfile.TemporaryDirectory() as tmp:
    image = os.path.join(tmp, "card.img")
    for name, fs, size, cluster in CASES:
        plan = json.dumps({"mbr": True, "zeroFirstSectors": False,
                           "partitions": [{"sizeBytes": "remaining", "fs": fs, "clusterBytes": cluster}]})
        ours, theirs = [], []
        for _ in range(runs):  # interleaved, so both sides see the same machine state
            ours.append(timed([tool, "format", image, str(size), plan], image, size))
            theirs.append(timed([mkfs, "-F", fs[3:], "-s", str(cluster // 512), image], image, size))
        a, b = statistics.median(ours), statistics.median(theirs)
        print(f"{name}: ours {a * 1000:.1f} ms, mkfs.fat {b * 1000:.1f} ms, ratio {a / b:.2f}")
