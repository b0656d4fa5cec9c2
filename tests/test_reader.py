"""load_dump: round trips, the order of its checks, its sources, and forged lengths."""

import base64
import contextlib
import hashlib
import http.client
import json
import os
import pickle
import re
import socket
import struct
import threading
import tracemalloc
import urllib.error
import urllib.request
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import zstandard
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from zemlon.utils import mtd_loader, mtdump
from zemlon.utils.mtdump import (
    MTDChecksumError,
    MTDDecryptionError,
    MTDFormatError,
    load_dump,
    save_dump,
)

OBJ = {"name": "model", "values": [1, 2.5, -3], "nested": {"t": (1, 2), "raw": b"\x00\xff"}}
KEY = bytes(range(32))
GOLDEN = Path(__file__).parent / "golden"
KEY_TEXT = base64.b64encode(KEY).decode("ascii")
WRAPPED_KEY_TEXT = KEY_TEXT[:22] + "\n" + KEY_TEXT[22:]


def plain_header(checksum: str, **dump) -> bytes:
    info = {
        "version": 1,
        "environment": {},
        "modules": {},
        "dump": {"checksum": checksum, "compression": None, "encrypted": False, "serializer": "pickle", **dump},
        "meta": {},
    }
    return json.dumps(info, indent=2).encode()


# ---- round trips -------------------------------------------------------------


@pytest.mark.parametrize("compression", [None, "zstd"])
@pytest.mark.parametrize("serializer", ["pickle", "dill"])
@pytest.mark.parametrize("passphrase", [None, "auto", KEY, WRAPPED_KEY_TEXT], ids=["plain", "auto", "bytes", "base64"])
def test_round_trip(tmp_path, compression, serializer, passphrase):
    obj = {**OBJ, "array": np.arange(12.0).reshape(3, 4)}
    result = save_dump(obj, tmp_path / "d.mtd", compression=compression, serializer=serializer, passphrase=passphrase)
    loaded, info = load_dump(**result, return_info=True)
    np.testing.assert_array_equal(loaded.pop("array"), obj.pop("array"))
    assert loaded == obj
    assert info["dump"]["compression"] == compression and info["dump"]["serializer"] == serializer
    if passphrase is not None and passphrase != "auto":
        assert load_dump(tmp_path / "d.mtd", passphrase=passphrase)["name"] == "model"


def test_objects_users_dump(tmp_path, fitted_voting_regressor):
    model, x = fitted_voting_regressor
    save_dump(model, tmp_path / "model.mtd", passphrase=KEY)
    loaded = load_dump(tmp_path / "model.mtd", passphrase=KEY)
    assert type(loaded) is type(model) and len(loaded.estimators_) == 3
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))

    arrays = {
        "f64": np.random.default_rng(0).standard_normal((300, 40)),
        "i8": np.arange(-128, 128, dtype=np.int8),
        "fortran": np.asfortranarray(np.arange(24, dtype=np.float32).reshape(4, 6)),
        "empty": np.empty((0, 3)),
        "structured": np.array([(1, 2.0)], dtype=[("a", "i4"), ("b", "f8")]),
    }
    save_dump(arrays, tmp_path / "arrays.mtd")
    loaded = load_dump(tmp_path / "arrays.mtd")
    for name, array in arrays.items():
        assert loaded[name].dtype == array.dtype and loaded[name].flags.f_contiguous == array.flags.f_contiguous
        np.testing.assert_array_equal(loaded[name], array)

    frame = pd.DataFrame(
        {"vg": np.linspace(0, 1.2, 7), "device": list("ppnnpnp"), "t": pd.date_range("2024-01-01", periods=7)}
    ).set_index("t")
    save_dump(frame, tmp_path / "frame.mtd", compression=None)
    pd.testing.assert_frame_equal(load_dump(tmp_path / "frame.mtd"), frame)

    scale = 3
    result = save_dump(lambda v: v * scale, tmp_path / "fn.mtd", serializer="dill", passphrase="auto")
    assert load_dump(**result)(7) == 21


def test_result_is_keyword_arguments(tmp_path):
    result = save_dump(OBJ, tmp_path / "r.mtd", passphrase="auto")
    assert load_dump(**result) == OBJ
    for flag in (True, 1):
        obj, info = load_dump(**result, return_info=flag)
        assert obj == OBJ and list(info) == ["version", "environment", "modules", "dump", "meta"]
        assert info["dump"]["encrypted"] is True


# ---- local sources -----------------------------------------------------------


def test_path_forms(tmp_path, monkeypatch):
    save_dump(OBJ, tmp_path / "p.mtd")
    assert load_dump(tmp_path / "p.mtd") == load_dump(str(tmp_path / "p.mtd")) == OBJ
    assert load_dump(os.fsencode(tmp_path / "p.mtd")) == OBJ
    # only a str with the exact lower-case prefix is a URL
    monkeypatch.chdir(tmp_path)
    (tmp_path / "HTTP:").mkdir()
    save_dump(OBJ, tmp_path / "HTTP:" / "x.mtd")
    assert load_dump("HTTP://x.mtd", storage_options={"X": "ignored"}) == OBJ
    assert load_dump(Path("HTTP://x.mtd")) == OBJ
    with pytest.raises(FileNotFoundError):
        load_dump(tmp_path / "missing.mtd")


def test_read_from_a_pipe(tmp_path):
    save_dump(np.arange(500_000.0), tmp_path / "big.mtd", compression=None)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    writer = threading.Thread(target=lambda: fifo.write_bytes((tmp_path / "big.mtd").read_bytes() + b"tail"))
    writer.start()
    np.testing.assert_array_equal(load_dump(fifo), np.arange(500_000.0))
    writer.join(timeout=30)


# ---- errors and the order of the checks ---------------------------------------

SERIALIZED = pickle.dumps(OBJ, protocol=5)
CHECKSUM = hashlib.sha256(SERIALIZED).hexdigest()
HEADER = plain_header(CHECKSUM)


def build(mtd_frame, case):
    return {
        "empty": b"",
        "three bytes": b"MTD",
        "wrong magic": b"MTD2" + mtd_frame(HEADER, SERIALIZED)[4:],
        "only magic": b"MTD1",
        "length cut": b"MTD1\x05\x00",
        "info length 0": mtd_frame(b"", SERIALIZED),
        "header not utf-8": mtd_frame(b'{"a": "\xff"}', SERIALIZED),
        "header cut": mtd_frame(HEADER, b"")[: 12 + len(HEADER) // 2],
        "header a list": mtd_frame(b"[1, 2]", SERIALIZED),
        "no dump entry": mtd_frame(b"{}", SERIALIZED),
        "no encrypted entry": mtd_frame(b'{"dump": {}}', SERIALIZED),
        "no payload length": mtd_frame(HEADER, b"")[:-8],
        "plain payload cut": mtd_frame(HEADER, SERIALIZED)[:-10],
        "unknown compression": mtd_frame(plain_header(CHECKSUM, compression="gzip"), SERIALIZED),
        "unknown serializer": mtd_frame(plain_header(CHECKSUM, serializer="json"), SERIALIZED),
    }[case]


@pytest.mark.parametrize(
    "case, error, message",
    [
        ("empty", MTDFormatError, "Not a valid .mtd file."),
        ("three bytes", MTDFormatError, "Not a valid .mtd file."),
        ("wrong magic", MTDFormatError, "Not a valid .mtd file."),
        ("only magic", struct.error, "unpack requires a buffer of 8 bytes"),
        ("length cut", struct.error, "unpack requires a buffer of 8 bytes"),
        ("info length 0", json.JSONDecodeError, "Expecting value"),
        ("header not utf-8", UnicodeDecodeError, "invalid start byte"),
        ("header cut", json.JSONDecodeError, ""),
        ("header a list", TypeError, "list indices must be integers"),
        ("no dump entry", KeyError, "dump"),
        ("no encrypted entry", KeyError, "encrypted"),
        ("no payload length", struct.error, "unpack requires a buffer of 8 bytes"),
        ("plain payload cut", MTDChecksumError, "Checksum mismatch: expected " + CHECKSUM + ", got "),
        ("unknown compression", ValueError, "Unknown compression algorithm: gzip"),
        ("unknown serializer", ValueError, "Unknown serializer: json"),
    ],
)
def test_damaged_files(tmp_path, mtd_frame, case, error, message):
    path = tmp_path / "bad.mtd"
    path.write_bytes(build(mtd_frame, case))
    with pytest.raises(error, match=re.escape(message) if message else None) as info:
        load_dump(path)
    assert type(info.value) is error


def test_damaged_payloads_of_each_kind(tmp_path, mtd_file, mtd_frame):
    cases = [
        ({"compression": "zstd"}, 30, zstandard.ZstdError),
        ({"compression": None, "passphrase": KEY}, 7, MTDDecryptionError),
        ({"compression": "zstd", "passphrase": KEY}, 16, MTDDecryptionError),
    ]
    for kwargs, cut, error in cases:
        path = tmp_path / "d.mtd"
        save_dump(OBJ, path, **kwargs)
        f = mtd_file.read(path)
        path.write_bytes(mtd_frame(f.header, f.payload[:-cut], payload_len=len(f.payload)))
        with pytest.raises(error):
            load_dump(path, passphrase=kwargs.get("passphrase"))
    # shorter than the IV: the decryption step's own format error
    path.write_bytes(mtd_frame(f.header, f.payload[:15], payload_len=len(f.payload)))
    with pytest.raises(MTDFormatError, match="Invalid encrypted data length."):
        load_dump(path, passphrase=KEY)


def test_trailing_bytes_are_ignored(tmp_path):
    path = tmp_path / "t.mtd"
    save_dump(OBJ, path, passphrase=KEY)
    with open(path, "ab") as f:
        f.write(b"appended by someone else" * 100)
    assert load_dump(path, passphrase=KEY) == OBJ


def test_passphrase_is_checked_on_every_read(tmp_path, monkeypatch):
    plain = tmp_path / "plain.mtd"
    save_dump(OBJ, plain)
    assert load_dump(plain, passphrase=KEY) == OBJ  # valid, then ignored
    for bad, error, message in [
        (KEY[:16], ValueError, "Encryption key must be 32 bytes long."),
        ("auto", ValueError, "Encryption key must be 32 bytes long."),
        ("A", ValueError, "Invalid base64-encoded string for passphrase."),
        (bytearray(KEY), TypeError, "Passphrase must be None, str, or bytes."),
    ]:
        with pytest.raises(error, match=re.escape(message)):
            load_dump(plain, passphrase=bad)

    encrypted = tmp_path / "enc.mtd"
    save_dump(OBJ, encrypted, passphrase=KEY)
    calls = []
    monkeypatch.setattr(mtdump, "_decrypt_data", lambda data, key: calls.append(key))
    with pytest.raises(MTDDecryptionError, match="^File is encrypted, but no passphrase was provided.$"):
        load_dump(encrypted)
    with pytest.raises(ValueError, match="Encryption key must be 32 bytes long."):
        load_dump(encrypted, passphrase="auto")
    assert calls == []


def test_checksum_choice(tmp_path, mtd_frame, monkeypatch):
    path = tmp_path / "c.mtd"
    save_dump(OBJ, path, compression=None)
    with pytest.raises(MTDChecksumError) as info:
        load_dump(path, checksum="incorrect_checksum")
    assert str(info.value) == "Checksum mismatch: expected incorrect_checksum, got " + CHECKSUM
    assert load_dump(path, checksum="") == load_dump(path, checksum=CHECKSUM) == OBJ
    with pytest.raises(MTDChecksumError):
        load_dump(path, checksum=CHECKSUM.upper())
    with pytest.raises(MTDChecksumError):
        load_dump(path, checksum=CHECKSUM.encode())

    altered = "0" * 64
    path.write_bytes(mtd_frame(plain_header(altered), SERIALIZED))
    assert load_dump(path, checksum=CHECKSUM) == OBJ
    # a caller checksum makes the stored one irrelevant, even absent
    header = json.dumps({"dump": {"compression": None, "encrypted": False, "serializer": "pickle"}}).encode()
    path.write_bytes(mtd_frame(header, SERIALIZED))
    assert load_dump(path, checksum=CHECKSUM) == OBJ
    with pytest.raises(KeyError, match="checksum"):
        load_dump(path)

    # nothing is deserialised after a mismatch
    path.write_bytes(mtd_frame(plain_header(altered), SERIALIZED))
    calls = []
    monkeypatch.setattr(mtdump, "_deserialize_obj", lambda data, serializer: calls.append(serializer))
    with pytest.raises(MTDChecksumError, match=f"^Checksum mismatch: expected {altered}, got {CHECKSUM}$"):
        load_dump(path)
    assert calls == []


# ---- forged lengths ------------------------------------------------------------


def test_forged_lengths_cost_no_memory(tmp_path, mtd_frame, fresh_python):
    big = os.urandom(8_000_000)
    header = plain_header(hashlib.sha256(pickle.dumps(big, protocol=5)).hexdigest())
    cases = {
        "info 2^63": mtd_frame(header, b"", info_len=2**63),
        "info 2^64-1": mtd_frame(header, b"", info_len=2**64 - 1),
        "payload 2^63, cut": mtd_frame(header, pickle.dumps(big, protocol=5)[:-1], payload_len=2**63),
        "payload 2^64-1, whole": mtd_frame(header, pickle.dumps(big, protocol=5), payload_len=2**64 - 1),
    }
    for name, data in cases.items():
        (tmp_path / f"{name}.mtd").write_bytes(data)
    out = fresh_python(
        f"""
        import json, pathlib, tracemalloc
        from zemlon.utils.mtdump import load_dump
        results = {{}}
        for path in sorted(pathlib.Path({str(tmp_path)!r}).glob("*.mtd")):
            tracemalloc.start()
            try:
                outcome = type(load_dump(path)).__name__
            except Exception as e:
                outcome = type(e).__name__
            results[path.stem] = (outcome, tracemalloc.get_traced_memory()[1])
            tracemalloc.stop()
        print(json.dumps(results))
        """
    ).stdout
    results = json.loads(out)
    assert results["info 2^63"][0] == results["info 2^64-1"][0] == "JSONDecodeError"
    assert results["payload 2^63, cut"][0] == "MTDChecksumError"
    assert results["payload 2^64-1, whole"][0] == "bytes"
    for name, (_, peak) in results.items():
        assert peak < 4 * 8_000_000, (name, peak)


# ---- URL sources ---------------------------------------------------------------


def test_http_source(tmp_path, http_server, mtd_frame):
    result = save_dump(OBJ, tmp_path / "h.mtd", passphrase="auto")
    http_server.files["h.mtd"] = (tmp_path / "h.mtd").read_bytes()
    url = http_server.url("h.mtd")
    baseline = {"Accept-Encoding", "Host", "User-Agent", "Connection"}

    headers = {"Authorization": "Bearer t0ken", "X-Trace": "42"}
    assert load_dump(url, passphrase=result["passphrase"], storage_options=headers) == OBJ
    got = http_server.last_headers()
    assert got["Authorization"] == "Bearer t0ken" and got["X-Trace"] == "42"
    assert set(got) == baseline | set(headers)

    for empty in (None, {}):
        obj, info = load_dump(url, result["passphrase"], None, True, empty)
        assert obj == OBJ and info["dump"]["encrypted"] is True
        assert set(http_server.last_headers()) == baseline

    http_server.files["forged.mtd"] = mtd_frame(HEADER, SERIALIZED, payload_len=2**64 - 1)
    assert load_dump(http_server.url("forged.mtd")) == OBJ

    with pytest.raises(urllib.error.HTTPError) as info:
        load_dump(http_server.url("missing.mtd"))
    assert info.value.code == 404
    info.value.close()


def test_https_source(tmp_path, https_server):
    save_dump(OBJ, tmp_path / "s.mtd")
    https_server.files["s.mtd"] = (tmp_path / "s.mtd").read_bytes()
    assert load_dump(https_server.url("s.mtd"), storage_options={"X-Token": "abc"}) == OBJ
    assert https_server.last_headers()["X-Token"] == "abc"


def test_url_opener_is_looked_up_at_call_time(monkeypatch, mtd_frame):
    seen = []

    class Response:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            seen.append("closed")

        def read(self):
            seen.append("read")
            return mtd_frame(HEADER, SERIALIZED)

    def fake_urlopen(req):
        seen.append((req.full_url, req.get_method(), dict(req.header_items())))
        return Response()

    real_request = mtdump.Request
    headers_given = []

    def recording_request(url, **kwargs):
        headers_given.append(kwargs["headers"])
        return real_request(url, **kwargs)

    monkeypatch.setattr(mtdump, "urlopen", fake_urlopen)
    monkeypatch.setattr(mtdump, "Request", recording_request)
    options = {"X-Key": "v"}
    assert load_dump("https://example.invalid/x.mtd", storage_options=options) == OBJ
    assert seen == [("https://example.invalid/x.mtd", "GET", {"X-key": "v"}), "read", "closed"]
    empty = {}
    load_dump("http://example.invalid/y.mtd", storage_options=empty)
    load_dump("http://example.invalid/y.mtd")
    assert headers_given[0] is options
    assert headers_given[1:] == [{}, {}] and headers_given[1] is not empty


# ---- URL sources: credentials, waiting, memory --------------------------------

TOKEN = {"Authorization": "Bearer t0ken", "X-Trace": "42"}


@pytest.fixture(params=[mtdump, mtd_loader], ids=["mtdump", "mtd_loader"])
def reader(request):
    """Each dump module: both read URLs through the same fetch."""
    return request.param


@pytest.fixture
def socket_timeout():
    """Sets the program's default socket timeout for the test, as a program would."""
    before = socket.getdefaulttimeout()
    yield socket.setdefaulttimeout
    socket.setdefaulttimeout(before)


@pytest.mark.parametrize(
    "hops, sent",
    [
        # each hop: (server, path); the last one serves the dump. `sent` tells
        # at which hops the caller's headers arrive.
        ([("a", "go"), ("a", "d.mtd")], [True, True]),
        ([("a", "go"), ("b", "d.mtd")], [True, False]),
        ([("a", "go"), ("a2", "d.mtd")], [True, False]),
        ([("s", "go"), ("a", "d.mtd")], [True, False]),
        ([("a", "go"), ("a", "again"), ("b", "back"), ("a", "d.mtd")], [True, True, False, False]),
    ],
    ids=["same origin", "other host", "other port", "https to http", "away and back"],
)
def test_headers_go_only_to_the_origin_named(
    hops, sent, reader, http_server, https_server, start_http_server, mtd_frame
):
    servers = {"a": http_server, "a2": start_http_server(), "b": start_http_server("127.0.0.2"), "s": https_server}
    for (server, path), (next_server, next_path) in zip(hops, hops[1:]):
        servers[server].redirects[path] = servers[next_server].url(next_path)
    last_server, last_path = hops[-1]
    servers[last_server].files[last_path] = mtd_frame(HEADER, SERIALIZED)
    first_server, first_path = hops[0]
    assert reader.load_dump(servers[first_server].url(first_path), storage_options=dict(TOKEN)) == OBJ

    arrived = []
    for server, path in hops:
        assert servers[server].paths.count(path) == 1
        headers = servers[server].requests[servers[server].paths.index(path)]
        arrived.append({name: headers.get(name) for name in TOKEN})
    assert arrived == [TOKEN if s else {name: None for name in TOKEN} for s in sent]


def test_headers_a_program_adds_to_the_request_follow_redirects(
    reader, monkeypatch, http_server, start_http_server, mtd_frame
):
    # Only the caller's storage_options are withheld from another origin; a
    # header that a replaced Request adds is the program's own choice.
    real_request = reader.Request

    def request(url, **kwargs):
        req = real_request(url, **kwargs)
        req.add_header("Accept", "application/x-mtd")
        return req

    monkeypatch.setattr(reader, "Request", request)
    other = start_http_server("127.0.0.2")
    http_server.redirects["go"] = other.url("d.mtd")
    other.files["d.mtd"] = mtd_frame(HEADER, SERIALIZED)
    assert reader.load_dump(http_server.url("go"), storage_options=dict(TOKEN)) == OBJ
    assert http_server.last_headers()["Accept"] == other.last_headers()["Accept"] == "application/x-mtd"
    assert {"Authorization", "X-Trace"} <= set(http_server.last_headers())
    assert not {"Authorization", "X-Trace"} & set(other.last_headers())


def test_without_a_program_default_the_socket_waits_60_seconds(http_server, fresh_python, mtd_frame):
    # Every connection of a load, redirects included, with or without headers
    # to guard, gets the timeout: seen on the real sockets through the
    # interpreter's audit events, without waiting for it.
    http_server.files["d.mtd"] = mtd_frame(HEADER, SERIALIZED)
    http_server.redirects["go"] = http_server.url("d.mtd")
    out = fresh_python(
        f"""
        import json, socket, sys
        from zemlon.utils import mtd_loader, mtdump
        seen = []
        sys.addaudithook(lambda event, args: seen.append(args[0].gettimeout()) if event == "socket.connect" else None)
        results = []
        for timeout in (None, 7.5):
            socket.setdefaulttimeout(timeout)
            for load in (mtdump.load_dump, mtd_loader.load_dump):
                for options in (None, {{"Authorization": "Bearer t0ken"}}):
                    seen.clear()
                    load({http_server.url("go")!r}, storage_options=options)
                    results.append(list(seen))
        print(json.dumps(results))
        """
    ).stdout
    assert json.loads(out) == [[60.0, 60.0]] * 4 + [[7.5, 7.5]] * 4


def test_an_installed_opener_serves_only_requests_without_headers(reader, http_server, mtd_frame):
    # An opener the program installed may follow redirects however it likes,
    # so the caller's headers never go through it.
    http_server.files["d.mtd"] = mtd_frame(HEADER, SERIALIZED)
    opener = urllib.request.build_opener()
    opener.addheaders = [("User-agent", "lab-fetcher")]
    urllib.request.install_opener(opener)
    try:
        assert reader.load_dump(http_server.url("d.mtd")) == OBJ
        assert http_server.last_headers()["User-Agent"] == "lab-fetcher"
        assert reader.load_dump(http_server.url("d.mtd"), storage_options=dict(TOKEN)) == OBJ
        assert http_server.last_headers()["User-Agent"].startswith("Python-urllib/")
    finally:
        urllib.request.install_opener(None)


@pytest.mark.parametrize(
    "reply",
    [b"", b"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\nMTD1"],
    ids=["no answer", "silent mid-body"],
)
def test_a_silent_server_times_out(reply, reader, http_server, socket_timeout):
    http_server.silent["d.mtd"] = reply
    socket_timeout(0.3)
    with pytest.raises(TimeoutError) as info:
        reader.load_dump(http_server.url("d.mtd"))
    assert type(info.value) is TimeoutError  # the library's own error, not wrapped


@pytest.mark.parametrize("declared", [8 * 2**30, 2**40], ids=["8 GiB", "1 TiB"])
def test_forged_content_length_costs_no_memory(declared, reader, http_server, mtd_frame):
    body = mtd_frame(HEADER, SERIALIZED) + b"x" * 3000
    http_server.files["f.mtd"] = body
    http_server.declared["f.mtd"] = declared
    tracemalloc.start()
    try:
        with pytest.raises(http.client.IncompleteRead) as info:
            reader.load_dump(http_server.url("f.mtd"))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert info.value.partial == body and info.value.expected == declared - len(body)
    assert peak < 16 * 2**20


@pytest.mark.parametrize("until_closed", [False, True], ids=["Content-Length", "until closed"])
def test_large_bodies_arrive_whole(until_closed, reader, http_server, tmp_path):
    # Several read steps (1, 2, 4 MiB ...) make up the body.
    big = np.frombuffer(os.urandom(7_000_000), dtype=np.uint8)
    result = save_dump(big, tmp_path / "big.mtd", compression=None, passphrase="auto")
    http_server.files["big.mtd"] = (tmp_path / "big.mtd").read_bytes()
    if until_closed:
        http_server.declared["big.mtd"] = None
    got = reader.load_dump(http_server.url("big.mtd"), passphrase=result["passphrase"], checksum=result["checksum"])
    np.testing.assert_array_equal(got, big)


# ---- golden files ---------------------------------------------------------------

GOLDEN_OBJ = {
    "name": "golden",
    "values": [1, 2.5, -3, None, True],
    "nested": {"tuple": (1, "two"), "bytes": b"\x00\x01\xfe\xff", "set": {3, 4}},
    "text": "Grüße, 世界",
}


@pytest.mark.parametrize(
    "name, kwargs",
    [
        ("plain_pickle.mtd", {}),
        ("zstd_pickle.mtd", {}),
        ("encrypted_pickle.mtd", {"passphrase": KEY}),
        ("dill_function.mtd", {}),
    ],
)
def test_golden_files(name, kwargs):
    obj, info = load_dump(GOLDEN / name, return_info=True, **kwargs)
    assert info["version"] == 1 and info["meta"] == {"golden": name}
    if name == "dill_function.mtd":
        assert obj["scale"](14) == 42 and obj["data"] == GOLDEN_OBJ
    else:
        assert obj == GOLDEN_OBJ


# ---- damaged bytes of every kind ---------------------------------------------------

PLAIN_DUMP = b"MTD1" + struct.pack("<Q", len(HEADER)) + HEADER + struct.pack("<Q", len(SERIALIZED)) + SERIALIZED
ACCEPTED_FAILURES = (
    mtdump.MTDError,
    struct.error,
    UnicodeDecodeError,
    json.JSONDecodeError,
    KeyError,
    TypeError,
    ValueError,
    zstandard.ZstdError,
)


@st.composite
def damaged(draw):
    data = bytearray(PLAIN_DUMP)
    for _ in range(draw(st.integers(1, 4))):
        kind = draw(st.sampled_from(["flip", "cut", "length", "insert"]))
        if kind == "flip" and data:
            i = draw(st.integers(0, len(data) - 1))
            data[i] = draw(st.integers(0, 255))
        elif kind == "cut":
            del data[draw(st.integers(0, len(data))) :]
        elif kind == "length" and len(data) >= 20 + len(HEADER):
            where = draw(st.sampled_from([4, 12 + len(HEADER)]))
            value = draw(st.sampled_from([0, 1, 2**31, 2**63, 2**64 - 1]) | st.integers(0, 2**64 - 1))
            data[where : where + 8] = struct.pack("<Q", value)
        elif kind == "insert":
            i = draw(st.integers(0, len(data)))
            data[i:i] = draw(st.binary(min_size=1, max_size=16))
    return bytes(data)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=damaged())
def test_damaged_bytes_fail_cleanly(tmp_path, data):
    path = tmp_path / "fuzz.mtd"
    path.write_bytes(data)
    # The caller's checksum guards deserialisation: only the original bytes are ever unpickled.
    try:
        assert load_dump(path, checksum=CHECKSUM) == OBJ
    except ACCEPTED_FAILURES:
        pass


@pytest.mark.parametrize(
    "fetch",
    [
        lambda url, options: mtdump.load_dump(url, storage_options=options),
        lambda url, options: mtd_loader.load_dump(url, storage_options=options),
        lambda url, options: mtdump.read_dump_info(url, storage_options=options),
    ],
    ids=["load_dump", "mtd_loader.load_dump", "read_dump_info"],
)
def test_bytes_header_names_stay_at_their_origin(fetch, http_server, start_http_server, mtd_frame):
    """A header named by bytes is sent like a str one, and withheld from another origin like one."""
    other = start_http_server("127.0.0.2")
    other.files["d.mtd"] = mtd_frame(HEADER, SERIALIZED)
    http_server.redirects["go"] = other.url("d.mtd")
    fetch(http_server.url("go"), {b"Authorization": "Bearer t0ken", "X-Trace": "42"})
    assert all(h.get("Authorization") == "Bearer t0ken" for h in http_server.requests)
    assert other.requests and all("Authorization" not in h and "X-Trace" not in h for h in other.requests)
