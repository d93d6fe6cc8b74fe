"""docs/protocol.md against the methods the sidecar answers: a section for every method of the
dispatcher's table and of the handshake's list, none for a method that does not exist, and an
example request in each section that names its method."""
import json
import os
import re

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
