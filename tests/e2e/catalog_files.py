"""Independent readers and writers of the catalog formats, for the black-box tests.

The sealed file is opened with Debian's libsodium through ctypes and an HKDF written here from
RFC 5869; wire images are built byte by byte.
"""
import ctypes
import ctypes.util
import hashlib
import hmac
import struct

TEST_KEY_HEX = "4f1c8a2e9b7d3c6a0e5f21d4b8c7a69e3d2f1e0c9b8a7d6e5f4c3b2a1908f7e6"
TEST_KEY = bytes.fromhex(TEST_KEY_HEX)
CONTEXT_LABEL = b"quarvel-catalog-1"
SEALED_MAGIC = bytes([0xE5, 0x3B, 0x26, 0x43, 0x05, 0xFD, 0x77, 0xC2])
WIRE_MAGIC = b"QUARVEL_ROM_CAT\0"
MAPPERS = ["Generic8", "Generic16", "Konami5", "Konami4", "Ascii8", "Ascii16", "GameMaster2", "FmPac",
           "Ascii16Ex", "RType", "NextorRam", "Disk", "Plain0000", "Plain4000", "Plain8000", "Neo16", "Neo8",
           "KonamiUltimate"]
GENS = ["Msx1", "Msx2", "Msx2Plus", "TurboR", "Unknown"]
GEN_BYTES = {"Msx1": 0, "Msx2": 1, "Msx2Plus": 2, "TurboR": 3, "Unknown": 255}

_sodium = None


def sodium():
    global _sodium
    if _sodium is None:
        name = ctypes.util.find_library("sodium") or "libsodium.so.23"
        lib = ctypes.CDLL(name)
        assert lib.sodium_init() >= 0
        _sodium = lib
    return _sodium


def hkdf_sha256(salt, ikm, info, length):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def _aead(decrypt, data, ad, nonce, key):
    lib = sodium()
    out = ctypes.create_string_buffer(len(data) + 16)
    out_len = ctypes.c_ulonglong(0)
    fn = lib.crypto_aead_xchacha20poly1305_ietf_decrypt if decrypt else lib.crypto_aead_xchacha20poly1305_ietf_encrypt
    if decrypt:
        rc = fn(out, ctypes.byref(out_len), None, data, ctypes.c_ulonglong(len(data)), ad,
                ctypes.c_ulonglong(len(ad)), nonce, key)
    else:
        rc = fn(out, ctypes.byref(out_len), data, ctypes.c_ulonglong(len(data)), ad, ctypes.c_ulonglong(len(ad)),
                None, nonce, key)
    if rc != 0:
        raise ValueError("authentication failed")
    return out.raw[:out_len.value]


def open_sealed(data, key=TEST_KEY):
    """The plaintext body of a sealed catalog file."""
    assert len(data) >= 68 and data[:8] == SEALED_MAGIC
    version, key_id = struct.unpack_from("<HB", data, 8)
    assert version == 2 and key_id == 0
    header = data[:52]
    file_key = hkdf_sha256(data[12:28], key, CONTEXT_LABEL, 32)
    return _aead(True, data[52:], header, data[28:52], file_key)


def seal(body, key=TEST_KEY, version=2, key_id=0, salt=bytes(range(16)), nonce=bytes(range(24))):
    header = SEALED_MAGIC + struct.pack("<HBB", version, key_id, 0) + salt + nonce
    file_key = hkdf_sha256(salt, key, CONTEXT_LABEL, 32)
    return header + _aead(False, body, header, nonce, file_key)


def _varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def _read_varint(data, at):
    value, shift = 0, 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, at


def decode_body(body):
    """The entries of a plaintext body as dicts."""
    count, at = _read_varint(body, 0)
    entries = []
    for _ in range(count):
        e = {}
        n, at = _read_varint(body, at)
        e["name"] = body[at:at + n].decode()
        at += n
        mapper, at = _read_varint(body, at)
        gen, at = _read_varint(body, at)
        e["mapper"], e["msxGen"] = MAPPERS[mapper], GENS[gen]
        e["homebrew"], e["bios"] = bool(body[at]), bool(body[at + 1])
        at += 2
        e["sha256"] = body[at:at + 32].hex()
        at += 32
        n, at = _read_varint(body, at)
        e["rom"] = body[at:at + n]
        at += n
        for key in ("sourcePath", "mapperConfidence"):
            present = body[at]
            at += 1
            e[key] = None
            if present:
                n, at = _read_varint(body, at)
                e[key] = body[at:at + n].decode()
                at += n
        entries.append(e)
    return entries


def encode_body(entries):
    """A plaintext body from dicts with the keys decode_body gives."""
    out = bytearray(_varint(len(entries)))
    for e in entries:
        name = e["name"].encode()
        out += _varint(len(name)) + name
        out += _varint(MAPPERS.index(e["mapper"])) + _varint(GENS.index(e["msxGen"]))
        out += bytes([int(e.get("homebrew", False)), int(e.get("bios", False))])
        out += bytes.fromhex(e.get("sha256") or hashlib.sha256(e["rom"]).hexdigest())
        out += _varint(len(e["rom"])) + e["rom"]
        for key in ("sourcePath", "mapperConfidence"):
            if e.get(key) is None:
                out.append(0)
            else:
                text = e[key].encode()
                out += b"\x01" + _varint(len(text)) + text
    return bytes(out)


def wire_image(entries, terminator=True):
    """A catalog wire image from (name, mapper, generation, rom) tuples."""
    out = bytearray(WIRE_MAGIC)
    for name, mapper, gen, rom in entries:
        padded = (len(rom) + 15) & ~15
        header = bytearray(96)
        # At most 63 bytes, never half a character.
        raw = name.encode()[:63].decode("utf-8", "ignore").encode()
        header[:len(raw)] = raw
        struct.pack_into("<I", header, 80, padded)
        header[84] = MAPPERS.index(mapper)
        header[86] = GEN_BYTES[gen]
        out += header + rom + bytes(padded - len(rom))
    if terminator:
        out += bytes(96)
    return bytes(out)
