"""dump_imports and load_dump_trusted under damaged pickle streams: cut, flipped and
spliced opcodes under a matching checksum. Each answer is a sorted list of names or
the module's MTDFormatError; the audit never runs the stream, and a trusted load of a
stream the audit passes imports nothing that the audit did not list."""

import codecs
import hashlib
import json
import pickle
import pickletools  # noqa: F401  (imported before the audit is watched)

import _compat_pickle  # noqa: F401
import copyreg  # noqa: F401
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import frame

from zemlon.utils.mtdump import MTDError, MTDFormatError, MTDUntrustedError, dump_imports, load_dump_trusted


# The codecs the opcode parser decodes arguments with load their modules on first use.
for _codec in ("raw_unicode_escape", "unicode_escape", "latin-1", "ascii", "utf-8"):
    codecs.lookup(_codec)


class Record:
    def __init__(self, value):
        self.value = value


SEEDS = [
    pickle.dumps(obj, protocol=p)
    for p in (0, 2, 4, 5)
    for obj in (
        {"a": [1, 2.5, "x"], "b": (None, True), "c": {1, 2}},
        [Record(1), Record([Record(2)])],
        {"w": np.arange(4.0), "names": np.array(["a", "b"]), "s": np.zeros(2, [("a", "i4"), ("b", "f8")])},
    )
] + [
    # A second PROTO changes how later Python 2 names are looked up.
    b"\x80\x03" + pickle.dumps({1, 2}, protocol=2),
    b"\x80\x02" + pickle.dumps([Record(3), {4}], protocol=4)[2:],
]


def write(path, serialized: bytes):
    info = {"version": 1, "environment": {}, "modules": {},
            "dump": {"checksum": hashlib.sha256(serialized).hexdigest(), "compression": None, "encrypted": False,
                     "serializer": "pickle", "created_on": "2026-01-01T00:00:00+00:00"},
            "meta": {}}
    header = json.dumps(info, indent=2).encode()
    path.write_bytes(frame(header, serialized))


@st.composite
def damaged_streams(draw):
    data = bytearray(draw(st.sampled_from(SEEDS)))
    for _ in range(draw(st.integers(1, 4))):
        kind = draw(st.sampled_from(["flip", "cut", "insert", "splice"]))
        at = draw(st.integers(0, max(len(data) - 1, 0)))
        if kind == "flip" and data:
            data[at] ^= draw(st.integers(1, 255))
        elif kind == "cut":
            del data[at : at + draw(st.integers(1, 16))]
        elif kind == "insert":
            data[at:at] = draw(st.binary(min_size=1, max_size=8))
        else:
            other = draw(st.sampled_from(SEEDS))
            start = draw(st.integers(0, len(other) - 1))
            data[at:at] = other[start : start + draw(st.integers(1, 32))]
    return bytes(data)


@settings(max_examples=300, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(data=damaged_streams())
def test_damaged_streams_are_listed_or_refused(tmp_path, data):
    path = tmp_path / "d.mtd"
    write(path, data)
    before = set(sys.modules)
    try:
        names = dump_imports(path)
    except MTDFormatError:
        return
    assert sys.modules.keys() == before  # the audit imported nothing
    assert isinstance(names, list) and names == sorted(set(names)) and all(isinstance(n, str) for n in names)
    # Trusting nothing, whatever the stream does, it cannot import one of its globals.
    try:
        load_dump_trusted(path, [])
    except MTDUntrustedError as exc:
        assert any(n in str(exc) for n in names)
    except MTDError:
        raise
    except Exception:
        pass  # the unpickler's own errors for a damaged stream
    newly = {m.split(".")[0] for m in set(sys.modules) - before}
    allowed = {"numpy"} | {n.split(".")[0] for n in names if n.startswith("numpy.")}
    assert newly <= allowed, newly


@pytest.mark.parametrize("seed", range(len(SEEDS)))
def test_every_cut_of_a_stream(tmp_path, seed):
    data = SEEDS[seed]
    path = tmp_path / "d.mtd"
    full = None
    for end in range(len(data) + 1):
        write(path, data[:end])
        try:
            names = dump_imports(path)
        except MTDFormatError as exc:
            assert end < len(data)
            assert exc.__context__ is None or isinstance(exc.__context__, Exception)
            continue
        full = names
    assert full is not None


def same(a, b) -> bool:
    return pickle.dumps(a, protocol=4) == pickle.dumps(b, protocol=4)


@settings(max_examples=300, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(data=damaged_streams())
def test_trusting_the_audit_loads_what_pickle_loads(tmp_path, data):
    """Whatever pickle.loads loads from a stream, load_dump_trusted loads too when it trusts
    exactly what dump_imports listed (unless the stream computes a name, which the audit
    cannot list)."""
    try:
        expected = pickle.loads(data)
    except Exception:
        return
    path = tmp_path / "d.mtd"
    write(path, data)
    try:
        names = dump_imports(path)
    except MTDFormatError as exc:
        assert "computes the name" in str(exc), exc
        return
    assert same(load_dump_trusted(path, names), expected)
