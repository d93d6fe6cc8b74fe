"""Black-box tests of the catalog methods: sealed files checked by an independent opener,
wire images built here, and ROM fixtures made by the tests."""
import hashlib
import os
import stat

import pytest

from catalog_files import (TEST_KEY, TEST_KEY_HEX, decode_body, encode_body, open_sealed, seal, wire_image)
from conftest import under_wine


@pytest.fixture
def cat(sidecar_factory):
    return sidecar_factory(env={"QUARVEL_CATALOG_KEY": TEST_KEY_HEX})


def ok(resp):
    assert resp["ok"], resp
    return resp["result"]


def err(resp):
    assert not resp["ok"], resp
    assert resp["error"]["retriable"] is False and "details" not in resp["error"]
    return resp["error"]["code"], resp["error"]["message"]


def rom_bytes(n, seed=1):
    return bytes((i * 31 + seed) & 0xFF for i in range(n))


def write_rom(folder, name, data):
    path = folder / name
    path.write_bytes(data)
    return str(path)


def entry_json(index, name, mapper, gen, data, source, flags=(False, False), confidence=None, sha=None):
    return {
        "flags": {"bios": flags[1], "homebrew": flags[0]},
        "index": index,
        "mapper": mapper,
        "mapperConfidence": confidence,
        "msxGen": gen,
        "name": name,
        "paddedSizeBytes": (len(data) + 15) & ~15,
        "sha256": sha or hashlib.sha256(data).hexdigest(),
        "sizeBytes": len(data),
        "sourcePath": source,
    }


def test_write_then_parse_and_open_independently(cat, tmp_path):
    a, b = rom_bytes(17), rom_bytes(16384, 5)
    pa, pb = write_rom(tmp_path, "a.rom", a), write_rom(tmp_path, "b.rom", b)
    out = tmp_path / "cat.qcat"
    entries = [
        {"name": "Alpha", "sourceRomPath": pa, "mapper": "Konami4"},
        ["Beta", pb, {"Ascii8": None}, "Msx2Plus", [True, False], "medium"],
    ]
    assert ok(cat.call("catalog.write", {"catalog": {"entries": entries}, "outputPath": str(out)})) == {}

    described = ok(cat.call("catalog.parse", {"catalogPath": str(out)}))
    assert described == {
        "entries": [
            entry_json(0, "Alpha", "Konami4", "Unknown", a, pa),
            entry_json(1, "Beta", "Ascii8", "Msx2Plus", b, pb, flags=(True, False), confidence="medium"),
        ],
        "totalPackedSize": 112 + 96 + 32 + 96 + 16384,
    }

    opened = decode_body(open_sealed(out.read_bytes()))
    assert [(e["name"], e["mapper"], e["msxGen"], e["rom"], e["sha256"], e["sourcePath"], e["mapperConfidence"],
             e["homebrew"]) for e in opened] == [
        ("Alpha", "Konami4", "Unknown", a, hashlib.sha256(a).hexdigest(), pa, None, False),
        ("Beta", "Ascii8", "Msx2Plus", b, hashlib.sha256(b).hexdigest(), pb, "medium", True),
    ]


def test_empty_catalog(cat, tmp_path):
    out = tmp_path / "empty.qcat"
    assert ok(cat.call("catalog.write", {"catalog": {"entries": []}, "outputPath": str(out)})) == {}
    assert out.stat().st_size == 69
    assert decode_body(open_sealed(out.read_bytes())) == []
    assert ok(cat.call("catalog.parse", [str(out)])) == {"entries": [], "totalPackedSize": 112}


def test_a_catalog_sealed_elsewhere_with_the_same_key_opens(cat, tmp_path):
    rom = rom_bytes(32)
    path = tmp_path / "elsewhere.qcat"
    path.write_bytes(seal(encode_body([{"name": "Ext", "mapper": "Neo16", "msxGen": "TurboR", "rom": rom,
                                        "sha256": "ab" * 32, "sourcePath": None, "bios": True}])))
    described = ok(cat.call("catalog.parse", {"catalogPath": str(path)}))
    assert described["entries"] == [entry_json(0, "Ext", "Neo16", "TurboR", rom, None, flags=(False, True),
                                               sha="ab" * 32)]


def _tampered(good):
    data = bytearray(good)
    data[60] ^= 0x40
    return bytes(data)


@pytest.mark.parametrize("make, message", [
    (lambda good: b"not a catalog at all, just some text that is long enough to be read" * 2,
     "failed to parse catalog: not an Quarvel catalog file (bad magic)"),
    (lambda good: good[:67], "failed to parse catalog: not an Quarvel catalog file (bad magic)"),
    (lambda good: seal(b"\x00", version=1), "failed to parse catalog: unsupported catalog format version: 1"),
    (lambda good: seal(b"\x00", key_id=5), "failed to parse catalog: catalog was sealed with an unknown key (id 5)"),
    (_tampered, "failed to parse catalog: catalog is invalid or was modified outside Quarvel Lumbrel"),
    (lambda good: seal(b"\x00", key=bytes(32)),
     "failed to parse catalog: catalog is invalid or was modified outside Quarvel Lumbrel"),
    (lambda good: seal(b"\x01\x01"), "failed to parse catalog: corrupt catalog body: Hit the end of buffer, "
                                     "expected more data"),
], ids=["text", "67-bytes", "version-1", "key-id-5", "changed-byte", "other-key", "short-body"])
def test_parse_errors(cat, tmp_path, make, message):
    good = tmp_path / "good.qcat"
    ok(cat.call("catalog.write", {"catalog": {"entries": [
        {"name": "A", "sourceRomPath": write_rom(tmp_path, "a.rom", rom_bytes(64)), "mapper": "Disk"}]},
        "outputPath": str(good)}))
    bad = tmp_path / "bad.qcat"
    bad.write_bytes(make(good.read_bytes()))
    assert err(cat.call("catalog.parse", {"catalogPath": str(bad)})) == ("CATALOG.FORMAT_VERSION_UNSUPPORTED", message)


def test_parse_of_a_missing_file_and_payload_errors(cat, tmp_path):
    code, message = err(cat.call("catalog.parse", {"catalogPath": str(tmp_path / "missing.qcat")}))
    assert code == "CATALOG.FORMAT_VERSION_UNSUPPORTED" and message.startswith("failed to parse catalog: IO error: ")
    assert err(cat.call("catalog.parse", {})) == ("SYSTEM.PROTOCOL_VIOLATION",
                                                  "invalid catalog.parse payload: missing field `catalogPath`")
    assert err(cat.call("catalog.write", [5, "o"])) == (
        "SYSTEM.PROTOCOL_VIOLATION", "invalid catalog.write payload: invalid type: integer `5`, expected struct "
                                     "CatalogPayload")


def test_write_failures_leave_the_output_alone(cat, tmp_path):
    out = tmp_path / "out.qcat"
    out.write_bytes(b"previous")
    good = write_rom(tmp_path, "a.rom", rom_bytes(16))
    missing = str(tmp_path / "missing.rom")
    code, message = err(cat.call("catalog.write", {"catalog": {"entries": [
        {"name": "A", "sourceRomPath": good, "mapper": "Konami4"},
        {"name": "B", "sourceRomPath": missing, "mapper": "Konami4"}]}, "outputPath": str(out)}))
    assert code == "IO.PERMISSION_DENIED"
    assert message.startswith(f'entry 1: cannot read ROM file "{missing}": ')
    # An entry the firmware would read as the end of the list is refused, naming the entry.
    empty = write_rom(tmp_path, "empty.rom", b"")
    code, message = err(cat.call("catalog.write", {"catalog": {"entries": [
        {"name": "A", "sourceRomPath": good, "mapper": "Konami4"},
        {"name": "", "sourceRomPath": empty, "mapper": "Generic8", "msxGen": "Msx1"}]}, "outputPath": str(out)}))
    assert code == "CATALOG.INVALID_NAME" and message.startswith("entry 1: ")
    # The output folder does not exist: the save fails, nothing is created.
    code, message = err(cat.call("catalog.write", {"catalog": {"entries": []},
                                                   "outputPath": str(tmp_path / "no" / "x.qcat")}))
    assert code == "IO.PERMISSION_DENIED" and message.startswith("catalog.write failed: IO error: ")
    assert out.read_bytes() == b"previous"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.rom", "empty.rom", "out.qcat", "userdata"]


@pytest.fixture
def source_catalog(cat, tmp_path):
    roms = [rom_bytes(16, s) for s in (1, 2, 3)]
    paths = [write_rom(tmp_path, f"r{i}.rom", r) for i, r in enumerate(roms)]
    src = tmp_path / "src.qcat"
    ok(cat.call("catalog.write", {"catalog": {"entries": [
        {"name": f"N{i}", "sourceRomPath": p, "mapper": "Konami5", "msxGen": "Msx2"} for i, p in enumerate(paths)]},
        "outputPath": str(src)}))
    return src, roms, paths


def test_resave(cat, tmp_path, source_catalog):
    src, roms, paths = source_catalog
    out = tmp_path / "resaved.qcat"
    assert ok(cat.call("catalog.resave", {"sourceCatalogPath": str(src), "outputPath": str(out), "entries": [
        {"index": 2, "name": "Two", "mapper": "Ascii16"}, [2, "Again", "Neo8", "TurboR", {"homebrew": True}]]})) == {}
    entries = ok(cat.call("catalog.parse", {"catalogPath": str(out)}))["entries"]
    assert entries == [entry_json(0, "Two", "Ascii16", "Unknown", roms[2], paths[2]),
                       entry_json(1, "Again", "Neo8", "TurboR", roms[2], paths[2], flags=(True, False))]

    assert err(cat.call("catalog.resave", {"sourceCatalogPath": str(src), "outputPath": str(out), "entries": [
        {"index": 3, "name": "X", "mapper": "Ascii16"}]})) == (
        "CATALOG.ENTRY_NOT_FOUND", "entry 0: source index 3 out of range (catalog has 3 entries)")
    code, message = err(cat.call("catalog.resave", {"sourceCatalogPath": str(tmp_path / "none"),
                                                    "outputPath": str(out), "entries": []}))
    assert code == "CATALOG.FORMAT_VERSION_UNSUPPORTED" and message.startswith("failed to read source catalog: IO error")
    assert err(cat.call("catalog.resave", {"sourceCatalogPath": str(src), "outputPath": str(out), "entries": [
        {"index": -1, "name": "X", "mapper": "Ascii16"}]})) == (
        "SYSTEM.PROTOCOL_VIOLATION", "invalid catalog.resave payload: invalid value: integer `-1`, expected usize")

    # In place: the source is read whole before it is replaced.
    assert ok(cat.call("catalog.resave", {"sourceCatalogPath": str(src), "outputPath": str(src), "entries": [
        {"index": 1, "name": "Only", "mapper": "Disk"}]})) == {}
    assert [e["rom"] for e in decode_body(open_sealed(src.read_bytes()))] == [roms[1]]


def test_merge(cat, tmp_path, source_catalog):
    src, roms, paths = source_catalog
    new_rom = rom_bytes(40, 9)
    new_path = write_rom(tmp_path, "new.rom", new_rom)
    out = tmp_path / "merged.qcat"
    assert ok(cat.call("catalog.merge", {"sourceCatalogPath": str(src), "outputPath": str(out), "entries": [
        ["new", new_path, "Fresh", {"Konami4": {}}],
        {"kind": "existing", "index": 0, "name": "Old", "mapper": "Ascii8", "mapperConfidence": "low"}]})) == {}
    entries = ok(cat.call("catalog.parse", {"catalogPath": str(out)}))["entries"]
    assert entries == [entry_json(0, "Fresh", "Konami4", "Unknown", new_rom, new_path),
                       entry_json(1, "Old", "Ascii8", "Unknown", roms[0], paths[0], confidence="low")]

    # Without a source only new entries can be named.
    assert ok(cat.call("catalog.merge", {"outputPath": str(out), "entries": [
        {"kind": "new", "sourceRomPath": new_path, "name": "N", "mapper": "Neo8"}]})) == {}
    assert err(cat.call("catalog.merge", {"outputPath": str(out), "entries": [
        {"kind": "existing", "index": 0, "name": "N", "mapper": "Neo8"}]})) == (
        "CATALOG.ENTRY_NOT_FOUND", "entry 0: source index 0 out of range or no source catalog provided")
    assert err(cat.call("catalog.merge", {"sourceCatalogPath": str(src), "outputPath": str(out), "entries": [
        ["new", new_path, "ok", "Neo8"], {"kind": "existing", "index": 7, "name": "N", "mapper": "Neo8"}]})) == (
        "CATALOG.ENTRY_NOT_FOUND", "entry 1: source index 7 out of range or no source catalog provided")
    code, message = err(cat.call("catalog.merge", {"outputPath": str(out), "entries": [
        {"kind": "new", "sourceRomPath": str(tmp_path / "gone.rom"), "name": "N", "mapper": "Neo8"}]}))
    assert code == "IO.PERMISSION_DENIED" and message.startswith(f'entry 0: cannot read ROM file "{tmp_path / "gone.rom"}"')
    for entry, text in [({"kind": "New"}, "unknown variant `New`, expected `existing` or `new`"),
                        ({"kind": 1}, "invalid type: integer `1`, expected variant identifier"),
                        (["existing", 2, "A"],
                         "invalid length 2, expected struct variant MergeEntryPayload::Existing with 6 elements")]:
        assert err(cat.call("catalog.merge", {"outputPath": str(out), "entries": [entry]})) == (
            "SYSTEM.PROTOCOL_VIOLATION", f"invalid catalog.merge payload: {text}")
    # An all-zero wire header is refused here too.
    empty = write_rom(tmp_path, "empty.rom", b"")
    code, _ = err(cat.call("catalog.merge", {"outputPath": str(out), "entries": [
        ["new", empty, "", "Generic8", "Msx1"]]}))
    assert code == "CATALOG.INVALID_NAME"


def test_pack_wire(cat, tmp_path):
    roms = [rom_bytes(17, 3), rom_bytes(8192, 4)]
    image = wire_image([("Seventeen", "Ascii16", "Msx1", roms[0]), ("n" * 63, "KonamiUltimate", "Unknown", roms[1])])
    cat_path = tmp_path / "image.cat"
    cat_path.write_bytes(image + b"trailing bytes are ignored")
    out = tmp_path / "packed.qcat"
    summary = ok(cat.call("catalog.packWire", {"catPath": str(cat_path), "outputPath": str(out)}))["summary"]
    padded = roms[0] + bytes(15)
    assert summary == {"entries": [entry_json(0, "Seventeen", "Ascii16", "Msx1", padded, None),
                                   entry_json(1, "n" * 63, "KonamiUltimate", "Unknown", roms[1], None)],
                       "totalPackedSize": len(image)}
    assert [e["rom"] for e in decode_body(open_sealed(out.read_bytes()))] == [padded, roms[1]]

    sealed = tmp_path / "sealed.qcat"
    sealed.write_bytes(seal(b"\x00"))
    code, message = err(cat.call("catalog.packWire", {"catPath": str(sealed), "outputPath": str(out)}))
    assert code == "CATALOG.FORMAT_VERSION_UNSUPPORTED"
    assert message.startswith("invalid wire format: invalid wire format: wrong magic: [229, 59, 38, 67")
    cat_path.write_bytes(wire_image([("A", "Konami4", "Msx1", rom_bytes(16))], terminator=False))
    assert err(cat.call("catalog.packWire", {"catPath": str(cat_path), "outputPath": str(out)})) == (
        "CATALOG.FORMAT_VERSION_UNSUPPORTED", "invalid wire format: invalid wire format: truncated entry record at "
                                              f"offset {16 + 96 + 16}")
    code, message = err(cat.call("catalog.packWire", {"catPath": str(tmp_path / "none.cat"), "outputPath": str(out)}))
    assert code == "IO.PERMISSION_DENIED" and message.startswith("cannot read .cat file: ")


def _patched(at, value):
    """A two-entry wire image with one byte of the second entry's header changed."""
    data = bytearray(wire_image([("A", "Konami4", "Msx1", rom_bytes(16)), ("B", "Neo8", "Msx2", rom_bytes(16))]))
    data[16 + 96 + 16 + at] = value
    return bytes(data)


@pytest.mark.parametrize("image, fault", [
    (b"QUARVEL_ROM", "invalid wire format: data too short to contain magic header"),
    (_patched(84, 18), "entry 1: invalid mapper ID 18"),
    (_patched(86, 4), "entry 1: invalid MSX gen ID 4"),
    (_patched(82, 1), "entry 1: truncated ROM data"),
    (_patched(0, 0xC3), "entry name is not valid UTF-8"),
], ids=["short", "mapper", "generation", "rom-past-the-end", "name"])
def test_pack_wire_entry_faults_write_nothing(cat, tmp_path, image, fault):
    cat_path, out = tmp_path / "image.cat", tmp_path / "packed.qcat"
    cat_path.write_bytes(image)
    assert err(cat.call("catalog.packWire", {"catPath": str(cat_path), "outputPath": str(out)})) == (
        "CATALOG.FORMAT_VERSION_UNSUPPORTED", f"invalid wire format: {fault}")
    assert not out.exists()


def banked_rom(size, addresses):
    data = bytearray(size)
    at = 0x100
    for a in addresses:
        data[at:at + 3] = bytes([0x32, a & 0xFF, a >> 8])
        at += 3
    return bytes(data)


def cartridge(size, headers):
    """A ROM of zeros with "AB" headers: {offset: (init, statement)}."""
    data = bytearray(size)
    for at, (init, statement) in headers.items():
        data[at:at + 6] = b"AB" + init.to_bytes(2, "little") + statement.to_bytes(2, "little")
    return bytes(data)


@pytest.mark.parametrize("name, data, expected", [
    ("Space_konami5.rom", b"", ("high", "filenameSuffix", "Konami5")),
    ("plain.rom", bytes(100), ("unknown", None, None)),
    ("tagged.rom", bytes(16) + b"ROM_NEO8" + bytes(8), ("high", "headerSignature", "Neo8")),
    ("banked.rom", banked_rom(131072, [0x6000, 0x8000, 0xA000]), ("high", "contentHeuristic", "Konami4")),
    ("small.rom", banked_rom(32768, [0x6000, 0x8000, 0xA000]), ("medium", "contentHeuristic", "Konami4")),
    ("game_msx2+_konami4.rom", bytes(16), ("high", "filenameSuffix", "Konami4")),
    ("boot.dsk", b"\xeb\xfe\x90" + bytes(8997), ("high", "contentHeuristic", "Disk")),
    ("page1.rom", cartridge(16384, {0: (0x4010, 0)}), ("high", "contentHeuristic", "Plain4000")),
    ("two-pages.rom", cartridge(32768, {0: (0, 0), 0x4000: (0x4010, 0)}), ("high", "contentHeuristic", "Plain0000")),
    ("second-high.rom", cartridge(32768, {0: (0, 0), 0x4000: (0x8010, 0)}),
     ("high", "contentHeuristic", "Plain4000")),
    ("only-second.rom", cartridge(65536, {0x4000: (0x4010, 0)}), ("high", "contentHeuristic", "Plain0000")),
    ("fallback.rom", banked_rom(131072, [0x77FF]), ("low", "contentHeuristic", "Ascii16")),
    ("ultimate.rom", banked_rom(1048576 + 8192, [0x7FFE, 0x7FFF]), ("high", "contentHeuristic", "KonamiUltimate")),
    ("one-mebibyte.rom", banked_rom(1048576, [0x7FFE, 0x7FFF]), ("unknown", None, None)),
], ids=["name", "nothing", "tag", "banked", "small-banked", "name-with-generation", "boot-sector", "header-page1",
        "second-header-page0", "second-header-page2", "header-at-0x4000", "fallback-row", "over-1-MiB",
        "exactly-1-MiB"])
def test_infer_mapper(cat, tmp_path, name, data, expected):
    path = write_rom(tmp_path, name, data)
    confidence, source, mapper = expected
    assert ok(cat.call("catalog.inferMapper", {"romPath": path})) == {
        "confidence": confidence, "detectionSource": source, "mapper": mapper}


def test_validate_rom(cat, tmp_path):
    def validate(name, data):
        return ok(cat.call("catalog.validateRom", {"romPath": write_rom(tmp_path, name, data)}))

    size_warning = {"code": "CATALOG.NONSTANDARD_ROM_SIZE", "severity": "warning",
                    "message": "ROM size 100 bytes is not a standard MSX ROM size; homebrew/non-standard ROMs are "
                               "allowed but may behave unexpectedly"}
    data = bytes(100)
    assert validate("plain.rom", data) == {
        "confidence": "unknown", "detectionSource": None, "issues": [size_warning], "mapper": None, "msxGen": None,
        "ok": True, "sha256": hashlib.sha256(data).hexdigest(), "sizeBytes": 100}

    result = validate("game_msx2+_konami4.rom", bytes(8192))
    assert (result["msxGen"], result["mapper"], result["issues"], result["ok"]) == ("Msx2Plus", "Konami4", [], True)

    long_stem = "x" * 64
    result = validate(long_stem + ".rom", bytes(32768))
    assert result["issues"] == [{"code": "CATALOG.INVALID_NAME", "severity": "error",
                                 "message": "entry name is 64 bytes, maximum is 63"}]
    assert result["ok"] is False

    result = validate("big.rom", bytes(4194304))
    assert result["issues"] == [{"code": "CATALOG.OVER_CAPACITY", "severity": "error",
                                 "message": "catalog packed size 4194512 bytes exceeds firmware limit 4194304 bytes"}]
    assert result["ok"] is False

    result = validate("empty.rom", b"")
    assert (result["sizeBytes"], result["sha256"], result["ok"]) == (0, hashlib.sha256(b"").hexdigest(), True)
    assert [i["code"] for i in result["issues"]] == ["CATALOG.NONSTANDARD_ROM_SIZE"]

    code, message = err(cat.call("catalog.validateRom", {"romPath": str(tmp_path / "missing.rom")}))
    assert code == "IO.PERMISSION_DENIED" and message.startswith("cannot read ROM: ")
    assert err(cat.call("catalog.inferMapper", {"romPath": 5})) == (
        "SYSTEM.PROTOCOL_VIOLATION", "invalid catalog.inferMapper payload: invalid type: integer `5`, expected a string")


@pytest.mark.skipif(under_wine(), reason="FIFOs are a Linux file type")
def test_a_fifo_is_refused_without_blocking(cat, tmp_path):
    fifo = tmp_path / "pipe.rom"
    os.mkfifo(fifo)
    code, message = err(cat.call("catalog.inferMapper", {"romPath": str(fifo)}))
    assert (code, message) == ("IO.PERMISSION_DENIED", "cannot read ROM: not a regular file")


def test_malformed_key_setting_is_a_clear_error_and_never_logged(sidecar_factory, tmp_path):
    secret = "0123456789abcdef" * 3 + "0123456789abcdzz"
    s = sidecar_factory(env={"QUARVEL_CATALOG_KEY": secret, "QUARVEL_LOG": "trace"})
    out = tmp_path / "x.qcat"
    code, message = err(s.call("catalog.write", {"catalog": {"entries": []}, "outputPath": str(out)}))
    assert code == "IO.PERMISSION_DENIED"
    assert message == "catalog.write failed: catalog key unavailable: QUARVEL_CATALOG_KEY must be 64 hexadecimal digits"
    assert not out.exists()
    assert s.finish() == 0
    assert all(secret not in line for line in s.stderr_lines)
    assert all(secret not in str(m) for m in s.seen)


def test_without_a_setting_the_installation_key_is_made_once(sidecar_factory, user_data, tmp_path):
    s = sidecar_factory()
    out = tmp_path / "x.qcat"
    ok(s.call("catalog.write", {"catalog": {"entries": []}, "outputPath": str(out)}))
    key_file = user_data / "catalog.key"
    key = key_file.read_bytes()
    assert len(key) == 32
    if not under_wine():
        assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    assert decode_body(open_sealed(out.read_bytes(), key=key)) == []
    assert s.finish() == 0
    # A later process keeps the key, so its catalogs still open.
    again = sidecar_factory()
    assert ok(again.call("catalog.parse", {"catalogPath": str(out)})) == {"entries": [], "totalPackedSize": 112}
    assert key_file.read_bytes() == key
