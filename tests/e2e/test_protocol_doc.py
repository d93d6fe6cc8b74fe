"""docs/protocol.md against the sidecar: a section for every method of the dispatcher's table and
of the handshake's list, none for a method that does not exist, an example request in each
section that names its method, and every example exchange of the doc run against the built
sidecar."""
import datetime
import hashlib
import json
import os
import pathlib
import queue
import re
import shutil
import time
import zipfile

import pytest

from catalog_files import wire_image
from conftest import TIMEOUT
from fault_http import FaultServer
from sim_machine import EXAMPLE, Machine, needs_sim
from uf2_images import ARM_S, METADATA_ADDR, block, image, metadata_record

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOC = os.path.join(ROOT, "docs", "protocol.md")
DISPATCHER = os.path.join(ROOT, "src", "sidecar", "dispatcher.cpp")


def dispatched_methods():
    """The names in the dispatcher's table, in table order; the table's own size check confirms
    that the reading found every line."""
    with open(DISPATCHER, encoding="utf-8") as f:
        source = f.read()
    names = re.findall(r'\bbind<[^;]*?>\(\s*"([^"]+)"', source)
    size = re.search(r"static_assert\(kMethods\.size\(\) == (\d+)\);", source)
    assert size, "the dispatcher's table has no size check to confirm this reading of it"
    assert len(names) == int(size.group(1)), (names, size.group(1))
    return names


def doc_sections():
    """Method name -> the text of its section (up to the next heading of any level)."""
    with open(DOC, encoding="utf-8") as f:
        text = f.read()
    sections = {}
    parts = re.split(r"^(#+ .*)$", text, flags=re.M)
    for heading, body in zip(parts[1::2], parts[2::2]):
        m = re.fullmatch(r"### `([A-Za-z0-9]+\.[A-Za-z0-9]+)`", heading)
        if m:
            assert m.group(1) not in sections, f"two sections for {m.group(1)}"
            sections[m.group(1)] = body
    return sections


def test_every_dispatched_method_has_a_section_and_every_section_a_method():
    methods = dispatched_methods()
    sections = doc_sections()
    assert sorted(set(methods) - set(sections)) == [], "methods without a section in docs/protocol.md"
    assert sorted(set(sections) - set(methods)) == [], "sections for methods the dispatcher does not answer"


def test_each_section_shows_a_request_for_its_method():
    for method, body in doc_sections().items():
        requests = [json.loads(line[2:]) for line in body.splitlines() if line.startswith("→ ")]
        assert requests, f"{method}: no example request line"
        for request in requests:
            assert request["type"] == "request" and request["method"] == method, (method, request)


def test_every_capability_of_the_handshake_has_a_section(sidecar):
    resp = sidecar.call("system.handshake", {"clientApiVersion": "0.1.0"})
    capabilities = resp["result"]["capabilities"]
    assert capabilities
    assert [m for m in capabilities if m not in doc_sections()] == []
    assert sidecar.finish() == 0


# ---- The examples, run against the sidecar
#
# Every example exchange of the doc (a ```text block with request lines) is run against the built
# sidecar: each request line is written once the lines the doc shows above it have come, and
# what comes out, jobless "log" events aside, must be what the doc shows, in the doc's order
# within each stream (the responses; each job's events; each kind of jobless event). Streams
# may interleave differently from run to run, so they are compared apart; that no event of a
# job comes before the response naming it is checked on the whole output.
#
# The doc's folder /tmp/qv is a fresh folder of the test's (its data/ the user data), the doc's
# server 127.0.0.1:38955 one the test starts, and the disks those of a fresh copy of
# tests/e2e/machines/example; the texts are swapped both ways, the doc's request lines into the
# test's and the sidecar's lines back into the doc's. Masked, once their form is checked: the
# clock (ping, the export's day), the build's processor, and a download's progress figures,
# which follow the transfer's pace. A preparation's waiting ticks come only after 2.5 s of
# waiting, so they are left out of both sides.

DOC_FOLDER = "/tmp/qv"
DOC_SERVER = "127.0.0.1:38955"
MORE_PROGRESS = "(… more progress events …)"


def doc_examples():
    """The doc's example exchanges, keyed "<heading> #<n>" (the heading's text without its
    backquotes, n counting from 1 within the section): lists of (mark, text), mark "→" for a line
    the host writes, "←" for one the sidecar writes, "…" for any number of further progress
    events of the job above."""
    with open(DOC, encoding="utf-8") as f:
        lines = f.read().splitlines()
    examples = {}
    heading, block_lines, counts = None, None, {}
    for line in lines:
        if block_lines is not None:
            if line.startswith("```"):
                if any(mark == "→" for mark, _ in block_lines):
                    counts[heading] = counts.get(heading, 0) + 1
                    examples[f"{heading} #{counts[heading]}"] = block_lines
                block_lines = None
            elif line.startswith(("→ ", "← ")):
                block_lines.append((line[0], line[2:]))
            elif line == MORE_PROGRESS:
                block_lines.append(("…", line))
            else:
                assert not line.strip() or not block_lines, f"{heading}: a line no example reads: {line!r}"
        elif line.startswith("#"):
            heading = line.lstrip("#").strip().replace("`", "")
        elif line == "```text":
            block_lines = []
    return examples


# -- The files and servers the examples name, made here

def space_rom():
    """32 KiB of zeros with one write to 0x77FF near the start: read as Ascii16, with low confidence."""
    data = bytearray(32768)
    data[0x100:0x103] = bytes([0x32, 0xFF, 0x77])
    return bytes(data)


ROAD_ROM = bytes([7]) * 16384
BLOB = bytes(range(256)) * 4096  # 1 MiB
BOARD_SERIAL = "E6614C311B4A2E2F"
BOARD_INFO = "UF2 Bootloader v3.0\r\nModel: Raspberry Pi RP2\r\nBoard-ID: RPI-RP2\r\n"


def firmware_with_metadata():
    """Four blocks of code at 0x10000000 and the metadata record: model msx-cart-a, 1.2.3, the
    catalog at 0x10100000, at most 1 MiB."""
    record = metadata_record(model="msx-cart-a", version_text="1.2.3", family=ARM_S, catalog_addr=0x10100000,
                             max_size=0x100000)
    return image(ARM_S, 4, total=5) + block(METADATA_ADDR, ARM_S, 4, 5, data=record)


def sub_manifest(kind, entries):
    return json.dumps({"schemaVersion": 1, "kind": kind, "channel": "stable", "updatedAt": "2024-05-01",
                       "entries": entries}).encode()


FIRMWARE_MANIFEST = sub_manifest("firmware", [{
    "id": "fw-1", "version": "1.2.3", "url": "https://cdn.example/fw.uf2", "sha256": "ab" * 32, "sizeBytes": 2560,
    "familyId": "0xe48bff59", "compatibleModels": ["msx-cart-a"],
    "composition": {"catalogTargetAddr": "0x10100000", "maxCatalogSize": 1048576}}])
CATALOG_MANIFEST = sub_manifest("catalog", [{
    "id": "cat-1", "url": "https://cdn.example/c.cat", "sha256": "cd" * 32, "sizeBytes": 4096, "title": "Games",
    "compatibleFirmware": ">=1.0", "compatibleModels": [], "isNew": False, "romCount": 12}])
SDPACK_MANIFEST = sub_manifest("sdpack", [{
    "id": "sd-1", "url": "https://cdn.example/pack.zip", "sha256": "ef" * 32, "sizeBytes": 32773, "title": "Pack"}])


class Bench:
    """One example's surroundings: the doc's folder, a copy of the example machine, the doc's
    server and the requests that must come first. The set-ups below fill it before the sidecar
    starts."""

    def __init__(self, tmp_path, server):
        self.folder = tmp_path / "qv"
        (self.folder / "data").mkdir(parents=True)
        shutil.copytree(EXAMPLE, tmp_path / "machine")
        self.machine = Machine(tmp_path / "machine")
        self.server = server
        self.port = server.url().rsplit(":", 1)[1]
        self.env = dict(self.machine.env)
        self.before = []  # (sidecar, bench) -> None, run in order once the sidecar has started
        self._serve()

    def mapped(self, text):
        """A doc line with the doc's folder and server replaced by the test's."""
        return text.replace(DOC_FOLDER, str(self.folder)).replace(DOC_SERVER, f"127.0.0.1:{self.port}")

    def as_in_doc(self, text):
        """A line of the sidecar's with the test's folder and server written as the doc's."""
        return text.replace(str(self.folder), DOC_FOLDER).replace(f"127.0.0.1:{self.port}", DOC_SERVER)

    def file(self, doc_path, data):
        path = pathlib.Path(self.mapped(doc_path))
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return path

    def _serve(self):
        """The manifests under /m, a 1 MiB blob sent in pieces over about 640 ms, and a path whose
        answer never comes."""
        def put(path, body):
            self.server.add(path, body)
            return hashlib.sha256(body).hexdigest()
        refs = [
            {"kind": "firmware", "channel": "stable", "url": "firmware/stable.json",
             "sha256": put("/m/firmware/stable.json", FIRMWARE_MANIFEST)},
            {"kind": "catalog", "channel": "stable", "url": "/catalog/stable.json",
             "sha256": put("/m/catalog/stable.json", CATALOG_MANIFEST)},
            {"kind": "sdpack", "channel": "stable", "url": self.server.url("/m/sdpack/stable.json"),
             "sha256": put("/m/sdpack/stable.json", SDPACK_MANIFEST)},
        ]
        put("/m/index.json", json.dumps({"schemaVersion": 1, "updatedAt": "2024-05-02T10:00:00Z",
                                         "manifests": refs}).encode())
        blob = self.server.add("/blob.bin", BLOB)
        blob.delay, blob.chunk = 0.02, 32 * 1024
        self.server.add("/never.bin", BLOB).silent = True

    def put_board(self, **switches):
        """A board in boot mode on G: in place of disk 2, which stood for that board's volume."""
        description = self.machine.read()
        description["disks"] = [d for d in description["disks"] if d["number"] != 2]
        description["boards"] = [{"name": "a", "serial": BOARD_SERIAL, "letter": "G", **switches}]
        self.machine.write(description)
        volume = self.machine.folder / "volumes" / "G"
        volume.mkdir(parents=True)
        (volume / "INFO_UF2.TXT").write_text(BOARD_INFO, newline="")


def run_earlier_example(key):
    """The first request of another example, as a step before this one: waits for its answer
    and, for a job, for the job's end."""
    def step(sidecar, bench):
        text = bench.mapped(next(text for mark, text in doc_examples()[key] if mark == "→"))
        sidecar.send_raw(text.encode() + b"\n")
        resp = sidecar.response(json.loads(text)["id"])
        assert resp["ok"], resp
        if isinstance(resp["result"], dict) and "jobId" in resp["result"]:
            events = sidecar.job_events(resp["result"]["jobId"], timeout=30)
            assert events[-1]["event"] == "completed", events
    return step


def download_never_answered(sidecar, bench):
    resp = sidecar.call("download.fetch", {"url": bench.server.url("/never.bin"),
                                           "expectedSha256": hashlib.sha256(BLOB).hexdigest()})
    assert resp["result"] == {"jobId": "dl-1"}, resp


# -- What each example needs

def nothing(b):
    pass


def roms(b):
    b.file("/tmp/qv/roms/Space_msx1.rom", space_rom())
    b.file("/tmp/qv/roms/Road.rom", ROAD_ROM)


def catalog_written(b):
    roms(b)
    b.before.append(run_earlier_example("catalog.write #1"))


def firmware(b):
    b.file("/tmp/qv/fw.uf2", firmware_with_metadata())


def firmware_and_catalog(b):
    firmware(b)
    catalog_written(b)


def wire_catalog(b):
    b.file("/tmp/qv/games.cat", wire_image([("Space", "Konami5", "Msx1", bytes([1]) * 32)]))


def blob_downloaded(b):
    b.before.append(run_earlier_example("download.fetch #1"))


def download_waiting(b):
    b.before.append(download_never_answered)


def manifest_server(b):
    b.env["QUARVEL_MANIFEST_URL"] = b.mapped(f"http://{DOC_SERVER}/m")


def log_file_of_today(b):
    """Today's file: a DEBUG entry, the two the example shows, and one more that the limit leaves
    out."""
    day = datetime.datetime.now(datetime.timezone.utc).date().isoformat()
    entries = [
        {"timestamp": "2026-12-15T09:59:59.000000Z", "level": "DEBUG", "target": "host", "message": "config read"},
        {"timestamp": "2026-12-15T10:00:00.000000Z", "level": "INFO", "target": "host", "message": "app started"},
        {"timestamp": "2026-12-15T10:00:05.000000Z", "level": "WARN", "target": "host", "message": "slow disk",
         "fields": {"ms": 900}},
        {"timestamp": "2026-12-15T10:00:09.000000Z", "level": "INFO", "target": "host", "message": "card chosen"},
    ]
    b.file(f"/tmp/qv/data/logs/sidecar-{day}.jsonl", "".join(json.dumps(e) + "\n" for e in entries).encode())


def content_archive(b):
    path = b.file("/tmp/qv/pack.zip", b"")
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("readme.txt", (2024, 5, 1, 12, 0, 0)), b"hello")
        z.writestr(zipfile.ZipInfo("games/Space_msx1.rom", (2024, 5, 1, 12, 0, 0)), space_rom())


def board(**switches):
    def setup(b):
        b.put_board(**switches)
        b.file("/tmp/qv/board.uf2", image(ARM_S, 8))
    return setup


SETUPS = {
    "Responses #1": nothing,
    "Cancelling #1": board(hang="writable", hangMs=3000),
    "system.handshake #1": nothing,
    "system.ping #1": nothing,
    "system.shutdown #1": nothing,
    "system.cancel #1": download_waiting,
    "system.copyFile #1": lambda b: b.file("/tmp/qv/a.txt", b"a text\n"),
    "system.setSession #1": nothing,
    "system.tailLogs #1": log_file_of_today,
    "system.exportLogsZip #1": nothing,
    "disk.list #1": nothing,
    "disk.list #2": nothing,
    "disk.identify #1": nothing,
    "disk.mount #1": nothing,
    "disk.unmount #1": nothing,
    "disk.eject #1": nothing,
    "disk.warmPrivileges #1": nothing,
    "disk.validateSd #1": nothing,
    "disk.prepareSd #1": nothing,
    "disk.copyContent #1": content_archive,
    "device.list #1": board(),
    "device.identify #1": board(),
    "device.watch #1": board(),
    "device.flashUf2 #1": board(),
    "device.flashUf2 #2": board(readOnly=True),
    "manifest.fetch #1": manifest_server,
    "manifest.list #1": manifest_server,
    "download.fetch #1": nothing,
    "cache.gc #1": blob_downloaded,
    "cache.clear #1": blob_downloaded,
    "catalog.parse #1": catalog_written,
    "catalog.write #1": roms,
    "catalog.resave #1": catalog_written,
    "catalog.merge #1": catalog_written,
    "catalog.validateRom #1": roms,
    "catalog.inferMapper #1": roms,
    "catalog.packWire #1": wire_catalog,
    "uf2.parse #1": firmware,
    "firmware.validate #1": firmware,
    "uf2.compose #1": firmware_and_catalog,
}


# -- Comparing

TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")


def masked(message):
    """The message with the values that must differ between runs replaced by their kind, after
    checking their form."""
    result = message.get("result")
    if isinstance(result, dict) and "pongAt" in result:
        assert TIME.fullmatch(result["pongAt"]), result
        result["pongAt"] = "<time>"
    if isinstance(result, dict) and "arch" in result:
        assert result["arch"] in ("x86_64", "aarch64"), result
        result["arch"] = "<arch>"
    if isinstance(result, dict) and isinstance(result.get("outputPath"), str):
        result["outputPath"] = re.sub(r"logs-export-\d{4}-\d\d-\d\d\.zip$", "logs-export-<day>.zip",
                                      result["outputPath"])
    if message.get("event") == "progress" and (message.get("jobId") or "").startswith("dl-"):
        p = message["payload"]
        assert list(p) == ["bytesDone", "bytesTotal", "eta", "ratio"], p
        assert 0 <= p["ratio"] <= 1 and (p["eta"] is None or p["eta"] >= 0), p
        if p["bytesTotal"]:
            assert p["ratio"] == min(1.0, p["bytesDone"] / p["bytesTotal"]), p
        p.update(bytesDone="<bytes>", eta="<seconds>", ratio="<ratio>")
    return message


def waiting_tick(message):
    """Whether the message is a preparation's tick (see disk.prepareSd)."""
    if not (message.get("jobId") or "").startswith("prep-"):
        return False
    p = message.get("payload")
    return (message["event"] == "phaseChanged" and p == {"cancellable": False, "phase": "formatting"}) or \
        (message["event"] == "progress" and list(p) == ["ratio"] and 0 < p["ratio"] < 1)


def stream_of(message):
    if message["type"] == "response":
        return "responses"
    if message.get("jobId") is not None:
        return f"job {message['jobId']}"
    return f"event {message['event']}"


def text_of(message):
    return json.dumps(message, ensure_ascii=False, separators=(",", ":"))


def expected_streams(lines):
    """stream -> the doc's lines of it in order (masked, "…" for more progress events), and the
    count of lines per stream that must have come before each of the doc's lines is written."""
    streams, after, last = {}, [], None
    for mark, text in lines:
        if mark == "←":
            m = json.loads(text)
            assert text == text_of(m), f"not written as the sidecar writes it: {text}"
            assert not waiting_tick(m), "the doc shows a preparation's waiting tick, which may not come"
            last = stream_of(m)
            streams.setdefault(last, []).append(text_of(masked(m)))
        elif mark == "…":
            assert last and last.startswith("job dl-"), "more progress events of which download?"
            streams[last].append("…")
        after.append({k: sum(1 for t in v if t != "…") for k, v in streams.items()})
    return streams, after


def matches(expected, actual):
    """Whether the actual texts are the expected ones, "…" standing for any number of progress
    events."""
    if not expected:
        return not actual
    if expected[0] == "…":
        return matches(expected[1:], actual) or (
            bool(actual) and json.loads(actual[0])["event"] == "progress" and matches(expected, actual[1:]))
    return bool(actual) and expected[0] == actual[0] and matches(expected[1:], actual[1:])


class Transcript:
    """The sidecar's output from the example's first line on, as the doc would write it."""

    def __init__(self, sidecar, bench):
        self.sidecar = sidecar
        self.bench = bench
        self.start = len(sidecar.lines)

    def messages(self):
        out = []
        for raw in self.sidecar.lines[self.start:]:
            m = json.loads(self.bench.as_in_doc(raw.decode()))
            if (m.get("event") == "log" and m.get("jobId") is None) or waiting_tick(m):
                continue
            out.append(m)
        return out

    def wait_until(self, counts):
        """Reads until each stream holds at least its count of messages."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            have = {}
            for m in self.messages():
                have[stream_of(m)] = have.get(stream_of(m), 0) + 1
            short = {k: n for k, n in counts.items() if have.get(k, 0) < n}
            if not short:
                return
            left = deadline - time.monotonic()
            if left <= 0:
                pytest.fail(f"still waiting for {short}; came:\n" + "\n".join(map(text_of, self.messages())),
                            pytrace=False)
            try:
                self.sidecar.next_message(left)
            except queue.Empty:  # reported above on the next turn
                pass


@pytest.fixture
def doc_server():
    with FaultServer() as server:
        yield server


@needs_sim
@pytest.mark.parametrize("key", list(doc_examples()))
def test_each_example_is_what_the_sidecar_answers(key, tmp_path, sidecar_factory, doc_server):
    assert key in SETUPS, f"{key}: no set-up for this example in {os.path.basename(__file__)}"
    bench = Bench(tmp_path, doc_server)
    SETUPS[key](bench)
    s = sidecar_factory(env=bench.env, data_dir=bench.folder / "data")
    for step in bench.before:
        step(s, bench)

    lines = doc_examples()[key]
    streams, after = expected_streams(lines)
    transcript = Transcript(s, bench)
    for i, (mark, text) in enumerate(lines):
        if mark == "→":
            transcript.wait_until(after[i - 1] if i else {})
            s.send_raw(bench.mapped(text).encode() + b"\n")
    transcript.wait_until(after[-1])
    assert s.finish(timeout=30) == 0

    came = transcript.messages()
    got, written = {}, {}
    for m in came:
        written.setdefault(stream_of(m), []).append(text_of(m))
        got.setdefault(stream_of(m), []).append(text_of(masked(m)))
    for stream in sorted(set(streams) | set(got)):
        if not matches(streams.get(stream, []), got.get(stream, [])):
            pytest.fail(f"{key}, {stream}: the doc shows\n" + "\n".join(streams.get(stream, [])) +
                        "\nthe sidecar wrote\n" + "\n".join(written.get(stream, [])), pytrace=False)
    # No event of a job before the response that named it.
    for i, m in enumerate(came):
        if m["type"] == "response" and m["ok"] and isinstance(m["result"], dict) and "jobId" in m["result"]:
            assert all(e.get("jobId") != m["result"]["jobId"] for e in came[:i]), (key, m)


def test_set_ups_are_for_examples_of_the_doc():
    """A set-up left behind by an example that changed its heading or went away."""
    assert sorted(set(SETUPS) - set(doc_examples())) == []
