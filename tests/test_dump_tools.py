"""Looking into a dump without running it: read_dump_info, verify_dump, dump_imports,
load_dump_trusted and rekey_dump, against real files and real HTTP servers."""

import base64
import collections
import copyreg
import datetime
import decimal
import fractions
import hashlib
import io
import json
import os
import pickle
import pickletools
import stat
import struct
import urllib.request

import _compat_pickle
import dill
import numpy as np
import pytest
import zstandard

from conftest import frame as mtd_frame
from literal_paths import outcome, replace_name
import zemlon.cli
from zemlon.utils import mtdump
from zemlon.utils.mtdump import (
    MTDChecksumError,
    MTDDecryptionError,
    MTDError,
    MTDFormatError,
    MTDUntrustedError,
    dump_imports,
    load_dump,
    load_dump_trusted,
    read_dump_info,
    rekey_dump,
    save_dump,
    verify_dump,
)

KEY = bytes(range(32))
KEY_TEXT = base64.b64encode(KEY).decode("ascii")
OTHER_KEY = bytes(range(32, 64))
# Without a MAC, a wrong key passes the padding check for about one random IV in 256; the
# decoder then refuses the bytes it gets.
WRONG_KEY_ERRORS = (MTDDecryptionError, zstandard.ZstdError)


class Tripwire:
    """Unpickling this runs a shell command that creates `path`: the hostile dump."""

    def __init__(self, path):
        self.path = str(path)

    def __reduce__(self):
        return (os.system, (f"touch '{self.path}'",))


SYSTEM = f"{os.system.__module__}.system"


def raw_dump(path, serialized: bytes, serializer="pickle") -> str:
    """A dump whose serialised bytes are exactly `serialized` (uncompressed, unencrypted)."""
    checksum = hashlib.sha256(serialized).hexdigest()
    info = {
        "version": 1,
        "environment": {},
        "modules": {},
        "dump": {"checksum": checksum, "compression": None, "encrypted": False, "serializer": serializer,
                 "created_on": "2026-01-01T00:00:00+00:00"},
        "meta": {},
    }
    header = json.dumps(info, indent=2).encode()
    with open(path, "wb") as f:
        f.write(mtd_frame(header, serialized))
    return checksum


def header_length(path) -> int:
    with open(path, "rb") as f:
        return struct.unpack("<Q", f.read(12)[4:])[0]


@pytest.fixture(params=[True, False], ids=["range", "no-range"])
def counting_server(request, http_server):
    """The HTTP server, honouring single byte ranges or ignoring them."""
    http_server.ranges = request.param
    return http_server


# ---- read_dump_info ------------------------------------------------------------


@pytest.mark.parametrize("compression", [None, "zstd"])
@pytest.mark.parametrize("serializer", ["pickle", "dill"])
@pytest.mark.parametrize("passphrase", [None, KEY])
def test_info_is_the_header_load_dump_returns(tmp_path, compression, serializer, passphrase):
    result = save_dump({"a": 1}, tmp_path / "d.mtd", compression=compression, serializer=serializer,
                       passphrase=passphrase, meta={"owner": "lab-3", "note": "ünïcode"})
    _, info = load_dump(**result, return_info=True)
    assert read_dump_info(tmp_path / "d.mtd") == info
    assert read_dump_info(str(tmp_path / "d.mtd")) == info
    assert read_dump_info(os.fsencode(tmp_path / "d.mtd")) == info


def test_info_reads_nothing_after_the_header(tmp_path, fresh_python):
    """The process's read counter grows by the magic, the length and the header: not a byte more."""
    result = save_dump(os.urandom(1 << 20), tmp_path / "big.mtd", compression=None)
    n = header_length(result["path"])
    out = fresh_python(
        f"""
        from zemlon.utils.mtdump import read_dump_info

        def rchar():
            with open("/proc/self/io") as f:
                return int(next(line for line in f if line.startswith("rchar:")).split()[1])

        before = rchar()
        per_call = rchar() - before   # what reading /proc/self/io itself costs
        start = rchar()
        read_dump_info({str(result["path"])!r})
        print(rchar() - start - per_call)
        """
    ).stdout.split()
    assert int(out[-1]) == 12 + n


def damaged(header_ok: bytes):
    """Files whose header is damaged, each with the exception load_dump raises for it."""
    return [
        ("empty", b"", MTDFormatError),
        ("three bytes", b"MTD", MTDFormatError),
        ("wrong magic", b"MTD2" + header_ok[4:], MTDFormatError),
        ("magic only", b"MTD1", struct.error),
        ("length cut short", b"MTD1\x05\x00", struct.error),
        ("info length 0", b"MTD1" + struct.pack("<Q", 0) + header_ok[12:], json.JSONDecodeError),
        ("header cut short", header_ok[:40], json.JSONDecodeError),
        ("header not UTF-8", b"MTD1" + struct.pack("<Q", 2) + b"\xff\xfe", UnicodeDecodeError),
        ("forged huge length", b"MTD1" + struct.pack("<Q", 2**63) + b'{"a": ', json.JSONDecodeError),
    ]


def test_damaged_headers_fail_as_in_load_dump(tmp_path):
    good = (save_dump([1], tmp_path / "good.mtd") and (tmp_path / "good.mtd").read_bytes())
    for name, data, error in damaged(good):
        path = tmp_path / "bad.mtd"
        path.write_bytes(data)
        with pytest.raises(error) as loading:
            load_dump(path)
        if name == "forged huge length":
            # Above the header cap, inspection refuses from the length alone.
            with pytest.raises(MTDFormatError, match="more than a dump header may have"):
                read_dump_info(path)
            continue
        with pytest.raises(error) as reading:
            read_dump_info(path)
        assert str(reading.value) == str(loading.value), name


def test_info_over_http_sends_only_the_header(tmp_path, counting_server):
    """With Range, the server sends the header's bytes and no more; without, the
    response is closed after the header and most of a large body is never sent."""
    result = save_dump(b"\0" * (64 << 20), tmp_path / "big.mtd", compression=None, meta={"m": 1})
    body = (tmp_path / "big.mtd").read_bytes()
    n = header_length(result["path"])
    counting_server.files["big.mtd"] = body
    options = {"Authorization": "Bearer t0ken"}
    kept = dict(options)

    info = read_dump_info(counting_server.url("big.mtd"), storage_options=options)

    assert info == read_dump_info(result["path"]) and options == kept
    if counting_server.ranges:
        requests = counting_server.finished(2)
        assert [r["headers"]["Range"] for r in requests] == ["bytes=0-11", f"bytes=12-{11 + n}"]
        assert [r["status"] for r in requests] == [206, 206]
        assert sum(r["sent"] for r in requests) == 12 + n
    else:
        (request,) = counting_server.finished(1)
        assert request["status"] == 200
        assert request["sent"] < len(body) // 4
    assert all(r["Authorization"] == "Bearer t0ken" for r in counting_server.requests)


def test_damaged_headers_over_http_fail_as_in_load_dump(tmp_path, counting_server):
    good = (save_dump([1], tmp_path / "good.mtd") and (tmp_path / "good.mtd").read_bytes())
    for name, data, error in damaged(good):
        counting_server.files["bad.mtd"] = data
        url = counting_server.url("bad.mtd")
        with pytest.raises(error) as loading:
            load_dump(url)
        if name == "forged huge length":
            with pytest.raises(MTDFormatError, match="more than a dump header may have"):
                read_dump_info(url)
            continue
        with pytest.raises(error) as reading:
            read_dump_info(url)
        assert str(reading.value) == str(loading.value), name


def test_info_over_http_reports_http_errors(counting_server):
    with pytest.raises(urllib.error.HTTPError) as info:
        read_dump_info(counting_server.url("missing.mtd"))
    assert info.value.code == 404
    info.value.close()


def test_info_over_https(tmp_path, https_server):
    result = save_dump({"a": 1}, tmp_path / "d.mtd", passphrase="auto")
    https_server.files["d.mtd"] = (tmp_path / "d.mtd").read_bytes()
    assert read_dump_info(https_server.url("d.mtd")) == read_dump_info(result["path"])


def test_a_range_answer_from_elsewhere_is_refused(monkeypatch, tmp_path):
    """A server that answers a range request with another part must not be parsed as the header."""
    save_dump({"a": 1}, tmp_path / "d.mtd")
    data = (tmp_path / "d.mtd").read_bytes()

    class Misplaced(io.BytesIO):
        status = 206
        headers = {"Content-Range": f"bytes 5-16/{len(data)}"}

    monkeypatch.setattr(mtdump, "urlopen", lambda req: Misplaced(data[5:17]))
    with pytest.raises(OSError, match="starts elsewhere"):
        read_dump_info("http://127.0.0.1:9/d.mtd")


# ---- verify_dump -----------------------------------------------------------------


def test_verify_returns_the_header_without_deserialising(tmp_path):
    trace = tmp_path / "ran"
    result = save_dump([Tripwire(trace)], tmp_path / "hostile.mtd", passphrase="auto")
    info = verify_dump(**result)
    assert info == read_dump_info(result["path"]) and info["dump"]["checksum"] == result["checksum"]
    assert not trace.exists()


def test_verify_fails_as_load_dump_fails(tmp_path):
    result = save_dump({"a": 1}, tmp_path / "d.mtd", passphrase=KEY)
    corrupt = tmp_path / "corrupt.mtd"
    data = bytearray((tmp_path / "d.mtd").read_bytes())
    data[-20] ^= 0xFF
    corrupt.write_bytes(bytes(data))
    cases = [
        (dict(path=result["path"]), MTDDecryptionError),
        (dict(path=result["path"], passphrase=OTHER_KEY), WRONG_KEY_ERRORS),
        (dict(path=result["path"], passphrase=KEY[:16]), ValueError),
        (dict(path=result["path"], passphrase=KEY, checksum="0" * 64), MTDChecksumError),
        (dict(path=corrupt, passphrase=KEY), Exception),
        (dict(path=tmp_path / "missing.mtd"), FileNotFoundError),
    ]
    for kwargs, error in cases:
        with pytest.raises(error) as loading:
            load_dump(**kwargs)
        with pytest.raises(error) as verifying:
            verify_dump(**kwargs)
        assert type(verifying.value) is type(loading.value)
        # The streaming decoder words some damaged-frame errors its own way.
        if not isinstance(loading.value, zstandard.ZstdError):
            assert str(verifying.value) == str(loading.value)


def test_verify_over_http_with_headers(tmp_path, http_server):
    result = save_dump({"a": 1}, tmp_path / "d.mtd", passphrase="auto")
    http_server.files["d.mtd"] = (tmp_path / "d.mtd").read_bytes()
    info = verify_dump(http_server.url("d.mtd"), result["passphrase"], result["checksum"], {"X-Team": "lab-3"})
    assert info["dump"]["encrypted"] is True
    assert http_server.last_headers()["X-Team"] == "lab-3"


def encrypted(data: bytes, key, iv: bytes) -> bytes:
    """What _encrypt_data stores (IV, then AES-256-CBC with PKCS #7 padding), under a fixed IV: a damaged
    ciphertext then decrypts to the same garbage on every run, and both paths are given the same bytes."""
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    padder = padding.PKCS7(128).padder()
    padded = padder.update(data) + padder.finalize()
    encryptor = Cipher(algorithms.AES(mtdump._prepare_key(key)), modes.CBC(iv)).encryptor()
    return iv + encryptor.update(padded) + encryptor.finalize()


def sealed_dump(path, serialized: bytes, frame=None, payload=None, key=None, iv=bytes(range(1, 17))) -> str:
    """A dump of `serialized` whose stages can be damaged: `frame` maps the Zstandard
    frame (None: no compression), `payload` maps the stored payload after encryption."""
    compressed = serialized if frame is None else frame(zstandard.ZstdCompressor().compress(serialized))
    stored = compressed if key is None else encrypted(compressed, key, iv)
    stored = payload(stored) if payload else stored
    info = {"version": 1, "environment": {}, "modules": {},
            "dump": {"checksum": hashlib.sha256(serialized).hexdigest(),
                     "compression": None if frame is None else "zstd", "encrypted": key is not None,
                     "serializer": "pickle", "created_on": "2026-01-01T00:00:00+00:00"},
            "meta": {}}
    header = json.dumps(info, indent=2).encode()
    with open(path, "wb") as f:
        f.write(mtd_frame(header, stored))
    return info["dump"]["checksum"]


def flip(at):
    return lambda b: b[:at] + bytes([b[at] ^ 0x5A]) + b[at + 1 :] if at < len(b) else b


def with_checksum(frame):
    return zstandard.ZstdCompressor(write_checksum=True).compress(zstandard.decompress(frame))


FRAME_DAMAGE = {
    "sound": lambda f: f,
    "cut": lambda f: f[:-7],
    "cut-last-byte": lambda f: f[:-1],
    "flip-header": flip(5),
    "flip-middle": lambda f: flip(len(f) // 2)(f),
    "flip-checksum": lambda f: flip(len(f) - 1)(with_checksum(f)),
    "trailing-bytes": lambda f: f + b"not a frame",
    "two-frames": lambda f: f + f,
    "not-a-frame": lambda f: b"xx" + f,
    "no-content-size": lambda f: zstandard.ZstdCompressor(write_content_size=False).compress(zstandard.decompress(f)),
    "empty": lambda f: f[:0],
}
PAYLOAD_DAMAGE = {
    "sound": lambda p: p,
    "cut-block": lambda p: p[:-16],
    "cut-odd": lambda p: p[:-5],
    "flip-middle": lambda p: flip(len(p) // 2)(p),
    "shorter-than-iv": lambda p: p[:10],
}


@pytest.mark.parametrize("key", [None, KEY], ids=["plain", "encrypted"])
@pytest.mark.parametrize("frame", [None, *FRAME_DAMAGE], ids=lambda f: f or "uncompressed")
@pytest.mark.parametrize("payload", list(PAYLOAD_DAMAGE))
def test_streamed_verify_gives_the_verdict_of_the_literal_chain(tmp_path, monkeypatch, key, frame, payload):
    """verify_dump hashes as a stream; with _calculate_checksum replaced it runs the
    literal chain (load_dump's stages on whole byte strings): the same header or the
    same error, also for damaged frames and ciphertexts and a wrong key or checksum."""
    serialized = pickle.dumps({"zeros": bytes(3 << 20), "data": list(range(2000))}, protocol=5)
    path = tmp_path / "d.mtd"
    sealed_dump(path, serialized, frame and FRAME_DAMAGE[frame], PAYLOAD_DAMAGE[payload], key)
    calls = [(key, None), (key, "0" * 64)] + ([(OTHER_KEY, None)] if key else [])
    streamed = [outcome(lambda: verify_dump(path, k, c)) for k, c in calls]
    replace_name(monkeypatch, mtdump, "_calculate_checksum")
    literal = [outcome(lambda: verify_dump(path, k, c)) for k, c in calls]
    assert streamed == literal
    if literal[0][0][0] == "ok":
        assert load_dump(path, key) == pickle.loads(serialized)


@pytest.mark.xfail(strict=True, reason="a garbled block at the start of a second frame: the stream decoder finds the "
                   "corruption where the one-shot decoder first runs out of room for the second frame's output")
def test_a_garbled_second_frame_gets_the_one_shot_decoders_verdict(tmp_path, monkeypatch):
    serialized = pickle.dumps({"zeros": bytes(3 << 20), "data": list(range(2000))}, protocol=5)
    path = tmp_path / "d.mtd"
    sealed_dump(path, serialized, FRAME_DAMAGE["two-frames"], PAYLOAD_DAMAGE["flip-middle"], KEY, iv=bytes(16))
    streamed = outcome(lambda: verify_dump(path, KEY))
    replace_name(monkeypatch, mtdump, "_calculate_checksum")
    assert streamed == outcome(lambda: verify_dump(path, KEY))


class RecordingCipher:
    """mtdump's Cipher, recording the sizes its decryptors are given."""

    sizes: list[int] = []

    def __init__(self, *args, **kwargs):
        from cryptography.hazmat.primitives.ciphers import Cipher

        self._cipher = Cipher(*args, **kwargs)

    def decryptor(self):
        inner = self._cipher.decryptor()
        sizes = self.sizes

        class Decryptor:
            def update(self, data):
                sizes.append(len(data))
                return inner.update(data)

            def update_into(self, data, buf):
                sizes.append(len(data))
                return inner.update_into(data, buf)

            def finalize(self):
                return inner.finalize()

        return Decryptor()


@pytest.mark.parametrize("replace", ["_decrypt_data", "Cipher"])
@pytest.mark.parametrize("case", ["sound", "wrong key", "wrong checksum", "damaged", "no key"])
def test_a_replaced_decryption_name_sends_verify_down_the_literal_path(tmp_path, monkeypatch, mtd_file, replace, case):
    """verify_dump decrypts a payload piece by piece only while _decrypt_data and Cipher are
    the originals; with either replaced it calls them once on the whole payload, as load_dump
    does, with the same verdict."""
    serialized = pickle.dumps({"data": os.urandom(3 << 20)}, protocol=5)
    path = tmp_path / "d.mtd"
    damage = flip(1 << 20) if case == "damaged" else None
    sealed_dump(path, serialized, FRAME_DAMAGE["sound"], damage, KEY)
    key = {"wrong key": OTHER_KEY, "no key": None}.get(case, KEY)
    checksum = "0" * 64 if case == "wrong checksum" else None
    streamed = outcome(lambda: verify_dump(path, key, checksum))
    calls = []
    if replace == "_decrypt_data":
        original = mtdump._decrypt_data
        monkeypatch.setattr(mtdump, "_decrypt_data", lambda data, k: calls.append(len(data)) or original(data, k))
    else:
        RecordingCipher.sizes = calls
        monkeypatch.setattr(mtdump, "Cipher", RecordingCipher)
    literal = outcome(lambda: verify_dump(path, key, checksum))
    assert literal == streamed
    stored = len(mtd_file.read(path).payload)
    assert calls == ([] if key is None else [stored if replace == "_decrypt_data" else stored - 16])


@pytest.mark.parametrize("name", ["_calculate_checksum", "_decrypt_data", "Cipher", "_decompress_data"])
@pytest.mark.parametrize("payload", ["sound", "flip-middle"])
def test_verify_takes_the_literal_chain_when_a_name_it_stands_for_is_replaced(tmp_path, monkeypatch, name, payload):
    """verify_dump decrypts, decodes and hashes as a stream only while these names hold their
    originals; each replaced alone is called, with the verdict of the streamed check."""
    serialized = pickle.dumps({"zeros": bytes(3 << 20), "data": list(range(2000))}, protocol=5)
    path = tmp_path / "d.mtd"
    sealed_dump(path, serialized, lambda f: f, PAYLOAD_DAMAGE[payload], KEY)
    streamed = outcome(lambda: verify_dump(path, KEY))
    calls = []
    replace_name(monkeypatch, mtdump, name, calls=calls)
    assert outcome(lambda: verify_dump(path, KEY)) == streamed
    assert name in calls


def test_verify_memory_does_not_grow_with_the_payload(tmp_path, fresh_python):
    """256 MiB of zero bytes in RLE blocks: a file of a few KiB that verify_dump checks in
    a few MiB, encrypted or not."""
    serialized = bytes(256 << 20)
    sealed_dump(tmp_path / "plain.mtd", serialized, frame=lambda f: f)
    sealed_dump(tmp_path / "sealed.mtd", serialized, frame=lambda f: f, key=KEY)
    assert (tmp_path / "plain.mtd").stat().st_size < 64 << 10
    out = peak_growth(
        fresh_python,
        "from zemlon.utils.mtdump import verify_dump",
        f"verify_dump({str(tmp_path / 'plain.mtd')!r})\nverify_dump({str(tmp_path / 'sealed.mtd')!r}, {KEY!r})",
    )
    assert int(out[-1]) < 32 << 10, out


def peak_growth(fresh_python, setup: str, code: str) -> list[str]:
    """Output lines of `code` run in a fresh interpreter after `setup`, then how many KiB
    its peak resident set grew while `code` ran."""
    return fresh_python(
        setup
        + "\ndef peak_kib():\n"
        "    with open('/proc/self/status') as f:\n"
        "        return next(int(line.split()[1]) for line in f if line.startswith('VmHWM:'))\n"
        "base = peak_kib()\n" + code + "\nprint(peak_kib() - base)\n"
    ).stdout.splitlines()


def zstd_header(checksum: str, encrypted: bool) -> bytes:
    """The info header of a pickle dump compressed with Zstandard."""
    info = {"version": 1, "environment": {}, "modules": {},
            "dump": {"checksum": checksum, "compression": "zstd", "encrypted": encrypted,
                     "serializer": "pickle", "created_on": "2026-01-01T00:00:00+00:00"},
            "meta": {}}
    return json.dumps(info, indent=2).encode()


def single_segment_frame(content: int) -> bytes:
    """A single-segment Zstandard frame (its window is its whole content) of `content`
    zero bytes in RLE blocks of 128 KiB."""
    head = b"\x28\xb5\x2f\xfd\xe0" + struct.pack("<Q", content)
    blocks, left = [], content
    while left:
        n = min(left, 128 << 10)
        left -= n
        blocks.append(struct.pack("<I", (n << 3) | (1 << 1) | (left == 0))[:3] + b"\x00")
    return head + b"".join(blocks)


@pytest.mark.parametrize("key", [None, KEY], ids=["plain", "encrypted"])
@pytest.mark.parametrize("tool", ["verify_dump", "dump_imports"])
def test_inspection_refuses_a_frame_whose_window_is_too_large(tmp_path, fresh_python, mtd_frame, tool, key):
    """A 33 KiB dump whose single-segment frame declares 1 GiB: its window is the whole
    content, and the inspection tools refuse it before decoding, in a few MiB."""
    payload = single_segment_frame(1 << 30)
    payload = payload if key is None else mtdump._encrypt_data(payload, key)
    path = tmp_path / "wide.mtd"
    path.write_bytes(mtd_frame(zstd_header("0" * 64, key is not None), payload))
    assert path.stat().st_size < 40 << 10
    out = peak_growth(
        fresh_python,
        "from zemlon.utils import mtdump",
        f"try:\n    mtdump.{tool}({str(path)!r}, {key!r})\nexcept mtdump.MTDFormatError as e:\n    print(repr(str(e)))",
    )
    assert out[0] == repr(
        f"The payload of {str(path)!r} needs a decoding window of {1 << 30} bytes, "
        f"more than dump inspection decodes with ({1 << 27} bytes)."
    )
    assert int(out[-1]) < 32 << 10, out


def test_load_dump_decodes_a_frame_with_a_wide_window(tmp_path, mtd_frame):
    """A window above the inspection bound with little content: load_dump decodes it whole
    (as zstd.decompress does), while verify_dump refuses it."""
    serialized = pickle.dumps(bytes(300), protocol=5)
    payload = b"\x28\xb5\x2f\xfd\xc0" + bytes([18 << 3]) + struct.pack("<Q", len(serialized))
    payload += struct.pack("<I", (len(serialized) << 3) | 1)[:3] + serialized  # one raw block
    path = tmp_path / "wide.mtd"
    path.write_bytes(mtd_frame(zstd_header(hashlib.sha256(serialized).hexdigest(), False), payload))
    assert load_dump(path) == bytes(300)
    with pytest.raises(MTDFormatError, match=f"window of {1 << 28} bytes"):
        verify_dump(path)


# ---- dump_imports ----------------------------------------------------------------


class Point:
    def __init__(self, x):
        self.x = x

    def __eq__(self, other):
        return type(other) is Point and other.x == self.x


class Nested:
    class Inner:
        pass


def oracle_imports(data: bytes) -> list[str]:
    """What the real unpickler asks find_class for, as the module it then imports."""
    seen = set()
    proto = [0]
    for opcode, arg, _ in pickletools.genops(data):
        if opcode.name == "PROTO":
            proto[0] = arg

    class Recording(pickle.Unpickler):
        def find_class(self, module, name):
            if proto[0] < 3:
                if (module, name) in _compat_pickle.NAME_MAPPING:
                    module, name = _compat_pickle.NAME_MAPPING[(module, name)]
                elif module in _compat_pickle.IMPORT_MAPPING:
                    module = _compat_pickle.IMPORT_MAPPING[module]
            seen.add(f"{module}.{name}")
            return super().find_class(module, name)

    Recording(io.BytesIO(data)).load()
    return sorted(seen)


SAFE_OBJECTS = {
    "containers": {"t": (1, 2), "s": {1, 2}, "f": frozenset({3}), "b": bytearray(b"x"), "o": collections.OrderedDict(a=1)},
    "stdlib values": [datetime.datetime(2026, 1, 2, tzinfo=datetime.timezone.utc), decimal.Decimal("1.5"),
                      fractions.Fraction(1, 3), collections.Counter("aab"), complex(1, 2)],
    "arrays": {"f": np.arange(6.0).reshape(2, 3), "u": np.array(["a", "bc"]), "o": np.array([Point(1), None], dtype=object)},
    "instances": [Point(1), Point(2), Nested.Inner(), Point],
}


@pytest.mark.parametrize("protocol", range(6))
@pytest.mark.parametrize("name", SAFE_OBJECTS)
def test_imports_match_what_the_unpickler_imports(tmp_path, protocol, name):
    result = save_dump(SAFE_OBJECTS[name], tmp_path / "d.mtd", protocol=protocol)
    serialized = pickle.dumps(SAFE_OBJECTS[name], protocol=protocol)
    assert dump_imports(**result) == oracle_imports(serialized)


def test_imports_of_a_fitted_model_and_of_dill(tmp_path, fitted_voting_regressor):
    model, _ = fitted_voting_regressor
    result = save_dump(model, tmp_path / "model.mtd", passphrase="auto")
    names = dump_imports(**result)
    assert "sklearn.ensemble._voting.VotingRegressor" in names and names == sorted(set(names))
    assert names == oracle_imports(pickle.dumps(model, protocol=5))

    result = save_dump({"f": lambda x: x + 1}, tmp_path / "dill.mtd", serializer="dill")
    assert any(n.startswith("dill.") for n in dump_imports(**result))


def test_imports_name_the_hostile_global_without_running_it(tmp_path):
    trace = tmp_path / "ran"
    result = save_dump({"model": [Tripwire(trace)]}, tmp_path / "hostile.mtd", passphrase="auto")
    assert dump_imports(**result) == [SYSTEM]
    assert not trace.exists()


def stream(*parts: bytes) -> bytes:
    return b"".join(parts)


def unicode(s: str) -> bytes:
    b = s.encode()
    return b"\x8c" + bytes([len(b)]) + b


COMPUTED_MODULE = stream(  # str("os") as the module name: known only by running it
    b"\x80\x04", b"cbuiltins\nstr\n", b"(", unicode("os"), b"tR", unicode("system"), b"\x93", b".",
)
MEMOIZED_NAMES = stream(  # the strings of the second STACK_GLOBAL come from the memo
    b"\x80\x04", unicode("collections"), b"\x94", unicode("OrderedDict"), b"\x94", b"\x93", b")R",
    b"h\x00", b"h\x01", b"\x93", b")R", b"\x86", b".",
)


@pytest.mark.parametrize(
    "data, outcome",
    [
        (MEMOIZED_NAMES, ["collections.OrderedDict"]),
        (stream(b"\x80\x02c__builtin__\nset\n)R."), ["builtins.set"]),
        (stream(b"c__builtin__\nset\n)R."), ["builtins.set"]),
        (stream(b"cbuiltins\nse\\x74\n)R."), ["builtins.se\\x74"]),  # GLOBAL lines are taken as written
        (stream(b"\x80\x03\x80\x02c__builtin__\nset\n)R."), ["builtins.set"]),  # the protocol in force
        (stream(b"\x80\x02\x80\x03c__builtin__\nset\n)R."), ["__builtin__.set"]),
        (stream(b"\x80\x04", unicode("__builtin__"), unicode("set"), b"\x93", b")R."), ["__builtin__.set"]),
        (stream(b"(icollections\nOrderedDict\n."), ["collections.OrderedDict"]),
        (stream(b"\x80\x04", unicode("os"), unicode("system"), b"\x93", b"."), ["os.system"]),
        (COMPUTED_MODULE, "computes the name of a global"),
        (stream(b"\x80\x04K\x01K\x02\x93."), "computes the name of a global"),
        (stream(b"\x80\x04", unicode("os")), "not a readable pickle stream"),
        (stream(b"\x80\x04\xff."), "not a readable pickle stream"),
        (stream(b"\x80\x04h\x05."), "not a readable pickle stream"),
        (stream(b"\x80\x040."), "not a readable pickle stream"),
        (b"", "not a readable pickle stream"),
    ],
    ids=["memo", "py2-names-proto2", "py2-names-proto0", "escaped-global-line", "proto3-then-2", "proto2-then-3",
         "proto4-raw", "inst", "stack-global", "computed",
         "non-str", "no-stop", "bad-opcode", "missing-memo", "underflow", "empty"],
)
def test_imports_from_hand_made_streams(tmp_path, data, outcome):
    raw_dump(tmp_path / "d.mtd", data)
    if isinstance(outcome, list):
        assert dump_imports(tmp_path / "d.mtd") == outcome
        return
    with pytest.raises(MTDFormatError, match=outcome) as info:
        dump_imports(tmp_path / "d.mtd")
    if "readable" in outcome and data not in (stream(b"\x80\x04h\x05."), stream(b"\x80\x040.")):
        assert isinstance(info.value.__context__, ValueError) and info.value.__cause__ is None


def test_imports_scan_in_memory_bounded_by_the_names(tmp_path, fresh_python):
    """16 MiB of NONE opcodes in a file of a kilobyte: the scan keeps runs of values, not one
    entry per value (the verified plaintext itself is held while it is read)."""
    data = b"\x80\x04" + b"N" * (16 << 20) + b"."
    frame = zstandard.ZstdCompressor().compress(data)
    info = {"version": 1, "environment": {}, "modules": {},
            "dump": {"checksum": hashlib.sha256(data).hexdigest(), "compression": "zstd", "encrypted": False,
                     "serializer": "pickle", "created_on": "2026-01-01T00:00:00+00:00"}, "meta": {}}
    header = json.dumps(info, indent=2).encode()
    (tmp_path / "n.mtd").write_bytes(mtd_frame(header, frame))
    out = fresh_python(
        f"""
        from zemlon.utils.mtdump import dump_imports
        def peak_kib():
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
        base = peak_kib()
        print(dump_imports({str(tmp_path / "n.mtd")!r}), peak_kib() - base)
        """
    ).stdout.split()
    assert out[0] == "[]" and int(out[-1]) < 48 << 10, out


@pytest.fixture
def extension_code():
    """collections.OrderedDict registered as extension code 0x7FFF0001 for one test."""
    code = 0x7FFF0001
    copyreg.add_extension("collections", "OrderedDict", code)
    yield code
    copyreg.remove_extension("collections", "OrderedDict", code)


def test_imports_resolve_extension_codes(tmp_path, extension_code):
    data = stream(b"\x80\x02\x84", struct.pack("<i", extension_code), b")R.")
    raw_dump(tmp_path / "d.mtd", data)
    assert dump_imports(tmp_path / "d.mtd") == ["collections.OrderedDict"]
    raw_dump(tmp_path / "e.mtd", stream(b"\x80\x02\x82\x05)R."))
    with pytest.raises(MTDFormatError, match="extension code 5"):
        dump_imports(tmp_path / "e.mtd")


def test_imports_verify_first(tmp_path):
    result = save_dump({"a": 1}, tmp_path / "d.mtd", passphrase=KEY)
    with pytest.raises(MTDDecryptionError):
        dump_imports(result["path"])
    with pytest.raises(MTDChecksumError):
        dump_imports(result["path"], KEY, "f" * 64)
    raw_dump(tmp_path / "j.mtd", b"{}", serializer="json")
    with pytest.raises(ValueError, match="^Unknown serializer: json$"):
        dump_imports(tmp_path / "j.mtd")


# ---- load_dump_trusted -----------------------------------------------------------


def test_audit_then_trust_loads_a_fitted_model(tmp_path, fitted_voting_regressor):
    model, x = fitted_voting_regressor
    result = save_dump(model, tmp_path / "model.mtd", passphrase="auto")
    names = dump_imports(**result)
    loaded = load_dump_trusted(result["path"], names, result["passphrase"], result["checksum"])
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))
    with pytest.raises(MTDUntrustedError, match="sklearn"):
        load_dump_trusted(result["path"], [], result["passphrase"])


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
def test_plain_arrays_need_no_trust(tmp_path, protocol):
    """From protocol 3 on; protocol 2 writes array bytes through _codecs.encode (any codec) and
    bytes() (any size), which the caller trusts by name."""
    arrays = {"f": np.arange(12.0).reshape(3, 4), "i": [np.arange(5, dtype=np.int8), np.asfortranarray(np.eye(3))],
              "s": np.array(["a", "bc"]), "empty": np.empty((0, 2)),
              "structured": [np.zeros(3, [("a", "<i8"), ("b", ">f4"), ("c", "U2"), ("d", "f8", (2, 2))]),
                             np.zeros(2, np.dtype([("x", "i1"), ("y", "f8")], align=True)),
                             np.zeros(2, {"names": ["p", "q"], "formats": ["i4", "i2"], "offsets": [4, 0],
                                          "itemsize": 12, "titles": ["P", None]}),
                             np.zeros(2, [("nested", [("u", "u2"), ("t", "M8[ms]")])])],
              "shared-dtype": [np.ones(2, [("a", "i4")])] * 2}
    result = save_dump(arrays, tmp_path / "a.mtd", protocol=protocol)
    trusted = []
    if protocol == 2:
        with pytest.raises(MTDUntrustedError, match="_codecs.encode|builtins.bytes"):
            load_dump_trusted(result["path"], [])
        trusted = ["_codecs.encode", "builtins.bytes"]
        assert set(trusted) <= set(dump_imports(result["path"]))
    loaded = load_dump_trusted(result["path"], trusted)
    assert loaded.keys() == arrays.keys()
    for a, b in [(loaded["f"], arrays["f"]), (loaded["s"], arrays["s"]), (loaded["empty"], arrays["empty"]),
                 *zip(loaded["i"], arrays["i"]), *zip(loaded["structured"], arrays["structured"]),
                 *zip(loaded["shared-dtype"], arrays["shared-dtype"])]:
        np.testing.assert_array_equal(a, b)
        assert a.dtype == b.dtype and a.dtype.__reduce__() == b.dtype.__reduce__()


def global_op(module: str, name: str) -> bytes:
    return unicode(module) + unicode(name) + b"\x93"


def dtype_state(*fields, itemsize=8, flags=0):
    """A dtype's pickled state: (version, byte order, subarray, names, fields, itemsize, alignment, flags)."""
    return (3, "|", None, tuple(n for n, _, _ in fields) or None,
            {n: (np.dtype(t), o) for n, t, o in fields} or None, itemsize, 1, flags)


def state_ops(state) -> bytes:
    """The opcodes that push `state`: protocol 3 (no frame), without memo (the stream keeps its own)."""
    buffer = io.BytesIO()
    pickler = pickle.Pickler(buffer, protocol=3)
    pickler.fast = True
    pickler.dump(state)
    return buffer.getvalue()[2:-1]


def hostile_numpy(kind: str) -> bytes:
    """Pickles that reach memory through the numpy names trusted implicitly: a dtype state that
    numpy takes as it is, or new state for a dtype or an array that something already uses."""
    from numpy._core.multiarray import _reconstruct
    from numpy._core.numeric import _frombuffer

    class Reduce:
        def __init__(self, *parts):
            self.parts = parts

        def __reduce__(self):
            return self.parts

    def dtype(state):
        return Reduce(np.dtype, ("V8", False, True), state)

    def from_bytes(d, data=b"A" * 8):
        return Reduce(_frombuffer, (data, d, (1,), "C"))

    objects = {
        # The int written over the object pointer is released with the array.
        "object-field-over-int": lambda: Reduce(_reconstruct, (np.ndarray, (0,), b"b"),
                                                (1, (1,), dtype(dtype_state(("a", "O", 0), ("b", "i8", 0), flags=27)),
                                                 False, [(None, 0x41414141)])),
        # Raw bytes read as an object pointer.
        "object-field-without-its-flags": lambda: from_bytes(dtype(dtype_state(("a", "O", 0)))),
        "object-flags-on-plain-bytes": lambda: from_bytes(dtype(dtype_state(flags=63))),
        "negative-offset": lambda: from_bytes(dtype(dtype_state(("a", "i8", -(1 << 20))))),
        "offset-past-the-item": lambda: from_bytes(dtype(dtype_state(("a", "i8", 1 << 20)))),
        "negative-itemsize": lambda: from_bytes(dtype(dtype_state(itemsize=-8))),
    }
    if kind in objects:
        return pickle.dumps(objects[kind](), protocol=4)
    if kind == "dtype-changed-under-its-array":
        # D = dtype("V8"); A = frombuffer(b"AAAAAAAA", D); then D gets an object field: A's bytes
        # become a pointer that A releases.
        return b"".join([
            b"\x80\x04", global_op("numpy", "dtype"), unicode("V8"), b"\x89\x88\x87R\x94", b"0",  # memo 0: D
            global_op("numpy._core.numeric", "_frombuffer"), b"(", b"C\x08" + b"A" * 8, b"h\x00",
            b"K\x01\x85", unicode("C"), b"tR",                                                       # A
            b"h\x00", state_ops(dtype_state(("a", "O", 0), flags=27)), b"b", b"\x86.",
        ])
    if kind == "array-freed-under-its-view":
        # A = 8 MiB of floats; V = frombuffer(A); then A gets new, smaller state: V reads freed memory.
        n = 1 << 20
        return b"".join([
            b"\x80\x04", global_op("numpy._core.multiarray", "_reconstruct"),
            global_op("numpy", "ndarray"), b"K\x00\x85", b"C\x01b", b"\x87R\x94",                  # memo 0: A
            b"(K\x01J" + struct.pack("<i", n) + b"\x85",
            global_op("numpy", "dtype"), unicode("f8"), b"\x89\x88\x87R", state_ops(np.dtype("f8").__reduce__()[2]),
            b"b\x94",                                                                                    # memo 1: f8
            b"\x89\x8e" + struct.pack("<Q", 8 * n) + bytes(8 * n), b"tb",                              # A filled
            global_op("numpy._core.numeric", "_frombuffer"), b"(h\x00h\x01J" + struct.pack("<i", n) + b"\x85",
            unicode("C"), b"tR",                                                                          # V
            b"h\x00(K\x01K\x01\x85h\x01\x89C\x08" + bytes(8) + b"tb", b"\x87.",
        ])
    raise ValueError(kind)


HOSTILE_NUMPY = ["object-field-over-int", "object-field-without-its-flags", "object-flags-on-plain-bytes",
                 "negative-offset", "offset-past-the-item", "negative-itemsize", "dtype-changed-under-its-array",
                 "array-freed-under-its-view"]


@pytest.mark.parametrize("kind", HOSTILE_NUMPY)
def test_implicitly_trusted_numpy_names_cannot_corrupt_memory(tmp_path, fresh_python, kind):
    """With nothing trusted, a pickle that gives numpy a dtype layout numpy would not build, or
    new state to a dtype or an array in use, is refused; the process survives to tell."""
    raw_dump(tmp_path / "d.mtd", hostile_numpy(kind))
    proc = fresh_python(
        f"""
        import gc
        from zemlon.utils.mtdump import MTDUntrustedError, load_dump_trusted
        try:
            obj = load_dump_trusted({str(tmp_path / "d.mtd")!r}, [])
        except MTDUntrustedError as e:
            print("refused:", e)
        except Exception as e:
            print("failed:", type(e).__name__, e)
        else:
            print("loaded:", repr(obj)[:200])
            del obj
            gc.collect()
        """,
        check=False,
    )
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-1500:])
    assert proc.stdout.startswith("refused: Refusing the pickled numpy "), proc.stdout


def test_the_hostile_dump_leaves_no_trace(tmp_path):
    trace = tmp_path / "ran"
    result = save_dump({"model": [Tripwire(trace)]}, tmp_path / "hostile.mtd", passphrase="auto")
    read_dump_info(result["path"])
    verify_dump(**result)
    names = dump_imports(**result)
    with pytest.raises(MTDUntrustedError) as info:
        load_dump_trusted(result["path"], [n for n in names if n != SYSTEM], result["passphrase"])
    assert str(info.value) == f"Refusing to import {SYSTEM}: it is not among the trusted names."
    assert isinstance(info.value, MTDError) and type(info.value).__module__ == "zemlon.utils.mtdump"
    assert not trace.exists()
    # What the audit warned about really runs when it is trusted.
    load_dump_trusted(result["path"], names, result["passphrase"])
    assert trace.exists()


def test_refused_before_the_module_is_imported(tmp_path, fresh_python):
    data = stream(b"\x80\x04", unicode("tomllib"), unicode("loads"), b"\x93.")
    raw_dump(tmp_path / "d.mtd", data)
    out = fresh_python(
        f"""
        import sys
        from zemlon.utils.mtdump import MTDUntrustedError, load_dump_trusted
        try:
            load_dump_trusted({str(tmp_path / "d.mtd")!r}, ["tomllib.dumps"])
        except MTDUntrustedError as e:
            print(e)
        print("tomllib" in sys.modules)
        """
    ).stdout.splitlines()
    assert out == ["Refusing to import tomllib.loads: it is not among the trusted names.", "False"]


def test_names_computed_while_loading_are_checked_when_they_arrive(tmp_path):
    """str("os") as the module: trusting str does not trust what it spells."""
    raw_dump(tmp_path / "d.mtd", COMPUTED_MODULE)
    with pytest.raises(MTDUntrustedError, match="os.system"):
        load_dump_trusted(tmp_path / "d.mtd", ["builtins.str"])


def test_python2_names_are_checked_as_what_is_imported(tmp_path):
    for data in (pickle.dumps({1, 2}, protocol=2), stream(b"c__builtin__\nset\n((K\x01K\x02ltR.")):
        raw_dump(tmp_path / "d.mtd", data)
        assert dump_imports(tmp_path / "d.mtd") == ["builtins.set"]
        assert load_dump_trusted(tmp_path / "d.mtd", ["builtins.set"]) == {1, 2}
        with pytest.raises(MTDUntrustedError, match="builtins.set"):
            load_dump_trusted(tmp_path / "d.mtd", ["__builtin__.set"])
    # From protocol 3 on, a Python 2 name is imported as written (and fails).
    raw_dump(tmp_path / "d.mtd", stream(b"\x80\x04", unicode("__builtin__"), unicode("set"), b"\x93)R."))
    with pytest.raises(MTDUntrustedError, match="__builtin__.set"):
        load_dump_trusted(tmp_path / "d.mtd", ["builtins.set"])


@pytest.mark.parametrize("data", [
    stream(b"\x80\x03\x80\x02c__builtin__\nset\n)R."),
    stream(b"\x80\x02\x80\x03", unicode("builtins"), unicode("set"), b"\x93)R."),
    stream(b"\x80\x02\x80\x03c__builtin__\nset\n)R."),
    stream(b"cbuiltins\nse\\x74\n)R."),
], ids=["proto3-then-2", "proto2-then-3", "python2-name-under-3", "escaped-global-line"])
def test_trusting_what_the_audit_lists_loads_what_pickle_loads(tmp_path, data):
    """The audit names what the unpickler looks up (the protocol of the latest PROTO decides
    whether Python 2 names are mapped; a GLOBAL line is not unescaped); trusting exactly
    those names loads what pickle.loads loads, or fails as it fails."""
    raw_dump(tmp_path / "d.mtd", data)
    names = dump_imports(tmp_path / "d.mtd")
    expected = outcome(lambda: pickle.loads(data))
    got = outcome(lambda: load_dump_trusted(tmp_path / "d.mtd", names))
    # The trusted unpickler is pickle's own written in Python: its messages are worded its way.
    assert got == expected if expected[0][0] == "ok" else got[0][:2] == expected[0][:2], (got, expected)
    if names:
        with pytest.raises(MTDUntrustedError):
            load_dump_trusted(tmp_path / "d.mtd", [])


def test_persistent_ids_are_refused(tmp_path):
    for data in (stream(b"\x80\x04", unicode("id-1"), b"Q."), b"Pid-1\n."):
        raw_dump(tmp_path / "d.mtd", data)
        with pytest.raises(MTDUntrustedError, match="persistent id"):
            load_dump_trusted(tmp_path / "d.mtd", ["builtins.str"])


def test_cached_extension_codes_are_checked(tmp_path, extension_code):
    """The unpickler serves a code it resolved before from copyreg's cache, without find_class."""
    data = stream(b"\x80\x02\x84", struct.pack("<i", extension_code), b")R.")
    raw_dump(tmp_path / "d.mtd", data)
    assert pickle.loads(data) == collections.OrderedDict()
    assert extension_code in copyreg._extension_cache
    with pytest.raises(MTDUntrustedError, match="collections.OrderedDict"):
        load_dump_trusted(tmp_path / "d.mtd", [])
    assert load_dump_trusted(tmp_path / "d.mtd", ["collections.OrderedDict"]) == collections.OrderedDict()


def test_trusted_loading_refuses_dill_and_bad_allow_lists(tmp_path):
    result = save_dump({"a": 1}, tmp_path / "dill.mtd", serializer="dill")
    with pytest.raises(ValueError, match=r"^Unsupported serializer: dill\. This loader only supports 'pickle'\.$"):
        load_dump_trusted(result["path"], [])
    result = save_dump({"a": 1}, tmp_path / "d.mtd")
    with pytest.raises(TypeError, match="single string"):
        load_dump_trusted(result["path"], "builtins.dict")
    with pytest.raises(TypeError, match="must be str"):
        load_dump_trusted(result["path"], [b"builtins.dict"])
    assert load_dump_trusted(result["path"], iter(["unused.name"])) == {"a": 1}


def test_trusted_loading_checks_before_deserialising(tmp_path):
    trace = tmp_path / "ran"
    result = save_dump([Tripwire(trace)], tmp_path / "d.mtd", passphrase=KEY)
    for kwargs, error in [({}, MTDDecryptionError), ({"passphrase": KEY, "checksum": "0" * 64}, MTDChecksumError)]:
        with pytest.raises(error):
            load_dump_trusted(result["path"], [SYSTEM], **kwargs)
    assert not trace.exists()


def test_the_array_allow_list_is_read_at_call_time(tmp_path, monkeypatch):
    result = save_dump(np.arange(3), tmp_path / "a.mtd")
    monkeypatch.setattr(mtdump, "_TRUSTED_ARRAY_GLOBALS", ())
    with pytest.raises(MTDUntrustedError, match="numpy"):
        load_dump_trusted(result["path"], [])


def test_trusted_loading_over_http(tmp_path, http_server):
    result = save_dump({"w": np.ones(3), "p": Point(3)}, tmp_path / "d.mtd", passphrase="auto")
    http_server.files["d.mtd"] = (tmp_path / "d.mtd").read_bytes()
    names = dump_imports(http_server.url("d.mtd"), result["passphrase"])
    assert names == ["numpy._core.numeric._frombuffer", "numpy.dtype", f"{__name__}.Point"]
    loaded = load_dump_trusted(http_server.url("d.mtd"), names, result["passphrase"], storage_options={"X-A": "1"})
    assert loaded["p"] == Point(3) and http_server.last_headers()["X-A"] == "1"


# ---- rekey_dump ------------------------------------------------------------------


def frame_fields(path):
    with open(path, "rb") as f:
        data = f.read()
    n = struct.unpack("<Q", data[4:12])[0]
    return json.loads(data[12 : 12 + n]), data[20 + n :]


@pytest.mark.parametrize("old", [None, KEY], ids=["plain", "encrypted"])
@pytest.mark.parametrize("new", ["auto", OTHER_KEY, base64.b64encode(OTHER_KEY).decode(), None],
                         ids=["auto", "bytes", "base64", "decrypt"])
def test_rekey_keeps_the_object_and_the_header(tmp_path, old, new):
    obj = {"w": np.arange(4.0), "name": "m"}
    first = save_dump(obj, tmp_path / "d.mtd", passphrase=old, meta={"owner": "lab-3"})
    before, _ = frame_fields(first["path"])
    result = rekey_dump(first["path"], old, new)

    assert list(result) == (["path", "checksum", "passphrase"] if new is not None else ["path", "checksum"])
    assert result["path"] is first["path"] and result["checksum"] == first["checksum"]
    if new == "auto":
        assert len(base64.b64decode(result["passphrase"])) == 32
    elif new is not None:
        assert result["passphrase"] == base64.b64encode(OTHER_KEY).decode()
    after, payload = frame_fields(first["path"])
    assert after["dump"].pop("encrypted") is (new is not None)
    before["dump"].pop("encrypted")
    assert after == before
    loaded = load_dump(**result)
    np.testing.assert_array_equal(loaded["w"], obj["w"])
    if new is None:
        assert mtdump._decompress_data(payload, "zstd") == pickle.dumps(obj, protocol=5)
    elif old is not None:
        with pytest.raises(WRONG_KEY_ERRORS):
            load_dump(first["path"], passphrase=old)


def test_rekey_header_text_is_unchanged_but_for_the_flag(tmp_path):
    save_dump({"a": 1}, tmp_path / "d.mtd", passphrase=KEY, meta={"note": "ünï", "x": 1.5e-7, "n": None})
    text = (tmp_path / "d.mtd").read_bytes()
    rekey_dump(tmp_path / "d.mtd", KEY, None)
    new = (tmp_path / "d.mtd").read_bytes()
    old_header = text[12 : 12 + struct.unpack("<Q", text[4:12])[0]]
    new_header = new[12 : 12 + struct.unpack("<Q", new[4:12])[0]]
    assert new_header == old_header.replace(b'"encrypted": true', b'"encrypted": false')


def test_rekey_to_another_file_leaves_the_original(tmp_path):
    first = save_dump([1, 2], tmp_path / "d.mtd", passphrase=KEY)
    original = (tmp_path / "d.mtd").read_bytes()
    result = rekey_dump(tmp_path / "d.mtd", KEY, out=str(tmp_path / "new.mtd"))
    assert result["path"] == str(tmp_path / "new.mtd")
    assert (tmp_path / "d.mtd").read_bytes() == original
    assert load_dump(**result) == [1, 2] == load_dump(**first)


def test_rekey_replaces_safely_and_keeps_permissions(tmp_path):
    save_dump([1], tmp_path / "d.mtd", passphrase=KEY)
    os.chmod(tmp_path / "d.mtd", 0o640)
    inode = os.stat(tmp_path / "d.mtd").st_ino
    link = tmp_path / "link.mtd"
    link.symlink_to(tmp_path / "d.mtd")
    result = rekey_dump(link, KEY)
    st = os.stat(tmp_path / "d.mtd")
    assert stat.S_IMODE(st.st_mode) == 0o640 and st.st_ino != inode and link.is_symlink()
    assert load_dump(tmp_path / "d.mtd", result["passphrase"]) == [1]
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".mtdump-")] == []


def test_rekey_refuses_before_writing(tmp_path):
    save_dump({"a": 1}, tmp_path / "d.mtd", passphrase=KEY)
    data = bytearray((tmp_path / "d.mtd").read_bytes())
    original = bytes(data)
    cases = [
        (dict(passphrase=OTHER_KEY), WRONG_KEY_ERRORS),
        (dict(passphrase=None), MTDDecryptionError),
        (dict(passphrase=KEY, new_passphrase=b"short"), ValueError),
        (dict(passphrase=KEY, new_passphrase=bytearray(32)), TypeError),
    ]
    for kwargs, error in cases:
        with pytest.raises(error):
            rekey_dump(tmp_path / "d.mtd", **kwargs)
        assert (tmp_path / "d.mtd").read_bytes() == original
    # A damaged payload fails its checksum and is not re-encrypted.
    save_dump({"a": 1}, tmp_path / "p.mtd", compression=None)
    data = bytearray((tmp_path / "p.mtd").read_bytes())
    data[-3] ^= 1
    (tmp_path / "p.mtd").write_bytes(bytes(data))
    with pytest.raises(MTDChecksumError):
        rekey_dump(tmp_path / "p.mtd")
    assert (tmp_path / "p.mtd").read_bytes() == bytes(data)
    # The new passphrase is checked first, as save_dump checks its own.
    with pytest.raises(ValueError, match="32 bytes"):
        rekey_dump(tmp_path / "missing.mtd", None, b"short")


def test_rekey_from_a_url_needs_out(tmp_path, http_server):
    save_dump({"a": 1}, tmp_path / "d.mtd", passphrase=KEY)
    http_server.files["d.mtd"] = (tmp_path / "d.mtd").read_bytes()
    with pytest.raises(ValueError, match="give `out`"):
        rekey_dump(http_server.url("d.mtd"), KEY)
    result = rekey_dump(http_server.url("d.mtd"), KEY, None, out=tmp_path / "local.mtd")
    assert load_dump(**result) == {"a": 1}


@pytest.mark.parametrize("out", ["http://127.0.0.1:9/new.mtd", "https://127.0.0.1:9/new.mtd"])
def test_rekey_never_writes_to_a_url(tmp_path, out):
    """A URL given as `out` is refused before anything is read or written, and is not
    taken for a local path (no folder named "http:" appears)."""
    save_dump([1], tmp_path / "d.mtd", passphrase=KEY)
    before = (tmp_path / "d.mtd").read_bytes()
    with pytest.raises(ValueError, match="`out` cannot be a URL"):
        rekey_dump(tmp_path / "d.mtd", KEY, out=out)
    assert (tmp_path / "d.mtd").read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["d.mtd"]


def test_header_requests_keep_credentials_at_their_origin(tmp_path, http_server, start_http_server):
    """The ranged header requests follow the readers' URL policy: a redirect to
    another host does not get the caller's headers (the range it does)."""
    other = start_http_server("127.0.0.2")
    result = save_dump({"a": 1}, tmp_path / "d.mtd", meta={"m": 2})
    other.files["d.mtd"] = (tmp_path / "d.mtd").read_bytes()
    http_server.redirects["d.mtd"] = other.url("d.mtd")
    info = read_dump_info(http_server.url("d.mtd"), storage_options={"Authorization": "Bearer s3cret"})
    assert info == read_dump_info(result["path"])
    assert http_server.requests[0]["Authorization"] == "Bearer s3cret"
    assert other.requests and all("Authorization" not in h for h in other.requests)


def test_inspection_calls_leave_memory_flat(tmp_path, fresh_python):
    """Hundreds of audits, refusals and failed verifications hold no memory afterwards."""
    out = fresh_python(
        f"""
        import gc, os, tracemalloc
        from zemlon.utils.mtdump import *

        class Hostile:
            def __reduce__(self):
                return (os.system, ("true",))

        r = save_dump([Hostile(), {{"a": 1}}], {str(tmp_path / "h.mtd")!r}, passphrase="auto")
        def cycle():
            read_dump_info(r["path"])
            verify_dump(**r)
            dump_imports(**r)
            for call in (lambda: load_dump_trusted(r["path"], [], r["passphrase"]), lambda: dump_imports(r["path"]),
                         lambda: verify_dump(r["path"], r["passphrase"], "0" * 64)):
                try:
                    call()
                except MTDError:
                    pass
            rekey_dump(r["path"], r["passphrase"], r["passphrase"])

        for _ in range(100):
            cycle()
        gc.collect()
        tracemalloc.start()
        for _ in range(300):
            cycle()
        gc.collect()
        first = tracemalloc.get_traced_memory()[0]
        for _ in range(300):
            cycle()
        gc.collect()
        print(tracemalloc.get_traced_memory()[0] - first)
        """
    ).stdout.split()
    # One object kept per call would be 300 * 32 bytes at the very least.
    assert int(out[-1]) < 300 * 16, out


# ---- the info header cap -------------------------------------------------------

HEADER_CAP = 16 << 20


def test_a_declared_header_beyond_the_cap_is_refused_before_it_is_read(tmp_path, http_server, capsys):
    """A server that ignores Range and declares 2^64-1 bytes gets the prefix read and no
    more; files and the command refuse such a header from its length alone."""
    # The prefix, then zeros up to 96 MiB, under a declared length of 2^64-1.
    http_server.files["d.mtd?sig=s3cret"] = b"MTD1" + struct.pack("<Q", 2**64 - 1)
    http_server.declared["d.mtd?sig=s3cret"] = 2**64 - 1
    http_server.padded["d.mtd?sig=s3cret"] = 96 << 20
    with pytest.raises(MTDFormatError, match="more than a dump header may have") as refused:
        read_dump_info(http_server.url("d.mtd?sig=s3cret#part"))
    # What the socket buffers held when the client hung up, not the 96 MiB on offer.
    (answer,) = http_server.finished(1)
    assert answer["sent"] < HEADER_CAP, answer["sent"]
    # The message names the location without what may carry a credential.
    assert http_server.url("d.mtd") in str(refused.value) and "s3cret" not in str(refused.value)

    for declared, outcome in [(HEADER_CAP, json.JSONDecodeError), (HEADER_CAP + 1, MTDFormatError)]:
        path = tmp_path / f"{declared}.mtd"
        path.write_bytes(b"MTD1" + struct.pack("<Q", declared) + b'{"a": ')
        for inspect in (read_dump_info, verify_dump, dump_imports, lambda p: rekey_dump(p, None, None)):
            with pytest.raises(outcome):
                inspect(path)
    capsys.readouterr()
    assert zemlon.cli.main(["info", str(tmp_path / f"{HEADER_CAP + 1}.mtd")]) == 1
    assert "MTDFormatError" in capsys.readouterr().err


def test_a_header_up_to_the_cap_is_read(tmp_path):
    """The cap leaves room for a large `meta`: a dump whose header is just under it reads."""
    meta = {"notes": "x" * (HEADER_CAP - 64 * 1024)}
    result = save_dump([1], tmp_path / "big.mtd", meta=meta)
    assert read_dump_info(result["path"])["meta"] == meta
    assert verify_dump(**{k: result[k] for k in ("path", "checksum")})["meta"] == meta
