"""UF2 images for black-box tests, built byte by byte, and an independent reading of them.

`block()` packs one 512-byte block; `image()` numbers a run of blocks of one family. `describe()`
reads bytes from scratch and says what a "uf2.parse" answer must hold for them.
"""
import struct

MAGIC0, MAGIC1, MAGIC_END = 0x0A324655, 0x9E5D5157, 0x0AB16F30
FLAG_FAMILY = 0x00002000

RP2040, ABSOLUTE, DATA, ARM_S, RISC_V, ARM_NS = 0xE48BFF56, 0xE48BFF57, 0xE48BFF58, 0xE48BFF59, 0xE48BFF5A, 0xE48BFF5B
NAMES = {RP2040: "RP2040", ABSOLUTE: "ABSOLUTE", DATA: "DATA", ARM_S: "RP2350-ARM-S", RISC_V: "RP2350-RISC-V",
         ARM_NS: "RP2350-ARM-NS"}
MARKERS = (ABSOLUTE, DATA)
METADATA_ADDR = 0x10FFFF00


def block(addr, family=ARM_S, block_no=0, num_blocks=1, payload_size=256, data=b"", flags=None, family_word=None):
    if flags is None:
        flags = FLAG_FAMILY if family is not None else 0
    word = family_word if family_word is not None else (family or 0)
    data = data.ljust(476, b"\0")[:476]
    return struct.pack("<8I", MAGIC0, MAGIC1, flags, addr, payload_size, block_no, num_blocks, word) + data + \
        struct.pack("<I", MAGIC_END)


def image(family, count, start=0x10000000, total=None, first_no=0, fill=None):
    total = count if total is None else total
    return b"".join(block(start + 256 * i, family, first_no + i, total,
                          data=bytes([fill if fill is not None else (i + 1) & 0xFF]) * 256) for i in range(count))


def metadata_record(model="msx-cart-a", version_text="1.2.3", family=ARM_S, catalog_addr=0x10200000,
                    max_size=0x100000, format_version=1, magic=b"QUARVELFWMETA\0\0\0"):
    model_b = model.encode() if isinstance(model, str) else model
    version_b = version_text.encode() if isinstance(version_text, str) else version_text
    record = magic + struct.pack("<HI", format_version, family) + model_b.ljust(32, b"\0")[:32] + \
        version_b.ljust(24, b"\0")[:24] + struct.pack("<II", catalog_addr, max_size)
    return record.ljust(256, b"\0")


def hexid(v):
    return f"{v:#010x}"


def describe(data):
    """What "uf2.parse" must answer for these bytes, read without the program's help."""
    assert len(data) % 512 == 0
    blocks = []
    for off in range(0, len(data), 512):
        m0, m1, flags, addr, size, no, num, fam = struct.unpack_from("<8I", data, off)
        (end_magic,) = struct.unpack_from("<I", data, off + 508)
        assert (m0, m1, end_magic) == (MAGIC0, MAGIC1, MAGIC_END)
        blocks.append(dict(flags=flags, addr=addr, size=size, no=no, num=num,
                           family=fam if flags & FLAG_FAMILY else None))
    if not blocks:
        return {"addrRange": None, "blockCount": 0, "familyId": None, "familyName": None,
                "issues": ["UF2 file contains no blocks"], "sizeBytes": 0}

    groups = {}  # family or None -> block indices, in order of first appearance
    for i, b in enumerate(blocks):
        groups.setdefault(b["family"], []).append(i)
    families = [f for f in groups if f is not None]
    cores = [f for f in families if f not in MARKERS]
    issues = []
    quirks = True
    if len(cores) == 1:
        multi = any(len(groups[f]) > 1 for f in families if f in MARKERS)
        quirks = multi
    else:
        multi = len(families) >= 2
    if multi:
        listed = sorted(families, key=lambda f: (-len(groups[f]), f))
        issues.append("multi-family UF2: " + ", ".join(f"{hexid(f)} ({len(groups[f])} blocks)" for f in listed))
    for f in cores[1:]:
        i = groups[f][0]
        issues.append(f"block {i} (block_no {blocks[i]['no']}): family_id {hexid(f)} differs from first block "
                      f"{hexid(cores[0])}")
    core_max = max((len(groups[f]) for f in cores), default=0)
    for f, members in groups.items():
        for pos, i in enumerate(members):
            b = blocks[i]
            if b["no"] != pos:
                issues.append(f"block {i}: block_no is {b['no']}, expected {pos}")
            if b["num"] != len(members):
                if f in MARKERS and core_max and b["num"] == core_max:
                    if quirks:
                        issues.append(f"block {i}: marker family {hexid(f)} declares num_blocks={b['num']} but "
                                      f"marker group has {len(members)} block(s) (picotool quirk \u2014 inherits "
                                      f"core family count)")
                else:
                    issues.append(f"block {i}: num_blocks declares {b['num']}, but file has {len(members)} block(s)")
    ranges = sorted(((b["addr"], min(b["addr"] + min(b["size"], 256), 0xFFFFFFFF), i) for i, b in enumerate(blocks)),
                    key=lambda r: r[0])
    reached = ranges[0][1]
    for start, end, i in ranges[1:]:
        if start < reached:
            issues.append(f"block {i} (block_no {blocks[i]['no']}): target_addr {hexid(start)} overlaps previous "
                          f"range ending at {hexid(reached)}")
        reached = max(reached, end)

    counts = {}
    for b in blocks:
        if b["family"] is not None and b["family"] not in MARKERS:
            counts[b["family"]] = counts.get(b["family"], 0) + 1
    primary = max(counts, key=lambda f: counts[f]) if counts else None
    return {
        "addrRange": {"end": max(r[1] for r in ranges), "start": min(r[0] for r in ranges)},
        "blockCount": len(blocks),
        "familyId": primary,
        "familyName": NAMES.get(primary) if primary is not None else None,
        "issues": issues,
        "sizeBytes": 512 * len(blocks),
    }
