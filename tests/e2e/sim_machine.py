"""Simulated machines for the black-box tests (the format is described in the README)."""
import hashlib
import json
import os
import shutil

import pytest

from conftest import under_wine

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "machines", "example")

needs_sim = pytest.mark.skipif(under_wine(), reason="the simulated machine exists only in the Linux build")


class Machine:
    def __init__(self, folder):
        self.folder = folder

    @property
    def env(self):
        return {"QUARVEL_SIM_MACHINE": str(self.folder)}

    def read(self):
        with open(os.path.join(self.folder, "machine.json")) as f:
            return json.load(f)

    def write(self, description):
        # Replaced whole, so a process reading the machine meanwhile never sees a torn file.
        path = os.path.join(self.folder, "machine.json")
        with open(path + ".new", "w") as f:
            json.dump(description, f)
        os.replace(path + ".new", path)

    def enumerations(self):
        try:
            with open(os.path.join(self.folder, "enumerations")) as f:
                return int(f.read())
        except FileNotFoundError:
            return 0


def make_machine(tmp_path, description=None, name="machine"):
    """A copy of the example machine, or one written from `description`."""
    folder = tmp_path / name
    if description is None:
        shutil.copytree(EXAMPLE, folder)
    else:
        folder.mkdir()
        Machine(folder).write(description)
    return Machine(folder)


def identity_hash(vendor, model, serial, size):
    data = b"\0".join((t or "").encode() for t in (vendor, model, serial)) + b"\0" + size.to_bytes(8, "little")
    return hashlib.sha256(data).hexdigest()


def start_settled(sidecar_factory, machine):
    """A sidecar on `machine` whose start-up disk-list pre-warm has ended, so that the enumeration
    counter moves only for the requests of the test."""
    s = sidecar_factory(env={**machine.env, "QUARVEL_LOG": "debug"})
    s.wait_for(lambda m: m.get("event") == "log"
               and m["payload"]["message"].startswith("disk cache pre-warm")
               and m["payload"]["target"] == "quarvel_platform::windows::cache")
    return s
