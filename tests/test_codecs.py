"""Serialisation, compression and checksum of the dump modules."""

import collections
import datetime
import fractions
import hashlib
import os
import pickle

import dill
import numpy as np
import pytest
import zstandard

import zemlon.utils.mtd_loader as mtd_loader
import zemlon.utils.mtdump as mtdump

NO_ZSTD = "zstandard is not installed. Please install it with 'pip install zstandard'"
NO_DILL = "dill is not installed. Please install it with 'pip install dill'"


def _equal(a, b):
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and np.array_equal(a, b)
    return a == b


OBJECTS = [
    None,
    0,
    -(2**100),
    3.5,
    "text with ünïcödé",
    b"\x00\xff" * 10,
    [1, [2, [3]], (4, 5)],
    {"a": {1, 2}, ("t",): frozenset({3})},
    collections.OrderedDict(b=1, a=2),
    datetime.datetime(2024, 5, 1, 12, 30, tzinfo=datetime.timezone.utc),
    fractions.Fraction(1, 3),
    np.arange(12, dtype=np.float32).reshape(3, 4),
]


@pytest.mark.parametrize("serializer", ["pickle", "dill"])
@pytest.mark.parametrize("obj", OBJECTS, ids=lambda o: type(o).__name__)
def test_serializer_round_trip(serializer, obj):
    data = mtdump._serialize_obj(obj, serializer, 5)
    library = pickle if serializer == "pickle" else dill
    assert data == library.dumps(obj, protocol=5)
    assert _equal(mtdump._deserialize_obj(data, serializer), obj)
    if serializer == "pickle":
        assert _equal(mtd_loader._deserialize_obj(data, "pickle"), obj)


def test_serializer_specifics():
    # The protocol is passed on as given, and pickle's own errors come through.
    assert mtdump._serialize_obj([1], "pickle", 2) == pickle.dumps([1], protocol=2)
    assert mtdump._serialize_obj([1], "dill", 3) == dill.dumps([1], protocol=3)
    with pytest.raises(ValueError, match="pickle protocol must be <="):
        mtdump._serialize_obj([1], "pickle", 99)
    # dill serialises what pickle cannot.
    square = mtdump._deserialize_obj(mtdump._serialize_obj(lambda x: x * x, "dill", 5), "dill")
    assert square(7) == 49
    with pytest.raises((pickle.PicklingError, AttributeError)):
        mtdump._serialize_obj(lambda x: x, "pickle", 5)
    with pytest.raises(pickle.UnpicklingError):
        mtdump._deserialize_obj(b"not a pickle", "pickle")


@pytest.mark.parametrize("data", [b"", b"x", b"abc" * 1000, os.urandom(3 * 1024 * 1024)], ids=len)
def test_zstd_round_trip(data):
    comp = mtdump._compress_data(data, "zstd")
    # One frame of the library's default one-shot compression, with its size recorded.
    assert comp == zstandard.compress(data)
    assert zstandard.get_frame_parameters(comp).content_size == len(data)
    assert mtdump._decompress_data(comp, "zstd") == data
    assert mtd_loader._decompress_data(comp, "zstd") == data


@pytest.mark.parametrize("mod", [mtdump, mtd_loader], ids=["mtdump", "mtd_loader"])
def test_no_compression_returns_the_same_object_and_bad_frames_propagate(mod):
    data = b"payload"
    assert mod._decompress_data(data, None) is data
    if mod is mtdump:
        assert mod._compress_data(data, None) is data
    with pytest.raises(zstandard.ZstdError):
        mod._decompress_data(b"not a zstd frame", "zstd")


@pytest.mark.parametrize(
    ("call", "flag", "msg"),
    [
        pytest.param(lambda: mtdump._compress_data(b"x", "zstd"), "ZSTANDARD_AVAILABLE", NO_ZSTD, id="compress"),
        pytest.param(lambda: mtdump._decompress_data(b"x", "zstd"), "ZSTANDARD_AVAILABLE", NO_ZSTD, id="decompress"),
        pytest.param(lambda: mtdump._serialize_obj(1, "dill", 5), "DILL_AVAILABLE", NO_DILL, id="serialize"),
        pytest.param(lambda: mtdump._deserialize_obj(b"x", "dill"), "DILL_AVAILABLE", NO_DILL, id="deserialize"),
    ],
)
def test_missing_library_flag_read_at_call_time(monkeypatch, call, flag, msg):
    monkeypatch.setattr(mtdump, flag, False)
    with pytest.raises(ImportError) as info:
        call()
    assert type(info.value) is ImportError and info.value.args == (msg,)


def test_what_works_without_the_optional_libraries(monkeypatch):
    monkeypatch.setattr(mtdump, "ZSTANDARD_AVAILABLE", False)
    monkeypatch.setattr(mtdump, "DILL_AVAILABLE", False)
    data = b"payload"
    assert mtdump._compress_data(data, None) is data
    assert mtdump._decompress_data(data, None) is data
    assert mtdump._deserialize_obj(mtdump._serialize_obj({"k": 1}, "pickle", 5), "pickle") == {"k": 1}
    # The loader never asks the dump module.
    assert mtd_loader._decompress_data(zstandard.compress(data), "zstd") == data


@pytest.mark.parametrize("available", [True, False], ids=["present", "absent"])
@pytest.mark.parametrize(
    ("call", "msg"),
    [
        (lambda: mtdump._compress_data(b"x", "ZSTD"), "Unknown compression algorithm: ZSTD"),
        (lambda: mtdump._compress_data(b"x", "gzip"), "Unknown compression algorithm: gzip"),
        (lambda: mtdump._decompress_data(b"x", "gzip"), "Unknown compression algorithm: gzip"),
        (lambda: mtdump._decompress_data(b"x", ""), "Unknown compression algorithm: "),
        (lambda: mtdump._decompress_data(b"x", 3), "Unknown compression algorithm: 3"),
        (lambda: mtdump._serialize_obj(1, "json", 5), "Unknown serializer: json"),
        (lambda: mtdump._serialize_obj(1, None, 5), "Unknown serializer: None"),
        (lambda: mtdump._deserialize_obj(b"x", "Pickle"), "Unknown serializer: Pickle"),
        (lambda: mtdump._deserialize_obj(b"x", None), "Unknown serializer: None"),
    ],
)
def test_unknown_names(monkeypatch, available, call, msg):
    for flag in ("ZSTANDARD_AVAILABLE", "DILL_AVAILABLE"):
        monkeypatch.setattr(mtdump, flag, available)
    with pytest.raises(ValueError) as info:
        call()
    assert type(info.value) is ValueError and info.value.args == (msg,)


@pytest.mark.parametrize(
    ("call", "msg"),
    [
        (lambda: mtd_loader._decompress_data(b"x", ""), "Unknown compression algorithm: "),
        (lambda: mtd_loader._decompress_data(b"x", "ZSTD"), "Unknown compression algorithm: ZSTD"),
        (
            lambda: mtd_loader._deserialize_obj(dill.dumps(1), "dill"),
            "Unsupported serializer: dill. This loader only supports 'pickle'.",
        ),
        (lambda: mtd_loader._deserialize_obj(b"x", None), "Unsupported serializer: None. This loader only supports 'pickle'."),
    ],
)
def test_loader_refusals(call, msg):
    with pytest.raises(ValueError) as info:
        call()
    assert type(info.value) is ValueError and info.value.args == (msg,)


@pytest.mark.parametrize("mod", [mtdump, mtd_loader], ids=["mtdump", "mtd_loader"])
def test_checksum(mod):
    # FIPS 180-4 examples.
    assert mod._calculate_checksum(b"") == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    assert mod._calculate_checksum(b"abc") == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
    data = os.urandom(100_000)
    assert mod._calculate_checksum(data) == hashlib.sha256(data).hexdigest()
