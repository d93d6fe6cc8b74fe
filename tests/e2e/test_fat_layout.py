"""Cards laid out and formatted by our code, judged by independent tools.

A test tool (tests/tools/fat_image_tool) formats an image file through the same code that
prepares cards. Then sfdisk reads the partition table, fsck.fat checks each partition, mtools
reads the boot sector and root directory, and files copied in with mcopy must leave the file
systems clean. The tools are part of the build's dependencies: a missing one is a failure.
"""
import hashlib
import os
import re
import shutil
import subprocess

import pytest

import fat_images
from conftest import under_wine

pytestmark = pytest.mark.skipif(under_wine(), reason="fsck.fat, sfdisk and mtools judge image files on Linux only")

CHECKERS = ["fsck.fat", "sfdisk", "minfo", "mdir", "mcopy", "mtype"]
SECTOR = 512
MIB = 1024 * 1024
BASE_SERIAL = 0x2468ACE0


@pytest.fixture(scope="module")
def checkers():
    search = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])
    found = {name: shutil.which(name, path=search) for name in CHECKERS}
    missing = [name for name, path in found.items() if path is None]
    if missing:
        pytest.fail("checker tools missing (install dosfstools, mtools, fdisk): " + ", ".join(missing))
    if not os.access(fat_images.tool_path(), os.X_OK):
        pytest.fail("test tool not built: " + fat_images.tool_path())
    return found


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)


def format_image(image, disk_bytes, partitions):
    return fat_images.format_image(image, disk_bytes, partitions, BASE_SERIAL)


# ---- the sizing rule, to find the partition size that gives an exact cluster count ----------
# fsck.fat's own count of data clusters then confirms each image independently.


def cluster_count(fs, cluster_bytes, total):
    spc = cluster_bytes // SECTOR
    fat32 = fs == "fat32"
    base = 32 if fat32 else 33
    rest = max(total - base, 0)
    divisor = 128 * spc + 1 if fat32 else 256 * spc + 2
    fat = -(-rest // divisor)
    per_sector = 128 if fat32 else 256

    def clusters(f):
        return max(total - base - 2 * f, 0) // spc

    while fat * per_sector < clusters(fat) + 2:
        fat = -(-(clusters(fat) + 2) // per_sector)
    return clusters(fat)


def sectors_for(fs, cluster_bytes, clusters):
    spc = cluster_bytes // SECTOR
    per_sector = 128 if fs == "fat32" else 256
    start = clusters * spc + 33 + 2 * (clusters // per_sector) - 4 * spc - 64
    for total in range(start, start + 16 * spc + 4096):
        if cluster_count(fs, cluster_bytes, total) == clusters:
            return total
    raise AssertionError(f"no size gives {clusters} clusters")


# ---- what the checkers say ------------------------------------------------------------------


def extract(image, dst, start_lba, sectors):
    """Copies one partition into a file of its own (fsck.fat takes no offset), holes kept."""
    start, end = start_lba * SECTOR, (start_lba + sectors) * SECTOR
    with open(image, "rb") as src, open(dst, "wb") as out:
        fd, pos = src.fileno(), start
        while pos < end:
            try:
                data = os.lseek(fd, pos, os.SEEK_DATA)
            except OSError:
                break
            if data >= end:
                break
            hole = min(os.lseek(fd, data, os.SEEK_HOLE), end)
            src.seek(data)
            out.seek(data - start)
            left = hole - data
            while left:
                chunk = src.read(min(left, MIB))
                out.write(chunk)
                left -= len(chunk)
            pos = hole
        out.truncate(end - start)


def sfdisk_entries(image):
    out = run(["sfdisk", "--dump", str(image)])
    assert out.returncode == 0, out.stderr
    assert "label: dos" in out.stdout
    entries = []
    for line in out.stdout.splitlines():
        m = re.match(r".*: start=\s*(\d+), size=\s*(\d+), type=([0-9a-f]+)(, bootable)?$", line)
        if m:
            entries.append((int(m.group(1)), int(m.group(2)), int(m.group(3), 16), bool(m.group(4))))
    return entries, out.stderr


def fsck(part_file):
    out = run(["fsck.fat", "-n", "-v", str(part_file)])
    assert out.returncode == 0, out.stdout + out.stderr
    m = re.search(r"^\s*(\d+) data clusters", out.stdout, re.M)
    assert m, out.stdout
    summary = out.stdout.strip().splitlines()[-1]
    assert re.match(r".*: \d+ files, \d+/\d+ clusters$", summary), out.stdout
    return int(m.group(1)), summary


def minfo(image, offset):
    out = run(["minfo", "-i", f"{image}@@{offset}", "::"])
    assert out.returncode == 0, out.stderr
    fields = dict(re.findall(r"^([a-z ]+)[:=]\s*\"?([^\"\n]*)\"?$", out.stdout, re.M))
    return fields


def check_partition(tmp_path, image, i, part, spec):
    start, sectors = part["startLba"], part["sectors"]
    part_file = tmp_path / f"p{i}.img"
    extract(image, part_file, start, sectors)
    clusters, _ = fsck(part_file)
    assert clusters == part["clusterCount"]

    offset = start * SECTOR
    info = minfo(image, offset)
    assert int(info["sector size"].split()[0]) == SECTOR
    assert int(info["cluster size"].split()[0]) * SECTOR == spec["clusterBytes"]
    assert info["disk type"].rstrip() == spec["fs"].upper()
    assert int(info["serial number"], 16) == (BASE_SERIAL + i) & 0xFFFFFFFF
    label = spec.get("label") or ""
    expected_label = label.upper()[:11].rstrip() or "NO NAME"
    assert info["disk label"].rstrip() == expected_label

    listing = run(["mdir", "-i", f"{image}@@{offset}", "::"])
    assert listing.returncode == 0, listing.stderr
    if label:
        assert f"Volume in drive : is {expected_label}" in listing.stdout
    else:
        assert "Volume in drive : has no label" in listing.stdout

    # Files copied in: one small, one spanning several clusters; the file system stays clean and
    # gives the bytes back.
    small = tmp_path / "small.txt"
    small.write_bytes(b"hello card\n")
    big = tmp_path / "big.bin"
    big.write_bytes(bytes(range(256)) * ((3 * spec["clusterBytes"] + 1000) // 256 + 1))
    for src, name in ((small, "SMALL.TXT"), (big, "BIG.BIN")):
        out = run(["mcopy", "-i", f"{image}@@{offset}", str(src), f"::/{name}"])
        assert out.returncode == 0, out.stderr
        back = subprocess.run(["mtype", "-i", f"{image}@@{offset}", f"::/{name}"], capture_output=True, timeout=60)
        assert back.returncode == 0 and back.stdout == src.read_bytes()
    extract(image, part_file, start, sectors)
    _, summary = fsck(part_file)
    files = 3 if label else 2  # fsck counts the volume-label entry as a file
    assert f": {files} files," in summary
    part_file.unlink()


def check_image(tmp_path, disk_bytes, partitions):
    image = tmp_path / "card.img"
    result = format_image(image, disk_bytes, partitions)
    assert "partitions" in result, result
    parts = result["partitions"]
    entries, warnings = sfdisk_entries(image)
    assert entries == [(p["startLba"], p["sectors"], p["mbrType"], i == 0) for i, p in enumerate(parts)]
    assert "GPT" not in warnings, warnings
    for i, (part, spec) in enumerate(zip(parts, partitions)):
        assert part["startLba"] % 2048 == 0
        check_partition(tmp_path, image, i, part, spec)
    return parts


def part(size, fs, cluster, label=None):
    spec = {"sizeBytes": size, "fs": fs, "clusterBytes": cluster}
    if label is not None:
        spec["label"] = label
    return spec


def disk_for(*partition_sectors):
    total = 2048
    for s in partition_sectors:
        total += -(-s // 2048) * 2048
    return total * SECTOR


# (fs, cluster bytes, clusters) at each limit that must be accepted.
LIMITS_ACCEPTED = [
    ("fat16", 512, 4085),
    ("fat16", 4096, 65524),
    ("fat16", 65536, 4085),
    ("fat32", 512, 65525),
    ("fat32", 65536, 65525),
]


@pytest.mark.parametrize("fs,cluster_bytes,clusters", LIMITS_ACCEPTED, ids=lambda v: str(v))
def test_cluster_count_limits_pass_every_checker(tmp_path, checkers, fs, cluster_bytes, clusters):
    sectors = sectors_for(fs, cluster_bytes, clusters)
    parts = check_image(tmp_path, disk_for(sectors), [part(sectors * SECTOR, fs, cluster_bytes, "edge")])
    assert parts[0]["clusterCount"] == clusters


@pytest.mark.parametrize(
    "fs,cluster_bytes,clusters,text",
    [
        ("fat16", 512, 4084, "partition of {} sectors is too small for Fat16 with 512 byte clusters"),
        ("fat16", 4096, 65525, "partition of {} sectors is too large for Fat16"),
        ("fat32", 512, 65524, "partition of {} sectors is too small for Fat32 with 512 byte clusters"),
    ],
)
def test_counts_past_the_limits_are_refused_untouched(tmp_path, checkers, fs, cluster_bytes, clusters, text):
    sectors = sectors_for(fs, cluster_bytes, clusters)
    image = tmp_path / "card.img"
    result = format_image(image, disk_for(sectors), [part(sectors * SECTOR, fs, cluster_bytes)])
    assert result == {"error": text.format(sectors)}
    assert not image.exists()


@pytest.mark.parametrize("cluster_bytes", [512 << k for k in range(8)])
@pytest.mark.parametrize("fs", ["fat16", "fat32"])
def test_every_cluster_size(tmp_path, checkers, fs, cluster_bytes):
    clusters = 20000 if fs == "fat16" else 70000
    sectors = sectors_for(fs, cluster_bytes, clusters) + 12345  # not a whole number of clusters
    check_image(tmp_path, disk_for(sectors), [part(sectors * SECTOR, fs, cluster_bytes, "Size Test")])


@pytest.mark.parametrize(
    "disk_bytes,partitions",
    [
        (300 * MIB, [part("remaining", "fat32", 2048, "whole card")]),
        (400 * MIB, [part(100 * MIB + 100, "fat16", 2048, "boot"), part("remaining", "fat32", 4096)]),
        (
            600 * MIB,
            [part(70 * MIB, "fat16", 2048, "a"), part(40 * MIB, "fat32", 512, None), part("remaining", "fat16", 8192, "c-3")],
        ),
        (
            1024 * MIB,
            [
                part(16 * MIB, "fat16", 512, "BOOT"),
                part(64 * MIB, "fat32", 512, "two"),
                part(300 * MIB + 12345, "fat16", 8192, "data_1"),
                part("remaining", "fat32", 4096, "rest!"),
            ],
        ),
    ],
    ids=["one", "two", "three", "four"],
)
def test_one_to_four_partitions(tmp_path, checkers, disk_bytes, partitions):
    parts = check_image(tmp_path, disk_bytes, partitions)
    last = parts[-1]
    if partitions[-1]["sizeBytes"] == "remaining":
        assert last["startLba"] + last["sectors"] == disk_bytes // SECTOR


def test_former_gpt_card_reads_as_mbr_only(tmp_path, checkers):
    image = tmp_path / "card.img"
    disk_bytes = 256 * MIB
    with open(image, "wb") as f:
        f.truncate(disk_bytes)
    gpt = run(["sfdisk", "--no-reread", "--no-tell-kernel", str(image)], input="label: gpt\n,100MiB\n,\n")
    assert gpt.returncode == 0, gpt.stderr
    parts = check_image(tmp_path, disk_bytes, [part("remaining", "fat32", 1024, "was gpt")])
    assert len(parts) == 1
    with open(image, "rb") as f:
        head = f.read(2048 * SECTOR)
        f.seek(disk_bytes - 33 * SECTOR)
        tail = f.read()
    assert head[SECTOR:] == bytes(len(head) - SECTOR)
    assert tail == bytes(33 * SECTOR)
    dump = run(["sfdisk", "--dump", str(image)])
    assert "label: dos" in dump.stdout and "gpt" not in dump.stderr.lower(), dump.stderr


def test_fat16_image_bytes_are_pinned(tmp_path, checkers):
    # A used card (every byte set) formatted FAT16: every byte of the result is fixed, so the way
    # the zeroed regions are written may change but never what lands on the card.
    image = tmp_path / "card.img"
    disk_bytes = 40 * MIB
    with open(image, "wb") as f:
        for _ in range(disk_bytes // MIB):
            f.write(b"\xa5" * MIB)
    result = format_image(image, disk_bytes, [part("remaining", "fat16", 2048, "PINNED")])
    assert "partitions" in result, result
    digest = hashlib.sha256()
    with open(image, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            digest.update(block)
    assert digest.hexdigest() == "6ebcd1e1de51f3472a487e13aa67196cf5c710b5a0303201aa7f416354261d7c"


@pytest.mark.parametrize(
    "partitions,text",
    [
        ([part(64 * MIB, "fat32", 512, "a.b")], "layout: partition 0: label has a character a FAT volume label cannot hold"),
        ([part(64 * MIB, "fat32", 512, " lead")], "layout: partition 0: label has a character a FAT volume label cannot hold"),
        ([part(64 * MIB, "fat32", 512), part("remaining", "fat32", 3000)], "cluster size 3000 is not a power of two in [512, 65536]"),
    ],
    ids=["dot", "leading_space", "second_partition_geometry"],
)
def test_refused_plans_leave_the_card_untouched(tmp_path, checkers, partitions, text):
    image = tmp_path / "card.img"
    with open(image, "wb") as f:
        f.write(b"\xAA" * (4 * MIB))
    result = format_image(image, 256 * MIB, partitions)
    assert result["error"] in (text, "I/O error: " + text)
    assert image.read_bytes() == b"\xAA" * (4 * MIB)
