"""Board discovery and flashing over simulated boards."""
import json
import os

import pytest

from job_events import failure_of, summary
from sim_machine import Machine, needs_sim
from uf2_images import ARM_S, image

VID = 0x2E8A
RP2_INFO = "UF2 Bootloader v3.0\r\nModel: Raspberry Pi RP2\r\nBoard-ID: RPI-RP2\r\n"
RP2350_INFO = "UF2 Bootloader v1.0\nModel: Raspberry Pi RP2350\nBoard-ID: RP2350\n"


def board(name, serial, letter=None, pid=3, info=RP2_INFO, **switches):
    return {"name": name, "vid": VID, "pid": pid, "serial": serial, "letter": letter, "info": info, **switches}


def board_machine(tmp_path, boards):
    description = {"disks": [], "boards": [], "faults": {}}
    for b in boards:
        b = dict(b)
        info = b.pop("info")
        if b["letter"] is None:
            del b["letter"]
        else:
            volume = tmp_path / "machine" / "volumes" / b["letter"]
            volume.mkdir(parents=True)
            (volume / "INFO_UF2.TXT").write_text(info, newline="")
        description["boards"].append(b)
    (tmp_path / "machine").mkdir(exist_ok=True)
    machine = Machine(tmp_path / "machine")
    machine.write(description)
    return machine


def firmware(tmp_path, blocks=8, name="fw.uf2"):
    path = tmp_path / name
    path.write_bytes(image(ARM_S, blocks))
    return path


def result_of(resp):
    assert resp["ok"] is True, resp
    return resp["result"]


def start_flash(s, device_id, path, dry_run=None):
    payload = {"deviceId": device_id, "uf2Path": str(path)}
    if dry_run is not None:
        payload["dryRun"] = dry_run
    return result_of(s.call("device.flashUf2", payload))["jobId"]


def head(tag, device, volume):
    return [
        ("phase", "validating", True), ("progress", "validating", 0.0),
        ("log", "INFO", f"flash_uf2{tag}: validating firmware image"),
        ("log", "INFO", f"flash_uf2{tag}: identifying device {device}"),
        ("log", "INFO", f"flash_uf2{tag}: bootloader volume {volume}"),
        ("progress", "validating", 1.0), ("phase", "copying", True), ("progress", "copying", 0.0),
    ]


@needs_sim
def test_boards_are_listed_and_identified_with_their_records(tmp_path, sidecar_factory):
    machine = board_machine(tmp_path, [
        board("a", "E6614C311B4A2E2F", "E"),
        board("running", "DE5A", pid=0x000A),
        {"name": "other", "vid": 0x1234, "pid": 3, "serial": "X", "letter": None, "info": ""},
    ])
    s = sidecar_factory(env=machine.env)
    boot = {"bootloaderVolumePath": "E:\\", "cartridgeModel": "quarvel", "id": "usb:E6614C311B4A2E2F",
            "mode": "bootloader", "modelHint": "Raspberry Pi RP2", "serial": "E6614C311B4A2E2F",
            "vidPid": {"pid": 3, "vid": VID}}
    running = {"id": "usb:DE5A", "mode": "unknown", "serial": "DE5A", "vidPid": {"pid": 10, "vid": VID}}
    assert result_of(s.call("device.list", None)) == {"devices": [boot, running]}
    assert result_of(s.call("device.identify", {"deviceId": "usb:E6614C311B4A2E2F"})) == {"device": boot}
    resp = s.call("device.identify", {"deviceId": "usb:e6614c311b4a2e2f"})
    assert resp["error"]["code"] == "DEVICE.NOT_FOUND"


@needs_sim
def test_two_boards_in_boot_mode_each_flash_lands_on_its_own_board(tmp_path, sidecar_factory):
    machine = board_machine(tmp_path, [board("a", "AAAA", "E"), board("b", "BBBB", "F", info=RP2350_INFO)])
    s = sidecar_factory(env=machine.env)
    devices = result_of(s.call("device.list"))["devices"]
#Nothing tells which volume is whose : the records stay apart.
    assert [d["id"] for d in devices] == ["usb:AAAA", "usb:BBBB", "vol:E:\\", "vol:F:\\"]
    assert "bootloaderVolumePath" not in devices[0] and "bootloaderVolumePath" not in devices[1]
    assert devices[3] == {"bootloaderVolumePath": "F:\\", "cartridgeModel": "quarvel-plus-family", "id": "vol:F:\\",
                          "mode": "bootloader", "modelHint": "Raspberry Pi RP2350"}

    fw_a, fw_b = firmware(tmp_path, 8, "a.uf2"), firmware(tmp_path, 24, "b.uf2")
    wrong = start_flash(s, "usb:AAAA", fw_a)
    assert failure_of(s.job_events(wrong)) == (
        "DEVICE.WRONG_MODE", "device usb:AAAA has no bootloader volume — put the cartridge in BOOTSEL mode and retry")
    job_a, job_b = start_flash(s, "vol:F:\\", fw_b), start_flash(s, "vol:E:\\", fw_a)
    assert summary(s.job_events(job_a))[-1] == ("completed",)
    assert summary(s.job_events(job_b))[-1] == ("completed",)
    assert (machine.folder / "flashed" / "a" / "firmware.uf2").read_bytes() == fw_a.read_bytes()
    assert (machine.folder / "flashed" / "b" / "firmware.uf2").read_bytes() == fw_b.read_bytes()


@needs_sim
def test_flash_events_in_order_and_the_image_on_the_board(tmp_path, sidecar_factory):
    machine = board_machine(tmp_path, [board("a", "AAAA", "E")])
    s = sidecar_factory(env=machine.env)
    fw = firmware(tmp_path, 40)
    events = summary(s.job_events(start_flash(s, "usb:AAAA", fw)))
    assert events == head("", "usb:AAAA", "E:\\") + [
        ("log", "INFO", "flash_uf2: probing write access on E:\\firmware.uf2"),
        ("log", "INFO", "flash_uf2: copying to E:\\firmware.uf2"),
        ("log", "INFO", f"flash_uf2: copy complete ({40 * 512} bytes), waiting for reboot"),
        ("progress", "copying", 1.0), ("phase", "waiting_reboot", False), ("progress", "waiting_reboot", 0.0),
        ("log", "INFO", "flash_uf2: volume E:\\ disappeared — device rebooted"),
        ("progress", "waiting_reboot", 1.0), ("completed",),
    ]
    assert (machine.folder / "flashed" / "a" / "firmware.uf2").read_bytes() == fw.read_bytes()
#The board now runs : listed out of boot mode, and the job is gone from the registry.
    assert result_of(s.call("device.list"))["devices"] == [
        {"id": "usb:AAAA", "mode": "unknown", "serial": "AAAA", "vidPid": {"pid": 10, "vid": VID}}]


@needs_sim
def test_dry_run_writes_nothing(tmp_path, sidecar_factory):
    machine = board_machine(tmp_path, [board("a", "AAAA", "E")])
    s = sidecar_factory(env=machine.env)
    events = summary(s.job_events(start_flash(s, "usb:AAAA", firmware(tmp_path), dry_run=True)))
    assert events == head(" (dry-run)", "usb:AAAA", "E:\\") + [
        ("log", "INFO", "flash_uf2 dry-run: skipping copy and reboot wait"),
        ("progress", "copying", 1.0), ("completed",),
    ]
    assert sorted(os.listdir(machine.folder / "volumes" / "E")) == ["INFO_UF2.TXT"]


@needs_sim
@pytest.mark.parametrize("switches, code, message", [
    ({"hang": "present", "hangMs": 4000}, "DEVICE.VOLUME_GONE",
     "bootloader volume E:\\ is not responding (timed out) — eject and re-enter BOOTSEL"),
    ({"hang": "writable", "hangMs": 7000}, "DEVICE.VOLUME_GONE",
     "bootloader volume E:\\ is not writable (timed out) — re-enter BOOTSEL and retry, or copy the UF2 to the drive "
     "manually"),
    ({"readOnly": True}, "DISK.REMOVABLE_ACCESS_DENIED",
     "access to the removable bootloader volume was denied; cannot create E:\\firmware.uf2"),
    ({"neverReboots": True}, "DEVICE.FLASH_TIMEOUT", "device usb:AAAA did not reboot within 10s after flash"),
])
def test_switch_failures(tmp_path, sidecar_factory, switches, code, message):
    machine = board_machine(tmp_path, [board("a", "AAAA", "E", **switches)])
    s = sidecar_factory(env=machine.env)
    events = s.job_events(start_flash(s, "usb:AAAA", firmware(tmp_path)), timeout=30)
    assert failure_of(events) == (code, message)
    ratios = [e["payload"]["ratio"] for e in events
              if e["event"] == "progress" and e["payload"]["phase"] == "waiting_reboot"]
    if switches.get("neverReboots"):
#About one progress event per half second, rising and never reaching 1.
        assert 15 <= len(ratios) <= 21 and ratios[0] == 0.0
        assert ratios == sorted(ratios) and max(ratios) <= 0.99
    else:
        assert ratios == []


@needs_sim
def test_a_board_vanishing_during_the_flush_completes(tmp_path, sidecar_factory):
    machine = board_machine(tmp_path, [board("a", "AAAA", "E", vanishesDuringFlush=True)])
    s = sidecar_factory(env=machine.env)
    fw = firmware(tmp_path)
    assert summary(s.job_events(start_flash(s, "usb:AAAA", fw)))[-1] == ("completed",)
    assert (machine.folder / "flashed" / "a" / "firmware.uf2").read_bytes() == fw.read_bytes()


@needs_sim
def test_an_image_replaced_after_validation_never_reaches_the_board(tmp_path, sidecar_factory):
    # The write probe hangs for a while: time enough to put another file at the image's path.
    machine = board_machine(tmp_path, [board("a", "AAAA", "E", hang="writable", hangMs=3000)])
    s = sidecar_factory(env=machine.env)
    fw = firmware(tmp_path, 40)
    validated = fw.read_bytes()
    job = start_flash(s, "usb:AAAA", fw)
    s.wait_for(lambda m: m.get("jobId") == job and m.get("event") == "log"
               and m["payload"]["message"].startswith("flash_uf2: probing write access"))
    other = tmp_path / "other.bin"
    other.write_bytes(b"not a UF2 image " * 1375)
    os.replace(other, fw)
    events = summary(s.job_events(job, timeout=30))
    assert ("log", "INFO", f"flash_uf2: copy complete ({len(validated)} bytes), waiting for reboot") in events
    assert events[-1] == ("completed",)
    assert (machine.folder / "flashed" / "a" / "firmware.uf2").read_bytes() == validated


@needs_sim
def test_wrong_mode_unknown_device_and_bad_image(tmp_path, sidecar_factory):
    machine = board_machine(tmp_path, [board("a", "AAAA", "E"), board("run", "RUN", pid=0x000A)])
    s = sidecar_factory(env=machine.env)
    fw = firmware(tmp_path)
    assert failure_of(s.job_events(start_flash(s, "usb:RUN", fw))) == (
        "DEVICE.WRONG_MODE", "device usb:RUN is not in bootloader mode (current mode: unknown)")
    assert failure_of(s.job_events(start_flash(s, "usb:NONE", fw))) == (
        "DEVICE.NOT_FOUND", "device not found: usb:NONE")
    bad = tmp_path / "bad.uf2"
    bad.write_bytes(b"\0" * 1000)
    assert failure_of(s.job_events(start_flash(s, "usb:AAAA", bad))) == (
        "UF2.INVALID_FORMAT", "failed to read UF2: file size 1000 is not a multiple of 512")
    assert sorted(os.listdir(machine.folder / "volumes" / "E")) == ["INFO_UF2.TXT"]


@needs_sim
def test_cancel_before_the_copy_and_during_validation(tmp_path, sidecar_factory):
    machine = board_machine(tmp_path, [board("a", "AAAA", "E", hang="writable", hangMs=1500)])
    s = sidecar_factory(env=machine.env)
    fw = firmware(tmp_path)
    job = start_flash(s, "usb:AAAA", fw)
    s.wait_for(lambda m: m.get("jobId") == job and m.get("event") == "log"
               and m["payload"]["message"].startswith("flash_uf2: probing write access"))
    assert result_of(s.call("system.cancel", {"jobId": job})) == {"cancelled": True}
    events = summary(s.job_events(job))
    assert events[-3:] == [("cancelled",), ("log", "ERROR", "SYSTEM.CANCELLED: cancelled before copy"),
                           ("failed", "SYSTEM.CANCELLED", "cancelled before copy")]
    assert s.job_lines(job)[-3:] == [
        b'{"type":"event","jobId":"flash-1","event":"cancelled","payload":{}}',
        b'{"type":"event","jobId":"flash-1","event":"log","payload":{"level":"ERROR","message":"SYSTEM.CANCELLED: '
        b'cancelled before copy"}}',
        b'{"type":"event","jobId":"flash-1","event":"failed","payload":{"error":{"code":"SYSTEM.CANCELLED",'
        b'"message":"cancelled before copy"}}}']
    assert result_of(s.call("system.cancel", {"jobId": job})) == {"cancelled": False}

#A cancel that arrives while the image is read and validated is seen after validation.
    big = tmp_path / "big.uf2"
    big.write_bytes(image(ARM_S, 32768))
    flash = {"type": "request", "id": "f", "method": "device.flashUf2", "apiVersion": "0.1.0",
             "payload": {"deviceId": "usb:AAAA", "uf2Path": str(big)}}
    cancel = {"type": "request", "id": "c", "method": "system.cancel", "apiVersion": "0.1.0",
              "payload": {"jobId": "flash-2"}}
    s.send_raw((json.dumps(flash) + "\n" + json.dumps(cancel) + "\n").encode())
    assert result_of(s.response("c")) == {"cancelled": True}
    events = summary(s.job_events("flash-2"))
    assert events[-3:] == [("cancelled",), ("log", "ERROR", "SYSTEM.CANCELLED: cancelled during validation"),
                           ("failed", "SYSTEM.CANCELLED", "cancelled during validation")]
    assert ("log", "INFO", "flash_uf2: identifying device usb:AAAA") not in events
