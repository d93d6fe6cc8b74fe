""""disk.validateSd" on simulated cards formatted by our own layout code."""
import copy

import pytest

import fat_images
from sim_machine import make_machine, needs_sim

CARD = "\\\\.\\PhysicalDrive1"
MIB = 1024 * 1024
DISK_BYTES = 256 * MIB
PLAN = {
    "mbr": True,
    "zeroFirstSectors": True,
    "partitions": [
        {"sizeBytes": 64 * MIB, "fs": "fat16", "clusterBytes": 2048, "label": "my card"},
        {"sizeBytes": "remaining", "fs": "fat32", "clusterBytes": 1024, "label": "Data_1"},
    ],
}


def prepared_card(tmp_path, volumes=(("E", "FAT"), ("F", "FAT32"))):
    """A machine whose card was formatted from PLAN; `volumes` gives each partition's letter and
    reported file system (None: no letter)."""
    machine = make_machine(tmp_path, {"disks": []})
    result = fat_images.format_image(machine.folder / "card.img", DISK_BYTES, PLAN["partitions"])
    assert "partitions" in result, result
    partitions = []
    for i, (laid, volume) in enumerate(zip(result["partitions"], volumes)):
        entry = {"number": i + 1, "offset": laid["startLba"] * 512, "size": laid["sectors"] * 512}
        if volume is not None:
            entry["letter"], fs = volume
            entry["volume"] = {"fs": fs, "label": "whatever"}
        partitions.append(entry)
    machine.write({"disks": [{"number": 1, "model": "Card Reader", "serial": "42", "size": DISK_BYTES, "bus": "SD",
                              "boot": False, "system": False, "image": "card.img", "partitions": partitions}]})
    return machine


def validate(s, payload):
    resp = s.call("disk.validateSd", payload)
    assert resp["ok"] is True, resp
    return resp["result"]


@needs_sim
def test_card_matches_the_plan_it_was_prepared_from(tmp_path, sidecar_factory):
    s = sidecar_factory(env=prepared_card(tmp_path).env)
    assert validate(s, {"diskId": CARD, "expectedPlan": PLAN}) == {"issues": [], "ok": True}
    array_plan = [[[p["sizeBytes"], p["fs"], p["clusterBytes"], p["label"]] for p in PLAN["partitions"]], True, True]
    assert validate(s, [CARD, array_plan]) == {"issues": [], "ok": True}
    assert validate(s, {"diskId": CARD}) == {"issues": [], "ok": True}
    assert validate(s, {"diskId": CARD, "expectedPlan": None}) == {"issues": [], "ok": True}
    resp = s.call("disk.validateSd", {"diskId": "\\\\.\\PhysicalDrive9", "expectedPlan": PLAN})
    assert resp["ok"] is False
    assert resp["error"] == {"code": "DISK.NOT_FOUND", "message": "disk not found: \\\\.\\PhysicalDrive9",
                             "retriable": False}


def changed(edit):
    plan = copy.deepcopy(PLAN)
    edit(plan["partitions"])
    return plan


@needs_sim
@pytest.mark.parametrize(
    "plan,issues",
    [
        (changed(lambda p: p[0].update(clusterBytes=512)),
         [("FS.CLUSTER_MISMATCH", "partition 0: expected cluster size 512 B, found 2048 B")]),
        (changed(lambda p: p[1].update(label="other")),
         [("FS.LABEL_MISMATCH", "partition 1: expected label OTHER, found DATA_1")]),
        (changed(lambda p: p[0].update(sizeBytes=80 * MIB)),
         [("FS.SIZE_MISMATCH", "partition 0: expected 83886080 B, found 67108864 B")]),
        # The FAT32 volume reports its name; the boot sector's cluster size is compared as well.
        (changed(lambda p: p[1].update(fs="fat16", clusterBytes=2048)),
         [("FS.UNSUPPORTED_FS", "partition 1: expected fat16, found FAT32"),
          ("FS.CLUSTER_MISMATCH", "partition 1: expected cluster size 2048 B, found 1024 B")]),
        (changed(lambda p: p.append({"sizeBytes": MIB, "fs": "fat16", "clusterBytes": 512})),
         [("FS.INVALID_PLAN", "expected 3 partition(s), found 2"),
          ("FS.INVALID_PLAN", "partition 2 not found on disk")]),
        (changed(lambda p: p.pop()), [("FS.INVALID_PLAN", "expected 1 partition(s), found 2")]),
    ],
    ids=["cluster", "label", "size", "fs", "more_planned", "fewer_planned"],
)
def test_each_mismatch_is_a_finding(tmp_path, sidecar_factory, plan, issues):
    s = sidecar_factory(env=prepared_card(tmp_path).env)
    expected = [{"code": c, "message": m} for c, m in issues]
    assert validate(s, {"diskId": CARD, "expectedPlan": plan}) == {"issues": expected, "ok": False}


@needs_sim
def test_partition_without_a_letter_is_not_read(tmp_path, sidecar_factory):
    s = sidecar_factory(env=prepared_card(tmp_path, volumes=(("E", "FAT16"), None)).env)
    # Its label would differ, but its boot sector cannot be read without a letter.
    plan = changed(lambda p: p[1].update(label="other"))
    assert validate(s, {"diskId": CARD, "expectedPlan": plan}) == {
        "issues": [{"code": "FS.BPB_INVALID", "message": "partition 1: filesystem type could not be determined"}],
        "ok": False,
    }
