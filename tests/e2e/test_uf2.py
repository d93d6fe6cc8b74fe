"""UF2 parsing and firmware validation as the host sees them."""
import json

import pytest

from uf2_images import (ABSOLUTE, ARM_NS, ARM_S, DATA, METADATA_ADDR, RISC_V, RP2040, block, describe, image,
                        metadata_record)


def error_of(resp):
    assert resp["ok"] is False, resp
    assert list(resp["error"]) == ["code", "message", "retriable"] and resp["error"]["retriable"] is False
    return resp["error"]["code"], resp["error"]["message"]


def write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


def parse(sidecar, path):
    resp = sidecar.call("uf2.parse", {"uf2Path": path})
    assert resp["ok"] is True, resp
    return resp["result"]


IMAGES = {
    "rp2040": image(RP2040, 8),
    "rp2350_arm_s": image(ARM_S, 5),
    "rp2350_risc_v": image(RISC_V, 3, start=0x20000000),
    "unknown_core_family": image(0x12345678, 2),
    "one_absolute_marker": block(0x10FFFF00, ABSOLUTE, 0, 4) + image(ARM_S, 4),
    "two_markers_quirk": block(0x10FFFE00, ABSOLUTE, 0, 4) + block(0x10FFFF00, ABSOLUTE, 1, 4) + image(ARM_S, 4),
    "data_marker_own_count": block(0x20000000, DATA, 0, 1) + block(0x20000100, DATA, 1, 1) + image(RP2040, 3),
    "only_markers": block(0x10000000, ABSOLUTE, 0, 1) + block(0x10000100, DATA, 0, 1),
    "no_family_flag": image(None, 2),
    "two_cores": image(RP2040, 3) + image(RISC_V, 2, start=0x10001000),
    "gap_is_not_reported": image(ARM_S, 1, total=2) + block(0x10100000, ARM_S, 1, 2),
    "overlap_same_address": image(ARM_S, 2) + block(0x10000000, ARM_S, 2, 3),
    "overlap_hidden_behind_short_range": block(0x10000000, ARM_S, 0, 3) +
    block(0x10000010, ARM_S, 1, 3, payload_size=16) + block(0x10000080, ARM_S, 2, 3),
    "odd_payload_sizes": block(0x10000000, ARM_S, 0, 3, payload_size=476) +
    block(0x10000100, ARM_S, 1, 3, payload_size=0) + block(0x10000200, ARM_S, 2, 3, payload_size=100),
    "wrong_numbering": block(0x10000000, ARM_S, 3, 9) + block(0x10000100, ARM_S, 1, 2),
    "end_saturates": block(0xFFFFFF80, ARM_NS, 0, 1),
    "file_size_in_family_word": block(0x10000000, None, 0, 1, family_word=512),
}


@pytest.mark.parametrize("name", sorted(IMAGES))
def test_parse_agrees_with_an_independent_reading(sidecar, tmp_path, name):
    data = IMAGES[name]
    assert parse(sidecar, write(tmp_path, name + ".uf2", data)) == describe(data)


def test_parse_pinned_answers(sidecar, tmp_path):
    # Pinned by hand, not only by the reference reading.
    assert parse(sidecar, write(tmp_path, "empty.uf2", b"")) == {
        "addrRange": None, "blockCount": 0, "familyId": None, "familyName": None,
        "issues": ["UF2 file contains no blocks"], "sizeBytes": 0}
    assert parse(sidecar, write(tmp_path, "a.uf2", image(ARM_S, 2))) == {
        "addrRange": {"end": 268435968, "start": 268435456}, "blockCount": 2, "familyId": 3834380121,
        "familyName": "RP2350-ARM-S", "issues": [], "sizeBytes": 1024}
    quirk = parse(sidecar, write(tmp_path, "q.uf2", IMAGES["two_markers_quirk"]))
    assert quirk["issues"] == [
        "multi-family UF2: 0xe48bff59 (4 blocks), 0xe48bff57 (2 blocks)",
        "block 0: marker family 0xe48bff57 declares num_blocks=4 but marker group has 2 block(s) "
        "(picotool quirk \u2014 inherits core family count)",
        "block 1: marker family 0xe48bff57 declares num_blocks=4 but marker group has 2 block(s) "
        "(picotool quirk \u2014 inherits core family count)"]
    hidden = parse(sidecar, write(tmp_path, "h.uf2", IMAGES["overlap_hidden_behind_short_range"]))
    assert hidden["issues"] == [
        "block 1 (block_no 1): target_addr 0x10000010 overlaps previous range ending at 0x10000100",
        "block 2 (block_no 2): target_addr 0x10000080 overlaps previous range ending at 0x10000100"]
    markers = parse(sidecar, write(tmp_path, "m.uf2", IMAGES["only_markers"]))
    assert markers["familyId"] is None and markers["familyName"] is None and markers["addrRange"] is not None


@pytest.mark.parametrize("data,message", [
    (b"\0" * 1000, "failed to parse UF2: file size 1000 is not a multiple of 512"),
    (image(ARM_S, 2) + image(ARM_S, 1)[:508] + b"\0\0\0\0", "failed to parse UF2: block 2: invalid magic bytes"),
    (b"X" + image(ARM_S, 1)[1:], "failed to parse UF2: block 0: invalid magic bytes"),
])
def test_parse_refuses_malformed_files(sidecar, tmp_path, data, message):
    assert error_of(sidecar.call("uf2.parse", {"uf2Path": write(tmp_path, "bad.uf2", data)})) == \
        ("UF2.INVALID_FORMAT", message)


def test_parse_errors_for_paths_and_payloads(sidecar, tmp_path):
    code, message = error_of(sidecar.call("uf2.parse", {"uf2Path": str(tmp_path / "missing.uf2")}))
    assert code == "UF2.INVALID_FORMAT" and message.startswith("failed to parse UF2: I/O error: ")
    assert error_of(sidecar.call("uf2.parse", {"uf2Path": "a\0b.uf2"})) == \
        ("UF2.INVALID_FORMAT", "failed to parse UF2: I/O error: path contains a NUL character")
    assert error_of(sidecar.call("uf2.parse", [])) == \
        ("SYSTEM.PROTOCOL_VIOLATION",
         "invalid uf2.parse payload: invalid length 0, expected struct Payload with 1 element")
    assert error_of(sidecar.call("uf2.parse", {"uf2Path": 5})) == \
        ("SYSTEM.PROTOCOL_VIOLATION", "invalid uf2.parse payload: invalid type: integer `5`, expected a string")
    # The array form and unknown keys.
    path = write(tmp_path, "a.uf2", image(RP2040, 1))
    assert parse(sidecar, path) == sidecar.call("uf2.parse", [path])["result"]
    assert sidecar.call("uf2.parse", {"uf2Path": path, "extra": 1})["ok"] is True


# ---- firmware.validate ---------------------------------------------------------------------------

ENTRY = {"familyId": "0xE48BFF59", "compatibleModels": ["msx-cart-a"],
         "composition": {"catalogTargetAddr": "0x10200000", "maxCatalogSize": 1048576}}
NO_METADATA = {"code": "FIRMWARE.NO_METADATA", "severity": "WARNING",
               "message": "UF2 does not contain embedded firmware metadata; using manifest values only"}


def firmware_image(**record):
    return image(ARM_S, 2, total=3) + block(METADATA_ADDR, ARM_S, 2, 3, data=metadata_record(**record))


def validate(sidecar, path, entry=None):
    payload = {"uf2Path": path} if entry is None else {"uf2Path": path, "manifestEntry": entry}
    resp = sidecar.call("firmware.validate", payload)
    assert resp["ok"] is True, resp
    return resp["result"]


def test_validate_matching_firmware(sidecar, tmp_path):
    path = write(tmp_path, "fw.uf2", firmware_image())
    expected = {"issues": [], "valid": True, "metadata": {
        "composition": {"catalogTargetAddr": 268435456 + 0x200000, "maxCatalogSize": 1048576},
        "familyId": 3834380121, "firmwareVersion": "1.2.3", "model": "msx-cart-a"}}
    assert validate(sidecar, path, ENTRY) == expected
    for family in ("E48BFF59", "+e48bff59", "0X00e48bff59"):
        assert validate(sidecar, path, dict(ENTRY, familyId=family))["valid"] is True
    assert validate(sidecar, path, dict(ENTRY, composition=dict(ENTRY["composition"], maxCatalogSize=4294967295)))[
        "issues"][0]["message"] == "maxCatalogSize mismatch: manifest 4294967295, embedded 1048576"


def test_validate_mismatches_errors_before_warnings(sidecar, tmp_path):
    data = (block(0x30000000, DATA, 0, 2) + block(0x30000100, DATA, 1, 2) +
            firmware_image(model='Cart "A"\\', family=RP2040, catalog_addr=0x10000000, max_size=7))
    entry = dict(ENTRY, familyId="0xE48BFF5A", compatibleModels=["cart-a", 'x"y'])
    result = validate(sidecar, write(tmp_path, "fw.uf2", data), entry)
    assert result["valid"] is False
    assert [(i["severity"], i["code"], i["message"]) for i in result["issues"]] == [
        ("ERROR", "UF2.INCOMPATIBLE_FAMILY",
         "family ID mismatch: manifest expects 0xe48bff5a, UF2 primary family is 0xe48bff59"),
        ("ERROR", "FIRMWARE.METADATA_MISMATCH",
         'embedded model "Cart \\"A\\"\\\\" is not listed in manifest compatibleModels ["cart-a", "x\\"y"]'),
        ("ERROR", "FIRMWARE.METADATA_MISMATCH", "familyId mismatch: manifest 0xe48bff5a, embedded 0xe48bff56"),
        ("ERROR", "FIRMWARE.METADATA_MISMATCH",
         "catalogTargetAddr mismatch: manifest 0x10200000, embedded 0x10000000"),
        ("ERROR", "FIRMWARE.METADATA_MISMATCH", "maxCatalogSize mismatch: manifest 1048576, embedded 7"),
        ("WARNING", "UF2.MULTI_FAMILY", "multi-family UF2: 0xe48bff59 (3 blocks), 0xe48bff58 (2 blocks)"),
    ]
    assert result["metadata"]["model"] == 'Cart "A"\\'


def test_validate_structural_errors_and_payload_sizes(sidecar, tmp_path):
    data = block(0x10000000, ARM_S, 0, 2, payload_size=128) + block(0x10000000, ARM_S, 1, 2)
    path = write(tmp_path, "fw.uf2", data)
    assert validate(sidecar, path)["issues"] == [
        {"code": "UF2.UNEXPECTED_PAYLOAD_SIZE", "message": "block 0: payload_size is 128, expected 256",
         "severity": "ERROR"},
        {"code": "UF2.OVERLAP", "severity": "ERROR",
         "message": "block 1 (block_no 1): target_addr 0x10000000 overlaps previous range ending at 0x10000080"},
        NO_METADATA]
    # uf2.parse does not judge payload sizes.
    assert parse(sidecar, path)["issues"] == [
        "block 1 (block_no 1): target_addr 0x10000000 overlaps previous range ending at 0x10000080"]


def test_validate_without_metadata_and_the_switch(sidecar_factory, tmp_path):
    path = write(tmp_path, "fw.uf2", image(ARM_S, 2))
    empty = write(tmp_path, "empty.uf2", b"")
    plain = sidecar_factory()
    assert validate(plain, path) == {"issues": [NO_METADATA], "valid": True}
    # With a manifest entry but no record only the family is compared.
    assert validate(plain, path, dict(ENTRY, compatibleModels=[])) == {"issues": [NO_METADATA], "valid": True}
    assert validate(plain, empty) == {"valid": False, "issues": [
        {"code": "UF2.INVALID_FORMAT", "message": "UF2 file contains no blocks", "severity": "ERROR"}, NO_METADATA]}
    for value, warned in (("1", False), ("true", True), (" 1", True)):
        s = sidecar_factory(env={"QUARVEL_DISABLE_FIRMWARE_NO_METADATA": value})
        assert validate(s, path) == {"issues": [NO_METADATA] if warned else [], "valid": True}, value


@pytest.mark.parametrize("entry,message", [
    (dict(ENTRY, familyId="0x"), 'invalid manifestEntry.familyId: invalid family ID format: "0x"'),
    (dict(ENTRY, familyId=""), 'invalid manifestEntry.familyId: invalid family ID format: ""'),
    (dict(ENTRY, familyId="-1"), 'invalid manifestEntry.familyId: invalid family ID format: "-1"'),
    (dict(ENTRY, familyId="0xE48BFF59 ", composition={"catalogTargetAddr": "zz", "maxCatalogSize": 1}),
     'invalid manifestEntry.familyId: invalid family ID format: "0xE48BFF59 "'),
    (dict(ENTRY, composition={"catalogTargetAddr": "0x1_0", "maxCatalogSize": 1}),
     'invalid manifestEntry.composition.catalogTargetAddr: invalid family ID format: "0x1_0"'),
    (dict(ENTRY, composition={"catalogTargetAddr": "0x0", "maxCatalogSize": 4294967296}),
     "manifestEntry.composition.maxCatalogSize exceeds u32::MAX"),
])
def test_validate_refuses_bad_manifest_values_before_reading(sidecar, tmp_path, entry, message):
    resp = sidecar.call("firmware.validate", {"uf2Path": str(tmp_path / "missing.uf2"), "manifestEntry": entry})
    assert error_of(resp) == ("SYSTEM.PROTOCOL_VIOLATION", message)


@pytest.mark.parametrize("payload,message", [
    ([], "invalid length 0, expected struct Payload with 2 elements"),
    ({"uf2Path": "x", "manifestEntry": {}}, "missing field `familyId`"),
    ({"uf2Path": "x", "manifestEntry": dict(ENTRY, compatibleModels="a")},
     'invalid type: string "a", expected a sequence'),
    ({"uf2Path": "x", "manifestEntry": dict(ENTRY, compatibleModels=[1])},
     "invalid type: integer `1`, expected a string"),
    ({"uf2Path": "x", "manifestEntry": dict(ENTRY, composition={"catalogTargetAddr": "0", "maxCatalogSize": -1})},
     "invalid value: integer `-1`, expected u64"),
    ({"uf2Path": "x", "manifestEntry": [ENTRY["familyId"], []]},
     "invalid length 2, expected struct ManifestEntryPayload with 3 elements"),
    (["x", None, 1], "invalid length 3, expected fewer elements in array"),
])
def test_validate_payload_errors(sidecar, payload, message):
    assert error_of(sidecar.call("firmware.validate", payload)) == \
        ("SYSTEM.PROTOCOL_VIOLATION", "invalid firmware.validate payload: " + message)


def test_validate_reads_after_the_entry(sidecar, tmp_path):
    assert error_of(sidecar.call("firmware.validate", {"uf2Path": str(tmp_path / "missing.uf2"), "manifestEntry": None}))[
        1].startswith("failed to read UF2 file: I/O error: ")
    assert error_of(sidecar.call("firmware.validate", [write(tmp_path, "odd.uf2", b"\0" * 513)])) == \
        ("UF2.INVALID_FORMAT", "failed to read UF2 file: file size 513 is not a multiple of 512")
