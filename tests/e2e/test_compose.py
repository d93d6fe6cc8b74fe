"""Black-box tests of the "uf2.compose" job: its events, the written image checked block by block
against an independent reading, and each way it fails."""
import hashlib
import struct

import pytest

from catalog_files import TEST_KEY_HEX, encode_body, seal, wire_image
from uf2_images import ABSOLUTE, ARM_S, FLAG_FAMILY, MAGIC0, MAGIC1, MAGIC_END, RP2040, block, image

FW_START = 0x10000000
CAT_ADDR = 0x10100000
RULES = {"familyId": ARM_S, "catalogTargetAddr": CAT_ADDR, "maxCatalogSize": 0x100000}
SUCCESS = [("phaseChanged", {"cancellable": True, "phase": "validating"}),
           ("progress", {"phase": "validating", "ratio": 0.3}),
           ("progress", {"phase": "validating", "ratio": 0.5}),
           ("phaseChanged", {"cancellable": False, "phase": "composing"}),
           ("progress", {"phase": "composing", "ratio": 0.8}),
           ("phaseChanged", {"cancellable": False, "phase": "writing"})]


@pytest.fixture
def cat(sidecar_factory):
    return sidecar_factory(env={"QUARVEL_CATALOG_KEY": TEST_KEY_HEX})


ENTRIES = [("Space", "Konami5", "Msx1", bytes(range(256)) * 3 + b"tail"),  # 772 bytes, padded to 784
           ("Road", "Ascii8", "Unknown", bytes([7]) * 16),
           # 62 ASCII bytes and a 2-byte character at the 63-byte limit: the image keeps 62 bytes.
           ("r" * 62 + "\u00e9" + "tail", "Neo16", "TurboR", bytes([9]) * 48)]


def sealed_catalog(path, entries=ENTRIES):
    path.write_bytes(seal(encode_body([{"name": n, "mapper": m, "msxGen": g, "rom": r} for n, m, g, r in entries])))
    return str(path)


def firmware(path, cores=4, marker=True, family=ARM_S, start=FW_START):
    data = image(family, cores, start=start)
    if marker:
        data = block(0x10FFFF00, ABSOLUTE, 0, 1, data=b"marker") + data
    path.write_bytes(data)
    return str(path)


def run(cat, payload):
    rid = cat.request("uf2.compose", payload)
    resp = cat.response(rid)
    assert resp["ok"], resp
    job_id = resp["result"]["jobId"]
    events = cat.job_events(job_id)
    # Nothing of the job reaches the host before the answer that names it.
    first = next(i for i, m in enumerate(cat.seen) if m.get("jobId") == job_id)
    assert cat.seen.index(resp) < first
    return job_id, [(e["event"], e["payload"]) for e in events]


def read_blocks(data):
    out = []
    for off in range(0, len(data), 512):
        m0, m1, flags, addr, size, no, num, fam = struct.unpack_from("<8I", data, off)
        assert (m0, m1, struct.unpack_from("<I", data, off + 508)[0]) == (MAGIC0, MAGIC1, MAGIC_END)
        out.append(dict(flags=flags, addr=addr, size=size, no=no, num=num, family=fam, data=data[off + 32:off + 508]))
    return out


def test_a_whole_composition(cat, tmp_path):
    fw_path = firmware(tmp_path / "fw.uf2")
    out = tmp_path / "new" / "folder" / "out.uf2"
    payload = {"firmwareUf2Path": fw_path, "catalogPath": sealed_catalog(tmp_path / "c.qcat"),
               "outputPath": str(out), "rules": RULES}
    job_id, events = run(cat, payload)
    assert job_id == "compose-1"
    assert events[:-1] == SUCCESS
    name, done = events[-1]
    assert name == "completed"
    written = out.read_bytes()
    assert done == {"blockCount": len(written) // 512, "outputPath": str(out),
                    "outputSha256": hashlib.sha256(written).hexdigest(), "sizeBytes": len(written)}

    wire = wire_image(ENTRIES)
    catalog_blocks = (len(wire) + 255) // 256
    blocks = read_blocks(written)
    assert len(blocks) == 1 + 4 + catalog_blocks
    total = 4 + catalog_blocks
    # The marker first, declaring as many blocks as the core family has.
    assert (blocks[0]["family"], blocks[0]["no"], blocks[0]["num"]) == (ABSOLUTE, 0, total)
    core = blocks[1:]
    assert [b["addr"] for b in core] == sorted(b["addr"] for b in core)
    assert [(b["no"], b["num"], b["family"], b["flags"]) for b in core] == [(i, total, ARM_S, FLAG_FAMILY)
                                                                            for i in range(total)]
    firmware_blocks = read_blocks(open(fw_path, "rb").read())[1:]
    for original, composed in zip(firmware_blocks, core[:4]):
        assert (composed["addr"], composed["data"]) == (original["addr"], original["data"])
    # The catalog: the wire image of the entries, 256 bytes a block, 0xFF after its end.
    for i, b in enumerate(core[4:]):
        assert (b["addr"], b["size"]) == (CAT_ADDR + 256 * i, 256)
        chunk = wire[256 * i:256 * (i + 1)]
        assert b["data"] == chunk + b"\xff" * (256 - len(chunk)) + bytes(220)

    # A second job takes the next number; the job is not cancellable.
    rid = cat.request("uf2.compose", dict(payload, outputPath=str(tmp_path / "again.uf2")))
    second = cat.response(rid)["result"]["jobId"]
    assert second == "compose-2"
    assert cat.call("system.cancel", {"jobId": second})["result"] == {"cancelled": False}
    assert cat.job_events(second)[-1]["event"] == "completed"


def test_an_empty_catalog_is_one_block(cat, tmp_path):
    out = tmp_path / "out.uf2"
    _, events = run(cat, {"firmwareUf2Path": firmware(tmp_path / "fw.uf2", marker=False),
                          "catalogPath": sealed_catalog(tmp_path / "c.qcat", []), "outputPath": str(out),
                          "rules": RULES})
    assert events[-1][0] == "completed" and events[-1][1]["blockCount"] == 5
    last = read_blocks(out.read_bytes())[-1]
    assert last["addr"] == CAT_ADDR and last["data"][:112] == wire_image([])


def failure(events):
    name, payload = events[-1]
    assert name == "failed" and set(payload["error"]) == {"code", "message", "retriable"}
    assert payload["error"]["retriable"] is False
    return payload["error"]["code"], payload["error"]["message"], [e[0] for e in events[:-1]]


def test_input_failures(cat, tmp_path):
    good_fw = firmware(tmp_path / "fw.uf2")
    good_cat = sealed_catalog(tmp_path / "c.qcat")
    out = tmp_path / "out.uf2"

    def compose(**changes):
        payload = {"firmwareUf2Path": good_fw, "catalogPath": good_cat, "outputPath": str(out), "rules": RULES}
        payload.update(changes)
        return failure(run(cat, payload)[1])

    code, message, before = compose(firmwareUf2Path=str(tmp_path / "missing.uf2"))
    assert (code, before) == ("UF2.INVALID_FORMAT", ["phaseChanged"])
    assert message.startswith("cannot read firmware UF2: ")
    (tmp_path / "short.uf2").write_bytes(bytes(1000))
    code, message, _ = compose(firmwareUf2Path=str(tmp_path / "short.uf2"))
    assert (code, message) == ("UF2.INVALID_FORMAT", "cannot read firmware UF2: file size 1000 is not a multiple of 512")
    # The failure says it is not worth retrying, and no ERROR line announces it.
    assert cat.job_lines("compose-2") == [
        b'{"type":"event","jobId":"compose-2","event":"phaseChanged","payload":{"cancellable":true,'
        b'"phase":"validating"}}',
        b'{"type":"event","jobId":"compose-2","event":"failed","payload":{"error":{"code":"UF2.INVALID_FORMAT",'
        b'"message":"cannot read firmware UF2: file size 1000 is not a multiple of 512","retriable":false}}}']

    tampered = bytearray(open(good_cat, "rb").read())
    tampered[-1] ^= 1
    (tmp_path / "bad.qcat").write_bytes(bytes(tampered))
    assert compose(catalogPath=str(tmp_path / "bad.qcat"))[:2] == (
        "CATALOG.FORMAT_VERSION_UNSUPPORTED",
        "cannot read catalog: catalog is invalid or was modified outside Quarvel Lumbrel")
    code, message, _ = compose(catalogPath=str(tmp_path / "none.qcat"))
    assert code == "CATALOG.FORMAT_VERSION_UNSUPPORTED" and message.startswith("cannot read catalog: IO error: ")

    # An entry whose wire header would be all zeros would end the firmware's list.
    ends = sealed_catalog(tmp_path / "ends.qcat", [("", "Generic8", "Msx1", b""), ("Lost", "Konami4", "Msx1", b"x")])
    code, message, _ = compose(catalogPath=ends)
    assert code == "CATALOG.INVALID_NAME" and "entry 0" in message
    assert not out.exists()


@pytest.mark.parametrize("rules, fw_family, code, message", [
    (RULES, RP2040, "UF2.INCOMPATIBLE_FAMILY", None),
    (dict(RULES, maxCatalogSize=100), ARM_S, "UF2.OVER_CAPACITY", None),
    (dict(RULES, catalogTargetAddr=CAT_ADDR + 0x100), ARM_S, "UF2.OFFSET_NOT_ALIGNED", None),
    (dict(RULES, catalogTargetAddr=FW_START), ARM_S, "UF2.OVERLAP", None),
], ids=["family", "capacity", "alignment", "overlap"])
def test_composition_failures(cat, tmp_path, rules, fw_family, code, message):
    _, events = run(cat, {"firmwareUf2Path": firmware(tmp_path / "fw.uf2", family=fw_family),
                          "catalogPath": sealed_catalog(tmp_path / "c.qcat"), "outputPath": str(tmp_path / "o.uf2"),
                          "rules": rules})
    got, _, before = failure(events)
    assert got == code
    # Refused while composing: after that phase began, before its progress.
    assert before == ["phaseChanged", "progress", "progress", "phaseChanged"]
    assert not (tmp_path / "o.uf2").exists()


def test_output_failures(cat, tmp_path):
    payload = {"firmwareUf2Path": firmware(tmp_path / "fw.uf2"), "catalogPath": sealed_catalog(tmp_path / "c.qcat"),
               "rules": RULES}
    (tmp_path / "file").write_bytes(b"x")
    code, message, before = failure(run(cat, dict(payload, outputPath=str(tmp_path / "file" / "o.uf2")))[1])
    assert code == "IO.PERMISSION_DENIED" and message.startswith("cannot create output directory: ")
    assert before[-1] == "phaseChanged"
    (tmp_path / "folder").mkdir()
    code, message, _ = failure(run(cat, dict(payload, outputPath=str(tmp_path / "folder")))[1])
    assert code == "IO.PERMISSION_DENIED" and message.startswith("cannot write output UF2: ")


def test_a_bad_payload_starts_nothing_and_takes_no_number(cat, tmp_path):
    resp = cat.call("uf2.compose", {"firmwareUf2Path": "a", "catalogPath": "b", "outputPath": "c"})
    assert resp["error"]["code"] == "SYSTEM.PROTOCOL_VIOLATION"
    assert resp["error"]["message"] == "invalid uf2.compose payload: missing field `rules`"
    rid = cat.request("uf2.compose", {"firmwareUf2Path": "a", "catalogPath": "b", "outputPath": "c", "rules": RULES})
    assert cat.response(rid)["result"] == {"jobId": "compose-1"}
