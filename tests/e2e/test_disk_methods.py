"""The disk and device methods over simulated machines."""
import pytest

from sim_machine import identity_hash, make_machine, needs_sim, start_settled

SYSTEM = "\\\\.\\PhysicalDrive0"
CARD = "\\\\.\\PhysicalDrive1"


def error_of(resp):
    assert resp["ok"] is False, resp
    assert list(resp["error"]) == ["code", "message", "retriable"]
    return resp["error"]["code"], resp["error"]["message"], resp["error"]["retriable"]


def result_of(resp):
    assert resp["ok"] is True, resp
    return resp["result"]


EXAMPLE_DISKS = [
    {
        "busType": "NVMe", "id": SYSTEM,
        "identityHash": identity_hash(None, "NVMe Samsung SSD 980", "S64DNF0R123456", 500107862016),
        "model": "NVMe Samsung SSD 980",
        "partitions": [
            {"index": 1, "offsetBytes": 1048576, "sizeBytes": 104857600},
            {"fs": "NTFS", "index": 2, "label": "Windows", "mountPoint": "C:\\", "offsetBytes": 105906176,
             "sizeBytes": 499000000000},
        ],
        "removable": False, "serial": "S64DNF0R123456", "sizeBytes": 500107862016, "system": True,
    },
    {
        "busType": "SD", "id": CARD,
        "identityHash": identity_hash(None, "Generic- SD/MMC USB Device", "000000001206", 134217728),
        "model": "Generic- SD/MMC USB Device",
        "partitions": [
            {"fs": "FAT32", "index": 1, "label": "QUARVEL", "mountPoint": "E:\\", "offsetBytes": 1048576,
             "sizeBytes": 67108864},
            {"fs": "FAT16", "index": 2, "label": "DATA", "mountPoint": "F:\\", "offsetBytes": 68157440,
             "sizeBytes": 66060288},
        ],
        "removable": True, "serial": "000000001206", "sizeBytes": 134217728, "system": False,
    },
]


@needs_sim
def test_list_shows_the_machine_without_boot_drives_or_empty_readers(tmp_path, sidecar_factory):
    machine = make_machine(tmp_path)
    s = sidecar_factory(env=machine.env)
    for payload in ({}, [], {"removableOnly": False}, [False]):
        assert result_of(s.call("disk.list", payload)) == {"disks": EXAMPLE_DISKS}
    for payload in ({"removableOnly": True}, [True]):
        assert result_of(s.call("disk.list", payload)) == {"disks": [EXAMPLE_DISKS[1]]}
    assert result_of(s.call("disk.identify", {"diskId": CARD})) == {"disk": EXAMPLE_DISKS[1]}
    assert error_of(s.call("disk.identify", {"diskId": CARD.lower()})) == (
        "DISK.NOT_FOUND", "disk not found: " + CARD.lower(), False)


@needs_sim
def test_identity_hash_and_missing_texts(tmp_path, sidecar_factory):
    machine = make_machine(tmp_path, {"disks": [
        {"number": 5, "size": 256, "bus": "USB"},
        {"number": 6, "model": "abc", "serial": "", "size": 256, "bus": "MMC"},
    ]})
    s = sidecar_factory(env=machine.env)
    bare, named = result_of(s.call("disk.list", {}))["disks"]
    assert sorted(bare) == ["busType", "id", "identityHash", "partitions", "removable", "sizeBytes", "system"]
    assert bare["identityHash"] == identity_hash(None, None, None, 256)
    assert named["identityHash"] == identity_hash(None, "abc", None, 256) == identity_hash(None, "abc", "", 256)
    assert named["serial"] == "" and named["busType"] == "SD" and named["removable"] is True


@needs_sim
def test_cache_serves_fresh_lists_and_every_change_invalidates_it(tmp_path, sidecar_factory):
    machine = make_machine(tmp_path)
    s = start_settled(sidecar_factory, machine)
    assert machine.enumerations() == 1
    result_of(s.call("disk.list", {}))
    result_of(s.call("disk.list", {"removableOnly": True}))
    result_of(s.call("disk.identify", {"diskId": CARD}))
    assert machine.enumerations() == 1  # all answered from the pre-warmed list

    # Another process changes the machine: the cached list does not show it until invalidated.
    changed = machine.read()
    changed["disks"][1]["serial"] = "REPLACED"
    machine.write(changed)
    assert result_of(s.call("disk.identify", {"diskId": CARD}))["disk"]["serial"] == "000000001206"
    assert result_of(s.call("disk.mount", {"diskId": "no such disk"})) == {}
    assert result_of(s.call("disk.identify", {"diskId": CARD}))["disk"]["serial"] == "REPLACED"
    assert machine.enumerations() == 2
    result_of(s.call("disk.list", {}))
    assert machine.enumerations() == 2


@needs_sim
def test_unmount_removes_the_card_mount_points(tmp_path, sidecar_factory):
    machine = make_machine(tmp_path)
    s = sidecar_factory(env=machine.env)
    result_of(s.call("disk.list", {}))
    assert result_of(s.call("disk.unmount", {"diskId": CARD})) == {}
    parts = machine.read()["disks"][1]["partitions"]
    assert ["letter" in p for p in parts] == [False, False]
    card = result_of(s.call("disk.identify", [CARD]))["disk"]
    assert card["partitions"] == [
        {"index": 1, "offsetBytes": 1048576, "sizeBytes": 67108864},
        {"index": 2, "offsetBytes": 68157440, "sizeBytes": 66060288},
    ]
    assert machine.read()["disks"][0]["partitions"][1]["letter"] == "C"


@needs_sim
def test_unmount_stops_at_the_first_refused_mount_point(tmp_path, sidecar_factory):
    machine = make_machine(tmp_path)
    description = machine.read()
    description["faults"] = {"deleteMountPoint": {"E:\\": 5}}
    machine.write(description)
    s = start_settled(sidecar_factory, machine)
    before = result_of(s.call("disk.list", {}))
    count = machine.enumerations()
    assert error_of(s.call("disk.unmount", {"diskId": CARD})) == (
        "SYSTEM.INTERNAL", "internal error: unmount E:\\: Access is denied. (os error 5)", False)
    assert [p.get("letter") for p in machine.read()["disks"][1]["partitions"]] == ["E", "F"]
    assert result_of(s.call("disk.list", {})) == before
    assert machine.enumerations() == count + 1  # the failed unmount still emptied the cache


@needs_sim
def test_eject_takes_the_card_away(tmp_path, sidecar_factory):
    machine = make_machine(tmp_path)
    s = sidecar_factory(env=machine.env)
    assert result_of(s.call("disk.eject", {"diskId": CARD, "cleanArtifacts": True})) == {}
    assert machine.read()["disks"][1]["ejected"] is True
    assert [d["id"] for d in result_of(s.call("disk.list", {}))["disks"]] == [SYSTEM]


@needs_sim
@pytest.mark.parametrize("faults, message", [
    ({"open": {CARD: 5}}, "internal error: CreateFileW " + CARD + ": Access is denied. (os error 5)"),
    ({"eject": {CARD: 21}}, "internal error: eject " + CARD + ": The device is not ready. (os error 21)"),
])
def test_eject_failures_are_internal_errors_and_invalidate(tmp_path, sidecar_factory, faults, message):
    machine = make_machine(tmp_path)
    description = machine.read()
    description["faults"] = faults
    machine.write(description)
    s = start_settled(sidecar_factory, machine)
    result_of(s.call("disk.list", {}))
    count = machine.enumerations()
    assert error_of(s.call("disk.eject", {"diskId": CARD})) == ("SYSTEM.INTERNAL", message, False)
    assert "ejected" not in machine.read()["disks"][1]
    result_of(s.call("disk.list", {}))
    assert machine.enumerations() == count + 1


@needs_sim
@pytest.mark.parametrize("method", ["disk.unmount", "disk.eject"])
def test_unmount_and_eject_refuse_unknown_and_system_disks(tmp_path, sidecar_factory, method):
    machine = make_machine(tmp_path)
    s = sidecar_factory(env=machine.env)
    for disk_id, expected in [
        ("\\\\.\\PhysicalDrive7", ("DISK.NOT_FOUND", "disk not found: \\\\.\\PhysicalDrive7", False)),
        ("C:", ("DISK.NOT_FOUND", "disk not found: C:", False)),
        ("\\\\.\\PhysicalDrive2", ("DISK.NOT_FOUND", "disk not found: \\\\.\\PhysicalDrive2", False)),  # a board
        (SYSTEM, ("DISK.SYSTEM_DISK_BLOCKED", "disk is a system disk and cannot be written: " + SYSTEM, False)),
    ]:
        assert error_of(s.call(method, {"diskId": disk_id})) == expected
    assert machine.read() == make_machine(tmp_path, name="pristine").read()


@needs_sim
@pytest.mark.parametrize("change, message", [
    (lambda m: m["disks"][1].update(cim={"Size": None}),
     "MSFT_Disk query: row 2: property Size: null is not an integer from 0 to 18446744073709551615"),
    (lambda m: m["disks"][0].update(cim={"Number": "0"}),
     "MSFT_Disk query: row 1: property Number: text \"0\" is not an integer from 0 to 4294967295"),
    (lambda m: m["disks"][0].update(cim={"BusType": -1}),
     "MSFT_Disk query: row 1: property BusType: integer -1 is not an integer from 0 to 65535"),
    (lambda m: m["disks"][0].update(cim={"IsSystem": 1}),
     "MSFT_Disk query: row 1: property IsSystem: integer 1 is not a boolean"),
    (lambda m: m["disks"][1]["partitions"][0].update(cim={"DriveLetter": "EF"}),
     "MSFT_Partition query: row 3: property DriveLetter: text \"EF\" is not a single character"),
    (lambda m: m["disks"][1]["partitions"][0]["volume"].update(cim={"FileSystemLabel": 7}),
     "MSFT_Volume query: row 2: property FileSystemLabel: integer 7 is not a text"),
    (lambda m: m["faults"].update(comInit="CoInitializeEx refused (0x80010106)"),
     "COM init: CoInitializeEx refused (0x80010106)"),
    (lambda m: m["faults"].update(wmiConnect="Access denied (0x80041003)"),
     "WMI connect to ROOT\\Microsoft\\Windows\\Storage: Access denied (0x80041003)"),
    (lambda m: m["faults"].update(queries={"MSFT_Volume": "Provider failure (0x80041004)"}),
     "MSFT_Volume query: Provider failure (0x80041004)"),
])
def test_enumeration_refusals(tmp_path, sidecar_factory, change, message):
    machine = make_machine(tmp_path)
    description = machine.read()
    change(description)
    machine.write(description)
    s = sidecar_factory(env=machine.env)
    for method, payload in [("disk.list", {}), ("disk.identify", {"diskId": CARD}), ("disk.unmount", [CARD])]:
        assert error_of(s.call(method, payload)) == ("SYSTEM.INTERNAL", "internal error: " + message, False)
    # A failing pre-warm leaves one WARN line.
    warn = s.wait_for(lambda m: m.get("event") == "log" and m["payload"]["level"] == "WARN")
    assert warn["payload"]["message"] == "disk cache pre-warm failed: internal error: " + message
    assert warn["payload"]["target"] == "quarvel_platform::windows::cache"


@needs_sim
def test_no_machine_means_no_disks(sidecar):
    assert result_of(sidecar.call("disk.list", {})) == {"disks": []}
    assert error_of(sidecar.call("disk.identify", {"diskId": CARD}))[0] == "DISK.NOT_FOUND"


def test_quick_answers_that_need_no_disks(sidecar):
    assert result_of(sidecar.call("disk.warmPrivileges", {"diskId": "anything"})) == {"ok": True}
    assert result_of(sidecar.call("disk.mount", ["whatever"])) == {}
    for payload in (None, {}, 5, "x", [1, 2]):
        assert result_of(sidecar.call("device.list", payload)) == {"devices": []}
    assert result_of(sidecar.call("device.watch", {"subscribe": True})) == {"subscribed": False}
    assert result_of(sidecar.call("device.watch", [False])) == {"subscribed": False}
    assert error_of(sidecar.call("device.identify", {"deviceId": "usb:2e8a:000f:1"})) == (
        "DEVICE.NOT_FOUND", "device not found: usb:2e8a:000f:1", False)


PLAN = {"partitions": [{"sizeBytes": 1048576, "fs": "fat32", "clusterBytes": 4096}], "mbr": True,
        "zeroFirstSectors": False}


def test_prepare_sd_answers_a_job_id_and_reports_in_its_job(sidecar):
    first = sidecar.call("disk.prepareSd", {"diskId": CARD, "plan": PLAN, "expectedIdentityHash": "h"})
    undecodable = sidecar.call("disk.prepareSd", {"diskId": CARD})
    second = sidecar.call("disk.prepareSd", [CARD, PLAN, True, "h"])
    assert result_of(first) == {"jobId": "prep-1"} and result_of(second) == {"jobId": "prep-2"}
    assert error_of(undecodable)[0] == "SYSTEM.PROTOCOL_VIOLATION"
    # Not registered: nothing to cancel.
    assert result_of(sidecar.call("system.cancel", {"jobId": "prep-1"})) == {"cancelled": False}
    # The machine lists no disks (nor does Wine's): refused on the listing, before any helper is
    # started (a helper's refusal would come back as "DISK.PREPARE_FAILED").
    for job in ("prep-1", "prep-2"):
        events = sidecar.job_events(job)
        assert events[-1]["payload"] == {"error": {"code": "DISK.NOT_FOUND", "message": f"disk not found: {CARD}"}}
        assert events[-1]["event"] == "failed"


def invalid_type(found, expected):
    return f"invalid type: {found}, expected {expected}"


@pytest.mark.parametrize("method, payload, message", [
    ("disk.list", None, invalid_type("null", "struct Payload")),
    ("disk.list", {"removableOnly": None}, invalid_type("null", "a boolean")),
    ("disk.list", {"removableOnly": "true"}, invalid_type('string "true"', "a boolean")),
    ("disk.list", [True, 1], "invalid length 2, expected fewer elements in array"),
    ("disk.identify", {}, "missing field `diskId`"),
    ("disk.identify", {"DiskID": "x", "disk_id": "y"}, "missing field `diskId`"),
    ("disk.identify", [], "invalid length 0, expected struct Payload with 1 element"),
    ("disk.mount", None, invalid_type("null", "struct Payload")),
    ("disk.mount", 5, invalid_type("integer `5`", "struct Payload")),
    ("disk.mount", "x", invalid_type('string "x"', "struct Payload")),
    ("disk.unmount", {"diskId": 5}, invalid_type("integer `5`", "a string")),
    ("disk.unmount", ["a", "b"], "invalid length 2, expected fewer elements in array"),
    ("disk.warmPrivileges", {}, "missing field `diskId`"),
    ("disk.eject", [], "invalid length 0, expected struct Payload with 2 elements"),
    ("disk.eject", ["x", False, 1], "invalid length 3, expected fewer elements in array"),
    ("disk.eject", {"diskId": "x", "cleanArtifacts": "no"}, invalid_type('string "no"', "a boolean")),
    ("disk.prepareSd", {}, "missing field `diskId`"),
    ("disk.prepareSd", {"diskId": "x"}, "missing field `plan`"),
    ("disk.prepareSd", {"diskId": "x", "plan": PLAN}, "missing field `expectedIdentityHash`"),
    ("disk.prepareSd", {"diskId": "x", "plan": {"partitions": [], "zeroFirstSectors": False},
                        "expectedIdentityHash": "h"}, "missing field `mbr`"),
    ("disk.prepareSd", ["x"], "invalid length 1, expected struct Payload with 4 elements"),
    ("disk.prepareSd", ["x", PLAN], "invalid length 3, expected struct Payload with 4 elements"),
    ("disk.prepareSd", ["x", PLAN, "h"], invalid_type('string "h"', "a boolean")),
    ("disk.prepareSd", ["x", PLAN, False, "h", 1], "invalid length 5, expected fewer elements in array"),
    ("disk.validateSd", {"diskId": "x", "expectedPlan": 7}, invalid_type("integer `7`", "struct SdPlan")),
    ("disk.validateSd", [], "invalid length 0, expected struct Payload with 2 elements"),
    ("disk.copyContent", {"diskId": "x"}, "missing field `sourcePath`"),
    ("disk.copyContent", {"diskId": 5, "partitionIndex": "x"}, invalid_type("integer `5`", "a string")),
    ("disk.copyContent", {"diskId": "x", "sourcePath": "s", "partitionIndex": 4294967296, "expectedIdentityHash": "h"},
     "invalid value: integer `4294967296`, expected u32"),
    ("disk.copyContent", {"diskId": "x", "sourcePath": "s", "partitionIndex": -1, "expectedIdentityHash": "h"},
     "invalid value: integer `-1`, expected u32"),
    ("disk.copyContent", {"diskId": "x", "sourcePath": "s", "partitionIndex": 1.0, "expectedIdentityHash": "h"},
     invalid_type("floating point `1.0`", "u32")),
    ("disk.copyContent", ["x", "s"], "invalid length 2, expected struct Payload with 5 elements"),
    ("disk.copyContent", ["x", "s", 1], "invalid length 4, expected struct Payload with 5 elements"),
    ("device.identify", {}, "missing field `deviceId`"),
    ("device.identify", [], "invalid length 0, expected struct Payload with 1 element"),
    ("device.watch", {}, "missing field `subscribe`"),
    ("device.watch", {"subscribe": "true"}, invalid_type('string "true"', "a boolean")),
    ("device.flashUf2", {}, "missing field `deviceId`"),
    ("device.flashUf2", ["d"], "invalid length 1, expected struct Payload with 3 elements"),
    ("device.flashUf2", ["d", "f", False, 1], "invalid length 4, expected fewer elements in array"),
])
def test_payload_errors(sidecar, method, payload, message):
    assert error_of(sidecar.call(method, payload)) == (
        "SYSTEM.PROTOCOL_VIOLATION", f"invalid payload for {method}: {message}", False)
